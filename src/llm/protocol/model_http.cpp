#include "llm/protocol/model_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "runtime/cancellation.hpp"
#include "net/http_client.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace nolva::llm::protocol {

namespace asio = boost::asio;

namespace {

// Blocks of body a transfer may run ahead of its reader.
constexpr std::size_t kChannelCapacity = 64;
// How often a transfer waiting for its reader looks whether it should give up.
constexpr std::chrono::milliseconds kPushPoll{50};

// What the transfer thread hands over: first the status (head), then body events.
struct Step {
  int status = 0;  // > 0: the head has arrived with this status
  BodyEvent event;
};

}  // namespace

struct BodyStream::Shared {
  runtime::Channel<Step> channel{kChannelCapacity};
  runtime::CancellationToken cancel;
};

namespace {

// Runs on a blocking-pool thread. Waits for the reader to take each block (back-pressure);
// when the reader is gone the channel is closed, the next block is refused and the transfer
// aborts. The wait also ends when the io side stops (shutdown): the send handed to it would
// then never run, and this thread must not hold the blocking pool's join.
void run_transfer(const net::HttpRequest& request, const std::shared_ptr<BodyStream::Shared>& sh,
                  const asio::any_io_executor& io, const asio::io_context* io_context) {
  auto push = [&](Step step) -> bool {
    if (sh->channel.is_closed()) return false;
    try {
      auto accepted = asio::co_spawn(io, sh->channel.send(std::move(step)), asio::use_future);
      while (accepted.wait_for(kPushPoll) != std::future_status::ready) {
        if (sh->cancel.is_cancelled() || (io_context != nullptr && io_context->stopped()))
          return false;
      }
      return accepted.get();
    } catch (...) {
      // The io side is shutting down.
      return false;
    }
  };
  net::StreamHandlers handlers;
  handlers.on_response = [&](int status, const net::Headers&) { push(Step{status, {}}); };
  handlers.on_chunk = [&](std::string_view bytes) {
    return push(Step{0, BodyEvent{BodyEvent::Kind::Bytes, std::string(bytes)}});
  };
  try {
    net::perform(request, &handlers, &sh->cancel);
    push(Step{0, BodyEvent{BodyEvent::Kind::End, {}}});
  } catch (const std::exception& e) {
    if (!sh->cancel.is_cancelled()) push(Step{0, BodyEvent{BodyEvent::Kind::Failed, e.what()}});
  }
  sh->channel.close();
}

}  // namespace

BodyStream::BodyStream(int status, std::shared_ptr<Shared> shared)
    : status_(status), shared_(std::move(shared)) {}

BodyStream::~BodyStream() {
  shared_->cancel.cancel();
  shared_->channel.close();
}

asio::awaitable<BodyEvent> BodyStream::next() {
  if (ended_) co_return BodyEvent{};
  while (true) {
    auto step = co_await shared_->channel.receive();
    if (!step) {
      // Closed without an end: the transfer was cut off from its reader.
      ended_ = true;
      co_return BodyEvent{BodyEvent::Kind::Failed, "response body transfer stopped"};
    }
    if (step->status > 0) continue;  // a second head cannot come; ignore defensively
    if (step->event.kind != BodyEvent::Kind::Bytes) ended_ = true;
    co_return std::move(step->event);
  }
}

asio::awaitable<std::string> BodyStream::read_all() {
  std::string text;
  while (true) {
    auto event = co_await next();
    if (event.kind != BodyEvent::Kind::Bytes) co_return text;
    text += event.data;
  }
}

net::HttpRequest ModelHttpClient::request(std::string url, net::Headers headers,
                                          std::string body) const {
  net::HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.timeout = timeout_;
  // Never more than the whole request may take.
  r.connect_timeout = std::min<std::chrono::milliseconds>(r.connect_timeout, timeout_);
  return r;
}

asio::awaitable<std::expected<std::unique_ptr<BodyStream>, std::string>>
ModelHttpClient::post_stream(std::string url, net::Headers headers, std::string body) const {
  auto shared = std::make_shared<BodyStream::Shared>();
  // Owns the transfer from here on: leaving early (cancellation included) stops it.
  std::unique_ptr<BodyStream> stream(new BodyStream(0, shared));
  const auto io = co_await asio::this_coro::executor;
  auto& rt = runtime::current_or_global();
  asio::post(rt.blocking_executor(),
             [req = request(std::move(url), std::move(headers), std::move(body)), shared, io,
              io_context = &rt.io_context()] { run_transfer(req, shared, io, io_context); });
  auto head = co_await shared->channel.receive();
  if (!head) co_return std::unexpected(std::string("response body transfer stopped"));
  if (head->status == 0) {
    if (head->event.kind == BodyEvent::Kind::Failed) co_return std::unexpected(head->event.data);
    co_return std::unexpected(std::string("no response status received"));
  }
  stream->status_ = head->status;
  co_return stream;
}

asio::awaitable<std::expected<net::HttpResponse, std::string>> ModelHttpClient::post(
    std::string url, net::Headers headers, std::string body) const {
  auto op = post_stream(std::move(url), std::move(headers), std::move(body));
  auto stream = co_await std::move(op);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  net::HttpResponse response;
  response.status = (*stream)->status();
  while (true) {
    auto event = co_await (*stream)->next();
    if (event.kind == BodyEvent::Kind::Failed) co_return std::unexpected(std::move(event.data));
    if (event.kind == BodyEvent::Kind::End) co_return response;
    response.body += event.data;
  }
}

ModelHttpClient proxy_aware_client(std::string_view base_url, std::chrono::milliseconds timeout) {
  return ModelHttpClient(timeout, net::is_loopback_url(base_url));
}

}  // namespace nolva::llm::protocol
