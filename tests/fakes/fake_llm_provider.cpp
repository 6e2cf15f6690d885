#include "fakes/fake_llm_provider.hpp"

#include <algorithm>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <utility>

#include "net/http_server.hpp"

namespace nolva::fakes {

namespace asio = boost::asio;
namespace json = boost::json;

struct FakeLlmProvider::State {
  mutable std::mutex mu;
  std::deque<Reply> queue;
  Reply default_reply = Reply::text_reply({"Hello", " from the fake provider."});
  std::vector<RecordedRequest> requests;
  std::size_t in_flight = 0;
  std::size_t max_in_flight = 0;
  bool control = false;
  // Where the held streams of control-route replies wait; replaced on each release.
  std::shared_ptr<Gate> hold_gate = std::make_shared<Gate>();

  // Opens the gate every held stream so far waits at; later holds wait at a new one.
  void release() {
    std::shared_ptr<Gate> gate;
    {
      std::lock_guard lock(mu);
      gate = std::exchange(hold_gate, std::make_shared<Gate>());
    }
    gate->open();
  }

  Reply next_reply(bool stream, std::string_view body) {
    std::lock_guard lock(mu);
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (it->marker && body.find(*it->marker) != std::string_view::npos) {
        Reply r = std::move(*it);
        queue.erase(it);
        return r;
      }
    }
    auto first = std::find_if(queue.begin(), queue.end(), [](const Reply& r) { return !r.marker; });
    if (first == queue.end()) return default_reply;
    if (first->streamed && *first->streamed != stream) return default_reply;
    Reply r = std::move(*first);
    queue.erase(first);
    return r;
  }
};

namespace {

// Counts a request as in flight for the life of its handler.
class InFlight {
 public:
  explicit InFlight(FakeLlmProvider::State& s) : s_(s) {
    std::lock_guard lock(s_.mu);
    s_.max_in_flight = std::max(s_.max_in_flight, ++s_.in_flight);
  }
  ~InFlight() {
    std::lock_guard lock(s_.mu);
    --s_.in_flight;
  }

 private:
  FakeLlmProvider::State& s_;
};

// What one request gets: a whole response, or a stream of events.
struct Answer {
  int status = 200;
  std::string body;
  std::optional<std::vector<std::string>> events;
  const Reply* reply = nullptr;
};

Answer decide(FakeLlmProvider::State& state, const net::ServerRequest& req, Reply& reply) {
  const bool openai = req.path.ends_with("/chat/completions");
  const bool anthropic = req.path.ends_with("/v1/messages");
  if (req.method != "POST" || (!openai && !anthropic)) {
    return {404, R"({"error":{"message":"no such endpoint"}})"};
  }
  boost::system::error_code ec;
  const json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) {
    return {400, R"({"error":{"message":"request body is not a JSON object"}})"};
  }
  std::string model;
  if (const auto* m = body.as_object().if_contains("model"); m && m->is_string()) {
    model = m->as_string();
  }
  const auto* stream_flag = body.as_object().if_contains("stream");
  const bool stream = stream_flag && stream_flag->is_bool() && stream_flag->get_bool();
  reply = state.next_reply(stream, req.body);
  if (reply.status < 200 || reply.status > 299) return {reply.status, reply.error_body};
  if (!stream) return {200, openai ? openai_body(reply, model) : anthropic_body(reply, model)};
  Answer a;
  a.events = openai ? openai_events(reply, model) : anthropic_events(reply, model);
  a.reply = &reply;
  return a;
}

constexpr std::string_view kControlPrefix = "/__fake/";

// The answer of a control route: status and JSON body.
std::pair<int, std::string> control(FakeLlmProvider::State& state, const net::ServerRequest& req) {
  const auto fail = [](int status, const std::string& message) {
    return std::pair{status, json::serialize(json::object{{"error", message}})};
  };
  const std::string_view route = std::string_view(req.path).substr(kControlPrefix.size());
  if (route == "requests" && req.method == "GET") {
    std::lock_guard lock(state.mu);
    return {200, json::serialize(json::object{{"count", state.requests.size()},
                                              {"in_flight", state.in_flight}})};
  }
  if (req.method != "POST") return fail(404, "no such control route");
  if (route == "release") {
    state.release();
    return {200, R"({"released":true})"};
  }
  if (route != "replies" && route != "default") return fail(404, "no such control route");
  boost::system::error_code ec;
  const json::value body = json::parse(req.body, ec);
  if (ec) return fail(400, "the body is not JSON");
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(state.mu);
    gate = state.hold_gate;
  }
  if (route == "default") {
    auto reply = reply_from_json(body, gate);
    if (!reply) return fail(400, reply.error());
    std::lock_guard lock(state.mu);
    state.default_reply = std::move(*reply);
    return {200, R"({"default":true})"};
  }
  if (!body.is_array()) return fail(400, "replies must be a JSON array");
  // All or nothing: a list with one bad reply queues none.
  std::vector<Reply> replies;
  for (const auto& item : body.get_array()) {
    auto reply = reply_from_json(item, gate);
    if (!reply) return fail(400, "reply " + std::to_string(replies.size()) + ": " + reply.error());
    replies.push_back(std::move(*reply));
  }
  std::lock_guard lock(state.mu);
  for (auto& r : replies) state.queue.push_back(std::move(r));
  return {200, json::serialize(json::object{{"queued", replies.size()}})};
}

// Every awaitable is named before it is awaited: g++ 12 mishandles temporaries built inside a
// co_await expression.
asio::awaitable<void> handle(std::shared_ptr<FakeLlmProvider::State> state, net::HttpExchange& ex) {
  const auto& req = ex.request();
  bool control_on = false;
  {
    std::lock_guard lock(state->mu);
    control_on = state->control;
  }
  if (control_on && req.path.starts_with(kControlPrefix)) {
    auto [status, body] = control(*state, req);
    net::Headers headers{{"Content-Type", "application/json"}};
    auto op = ex.respond(status, std::move(headers), std::move(body));
    co_await std::move(op);
    co_return;
  }
  {
    std::lock_guard lock(state->mu);
    state->requests.push_back({req.path, req.headers, req.body});
  }
  InFlight counted(*state);
  Reply reply;
  Answer answer = decide(*state, req, reply);
  if (!answer.events) {
    net::Headers headers{{"Content-Type", "application/json"}};
    auto op = ex.respond(answer.status, std::move(headers), std::move(answer.body));
    co_await std::move(op);
    co_return;
  }
  net::Headers headers{{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  auto begin = ex.begin_stream(200, std::move(headers));
  co_await std::move(begin);
  const auto& events = *answer.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (reply.gate && i == reply.gate_after) co_await reply.gate->token().cancelled();
    co_await ex.write(events[i]);
  }
  co_await ex.end();
}

}  // namespace

FakeLlmProvider::FakeLlmProvider(asio::any_io_executor executor, std::uint16_t port)
    : state_(std::make_shared<State>()) {
  net::HttpServerOptions options;
  options.address = "127.0.0.1";
  options.port = port;
  auto state = state_;
  server_ = std::make_unique<net::HttpServer>(
      std::move(executor), [state](net::HttpExchange& ex) { return handle(state, ex); }, options);
}

FakeLlmProvider::~FakeLlmProvider() { stop(); }

void FakeLlmProvider::start() { server_->start(); }
void FakeLlmProvider::stop() {
  // A held stream must not outlive the server waiting for a release that never comes.
  state_->release();
  server_->stop();
}
std::uint16_t FakeLlmProvider::port() const { return server_->port(); }
std::string FakeLlmProvider::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void FakeLlmProvider::enqueue(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(reply));
}

void FakeLlmProvider::set_default_reply(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->default_reply = std::move(reply);
}

void FakeLlmProvider::enable_control() {
  std::lock_guard lock(state_->mu);
  state_->control = true;
}

std::vector<RecordedRequest> FakeLlmProvider::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t FakeLlmProvider::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

std::size_t FakeLlmProvider::in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->in_flight;
}

std::size_t FakeLlmProvider::max_in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->max_in_flight;
}

ProviderHarness::ProviderHarness()
    : runtime_(std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{2, 4})) {
  runtime_->start();
  fake_ = std::make_unique<FakeLlmProvider>(runtime_->executor());
  fake_->start();
}

ProviderHarness::~ProviderHarness() {
  fake_->stop();
  fake_.reset();
  runtime_.reset();
}

}  // namespace nolva::fakes
