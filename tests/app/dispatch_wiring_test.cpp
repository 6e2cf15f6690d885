// The dispatch pipeline as a mounted account's agents and chat see it: the dispatch tools
// answer through the running dispatch service only, a chat stop withdraws the
// conversation's queued work, and the account's upkeep passes.

#include "app/dispatch_wiring.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "app/upkeep_wiring.hpp"
#include "db/account.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace nolva::app {
namespace {

struct Account {
  testing::TempDir dir;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  runtime::CancellationToken token;
  state::MountedAccount mounted{"acc-1", dir.path().string(),
                                db::open_account_databases(dir.path().string()), token, nullptr,
                                std::make_shared<account::AccountServices>("acc-1")};
  Account() { rt.start(); }
  template <class A>
  auto run(A awaitable) {
    return boost::asio::co_spawn(rt.executor(), std::move(awaitable), boost::asio::use_future).get();
  }
};

TEST(DispatchWiring, ToolsAndChatStopReachTheRunningServiceOnly) {
  Account a;
  dispatch::DispatchOptions options;
  options.timers.clear();
  options.emit_foreground = false;
  auto service = std::make_shared<dispatch::DispatchService>(a.mounted.dbs.queue,
                                                             a.mounted.dbs.business, nullptr, options);
  a.mounted.services->add(service);
  agent::tools::ToolRegistry tools;
  offer_dispatch_tools(tools, a.mounted);
  const auto canceller = chat_dispatch_canceller(a.mounted);
  const auto ops = tools.get("dispatch_ops");
  ASSERT_NE(ops, nullptr);
  ASSERT_NE(tools.get("agent_emit"), nullptr);

  agent::types::AgentContext ctx("conv-1", "me", nullptr);
  ctx.metadata["agent_id"] = "main";
  const auto args = boost::json::parse(
      R"({"items":[{"type":"dispatch","data":{"event_type":"order.follow_up"}}]})");
  auto before = a.run(ops->execute(args, ctx));
  EXPECT_EQ(before.content, "dispatch_ops failed all 1 item(s) — see results[].error");

  a.mounted.services->start_all(a.token);
  // A subscriber that never takes its work keeps the row claimed, as a busy agent would.
  dispatch::DispatchSubscription all;
  all.task_types = {"*"};
  all.lanes = {dispatch::DispatchLane::Agent};
  dispatch::PriorityInbox inbox;
  service->router()->register_subscriber("worker", all, inbox);
  ctx.metadata["origin_conversation_id"] = "conv-1";
  auto sent = a.run(ops->execute(args, ctx));
  ASSERT_EQ(sent.content, "dispatch_ops applied 1 item(s)") << sent.content;
  const std::string id(sent.data->at("results").at(0).at("dispatch_id").as_string());
  ASSERT_TRUE(testing::wait_until([&] {
    auto row = service->store()->get(id);
    return row && row->state == "claimed";
  }));
  const auto worker = service->cancel_registry()->register_run(id, a.token);

  auto withdrawn = canceller("conv-1");
  ASSERT_TRUE(withdrawn);
  EXPECT_EQ(*withdrawn, 1u);
  EXPECT_TRUE(worker.is_cancelled());
  EXPECT_EQ(service->store()->get(id)->cancel_reason, "chat.cancel");

  a.run(a.mounted.services->stop_all());
  // Outside the repeat window: the stopped account has nowhere to send it.
  const auto again = boost::json::parse(
      R"({"items":[{"type":"dispatch","data":{"event_type":"order.follow_up","dedupe_window_ms":0}}]})");
  auto after = a.run(ops->execute(again, ctx));
  EXPECT_EQ(after.content, "dispatch_ops failed all 1 item(s) — see results[].error");
  EXPECT_EQ(*canceller("conv-1"), 0u);
}

TEST(Upkeep, PassesExpireOldApprovalsAndReapEndedSubAgents) {
  Account a;
  auto conn = a.mounted.dbs.business.get();
  conn->exec(
      "INSERT INTO approval_requests (id, identity_id, agent_id, title, question, created_at) "
      "VALUES ('old', 'me', 'a', 't', 'q', datetime('now', '-4 days')), "
      "('fresh', 'me', 'a', 't', 'q', datetime('now'));"
      "INSERT INTO sub_agents (id, type, identity_id, name, status, system_prompt, ended_at) VALUES "
      "('gone', 't', 'me', 'n', 'completed', 's', datetime('now', '-40 days')), "
      "('recent', 't', 'me', 'n', 'failed', 's', datetime('now', '-2 days')), "
      "('busy', 't', 'me', 'n', 'running', 's', datetime('now', '-40 days'));");
  EXPECT_EQ(expire_approvals_pass(a.mounted.dbs.business, nullptr), 1u);
  EXPECT_EQ(conn->query_scalar<std::string>("SELECT status FROM approval_requests WHERE id = 'old'"),
            "expired");
  EXPECT_EQ(expire_approvals_pass(a.mounted.dbs.business, nullptr), 0u);
  EXPECT_EQ(reap_sub_agents_pass(a.mounted.dbs.business), 1);
  EXPECT_EQ(conn->query_scalar<int64_t>("SELECT COUNT(*) FROM sub_agents"), 2);
}

}  // namespace
}  // namespace nolva::app
