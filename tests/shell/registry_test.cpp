#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <mutex>

#include "error/app_error.hpp"
#include "shell/command_registry.hpp"
#include "shell/headless_shell.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::shell {
namespace {

// Collects the answers of calls.
struct Answers {
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> got;

  Reply reply() {
    return Reply([this](bool ok, Json v) {
      std::lock_guard lock(mu);
      got.emplace_back(ok, boost::json::serialize(v));
    });
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return got.size();
  }
  std::pair<bool, std::string> at(std::size_t i) {
    std::lock_guard lock(mu);
    return got.at(i);
  }
};

Invocation call(std::string name, std::string_view args, Reply reply) {
  return Invocation{std::move(name), boost::json::parse(args).as_object(), "main",
                    std::move(reply)};
}

class RegistryTest : public ::testing::Test {
 protected:
  HeadlessShell shell;
  boost::asio::thread_pool pool{2};
  CommandRegistry registry{
      shell, [this](std::function<void()> t) { boost::asio::post(pool, std::move(t)); }};
  Answers answers;
};

TEST_F(RegistryTest, DispatchesByExactNameOnly) {
  registry.add_sync("get_thing", [](const CommandCall&) -> CommandOutcome { return Json(1); });
  for (const char* other : {"Get_thing", "get_thing ", "get_thin", "get_thing\n"}) {
    auto inv = call(other, "{}", answers.reply());
    EXPECT_FALSE(registry.handle(std::move(inv))) << other;
  }
  EXPECT_TRUE(registry.handle(call("get_thing", "{}", answers.reply())));
  // The unhandled invocations were dropped unanswered by the registry itself; the
  // reply's guard answered them when they went away.
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers.at(4), std::make_pair(true, std::string("1")));
}

TEST_F(RegistryTest, FailureFormsReachThePageAsOneString) {
  registry.add_sync("app_error", [](const CommandCall&) -> CommandOutcome {
    throw AppError::not_found("conversation c1");
  });
  registry.add_sync("plain", [](const CommandCall&) -> CommandOutcome {
    return std::unexpected(std::string("API server not ready yet"));
  });
  registry.add_sync("null", [](const CommandCall&) -> CommandOutcome { return nullptr; });
  registry.handle(call("app_error", "{}", answers.reply()));
  registry.handle(call("plain", "{}", answers.reply()));
  registry.handle(call("null", "{}", answers.reply()));
  EXPECT_EQ(answers.at(0), std::make_pair(false, std::string("\"Not found: conversation c1\"")));
  EXPECT_EQ(answers.at(1), std::make_pair(false, std::string("\"API server not ready yet\"")));
  EXPECT_EQ(answers.at(2), std::make_pair(true, std::string("null")));
}

TEST_F(RegistryTest, AsyncCommandDecodesBeforeRunningAndTreatsNullAsAbsent) {
  std::atomic<int> runs{0};
  registry.add_async("needs_id", [&](const CommandCall& c) -> CommandOutcome {
    const auto id = c.args.string("id");
    const auto limit = c.args.opt_integer("limit");
    ++runs;
    return boost::json::object{{"id", id}, {"limit", limit ? Json(*limit) : Json(nullptr)}};
  });
  registry.handle(call("needs_id", R"({"limit":3})", answers.reply()));
  ASSERT_TRUE(testing::wait_until([&] { return answers.size() == 1; }));
  EXPECT_FALSE(answers.at(0).first);
  EXPECT_NE(answers.at(0).second.find("missing required key id"), std::string::npos);
  EXPECT_EQ(runs.load(), 0);

  registry.handle(call("needs_id", R"({"id":"a","limit":null})", answers.reply()));
  ASSERT_TRUE(testing::wait_until([&] { return answers.size() == 2; }));
  EXPECT_EQ(answers.at(1), std::make_pair(true, std::string(R"({"id":"a","limit":null})")));
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(RegistryTest, IllTypedArgumentNamesKeyAndTypes) {
  registry.add_sync("take", [](const CommandCall& c) -> CommandOutcome {
    (void)c.args.integer("tabId");
    return nullptr;
  });
  registry.handle(call("take", R"({"tabId":"7"})", answers.reply()));
  EXPECT_EQ(answers.at(0).second,
            "\"invalid args `tabId` for command `take`: invalid type: string \\\"7\\\", expected "
            "i64\"");
}

TEST_F(RegistryTest, ManyAsyncCallsEachGetExactlyOneAnswer) {
  registry.add_async(
      "echo", [](const CommandCall& c) -> CommandOutcome { return Json(c.args.integer("n")); });
  std::atomic<int> answered{0};
  std::vector<int> seen(200, 0);
  std::mutex mu;
  for (int i = 0; i < 200; ++i) {
    registry.handle(call("echo", "{\"n\":" + std::to_string(i) + "}", Reply([&](bool ok, Json v) {
                           std::lock_guard lock(mu);
                           ++seen[v.as_int64()];
                           ++answered;
                         })));
  }
  ASSERT_TRUE(testing::wait_until([&] { return answered.load() == 200; }));
  for (int n : seen) EXPECT_EQ(n, 1);
}

TEST(Reply, FirstAnswerWinsAndADroppedReplyStillAnswers) {
  std::vector<std::string> got;
  {
    Reply r(
        [&](bool ok, Json v) { got.push_back((ok ? "ok:" : "err:") + boost::json::serialize(v)); });
    r.ok(Json(1));
    r.fail("late");
  }
  {
    Reply r(
        [&](bool ok, Json v) { got.push_back((ok ? "ok:" : "err:") + boost::json::serialize(v)); });
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ok:1", "err:\"command ended without an answer\""}));
}

TEST(Registry, RegisteringANameTwiceIsRefused) {
  HeadlessShell shell;
  CommandRegistry registry(shell, [](std::function<void()> t) { t(); });
  registry.add_sync("x", [](const CommandCall&) -> CommandOutcome { return nullptr; });
  EXPECT_THROW(
      registry.add_async("x", [](const CommandCall&) -> CommandOutcome { return nullptr; }),
      std::logic_error);
}

}  // namespace
}  // namespace nolva::shell
