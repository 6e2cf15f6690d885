#pragma once

// A model provider of our own on 127.0.0.1 that speaks the two real wire protocols:
// POST …/chat/completions (OpenAI-compatible) and POST …/v1/messages (Anthropic Messages),
// one-shot or streamed (server-sent events, chosen by the request's "stream" flag).
//
// Each request takes the next scripted reply from a queue (the default reply when the queue is
// empty), so a test states exactly what the provider does: text, reasoning, tool calls cut into
// fragments (out of index order, without ids, with clipped or doubled brackets), usage before
// or after the finish, an error status, an error event inside the stream, a body that ends
// without its terminator, or a stream that stops at a gate until the test opens it. Every
// request's path, headers and body are recorded, and concurrent requests are counted.
//
// Thread-safety: every member may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/runtime.hpp"

namespace nolva::net {
class HttpServer;
}

namespace nolva::fakes {

// Held closed until the test opens it; a gated stream pauses there.
class Gate {
 public:
  void open() const { token_.cancel(); }
  bool is_open() const { return token_.is_cancelled(); }
  const runtime::CancellationToken& token() const { return token_; }

 private:
  runtime::CancellationToken token_;
};

struct ScriptedToolCall {
  std::string id;  // empty: the provider sends none
  std::string name;
  std::vector<std::string> fragments;  // the arguments text, piece by piece
};

struct Reply {
  enum class UsageAt { None, BeforeFinish, WithFinish, AfterFinish };

  // Not 2xx: the reply is this status with `error_body`, nothing else.
  int status = 200;
  std::string error_body = R"({"error":{"message":"scripted failure","type":"scripted"}})";

  std::string reasoning;          // one reasoning event (thinking block) before the text
  std::vector<std::string> text;  // one content event per piece
  std::vector<ScriptedToolCall> tool_calls;
  bool tool_calls_out_of_order = false;  // fragments sent from the last index to the first
  std::string finish_reason;             // default: "stop"/"tool_calls" or "end_turn"/"tool_use"
  UsageAt usage_at = UsageAt::AfterFinish;
  std::uint32_t input_tokens = 11;
  std::uint32_t output_tokens = 7;

  // Streams only: an "error" event in place of the finish (and the end after it).
  std::optional<std::string> stream_error_type;
  std::string stream_error_message = "scripted stream error";
  // Streams only: the body ends before the finish and the terminator.
  bool truncate = false;
  // Streams only: after `gate_after` events the stream waits for the gate.
  std::shared_ptr<Gate> gate;
  std::size_t gate_after = 1;

  // Set: only a request that is (true) or is not (false) streamed takes this reply off the
  // queue; the others meanwhile get the default reply. A turn's side requests (one-shot
  // classifiers) then leave a script of streamed turns alone.
  std::optional<bool> streamed;
  // Set: only a request whose body contains this text (a system prompt's marker) takes this
  // reply, wherever it stands in the queue, and before any unmarked one. Background model
  // calls of a turn (classifiers, extraction, judges) can then be scripted apart from the
  // turn's own replies, whatever order they arrive in.
  std::optional<std::string> marker;

  // Shorthands.
  static Reply text_reply(std::vector<std::string> pieces);
  static Reply error(int status, std::string body = {});
};

// A reply from its JSON form, as the control routes take it (every member optional):
//   {"text": ["Hel", "lo"], "reasoning": "…", "finish_reason": "stop",
//    "tool_calls": [{"id": "call_1", "name": "skill_ops", "arguments": {…} or "{…}"}],
//    "status": 402, "error_body": "…", "hold": true, "hold_after": 1, "streamed": true,
//    "marker": "…"}
// "hold" stops the stream after `hold_after` events at `hold_gate` (streams only).
std::expected<Reply, std::string> reply_from_json(const boost::json::value& v,
                                                  std::shared_ptr<Gate> hold_gate);

struct RecordedRequest {
  std::string path;
  net::Headers headers;
  std::string body;
};

// The events of a streamed reply ("data: …\n\n" each, Anthropic ones with their "event:" line)
// and the one-shot body. Pure; the benchmark builds its input from them too.
std::vector<std::string> openai_events(const Reply& reply, const std::string& model);
std::vector<std::string> anthropic_events(const Reply& reply, const std::string& model);
std::string openai_body(const Reply& reply, const std::string& model);
std::string anthropic_body(const Reply& reply, const std::string& model);

class FakeLlmProvider {
 public:
  // Listens on 127.0.0.1:`port` (0: chosen by the system) once start() is called.
  explicit FakeLlmProvider(boost::asio::any_io_executor executor, std::uint16_t port = 0);
  ~FakeLlmProvider();
  FakeLlmProvider(const FakeLlmProvider&) = delete;
  FakeLlmProvider& operator=(const FakeLlmProvider&) = delete;

  void start();
  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" — an OpenAI-compatible instance uses base_url() + "/v1", an
  // Anthropic one base_url().
  std::string base_url() const;

  void enqueue(Reply reply);
  void set_default_reply(Reply reply);

  // Lets the provider be scripted over its own socket, for a test that drives it from
  // another process. Off until called:
  //   POST /__fake/replies   a JSON array of replies (reply_from_json), queued in order
  //   POST /__fake/default   one reply, the new default
  //   POST /__fake/release   opens the gate of every held stream; later holds wait anew
  //   GET  /__fake/requests  {"count": model requests so far, "in_flight": open ones}
  void enable_control();

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t in_flight() const;
  std::size_t max_in_flight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<net::HttpServer> server_;
};

}  // namespace nolva::fakes

namespace nolva::fakes {

// A running runtime with a started fake provider, for test fixtures. `run` drives one
// coroutine to completion from the test thread.
class ProviderHarness {
 public:
  ProviderHarness();
  ~ProviderHarness();

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(runtime_->executor(), std::move(a), boost::asio::use_future).get();
  }

  FakeLlmProvider& fake() { return *fake_; }
  runtime::Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<FakeLlmProvider> fake_;
};

}  // namespace nolva::fakes
