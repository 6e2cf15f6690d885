// Both protocol clients against the fake provider on 127.0.0.1: what goes on the wire, what
// comes back, and how failures, cut streams, time-outs and cancellation surface.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "fakes/fake_llm_provider.hpp"
#include "llm/protocol/anthropic.hpp"
#include "llm/protocol/factory.hpp"
#include "llm/protocol/openai.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::llm::protocol {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using error::LlmError;
using fakes::Reply;
using types::Message;

enum class Wire { OpenAI, Anthropic };

std::string wire_name(Wire w) { return w == Wire::OpenAI ? "OpenAI" : "Anthropic"; }

class ProviderWireTest : public ::testing::TestWithParam<Wire> {
 protected:
  template <class T>
  T run(asio::awaitable<T> a) {
    return harness_.run(std::move(a));
  }

  std::shared_ptr<LlmProtocol> client(
      std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    instance::ModelInstance i;
    i.id = "inst";
    i.api_key = "sk-test";
    if (GetParam() == Wire::OpenAI) {
      i.model_id = "fake-model";
      i.api_base = fake_->base_url() + "/v1";
    } else {
      i.model_id = "claude-opus-4-7";  // Anthropic by the catalogue
      i.api_base = fake_->base_url();
    }
    return *create_protocol(i, registry::builtin_models(), timeout);
  }

  // Every item of a stream, in order.
  std::vector<StreamItem> drain(const std::shared_ptr<LlmProtocol>& c,
                                const types::InferenceConfig& config = {}) {
    const std::vector<Message> messages{Message::user("hi")};
    return run([&]() -> asio::awaitable<std::vector<StreamItem>> {
      std::vector<StreamItem> items;
      auto stream = co_await c->stream_message(messages, config);
      if (!stream) {
        items.emplace_back(std::unexpected(stream.error()));
        co_return items;
      }
      while (auto item = co_await (*stream)->next()) items.push_back(std::move(*item));
      co_return items;
    }());
  }

  fakes::ProviderHarness harness_;
  fakes::FakeLlmProvider* fake_ = &harness_.fake();
};

TEST_P(ProviderWireTest, StreamedTextReasoningToolCallsAndUsage) {
  Reply r;
  r.reasoning = "let me think";
  r.text = {"Hel", "lo ", "世界"};
  r.tool_calls = {{"", "search", {R"({"q":)", R"("cats","n":[1,2)"}},  // no id, clipped
                  {"call_2", "noop", {"{}}"}}};                        // doubled closer
  r.tool_calls_out_of_order = true;
  r.usage_at = Reply::UsageAt::AfterFinish;
  fake_->enqueue(r);
  const auto items = drain(client());
  ASSERT_FALSE(items.empty());
  std::string text;
  for (const auto& i : items) {
    ASSERT_TRUE(i.has_value()) << i.error().what();
    text += i->delta;
  }
  EXPECT_EQ(text, "Hello 世界");
  std::string reasoning;
  for (const auto& i : items) reasoning += i->reasoning_delta;
  // Anthropic thinking blocks are consumed, not passed on.
  EXPECT_EQ(reasoning, GetParam() == Wire::OpenAI ? "let me think" : "");
  std::vector<types::NativeToolCall> calls;
  for (const auto& i : items) calls.insert(calls.end(), i->tool_calls.begin(), i->tool_calls.end());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "search");
  EXPECT_FALSE(calls[0].id.empty());
  EXPECT_EQ(calls[0].arguments, json::parse(R"({"q":"cats","n":[1,2]})"));
  EXPECT_EQ(calls[1].arguments, json::object());
  ASSERT_TRUE(items.back()->is_final);
  ASSERT_TRUE(items.back()->usage.has_value());
  EXPECT_EQ(items.back()->usage->input_tokens, 11u);
  EXPECT_EQ(items.back()->usage->output_tokens, 7u);

  const auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto body = json::parse(reqs[0].body);
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_EQ(net::find_header(reqs[0].headers, "Accept-Encoding"), "identity");
  if (GetParam() == Wire::OpenAI) {
    EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
    EXPECT_EQ(net::find_header(reqs[0].headers, "Authorization"), "Bearer sk-test");
    EXPECT_EQ(body.at("stream_options"), json::parse(R"({"include_usage":true})"));
  } else {
    EXPECT_EQ(reqs[0].path, "/v1/messages");
    EXPECT_EQ(net::find_header(reqs[0].headers, "x-api-key"), "sk-test");
    EXPECT_EQ(net::find_header(reqs[0].headers, "anthropic-version"), "2023-06-01");
  }
}

TEST_P(ProviderWireTest, UsageBeforeOrWithTheFinishIsReported) {
  for (const auto at : {Reply::UsageAt::BeforeFinish, Reply::UsageAt::WithFinish}) {
    Reply r = Reply::text_reply({"x"});
    r.usage_at = at;
    fake_->enqueue(r);
    const auto items = drain(client());
    ASSERT_TRUE(items.back().has_value());
    ASSERT_TRUE(items.back()->usage.has_value());
    EXPECT_EQ(items.back()->usage->output_tokens, 7u);
  }
}

TEST_P(ProviderWireTest, OneShotAnswer) {
  Reply r = Reply::text_reply({"one ", "shot"});
  r.tool_calls = {{"c1", "f", {R"({"a":1})"}}};
  fake_->enqueue(r);
  const auto c = client();
  const auto response = run(c->send_message({Message::system("s"), Message::user("hi")}, {}));
  ASSERT_TRUE(response.has_value()) << response.error().what();
  EXPECT_EQ(response->content, "one shot");
  ASSERT_EQ(response->tool_calls.size(), 1u);
  EXPECT_EQ(response->tool_calls[0].arguments, json::parse(R"({"a":1})"));
  EXPECT_EQ(response->usage, (types::TokenUsage{11, 7}));
  EXPECT_EQ(json::parse(fake_->requests().at(0).body).at("stream"), false);
}

TEST_P(ProviderWireTest, ErrorStatusesMapToErrorsOneShotAndStreamed) {
  struct Case {
    int status;
    const char* body;
    const char* openai;
    const char* anthropic;
  };
  const std::vector<Case> cases{
      {401, "bad key", "Invalid API key: bad key", "Invalid API key: bad key"},
      {402, "pay", "余额不足，请充值后重试 (HTTP 402)", "余额不足，请充值后重试 (HTTP 402)"},
      {429, "slow", "Rate limited, retry after 60s", "Rate limited, retry after 60s"},
      {500, "oops", "Network error: Server error 500: oops",
       "Network error: Server error 500: oops"},
      {503, "down", "Network error: Server error 503: down",
       "Network error: Server error 503: down"},
      {529, "busy", "Network error: Server error 529: busy", "Rate limited, retry after 30s"},
  };
  const auto c = client();
  for (const auto& k : cases) {
    const char* expected = GetParam() == Wire::OpenAI ? k.openai : k.anthropic;
    fake_->enqueue(Reply::error(k.status, k.body));
    const auto one = run(c->send_message({Message::user("hi")}, {}));
    ASSERT_FALSE(one.has_value()) << k.status;
    EXPECT_STREQ(one.error().what(), expected);
    fake_->enqueue(Reply::error(k.status, k.body));
    const auto items = drain(c);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_FALSE(items[0].has_value());
    EXPECT_STREQ(items[0].error().what(), expected);
  }
}

TEST_P(ProviderWireTest, CutStreamAndInStreamErrorAreErrorsNotAnswers) {
  Reply cut = Reply::text_reply({"partial"});
  cut.truncate = true;
  Reply failed = Reply::text_reply({"partial"});
  failed.stream_error_type = "api_error";
  failed.stream_error_message = "upstream exploded";
  for (const auto& r : {cut, failed}) {
    fake_->enqueue(r);
    const auto items = drain(client());
    ASSERT_FALSE(items.empty());
    for (const auto& i : items) {
      if (i) {
        EXPECT_FALSE(i->is_final);
      }
    }
    ASSERT_FALSE(items.back().has_value());
    EXPECT_EQ(items.back().error().kind(), LlmError::Kind::NetworkError);
  }
}

TEST_P(ProviderWireTest, TotalTimeOutBoundsAStalledStream) {
  Reply r = Reply::text_reply({"a", "b"});
  r.gate = std::make_shared<fakes::Gate>();
  r.gate_after = 2;
  fake_->enqueue(r);
  const auto items = drain(client(std::chrono::milliseconds(1500)));
  r.gate->open();
  ASSERT_FALSE(items.empty());
  ASSERT_FALSE(items.back().has_value());
  EXPECT_EQ(items.back().error().kind(), LlmError::Kind::NetworkError);
  EXPECT_NE(std::string(items.back().error().what()).find("timed out"), std::string::npos)
      << items.back().error().what();
}

TEST_P(ProviderWireTest, DroppingTheStreamStopsTheTransfer) {
  Reply r = Reply::text_reply({"a", "b"});
  r.gate = std::make_shared<fakes::Gate>();
  // Right after the first text event (Anthropic sends two framing events before it).
  r.gate_after = GetParam() == Wire::OpenAI ? 1 : 3;
  fake_->enqueue(r);
  const auto c = client();
  const std::vector<Message> messages{Message::user("hi")};
  const types::InferenceConfig config;
  const auto first = run([&]() -> asio::awaitable<std::string> {
    auto stream = co_await c->stream_message(messages, config);
    auto item = co_await (*stream)->next();
    co_return item && item->has_value() ? (*item)->delta : std::string();
    // The stream is dropped here, mid-answer.
  }());
  EXPECT_EQ(first, "a");
  r.gate->open();
  // The server sees its client go away and its handler ends.
  EXPECT_TRUE(testing::wait_until([&] { return fake_->in_flight() == 0; }));
}

TEST_P(ProviderWireTest, ConnectionRefusedIsANetworkError) {
  const auto c = client();
  fake_->stop();
  const auto one = run(c->send_message({Message::user("hi")}, {}));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().kind(), LlmError::Kind::NetworkError);
}

INSTANTIATE_TEST_SUITE_P(Wires, ProviderWireTest, ::testing::Values(Wire::OpenAI, Wire::Anthropic),
                         [](const auto& info) { return wire_name(info.param); });

}  // namespace
}  // namespace nolva::llm::protocol
