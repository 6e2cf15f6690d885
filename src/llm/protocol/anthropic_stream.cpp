#include "llm/protocol/anthropic_stream.hpp"

#include <boost/json.hpp>

#include "log/logging.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace nolva::llm::protocol::anthropic {

namespace json = boost::json;

namespace {

constexpr std::string_view kLogTarget = "llm::protocol::anthropic";

}  // namespace

void StreamParser::feed(std::string_view bytes, std::vector<StreamItem>& out) {
  if (done_) return;
  lines_.feed(bytes);
  while (!done_) {
    const auto line = lines_.next_line();
    if (!line) break;
    if (line->empty()) continue;
    if (const auto type = sse::event_type(*line)) {
      event_type_ = *type;
    } else if (const auto payload = sse::data_payload(*line)) {
      on_event(event_type_, *payload, out);
    }
  }
}

void StreamParser::finish(std::vector<StreamItem>& out) {
  if (done_) return;
  done_ = true;
  out.emplace_back(std::unexpected(error::LlmError::network_error(
      "response stream ended before the answer was complete (no message_stop)")));
}

void StreamParser::fail(std::string text, std::vector<StreamItem>& out) {
  if (done_) return;
  done_ = true;
  out.emplace_back(std::unexpected(error::LlmError::network_error(std::move(text))));
}

bool StreamParser::parse(std::string_view payload, json::value& out) {
  json_.reset();
  boost::system::error_code ec;
  json_.write(payload, ec);
  if (ec) {
    out = json::string(ec.message());
    return false;
  }
  out = json_.release();
  return true;
}

void StreamParser::merge_usage(const json::value* usage) {
  // Counts are cumulative for the message, so a later one replaces an earlier one.
  if (usage == nullptr || !usage->is_object()) return;
  types::TokenUsage u = usage_.value_or(types::TokenUsage{});
  if (const auto n = read_u32(member(usage, "input_tokens"))) u.input_tokens = *n;
  if (const auto n = read_u32(member(usage, "output_tokens"))) u.output_tokens = *n;
  usage_ = u;
}

std::vector<types::NativeToolCall> StreamParser::drain_completed() {
  return std::exchange(completed_, {});
}

void StreamParser::on_event(std::string_view type, std::string_view payload,
                            std::vector<StreamItem>& out) {
  json::value v;
  if (type == "content_block_start") {
    if (!parse(payload, v)) return;
    const json::value* block = member(&v, "content_block");
    if (block == nullptr) block = &v;
    const auto block_type = string_member(block, "type");
    if (block_type == "tool_use") {
      current_ = ToolUseAccumulator{
          std::string(string_member(block, "id")), std::string(string_member(block, "name")), {}};
      logging::get(kLogTarget)->debug("tool_use block started tool_name={}", current_->name);
    } else if (block_type == "thinking") {
      logging::get(kLogTarget)->debug("thinking block started (will be silently consumed)");
    }
    return;
  }
  if (type == "content_block_delta") {
    if (!parse(payload, v)) {
      done_ = true;
      out.emplace_back(std::unexpected(error::LlmError::invalid_response(
          "Failed to parse Anthropic SSE: " + std::string(v.get_string()))));
      return;
    }
    const json::value* delta = member(&v, "delta");
    std::string_view delta_type = "text_delta";
    if (delta != nullptr) {
      if (const auto* t = member(delta, "type"); t && t->is_string()) delta_type = t->get_string();
    }
    if (delta_type == "text_delta") {
      types::StreamChunk chunk;
      chunk.delta = string_member(delta, "text");
      out.emplace_back(std::move(chunk));
    } else if (delta_type == "input_json_delta") {
      if (current_) current_->json.append(string_member(delta, "partial_json"));
    } else if (delta_type != "thinking_delta" && delta_type != "signature_delta") {
      logging::get(kLogTarget)
          ->debug("unknown delta type, ignoring delta_type={}", delta_type);
    }
    return;
  }
  if (type == "content_block_stop") {
    if (!current_) return;
    auto acc = std::move(*current_);
    current_.reset();
    const std::size_t position = blocks_seen_++;
    json::value input = json::object();
    if (!util::trim(acc.json).empty()) {
      boost::system::error_code ec;
      auto parsed = json::parse(acc.json, ec);
      if (!ec) {
        input = std::move(parsed);
      } else {
        // Clipped or doubled brackets, or an unusable text: repaired, or turned into the
        // truncation marker, exactly as streamed OpenAI arguments are.
        auto call = openai::finalize_tool_call_slot(
            position, openai::ToolCallSlot{acc.id, acc.name, acc.json}, std::nullopt, ids_);
        if (call) completed_.push_back(std::move(*call));
        logging::get(kLogTarget)
            ->debug("tool_use block completed tool_count={}", completed_.size());
        return;
      }
    }
    if (acc.id.empty() && !acc.name.empty()) {
      // Without an id the call's result could not be paired with it (nor told apart from
      // another call without one): it gets a synthetic id, as a streamed OpenAI call does.
      auto call = openai::finalize_tool_call_slot(
          position, openai::ToolCallSlot{{}, acc.name, util::json::dump(input)}, std::nullopt,
          ids_);
      if (call) acc.id = std::move(call->id);
    }
    completed_.push_back({std::move(acc.id), std::move(acc.name), std::move(input)});
    logging::get(kLogTarget)
        ->debug("tool_use block completed tool_count={}", completed_.size());
    return;
  }
  if (type == "message_start") {
    if (!parse(payload, v)) return;
    const json::value* message = member(&v, "message");
    const json::value* usage = message ? member(message, "usage") : nullptr;
    merge_usage(usage);
    return;
  }
  if (type == "message_delta") {
    if (!parse(payload, v)) return;
    merge_usage(member(&v, "usage"));
    const json::value* delta = member(&v, "delta");
    if (string_member(delta, "stop_reason") == "tool_use" && !completed_.empty()) {
      types::StreamChunk chunk;
      chunk.tool_calls = drain_completed();
      logging::get(kLogTarget)
          ->debug("emitting native tool_calls count={}", chunk.tool_calls.size());
      out.emplace_back(std::move(chunk));
    }
    return;
  }
  if (type == "message_stop") {
    done_ = true;
    types::StreamChunk chunk;
    chunk.tool_calls = drain_completed();
    chunk.usage = usage_;
    chunk.is_final = true;
    out.emplace_back(std::move(chunk));
    return;
  }
  if (type == "error") {
    done_ = true;
    if (parse(payload, v)) {
      const json::value* err = member(&v, "error");
      out.emplace_back(std::unexpected(in_stream_error(err ? *err : v)));
    } else {
      out.emplace_back(std::unexpected(
          error::LlmError::network_error("provider error in stream: " + std::string(payload))));
    }
    return;
  }
  // "ping" and unknown events carry nothing the answer needs.
}

}  // namespace nolva::llm::protocol::anthropic
