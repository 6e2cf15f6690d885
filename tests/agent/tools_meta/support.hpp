#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "agent/tools/meta/items_loop.hpp"
#include "agent/tools/tool.hpp"
#include "db/pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/support.hpp"
#include "testing/temp_dir.hpp"
#include "util/json.hpp"

namespace nolva::agent::tools::meta::testing {

namespace bj = boost::json;

// Records every hub message as one line of text.
class RecordingHub : public MetaHub {
 public:
  void approval_request_created(const approval::ApprovalCreatedEvent& e) override {
    add("created " + e.id + " agent=" + e.agent_name + " title=" + e.title +
        " priority=" + e.priority + " conv=" + e.conversation_id.value_or("null") +
        " scope=" + e.scope_conversation_id.value_or("-"));
  }
  void approval_count_changed(std::uint32_t n) override { add("count " + std::to_string(n)); }
  void approval_response_received(const std::string& id, const std::string& agent_id,
                                  const std::optional<std::string>& conv) override {
    add("responded " + id + " agent=" + agent_id + " conv=" + conv.value_or("null"));
  }
  void agent_event(bj::object payload) override { add("agent_event " + util::json::dump(payload)); }

  std::vector<std::string> log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// A business database in a private directory and a runtime with a blocking pool.
class ToolFixture : public ::testing::Test {
 protected:
  ToolFixture()
      : pool_(db::DbPool::open((dir_ / "nolvaai.db").string(), db::PoolScope::Business)),
        hub_(std::make_shared<RecordingHub>()),
        rt_({.io_threads = 2, .blocking_threads = 2}) {
    rt_.start();
  }

  ToolResult call(Tool& tool, const std::string& json, const AgentContext& ctx) {
    return runtime::testing::run(rt_.executor(), execute_tool(tool, bj::parse(json), ctx));
  }

  nolva::testing::TempDir dir_;
  db::DbPool pool_;
  std::shared_ptr<RecordingHub> hub_;
  runtime::Runtime rt_;
};

inline AgentContext context(std::string identity = "me", std::string conversation = "c1") {
  AgentContext ctx(conversation, std::move(identity), nullptr);
  ctx.metadata["conversation_id"] = conversation;
  return ctx;
}

}  // namespace nolva::agent::tools::meta::testing
