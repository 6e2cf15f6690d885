#pragma once

// Reading of an OpenAI-compatible chat-completions event stream: each content event becomes a
// chunk at once, tool calls are collected from their fragments, and one final chunk carries
// the assembled calls and the token usage.
//
// The answer is complete only when the provider says so: "[DONE]", or a finish reason. After
// a finish reason the reader goes on, for a bounded number of events, to "[DONE]", because
// many providers send the usage in an event of its own after the finish reason. A body that
// ends before either, or an "error" event, is an error item: a cut answer is never reported as
// a complete one.

#include <boost/json/parser.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/protocol/protocol.hpp"
#include "llm/protocol/sse.hpp"
#include "llm/protocol/tool_call_slots.hpp"

namespace nolva::llm::protocol::openai {

class StreamParser {
 public:
  // Events read after a finish reason while waiting for "[DONE]".
  static constexpr std::size_t kMaxEventsAfterFinish = 16;

  explicit StreamParser(SynthIdSequence& ids = SynthIdSequence::process()) : ids_(ids) {}

  // Appends the items this block of the body completes. Once done(), input is ignored.
  void feed(std::string_view bytes, std::vector<StreamItem>& out);
  // The body ended.
  void finish(std::vector<StreamItem>& out);
  // The transfer failed (time-out, broken connection).
  void fail(std::string text, std::vector<StreamItem>& out);

  // True after the final chunk or an error item.
  bool done() const { return done_; }

 private:
  void on_payload(std::string_view payload, std::vector<StreamItem>& out);
  void emit_final(std::vector<StreamItem>& out);

  SynthIdSequence& ids_;
  sse::LineReader lines_;
  boost::json::parser json_;
  std::vector<ToolCallSlot> slots_;
  std::optional<std::string> finish_reason_;
  std::optional<types::TokenUsage> usage_;
  std::size_t events_after_finish_ = 0;
  bool done_ = false;
};

}  // namespace nolva::llm::protocol::openai
