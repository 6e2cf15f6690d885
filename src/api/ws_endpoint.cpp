#include "api/ws_endpoint.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/logging.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "util/text.hpp"

namespace nolva::api::ws {

namespace asio = boost::asio;
namespace hub = ::nolva::ws;
using hub::WsMessage;

namespace {

constexpr std::size_t kReplyQueue = 64;
constexpr std::string_view kChatUnavailable = "chat is not available yet";

const auto& log() {
  static const auto logger = logging::get("api::ws");
  return logger;
}

// Sends one message; false once the connection can take no more.
asio::awaitable<bool> send_message(net::WebSocket& socket, const WsMessage& message) {
  try {
    auto op = socket.write_text(message.to_json_text());
    co_await std::move(op);
    co_return true;
  } catch (const net::WebSocketError&) {
    co_return false;
  }
}

asio::awaitable<void> pump_global(std::shared_ptr<net::WebSocket> socket, hub::Receiver global) {
  while (true) {
    auto next = co_await global.receive();
    if (!next) {
      if (next.error().kind == runtime::RecvError::Kind::lagged) {
        log()->warn("WS broadcast receiver lagged, continuing skipped={}", next.error().lagged);
        continue;
      }
      co_return;  // the hub closed: only at process end
    }
    if (!co_await send_message(*socket, *next)) co_return;
  }
}

// Runs the global pump until `done` is cancelled. The token is a parameter so that it
// lives in this frame for as long as its cancelled() wait runs.
asio::awaitable<void> pump_global_until(std::shared_ptr<net::WebSocket> socket,
                                        hub::Receiver global, runtime::CancellationToken done) {
  using namespace asio::experimental::awaitable_operators;
  auto pump = pump_global(std::move(socket), std::move(global));
  auto stop = done.cancelled();
  co_await (std::move(pump) || std::move(stop));
}

// Sends the reader's answers until the reader is done; then stops the global pump.
asio::awaitable<void> pump_replies(std::shared_ptr<net::WebSocket> socket,
                                   runtime::Channel<WsMessage> replies,
                                   runtime::CancellationToken done) {
  bool open = true;
  while (auto message = co_await replies.receive()) {
    // After a failed send the answers are dropped; the reader reads on until the end.
    if (open) open = co_await send_message(*socket, *message);
  }
  done.cancel();
}

asio::awaitable<WsMessage> carry_out(const ApiState& state, hub::WsClientMessage action) {
  if (auto* send = std::get_if<hub::ChatSend>(&action)) {
    auto chat = state.chat->get();
    if (!chat) co_return WsMessage::chat_error(send->rid, std::string(kChatUnavailable));
    const std::string rid = send->rid;
    auto result = co_await chat->execute_chat(std::move(*send));
    if (!result) co_return WsMessage::chat_error(rid, result.error().text());
    co_return WsMessage::chat_ack(rid, std::move(*result));
  }
  if (auto* cancel = std::get_if<hub::ChatCancel>(&action)) {
    auto chat = state.chat->get();
    if (!chat) co_return WsMessage::chat_error(cancel->rid, std::string(kChatUnavailable));
    auto result = co_await chat->execute_cancel(cancel->conversation_id);
    if (!result) co_return WsMessage::chat_error(cancel->rid, result.error().text());
    co_return WsMessage::chat_ack(cancel->rid, *result ? "cancelled:true" : "cancelled:false");
  }
  if (auto* ctx = std::get_if<hub::ContextWindowGet>(&action)) {
    std::optional<boost::json::value> snapshot;
    if (state.context_snapshot) snapshot = state.context_snapshot(ctx->conversation_id);
    co_return WsMessage::context_window_updated(ctx->rid, ctx->conversation_id,
                                                snapshot ? std::move(*snapshot) : nullptr);
  }
  co_return WsMessage::pong();
}

asio::awaitable<void> read_actions(std::shared_ptr<net::WebSocket> socket, ApiState state,
                                   runtime::Channel<WsMessage> replies) {
  while (auto frame = co_await socket->read()) {
    if (frame->binary) continue;
    auto action = hub::parse_client_message(frame->data);
    if (!action) {
      log()->warn("invalid WS client message error={} raw={}", action.error(),
                  util::truncate_chars(frame->data, 500));
      continue;
    }
    auto answer = co_await carry_out(state, std::move(*action));
    co_await replies.send(std::move(answer));
  }
  replies.close();
}

}  // namespace

asio::awaitable<void> handle_ws(std::shared_ptr<net::WebSocket> socket, ApiState state) {
  using namespace asio::experimental::awaitable_operators;
  auto global = state.hub->subscribe("global");
  runtime::Channel<WsMessage> replies(kReplyQueue);
  runtime::CancellationToken done;
  auto global_until_done = pump_global_until(socket, std::move(global), done);
  auto reader = read_actions(socket, state, replies);
  auto writer = pump_replies(socket, replies, done);
  co_await (std::move(reader) && std::move(writer) && std::move(global_until_done));
}

asio::awaitable<Reply> ws_handler(Call& call) {
  if (!call.exchange.is_websocket_upgrade()) {
    co_return text_reply(400, "Connection header did not include 'upgrade'");
  }
  std::shared_ptr<net::WebSocket> socket;
  try {
    socket = co_await call.exchange.accept_websocket();
  } catch (const net::WebSocketError&) {
    co_return Reply();  // the hand-over failed: the connection is dropped quietly
  }
  co_await handle_ws(std::move(socket), call.state);
  co_return Reply();
}

}  // namespace nolva::api::ws
