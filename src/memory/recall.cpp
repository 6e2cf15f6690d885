#include "memory/recall.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "log/logging.hpp"
#include "memory/unicode.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "util/json_repair.hpp"

namespace nolva::memory::recall {

namespace bj = boost::json;
using llm::types::InferenceConfig;
using llm::types::Message;

namespace {

auto log() { return logging::get("memory::recall"); }

constexpr std::string_view kSelectionInstruction =
    R"SEL(You are selecting memories that will be useful for the current conversation.

You will receive:
1. A list of available memories with their IDs, types, names, and descriptions.
2. The current conversation context.

Return a JSON object with a single key "selected_memories" containing an array of memory IDs (up to 5).
Only include memories you are CERTAIN will be helpful for this specific conversation.
If no memories are relevant, return {"selected_memories": []}.

Rules:
- Select at most 5 memories.
- Prefer memories that directly relate to the user's current question or task.
- If recently-used tools are mentioned, do NOT select usage docs for those tools. DO still select warnings/gotchas.
- Prefer newer memories over older ones when they cover the same topic.
- Business rules and preference memories are high-value for automated task handling.)SEL";

constexpr std::string_view kDriftInstruction =
    R"DRIFT(Analyze the last few messages to detect if the user has shifted to a NEW topic that is significantly different from the conversation so far.

Return JSON:
{
  "topic_changed": true/false,
  "new_topic_summary": "brief description of the new topic (empty string if no change)"
}

Rules:
- Minor follow-ups or clarifications on the same subject → false
- Completely new domain or question → true
- "By the way..." or "Another thing..." patterns → true
- Return false if unsure)DRIFT";

// One bounded model call on the Assist role; the answer text or the error's text.
boost::asio::awaitable<std::expected<std::string, std::string>> bounded_send(
    agent::runner::TurnModel* model, std::vector<Message> messages, std::uint32_t max_tokens) {
  if (model == nullptr) co_return std::unexpected(std::string("no model is configured"));
  InferenceConfig config;
  config.temperature = 0.0f;
  config.max_tokens = max_tokens;
  auto call = model->send("Assist", messages, config);
  auto answer = co_await runtime::with_timeout(kModelCallBound, std::move(call));
  if (!answer) {
    co_return std::unexpected(
        fmt::format("model call timed out after {} s", kModelCallBound.count()));
  }
  if (!*answer) co_return std::unexpected(std::string(answer->error().what()));
  co_return std::move((*answer)->content);
}

// Reads a whole text strictly as an object with exactly one `selected_memories` array.
std::optional<bj::array> selection_array(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto* found = parsed->as_object().if_contains("selected_memories");
  if (found == nullptr || !found->is_array()) return std::nullopt;
  for (const auto& v : found->as_array()) {
    if (!v.is_string()) return std::nullopt;
  }
  return found->as_array();
}

std::optional<TopicDriftResponse> drift_from_value(const bj::value& v) {
  TopicDriftResponse r;
  if (const auto* o = v.if_object()) {
    const auto* changed = o->if_contains("topic_changed");
    if (!changed || !changed->is_bool()) return std::nullopt;
    r.topic_changed = changed->as_bool();
    if (const auto* s = o->if_contains("new_topic_summary"); s && !s->is_null()) {
      if (!s->is_string()) return std::nullopt;
      r.new_topic_summary = std::string(s->as_string());
    }
    return r;
  }
  if (const auto* a = v.if_array(); a && a->size() == 2 && (*a)[0].is_bool()) {
    r.topic_changed = (*a)[0].as_bool();
    if ((*a)[1].is_string()) {
      r.new_topic_summary = std::string((*a)[1].as_string());
    } else if (!(*a)[1].is_null()) {
      return std::nullopt;
    }
    return r;
  }
  return std::nullopt;
}

std::optional<TopicDriftResponse> drift_strict(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return std::nullopt;
  return drift_from_value(*parsed);
}

// The slice from the first "{" through the last "}", when it is one.
std::optional<std::string_view> brace_slice(std::string_view s) {
  const auto open = s.find('{');
  const auto close = s.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return std::nullopt;
  }
  return s.substr(open, close - open + 1);
}

}  // namespace

const std::string* first_text(const Message& m) {
  for (const auto& part : m.content) {
    if (const auto* t = std::get_if<llm::types::TextPart>(&part)) return &t->text;
  }
  return nullptr;
}

std::string RecallResult::format_for_prompt() const {
  if (prerendered) return *prerendered;
  if (memories.empty()) return {};
  std::vector<std::string> lines{"以下是与当前对话相关的记忆，请参考但注意验证时效性：\n"};
  for (const auto& m : memories) {
    lines.push_back(fmt::format("### [{}] {}\n{}\n", m.memory_type, m.name, m.content));
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

std::optional<std::vector<std::string>> try_parse_json(std::string_view text,
                                                       const SurfacedIds& valid) {
  auto ids = selection_array(text);
  if (!ids) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *ids) {
    std::string id(v.as_string());
    if (!valid.contains(id)) continue;
    out.push_back(std::move(id));
    if (out.size() == kMaxSelected) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> parse_selection_response(std::string_view answer,
                                                  const SurfacedIds& valid) {
  const std::string_view trimmed = unicode::trim(answer);
  if (auto ids = try_parse_json(trimmed, valid)) return *ids;
  if (auto slice = brace_slice(trimmed)) {
    if (auto ids = try_parse_json(*slice, valid)) return *ids;
  }
  return {};
}

boost::asio::awaitable<std::expected<RecallResult, std::string>> find_relevant_memories_inner(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string context, SurfacedIds surfaced) {
  std::vector<db::memories::MemoryHeader> headers;
  try {
    headers = co_await runtime::blocking(
        [&] { return store->scan_headers(identity_id, db::memories::MemoryStore::kSearchWindow); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  std::erase_if(headers, [&](const auto& h) { return surfaced.contains(h.id); });
  if (headers.empty()) co_return RecallResult{};

  if (store->embedding_provider() && headers.size() > kPrefilterThreshold) {
    std::vector<db::memories::ScoredId> near;
    std::optional<std::string> failure;
    try {
      near = co_await runtime::blocking(
          [&] { return store->vector_prefilter(identity_id, context, kPrefilterTopK); });
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      log()->warn("memory recall: vector pre-filter failed — falling through identity_id={} error={}",
                  identity_id, *failure);
    } else if (near.empty()) {
      log()->debug(
          "memory recall: vector pre-filter returned empty — falling through to full LLM "
          "selection identity_id={} candidates={}",
          identity_id, headers.size());
    } else {
      SurfacedIds keep;
      for (const auto& [id, score] : near) keep.insert(id);
      const std::size_t before = headers.size();
      std::erase_if(headers, [&](const auto& h) { return !keep.contains(h.id); });
      log()->debug("memory recall: vector pre-filter applied identity_id={} before={} after={}",
                   identity_id, before, headers.size());
    }
  }
  if (headers.empty()) co_return RecallResult{};

  SurfacedIds valid;
  std::vector<std::string> lines;
  for (const auto& h : headers) {
    valid.insert(h.id);
    lines.push_back(fmt::format("{} id={}", db::memories::format_manifest({h}), h.id));
  }
  std::vector<Message> messages;
  messages.push_back(Message::system(std::string(kSelectionInstruction)));
  messages.push_back(Message::user(
      fmt::format("## Available memories\n\n{}\n\n## Current conversation context\n\n{}",
                  fmt::join(lines, "\n"), context)));
  auto call = bounded_send(model.get(), std::move(messages), 256);
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto ids = parse_selection_response(*answer, valid);
  if (ids.empty()) co_return RecallResult{};
  // The model may name an id twice; each memory is read, counted and shown once.
  SurfacedIds once;
  std::erase_if(ids, [&](const std::string& id) { return !once.insert(id).second; });
  RecallResult result;
  try {
    result.memories =
        co_await runtime::blocking([&] { return store->read_selected(identity_id, ids); });
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  for (const auto& m : result.memories) result.surfaced_ids.push_back(m.id);
  co_return result;
}

boost::asio::awaitable<RecallResult> find_relevant_memories(
    std::shared_ptr<db::memories::MemoryStore> store,
    std::shared_ptr<agent::runner::TurnModel> model, std::string identity_id,
    std::string context, SurfacedIds surfaced) {
  const std::string identity = identity_id;
  auto r = co_await find_relevant_memories_inner(std::move(store), std::move(model),
                                                 std::move(identity_id), std::move(context),
                                                 std::move(surfaced));
  if (!r) {
    log()->warn("findRelevantMemories failed — returning empty error={} identity_id={}", r.error(),
                identity);
    co_return RecallResult{};
  }
  co_return std::move(*r);
}

TopicDriftResponse parse_topic_drift(std::string_view answer) {
  if (auto v = util::extract_value(answer, util::JsonShape::Object)) {
    if (auto r = drift_from_value(*v)) return *r;
  }
  const std::string_view trimmed = unicode::trim(answer);
  if (auto r = drift_strict(trimmed)) return *r;
  if (auto slice = brace_slice(trimmed)) {
    if (auto r = drift_strict(*slice)) return *r;
  }
  return {};
}

boost::asio::awaitable<std::optional<std::string>> detect_topic_drift(
    std::shared_ptr<agent::runner::TurnModel> model, std::vector<Message> messages) {
  if (messages.size() < 4) co_return std::nullopt;
  const std::size_t first = messages.size() > 6 ? messages.size() - 6 : 0;
  std::vector<std::string> texts;
  for (std::size_t i = first; i < messages.size(); ++i) {
    if (const auto* t = first_text(messages[i])) texts.push_back(*t);
  }
  const std::string joined = fmt::format("{}", fmt::join(texts, "\n"));
  if (unicode::trim(joined).empty()) co_return std::nullopt;
  std::vector<Message> request;
  request.push_back(Message::system(std::string(kDriftInstruction)));
  request.push_back(Message::user(joined));
  auto call = bounded_send(model.get(), std::move(request), 128);
  auto answer = co_await std::move(call);
  if (!answer) {
    log()->debug("Topic drift detection failed — skipping error={}", answer.error());
    co_return std::nullopt;
  }
  auto drift = parse_topic_drift(*answer);
  if (drift.topic_changed && drift.new_topic_summary && !drift.new_topic_summary->empty()) {
    co_return drift.new_topic_summary;
  }
  co_return std::nullopt;
}

}  // namespace nolva::memory::recall
