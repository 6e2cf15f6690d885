#pragma once

// Reading of an Anthropic Messages event stream: text deltas become chunks at once, tool-use
// blocks are assembled from their JSON fragments, thinking blocks are consumed silently, and
// "message_stop" ends the answer with a final chunk carrying any calls not yet handed out and
// the token usage (input from "message_start", output from the last "message_delta").
//
// A body that ends before "message_stop", or an "error" event, is an error item: a cut answer
// is never reported as a complete one. Tool input that does not parse goes through the same
// repair as streamed OpenAI arguments (closing clipped brackets, dropping a doubled one) and,
// when still unusable, becomes the truncation-marker call so the agent learns of it.

#include <boost/json/parser.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/protocol/protocol.hpp"
#include "llm/protocol/sse.hpp"
#include "llm/protocol/tool_call_slots.hpp"

namespace nolva::llm::protocol::anthropic {

struct ToolUseAccumulator {
  std::string id;
  std::string name;
  std::string json;  // the input's JSON text received so far
};

class StreamParser {
 public:
  explicit StreamParser(openai::SynthIdSequence& ids = openai::SynthIdSequence::process())
      : ids_(ids) {}

  void feed(std::string_view bytes, std::vector<StreamItem>& out);
  void finish(std::vector<StreamItem>& out);
  void fail(std::string text, std::vector<StreamItem>& out);
  bool done() const { return done_; }

  // One event: its type (kept from the last "event: " line) and a data payload.
  void on_event(std::string_view type, std::string_view payload, std::vector<StreamItem>& out);

 private:
  bool parse(std::string_view payload, boost::json::value& out);
  std::vector<types::NativeToolCall> drain_completed();
  void merge_usage(const boost::json::value* usage);

  openai::SynthIdSequence& ids_;
  sse::LineReader lines_;
  boost::json::parser json_;
  std::string event_type_;
  std::optional<ToolUseAccumulator> current_;
  std::vector<types::NativeToolCall> completed_;
  std::size_t blocks_seen_ = 0;
  std::optional<types::TokenUsage> usage_;
  bool done_ = false;
};

}  // namespace nolva::llm::protocol::anthropic
