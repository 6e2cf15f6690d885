#include "rag/store/keywords.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::rag::store {
namespace {

constexpr std::string_view kSystemPrompt =
    "你是关键词抽取助手。给出一个用户查询，区分高层关键词（主题/概念）与低层关键词（具体实体/"
    "术语）。\n"
    "严格输出 JSON：{\"high_level_keywords\":[...],\"low_level_keywords\":[...]}，无任何解释。\n"
    "要求：高层 2-5 个，低层 3-8 个，去除停用词；中英混合时保持原语种。";

std::string_view candidate_text(std::string_view answer) {
  if (auto open = answer.find("```json"); open != std::string_view::npos) {
    const auto body = open + 7;
    if (auto close = answer.find("```", body); close != std::string_view::npos) {
      return answer.substr(body, close - body);
    }
  }
  if (auto open = answer.find("```"); open != std::string_view::npos) {
    const auto body = open + 3;
    if (auto close = answer.find("```", body); close != std::string_view::npos) {
      return answer.substr(body, close - body);
    }
  }
  const auto first = answer.find('{');
  const auto last = answer.rfind('}');
  if (first != std::string_view::npos && last != std::string_view::npos && last > first) {
    return answer.substr(first, last - first + 1);
  }
  return answer;
}

struct Unreadable {};

std::vector<std::string> string_list(const boost::json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) throw Unreadable{};
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) throw Unreadable{};
    out.emplace_back(e.get_string());
  }
  return out;
}

const boost::json::value* member(const boost::json::object& o,
                                 const util::json::DuplicateKeys& dups, std::string_view snake,
                                 std::string_view camel) {
  const auto* a = o.if_contains(snake);
  const auto* b = o.if_contains(camel);
  if ((a && b) || dups.repeated(o, snake) || dups.repeated(o, camel)) throw Unreadable{};
  return a ? a : b;
}

}  // namespace

ExtractedKeywords parse_keywords(std::string_view answer) {
  auto doc = util::json::parse(util::trim(candidate_text(answer), util::Space::Unicode));
  if (!doc) return {};
  try {
    if (const auto* o = doc->value.if_object()) {
      return {string_list(member(*o, *doc->duplicates, "high_level_keywords", "highLevelKeywords")),
              string_list(member(*o, *doc->duplicates, "low_level_keywords", "lowLevelKeywords"))};
    }
    if (const auto* a = doc->value.if_array()) {
      if (a->size() > 2) return {};
      return {string_list(a->size() > 0 ? &(*a)[0] : nullptr),
              string_list(a->size() > 1 ? &(*a)[1] : nullptr)};
    }
  } catch (const Unreadable&) {
  }
  return {};
}

std::optional<ExtractedKeywords> KeywordExtractor::lookup(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->second;
}

void KeywordExtractor::remember(std::string key, ExtractedKeywords value) const {
  if (capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->second = std::move(value);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(std::move(key), std::move(value));
  index_.emplace(order_.front().first, order_.begin());
  if (order_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

std::size_t KeywordExtractor::cached() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

boost::asio::awaitable<ExtractedKeywords> KeywordExtractor::extract(std::string query) const {
  std::string key(util::trim(query, util::Space::Unicode));
  if (key.empty()) co_return ExtractedKeywords{};
  if (auto hit = lookup(key)) co_return std::move(*hit);
  std::string answer;
  std::string error;
  try {
    auto call =
        llm_->complete(RagLlmTask::Extraction, std::string(kSystemPrompt), "查询: " + key, 512);
    answer = co_await std::move(call);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    logging::get("rag::store")->warn("keyword extraction LLM failed error={} query={}", error, key);
    co_return ExtractedKeywords{};
  }
  auto parsed = parse_keywords(answer);
  remember(std::move(key), parsed);
  co_return parsed;
}

}  // namespace nolva::rag::store
