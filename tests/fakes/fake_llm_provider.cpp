#include "fakes/fake_llm_provider.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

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

  Reply next_reply() {
    std::lock_guard lock(mu);
    if (queue.empty()) return default_reply;
    Reply r = std::move(queue.front());
    queue.pop_front();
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
  reply = state.next_reply();
  if (reply.status < 200 || reply.status > 299) return {reply.status, reply.error_body};
  if (!stream) return {200, openai ? openai_body(reply, model) : anthropic_body(reply, model)};
  Answer a;
  a.events = openai ? openai_events(reply, model) : anthropic_events(reply, model);
  a.reply = &reply;
  return a;
}

// Every awaitable is named before it is awaited: g++ 12 mishandles temporaries built inside a
// co_await expression.
asio::awaitable<void> handle(std::shared_ptr<FakeLlmProvider::State> state, net::HttpExchange& ex) {
  const auto& req = ex.request();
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
void FakeLlmProvider::stop() { server_->stop(); }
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
