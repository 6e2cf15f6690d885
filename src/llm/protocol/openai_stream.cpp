#include "llm/protocol/openai_stream.hpp"

#include <boost/json.hpp>

namespace nolva::llm::protocol::openai {

namespace json = boost::json;

void StreamParser::feed(std::string_view bytes, std::vector<StreamItem>& out) {
  if (done_) return;
  lines_.feed(bytes);
  while (!done_) {
    const auto line = lines_.next_line();
    if (!line) break;
    if (const auto payload = sse::data_payload(*line)) on_payload(*payload, out);
  }
}

void StreamParser::finish(std::vector<StreamItem>& out) {
  if (done_) return;
  // A finish reason already ended the answer; only a trailing usage event could be missing.
  if (finish_reason_) {
    emit_final(out);
    return;
  }
  done_ = true;
  out.emplace_back(std::unexpected(
      error::LlmError::network_error("response stream ended before the answer was complete "
                                     "(no finish reason, no [DONE])")));
}

void StreamParser::fail(std::string text, std::vector<StreamItem>& out) {
  if (done_) return;
  done_ = true;
  out.emplace_back(std::unexpected(error::LlmError::network_error(std::move(text))));
}

void StreamParser::emit_final(std::vector<StreamItem>& out) {
  done_ = true;
  types::StreamChunk chunk;
  chunk.tool_calls = finalize_tool_call_slots(
      slots_, finish_reason_ ? std::optional<std::string_view>(*finish_reason_) : std::nullopt,
      ids_);
  chunk.usage = std::exchange(usage_, std::nullopt);
  chunk.is_final = true;
  out.emplace_back(std::move(chunk));
}

void StreamParser::on_payload(std::string_view payload, std::vector<StreamItem>& out) {
  if (payload == "[DONE]") {
    emit_final(out);
    return;
  }
  json_.reset();
  boost::system::error_code ec;
  json_.write(payload, ec);
  if (ec) {
    done_ = true;
    out.emplace_back(std::unexpected(
        error::LlmError::invalid_response("Failed to parse SSE JSON: " + ec.message())));
    return;
  }
  const json::value event = json_.release();
  const auto* obj = event.if_object();
  if (obj == nullptr) return;

  if (const auto* err = obj->if_contains("error"); err && !err->is_null()) {
    done_ = true;
    out.emplace_back(std::unexpected(in_stream_error(*err)));
    return;
  }

  if (const auto* usage = obj->if_contains("usage"); usage && usage->is_object()) {
    const auto input = read_u32(usage->as_object().if_contains("prompt_tokens"));
    const auto output = read_u32(usage->as_object().if_contains("completion_tokens"));
    if (input && output) usage_ = types::TokenUsage{*input, *output};
  }

  const json::object* choice = nullptr;
  if (const auto* choices = obj->if_contains("choices"); choices && choices->is_array()) {
    const auto& arr = choices->get_array();
    if (!arr.empty()) choice = arr[0].if_object();
  }
  const json::value* delta = choice ? choice->if_contains("delta") : nullptr;
  const json::value* calls = member(delta, "tool_calls");
  {
    if (calls && calls->is_array()) {
      for (const auto& element : calls->get_array()) {
        const auto* call = element.if_object();
        if (call == nullptr) continue;
        std::size_t index = 0;
        if (const auto* i = call->if_contains("index")) {
          if (const auto n = read_u32(i)) index = *n;
        }
        // An absurd index from a broken provider must not allocate without bound.
        if (index > 1024) continue;
        if (slots_.size() <= index) slots_.resize(index + 1);
        auto& slot = slots_[index];
        if (const auto* id = call->if_contains("id"); id && id->is_string()) {
          slot.id = id->get_string();
        }
        if (const auto* fn = call->if_contains("function"); fn && fn->is_object()) {
          const auto& f = fn->get_object();
          if (const auto* name = f.if_contains("name"); name && name->is_string()) {
            slot.name = name->get_string();
          }
          if (const auto* args = f.if_contains("arguments"); args && args->is_string()) {
            slot.arguments.append(args->get_string());
          }
        }
      }
    }
  }

  types::StreamChunk chunk;
  chunk.delta = string_member(delta, "content");
  chunk.reasoning_delta = string_member(delta, "reasoning_content");
  if (chunk.reasoning_delta.empty()) chunk.reasoning_delta = string_member(delta, "reasoning");
  const bool has_text = !chunk.delta.empty() || !chunk.reasoning_delta.empty();
  const bool tool_event = calls != nullptr;

  if (finish_reason_) {
    // Past the finish: only usage is still of interest. A provider that never sends [DONE]
    // must not hold the answer open.
    if (has_text) out.emplace_back(std::move(chunk));
    if (++events_after_finish_ >= kMaxEventsAfterFinish) emit_final(out);
    return;
  }

  if (choice != nullptr) {
    if (const auto* reason = choice->if_contains("finish_reason");
        reason && reason->is_string() && reason->get_string() != "null") {
      finish_reason_ = std::string(reason->get_string());
      if (has_text) out.emplace_back(std::move(chunk));
      return;
    }
  }
  // Fragments of tool calls yield nothing of their own; other events yield a chunk even when
  // both texts are empty, as the provider sent them.
  if (!tool_event || has_text) out.emplace_back(std::move(chunk));
}

}  // namespace nolva::llm::protocol::openai
