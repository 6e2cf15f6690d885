// The memory service of a mounted account and the faces chat runs reach it through: the
// memory tool answers while the service runs, and nothing answers for a stopped account.

#include "app/memory_wiring.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "db/account.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::app {
namespace {

TEST(MemoryWiring, TheChatToolAnswersThroughTheRunningServiceOnly) {
  testing::TempDir dir;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  rt.start();
  auto run = [&](auto awaitable) {
    return boost::asio::co_spawn(rt.executor(), std::move(awaitable), boost::asio::use_future).get();
  };
  runtime::CancellationToken account_token;
  state::MountedAccount mounted{"acc-1", dir.path().string(),
                                db::open_account_databases(dir.path().string()), account_token,
                                nullptr, std::make_shared<account::AccountServices>("acc-1")};
  mounted.services->add(std::make_shared<MemoryAccountService>(mounted, nullptr, nullptr));
  agent::tools::ToolRegistry tools;
  agent::hooks::HookRegistry hooks;
  offer_memory_to_chat(tools, hooks, mounted);
  const auto tool = tools.get("memory_ops");
  ASSERT_NE(tool, nullptr);
  mounted.services->start_all(account_token);

  agent::types::AgentContext ctx("conv", "me", nullptr);
  auto saved = run(tool->execute(
      boost::json::parse(R"({"items": [{"type": "save", "data": {"name": "tea", "description":
          "likes tea", "memory_type": "preference", "content": "Green."}}, {"type": "list"}]})"),
      ctx));
  ASSERT_FALSE(saved.is_error) << saved.content;
  EXPECT_NE(saved.content.find("[1] - [preference] tea"), std::string::npos);

  run(mounted.services->stop_all());
  auto after = run(tool->execute(boost::json::parse(R"({"items": [{"type": "list"}]})"), ctx));
  EXPECT_TRUE(after.is_error);
  EXPECT_EQ(after.content, "Error: memory is not available");
}

}  // namespace
}  // namespace nolva::app
