#include "memory/retrieval/intent.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <boost/json.hpp>

#include "log/logging.hpp"
#include "memory/retrieval/model_call.hpp"
#include "memory/unicode.hpp"
#include "util/json_repair.hpp"

namespace nolva::memory::retrieval::intent {

namespace bj = boost::json;
using llm::types::Message;

namespace {

auto log() { return logging::get("memory::retrieval::intent"); }

constexpr auto kBound = std::chrono::seconds(15);
constexpr std::uint32_t kMaxTokens = 768;
constexpr std::size_t kHistoryLineChars = 80;

constexpr std::string_view kIntentPrompt = R"PROMPT(You are a query understanding assistant for a multi-source retrieval pipeline.

The downstream retrieval has THREE backends with DIFFERENT vocabularies — your job is to expand the user's question along the dimensions each backend understands:

* **memory** (per-user notes / business knowledge) — uses DOMAIN nouns the user actually wrote: site names, brand names, product names, project names. E.g. "小红书" / "微博热搜" / "京东 DDR5".
* **skill** (engineering playbooks like `web-automation`, `subagent-dispatch`) — uses TECHNIQUE / TOOLING nouns: "采集" / "爬虫" / "selector" / "browser_ops" / "site_map" / "pipeline" / "emit" / "dispatch".
* **rag** (long-form documents) — accepts natural-language QUERIES.

So a single message must be expanded into BOTH domain keys AND technique keys, plus several semantic queries.

Output STRICT JSON:
{
  "intent": one short label, lowercase, from {chat, scrape, reply, manage, explore, lookup, question, debug, plan},
  "keys": array of 3-8 keyword strings covering BOTH domain AND technique angles,
  "queries": array of 2-5 natural-language search phrases (5-25 chars, in the user's language)
}

Rules:
- If message is pure chit-chat (greeting / thanks / ack), return {"intent":"chat","keys":[],"queries":[]} — no search.
- For business messages, BE GENEROUS. Listing 5-7 keys spanning domain + technique is much better than listing 2 narrow ones — downstream sources will quietly ignore non-matching keys, but missing keys = missing recall.
- Keys are NOT translated. Mix Chinese and English freely if both are common in this codebase (e.g. "selector", "scrape", "采集").
- Output ONLY the JSON — no markdown fences, no surrounding prose.

EXAMPLE 1 — domain + technique fan-out:
Input: "小红书网站怎么获取数据"
Output: {
  "intent": "scrape",
  "keys": ["小红书", "xiaohongshu", "采集", "scrape", "browser_ops", "selector", "search_result"],
  "queries": ["小红书数据采集方法", "小红书 selector 模板", "xiaohongshu 笔记抓取", "browser_worker 采集流程"]
}

EXAMPLE 2 — pure chit-chat:
Input: "谢谢你"
Output: {"intent":"chat","keys":[],"queries":[]}

EXAMPLE 3 — narrow lookup:
Input: "上次小红书 OPC 项目跑到哪了"
Output: {
  "intent": "lookup",
  "keys": ["小红书", "OPC", "一人公司", "项目进度"],
  "queries": ["小红书 OPC 项目进展", "OPC 笔记采集状态"]
})PROMPT";

// The object form (members optional, other members ignored) or the three values as an
// array; a member of the wrong shape makes the answer unreadable.
std::optional<IntentResult> from_value(const bj::value& v) {
  auto strings = [](const bj::value* list) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    if (!list->is_array()) return std::nullopt;
    for (const auto& s : list->as_array()) {
      if (!s.is_string()) return std::nullopt;
      out.emplace_back(s.as_string());
    }
    return out;
  };
  const bj::value *intent = nullptr, *keys = nullptr, *queries = nullptr;
  if (const auto* o = v.if_object()) {
    intent = o->if_contains("intent");
    keys = o->if_contains("keys");
    queries = o->if_contains("queries");
  } else if (const auto* a = v.if_array(); a && a->size() == 3) {
    intent = &(*a)[0];
    keys = &(*a)[1];
    queries = &(*a)[2];
  } else {
    return std::nullopt;
  }
  IntentResult r;
  if (intent != nullptr) {
    if (!intent->is_string()) return std::nullopt;
    r.intent = std::string(intent->as_string());
  }
  auto k = strings(keys);
  auto q = strings(queries);
  if (!k || !q) return std::nullopt;
  r.keys = std::move(*k);
  r.queries = std::move(*q);
  return r;
}

std::optional<IntentResult> parse_strict_intent(std::string_view text) {
  auto parsed = strict_json(text);
  if (!parsed) return std::nullopt;
  return from_value(*parsed);
}

}  // namespace

std::string format_history(const std::vector<Message>& history) {
  std::vector<std::string> lines;
  for (const auto& m : history) {
    const std::string* text = nullptr;
    for (const auto& part : m.content) {
      if (const auto* t = std::get_if<llm::types::TextPart>(&part)) {
        text = &t->text;
        break;
      }
    }
    if (text == nullptr || text->empty()) continue;
    lines.push_back(fmt::format("[{}] {}", llm::types::to_json_text(m.role),
                                unicode::first_chars(*text, kHistoryLineChars)));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

IntentResult fallback_intent(std::string_view user_message) {
  return IntentResult{"unknown", {}, {std::string(user_message)}};
}

std::vector<std::string> collect_complete_strings(std::string_view text, ScanMode mode) {
  enum class State { Outside, Inside, Escape } state = State::Outside;
  std::vector<std::string> out;
  std::string current;
  for (char c : text) {
    switch (state) {
      case State::Outside:
        if (c == '"') {
          state = State::Inside;
          current.clear();
        } else if (mode == ScanMode::Array) {
          if (c == ']') return out;
        } else if (c != '\t' && c != '\n' && c != '\r' && c != ' ' && c != ',' && c != ':') {
          return out;
        }
        break;
      case State::Inside:
        if (c == '\\') {
          state = State::Escape;
        } else if (c == '"') {
          out.push_back(std::move(current));
          current.clear();
          state = State::Outside;
        } else {
          current += c;
        }
        break;
      case State::Escape:
        current += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        state = State::Inside;
        break;
    }
  }
  return out;
}

std::vector<std::string> scan_string_array(std::string_view text, std::string_view name) {
  const std::string quoted = fmt::format("\"{}\"", name);
  const auto at = text.find(quoted);
  if (at == std::string_view::npos) return {};
  const auto after = at + quoted.size();
  const auto bracket = text.find('[', after);
  if (bracket == std::string_view::npos) return {};
  for (auto i = after; i < bracket; ++i) {
    const char c = text[i];
    if (c != ':' && c != ' ' && c != '\t' && c != '\n' && c != '\r') return {};
  }
  return collect_complete_strings(text.substr(bracket + 1), ScanMode::Array);
}

IntentResult normalise(IntentResult r) {
  auto clean = [](std::vector<std::string>& list, std::size_t max_bytes, std::size_t max_items) {
    std::vector<std::string> kept;
    for (auto& item : list) {
      const auto t = unicode::trim(item);
      if (t.empty() || t.size() > max_bytes) continue;
      if (kept.size() == max_items) break;
      kept.emplace_back(t);
    }
    list = std::move(kept);
  };
  r.intent = std::string(unicode::trim(r.intent));
  clean(r.keys, kMaxKeyBytes, kMaxKeys);
  clean(r.queries, kMaxQueryBytes, kMaxQueries);
  return r;
}

std::optional<IntentResult> parse_intent(std::string_view reply) {
  const auto text = unicode::trim(reply);
  if (auto r = parse_strict_intent(text)) return normalise(std::move(*r));
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    if (auto r = parse_strict_intent(text.substr(open, close - open + 1))) {
      return normalise(std::move(*r));
    }
  }
  IntentResult salvaged;
  if (const auto marker = text.find("\"intent\""); marker != std::string_view::npos) {
    if (const auto colon = text.find(':', marker + 8); colon != std::string_view::npos) {
      auto values = collect_complete_strings(text.substr(colon + 1), ScanMode::Single);
      if (!values.empty()) salvaged.intent = std::move(values.front());
    }
  }
  salvaged.keys = scan_string_array(text, "keys");
  salvaged.queries = scan_string_array(text, "queries");
  if (salvaged.empty()) return std::nullopt;
  log()->info("rewrite_intent: JSON 截断,已打捞完整字段(残缺尾项丢弃) key_count={} query_count={}",
              salvaged.keys.size(), salvaged.queries.size());
  return normalise(std::move(salvaged));
}

boost::asio::awaitable<IntentResult> rewrite_intent(
    std::shared_ptr<agent::runner::TurnModel> model, std::vector<Message> history,
    std::string user_message) {
  if (unicode::trim(user_message).empty()) co_return IntentResult{};
  const std::string lines = format_history(history);
  std::string content =
      lines.empty() ? fmt::format("## Latest user message\n\n{}", user_message)
                    : fmt::format("## Recent history (oldest → newest)\n\n{}\n\n## Latest user "
                                  "message\n\n{}",
                                  lines, user_message);
  log()->debug("rewrite_intent: stage 1 starting");
  auto call = json_call(model.get(), std::string(kIntentPrompt), std::move(content), kMaxTokens,
                        kBound);
  auto answer = co_await std::move(call);
  IntentResult result;
  if (!answer) {
    if (answer.error().timed_out) {
      log()->warn("rewrite_intent: timed out after 15s; degrading to fallback");
    } else {
      log()->warn("rewrite_intent: LLM call failed; degrading to fallback error={}",
                  answer.error().message);
    }
    result = fallback_intent(user_message);
  } else if (auto parsed = parse_intent(*answer)) {
    result = std::move(*parsed);
  } else {
    log()->warn("rewrite_intent: failed to parse JSON; degrading to fallback raw={}",
                unicode::first_chars(*answer, 200));
    result = fallback_intent(user_message);
  }
  log()->info("Stage 1 intent rewrite intent={} key_count={} query_count={} keys={} queries={}",
              result.intent, result.keys.size(), result.queries.size(), result.keys,
              result.queries);
  co_return result;
}

}  // namespace nolva::memory::retrieval::intent
