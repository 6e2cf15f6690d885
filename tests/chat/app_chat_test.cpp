// The application binary as a user runs it: a private data directory, the fake platform
// program for the sign-in, the fake model provider on 127.0.0.1, and chats over the real
// /ws WebSocket — a streamed turn with a tool call, a stopped slow turn, and attachments
// brought into the account's document vault.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <csignal>
#include <fstream>
#include <map>

#include "db/account.hpp"
#include "app_fixture.hpp"
#include "fakes/fake_llm_provider.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "process.hpp"
#include "rag/vault/repo.hpp"
#include "runtime/race.hpp"
#include "testing/temp_dir.hpp"
#include "testing/ws_json.hpp"
#include "util/hash.hpp"
#include "util/time.hpp"

namespace nolva::testing {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using Socket = std::shared_ptr<net::WebSocket>;

class AppChatTest : public AppFixture {
 protected:
  // The frames of one turn, from the send to its context-window notice; the
  // acknowledgement's conversation id.
  std::pair<std::vector<bj::value>, std::string> turn(const Socket& s, const bj::object& action) {
    send(s, action);
    std::vector<bj::value> frames;
    std::string conv;
    while (true) {
      auto f = next(s);
      if (f.is_null()) {
        ADD_FAILURE() << "the turn did not end";
        break;
      }
      frames.push_back(f);
      const auto& type = f.at("type");
      if (type == "chat.error") {
        ADD_FAILURE() << f;
        break;
      }
      if (type == "chat.ack" && f.at("payload").at("rid") == action.at("rid"))
        conv = f.at("payload").at("conversationId").as_string();
      if (type == "ContextWindowUpdated" && !conv.empty() &&
          f.at("payload").at("conversationId") == bj::value(conv))
        break;
    }
    return {frames, conv};
  }
  // Starts a turn in a new conversation of `project` whose reply streams `first` and then
  // waits on the returned gate; returns once the first piece reached the socket, with the
  // conversation id (empty when the turn never streamed).
  std::pair<std::shared_ptr<fakes::Gate>, std::string> start_held_turn(
      const Socket& socket, const std::string& project, const std::string& first) {
    auto gate = std::make_shared<fakes::Gate>();
    fakes::Reply slow = fakes::Reply::text_reply({first, "never sent"});
    slow.gate = gate;
    slow.gate_after = 1;
    provider_.fake().enqueue(slow);
    send(socket,
         {{"action", "chat.send"}, {"rid", "held"}, {"message", "hello"}, {"projectId", project}});
    std::string conv;
    bool streaming = false;
    while (!streaming) {
      const auto f = next(socket);
      if (f.is_null()) {
        ADD_FAILURE() << "the turn never streamed";
        return {gate, ""};
      }
      if (f.at("type") == "chat.ack" && f.at("payload").at("rid") == "held")
        conv = f.at("payload").at("conversationId").as_string();
      if (f.at("type") == "AgentEvent" && f.at("payload").at("type") == "content_delta")
        streaming = true;
    }
    return {gate, conv};
  }
};

TEST_F(AppChatTest, ChatStreamsAToolCallStopsASlowTurnAndKeepsTheHistoryWellFormed) {
  const std::string project = sign_in_with_model_and_project();
  auto socket = connect();
  send(socket, {{"action", "ping"}});
  ASSERT_EQ(next(socket).at("type"), "pong");

  fakes::Reply first;
  first.text = {"Looking ", "it up."};
  first.tool_calls.push_back({"call_1", "skill_ops", {R"({"op":"list"})"}});
  provider_.fake().enqueue(first);
  provider_.fake().enqueue(fakes::Reply::text_reply({"Here ", "you are."}));
  auto [frames, conv] = turn(socket, {{"action", "chat.send"},
                                      {"rid", "r1"},
                                      {"message", "Which skills do you have?"},
                                      {"projectId", project}});
  ASSERT_TRUE(conv.starts_with("ses_")) << conv;
  std::string streamed;
  int calls = 0;
  for (const auto& f : frames) {
    if (f.at("type") != "AgentEvent") continue;
    const auto& e = f.at("payload");
    EXPECT_EQ(e.at("conversation_id"), bj::value(conv));
    if (e.at("type") == "content_delta") streamed += e.at("delta").as_string();
    if (e.at("type") == "tool_call_start") ++calls;
  }
  EXPECT_EQ(streamed, "Looking it up.Here you are.");
  EXPECT_EQ(calls, 1);

  // The stored turn: the call folded into the assistant message, a title from the message.
  auto messages = history(conv);
  ASSERT_EQ(messages.size(), 3u) << messages;
  EXPECT_EQ(messages[0].at("role"), "user");
  const auto& tool_calls = messages[1].at("toolCalls").as_array();
  ASSERT_EQ(tool_calls.size(), 1u);
  EXPECT_EQ(tool_calls[0].at("toolName"), "skill_ops");
  EXPECT_NE(tool_calls[0].at("status"), "running");
  EXPECT_EQ(messages[2].at("content"), "Here you are.");
  const auto list = json_ok("GET", "/api/chat/conversations");
  ASSERT_EQ(list.as_array().size(), 1u);
  EXPECT_EQ(list.at(0).at("title"), "Which skills do you have?");
  EXPECT_EQ(list.at(0).at("projectId"), bj::value(project));
  // The model calls of the chat are filed as the main agent's, under the conversation.
  const auto dbs = db::open_account_databases((dir_ / "data" / "accounts" / account_id_).string());
  EXPECT_TRUE(wait_until([&] {
    return dbs.business.get()
               ->query_scalar<std::int64_t>(
                   "SELECT COUNT(*) FROM agent_call_log WHERE kind = 'llm' AND caller_kind = "
                   "'main' "
                   "AND origin_conversation_id = ?1",
                   conv)
               .value_or(0) >= 2;
  }));

  // A slow second turn, stopped while the provider holds its stream open.
  auto gate = std::make_shared<fakes::Gate>();
  fakes::Reply slow = fakes::Reply::text_reply({"partial ", "never sent"});
  slow.gate = gate;
  slow.gate_after = 1;
  provider_.fake().enqueue(slow);
  send(socket,
       {{"action", "chat.send"}, {"rid", "r2"}, {"message", "more"}, {"conversationId", conv}});
  std::string partial;
  while (partial.empty()) {
    const auto f = next(socket);
    ASSERT_FALSE(f.is_null()) << "the slow turn never streamed";
    if (f.at("type") == "AgentEvent" && f.at("payload").at("type") == "content_delta")
      partial = f.at("payload").at("delta").as_string();
  }
  send(socket, {{"action", "chat.cancel"}, {"rid", "c1"}, {"conversationId", conv}});
  bool acked = false, ended = false;
  while (!acked || !ended) {
    const auto f = next(socket);
    ASSERT_FALSE(f.is_null()) << "the slow turn did not stop";
    if (f.at("type") == "chat.ack" && f.at("payload").at("rid") == "c1") {
      EXPECT_EQ(f.at("payload").at("conversationId"), "cancelled:true");
      acked = true;
    }
    if (f.at("type") == "ContextWindowUpdated") ended = true;
  }
  gate->open();
  EXPECT_EQ(json_ok("POST", "/api/chat/cancel?conversationId=" + conv),
            (bj::value{{"cancelled", false}}));
  messages = history(conv);
  ASSERT_GE(messages.size(), 4u) << messages;
  EXPECT_EQ(messages[3].at("content"), "more");
  for (const auto& m : messages) {
    if (!m.as_object().contains("toolCalls")) continue;
    for (const auto& c : m.at("toolCalls").as_array()) EXPECT_NE(c.at("status"), "running") << m;
  }
}

TEST_F(AppChatTest, AnAttachmentGoesIntoTheVaultOnceAndIsReusedWhenSentAgain) {
  const std::string project = sign_in_with_model_and_project();
  auto socket = connect();
  send(socket, {{"action", "ping"}});
  ASSERT_EQ(next(socket).at("type"), "pong");
  provider_.fake().set_default_reply(fakes::Reply::text_reply({"Noted."}));

  // A file outside the account's folders that the user neither picked nor registered is
  // refused, and nothing of it is copied.
  const fs::path outside = dir_ / "outside.md";
  std::ofstream(outside) << "# secret\n";
  send(socket, {{"action", "chat.send"},
                {"rid", "a0"},
                {"message", ""},
                {"projectId", project},
                {"attachments", bj::array{bj::object{{"localPath", outside.string()},
                                                     {"fileName", "outside.md"},
                                                     {"mediaType", "document"},
                                                     {"addToKb", true}}}}});
  const auto refused = next(socket);
  ASSERT_EQ(refused.at("type"), "chat.error") << refused;
  EXPECT_NE(bj::serialize(refused).find("不在允许的应用目录内"), std::string::npos) << refused;
  const fs::path account_dir = dir_ / "data" / "accounts" / account_id_;
  for (const auto& e : fs::recursive_directory_iterator(account_dir)) {
    EXPECT_NE(e.path().filename(), "outside.md") << e.path();
  }

  // A file in the account's own folders is taken in.
  fs::create_directories(account_dir / "uploads");
  const fs::path file = account_dir / "uploads" / "notes.md";
  std::ofstream(file) << "# Quarterly notes\nrevenue up\n";
  const bj::object attachment{{"localPath", file.string()},
                              {"fileName", "notes.md"},
                              {"mediaType", "document"},
                              {"size", fs::file_size(file)},
                              {"addToKb", true}};
  auto [f1, conv] = turn(socket, {{"action", "chat.send"},
                                  {"rid", "a1"},
                                  {"message", ""},
                                  {"projectId", project},
                                  {"attachments", bj::array{attachment}}});
  ASSERT_FALSE(conv.empty());
  turn(socket, {{"action", "chat.send"},
                {"rid", "a2"},
                {"message", "again"},
                {"conversationId", conv},
                {"attachments", bj::array{attachment}}});

  const auto messages = history(conv);
  std::vector<std::string> vault_ids;
  for (const auto& m : messages) {
    if (m.at("role") != "user") continue;
    const auto& stored = m.at("attachments").at(0);
    ASSERT_TRUE(stored.as_object().contains("vaultFileId")) << m;
    vault_ids.emplace_back(stored.at("vaultFileId").as_string());
  }
  ASSERT_EQ(vault_ids.size(), 2u);
  EXPECT_EQ(vault_ids[0], vault_ids[1]);
  EXPECT_EQ(json_ok("GET", "/api/chat/conversations").at(0).at("title"), "notes.md");

  // The registry row names the blob by the content's SHA-256, and the blob holds it.
  const fs::path account = dir_ / "data" / "accounts" / account_id_;
  const auto dbs = db::open_account_databases(account.string());
  const auto row = rag::vault::VaultRepo(dbs.rag).get(vault_ids[0]);
  ASSERT_TRUE(row);
  const std::string content = "# Quarterly notes\nrevenue up\n";
  EXPECT_EQ(row->blob_hash, util::sha256_hex(content));
  const auto rel = rag::vault::VaultRepo(dbs.rag).get_blob_rel_path(row->blob_hash);
  ASSERT_TRUE(rel);
  EXPECT_EQ(read_file(account / "rag_vault" / *rel), content);
}

TEST_F(AppChatTest, TheModelReadsAnAttachedFileThroughTheFileToolInTheSameTurn) {
  const std::string project = sign_in_with_model_and_project();
  auto socket = connect();
  send(socket, {{"action", "ping"}});
  ASSERT_EQ(next(socket).at("type"), "pong");

  const fs::path account_dir = dir_ / "data" / "accounts" / account_id_;
  fs::create_directories(account_dir / "uploads");
  const fs::path file = account_dir / "uploads" / "plan.txt";
  const std::string marker = "launch window opens on 7 March";
  std::ofstream(file) << "Plan\n" << marker << "\n";

  const std::string args =
      bj::serialize(bj::object{{"items", bj::array{bj::object{
                                             {"type", "read"},
                                             {"data", bj::object{{"file_path", file.string()}}}}}}});
  fakes::Reply call;
  call.tool_calls.push_back({"call_read", "file_ops", {args}});
  provider_.fake().enqueue(call);
  provider_.fake().enqueue(fakes::Reply::text_reply({"It opens on 7 March."}));
  auto [frames, conv] =
      turn(socket, {{"action", "chat.send"},
                    {"rid", "f1"},
                    {"message", "When does the launch window open?"},
                    {"projectId", project},
                    {"attachments", bj::array{bj::object{{"localPath", file.string()},
                                                         {"fileName", "plan.txt"},
                                                         {"mediaType", "document"},
                                                         {"size", fs::file_size(file)}}}}});
  ASSERT_FALSE(conv.empty());
  std::string streamed;
  bool read_ok = false;
  for (const auto& f : frames) {
    if (f.at("type") != "AgentEvent") continue;
    const auto& e = f.at("payload");
    if (e.at("type") == "content_delta") streamed += e.at("delta").as_string();
    if (e.at("type") == "tool_call_result" && bj::serialize(e).find("file_ops") != std::string::npos)
      read_ok = true;
  }
  EXPECT_TRUE(read_ok);
  EXPECT_EQ(streamed, "It opens on 7 March.");

  // The model was offered the file tool, and the request after the call carries the
  // file's text as the tool's answer.
  bool offered = false, answered = false;
  for (const auto& r : provider_.fake().requests()) {
    const auto body = bj::parse(r.body);
    const auto* tools = body.as_object().if_contains("tools");
    if (tools != nullptr && bj::serialize(*tools).find("\"file_ops\"") != std::string::npos)
      offered = true;
    for (const auto& m : body.at("messages").as_array()) {
      if (m.at("role") == "tool" && bj::serialize(m).find(marker) != std::string::npos)
        answered = true;
    }
  }
  EXPECT_TRUE(offered);
  EXPECT_TRUE(answered);

  // The stored turn shows the call.
  bool stored = false;
  for (const auto& m : history(conv)) {
    if (!m.as_object().contains("toolCalls")) continue;
    for (const auto& c : m.at("toolCalls").as_array()) {
      if (c.at("toolName") == "file_ops") stored = true;
    }
  }
  EXPECT_TRUE(stored);
}

TEST_F(AppChatTest, AnAttachedPdfReachesTheModelAsOneTableAndAScannedPageAsAnImage) {
  const std::string project = sign_in_with_model_and_project();
  auto socket = connect();
  const fs::path uploads = dir_ / "data" / "accounts" / account_id_ / "uploads";
  fs::create_directories(uploads);
  const fs::path fixtures = NOLVA_PDF_FIXTURES;
  const fs::path table = uploads / "inventory.pdf";
  const fs::path scan = uploads / "scan.pdf";
  fs::copy_file(fixtures / "ruled_table_two_pages.pdf", table);
  fs::copy_file(fixtures / "scanned.pdf", scan);

  auto parse_item = [](const fs::path& p) {
    return bj::object{{"type", "parse"}, {"data", bj::object{{"file_path", p.string()}}}};
  };
  fakes::Reply call;
  call.tool_calls.push_back(
      {"call_parse", "file_ops",
       {bj::serialize(bj::object{{"items", bj::array{parse_item(table), parse_item(scan)}}})}});
  provider_.fake().enqueue(call);
  provider_.fake().enqueue(fakes::Reply::text_reply({"Forty items."}));
  auto [frames, conv] =
      turn(socket, {{"action", "chat.send"},
                    {"rid", "pdf1"},
                    {"message", "How many items are in the inventory?"},
                    {"projectId", project},
                    {"attachments", bj::array{bj::object{{"localPath", table.string()},
                                                         {"fileName", "inventory.pdf"},
                                                         {"mediaType", "document"},
                                                         {"size", fs::file_size(table)}}}}});
  ASSERT_FALSE(conv.empty());

  // The tool's answer the model receives holds the two-page table once, with every row,
  // and a page image of the scanned page.
  std::string answer;
  for (const auto& r : provider_.fake().requests()) {
    const auto body = bj::parse(r.body);
    for (const auto& m : body.at("messages").as_array()) {
      if (m.at("role") == "tool") answer = bj::serialize(m.at("content"));
    }
  }
  ASSERT_FALSE(answer.empty());
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = answer.find(needle); at != std::string::npos; at = answer.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("| Name | Quantity | Price |"), 1u) << answer;
  EXPECT_EQ(count("| Item 01 | 3 | 7.50 |"), 1u) << answer;
  EXPECT_EQ(count("| Item 40 | 120 | 280.50 |"), 1u) << answer;
  EXPECT_NE(answer.find("scan_"), std::string::npos) << answer;
  EXPECT_NE(answer.find(".jpg"), std::string::npos) << answer;

  // The application is still serving.
  send(socket, {{"action", "ping"}});
  EXPECT_EQ(next(socket).at("type"), "pong");
}

TEST_F(AppChatTest, AWriteToolWaitsForTheUsersApprovalAndThenRuns) {
  const std::string project = sign_in_with_model_and_project();
  // The account's tools, as the settings and the chat's tool labels list them.
  std::map<std::string, std::string> labels;
  const auto tools = json_ok("GET", "/api/subagents/tools");
  for (const auto& t : tools.as_array()) {
    labels[std::string(t.at("name").as_string())] = t.at("label").as_string();
  }
  EXPECT_EQ(labels["skill_ops"], "技能加载");
  EXPECT_EQ(labels["feedback_ops"], "反馈上报");
  EXPECT_EQ(labels["file_ops"], "文件管理");
  EXPECT_EQ(labels["media_ops"], "媒体管理");
  EXPECT_TRUE(labels.contains("approval_ops"));
  EXPECT_TRUE(labels.contains("conversation_kind_ops"));
  auto socket = connect();
  send(socket, {{"action", "ping"}});
  ASSERT_EQ(next(socket).at("type"), "pong");

  // feedback_ops writes to the platform, so an unset approval mode asks first.
  const std::string args =
      R"({"items":[{"type":"submit","data":{"category":"tool_error","content":"grep is slow"}}]})";
  fakes::Reply call;
  call.tool_calls.push_back({"call_fb", "feedback_ops", {args}});
  provider_.fake().enqueue(call);
  provider_.fake().enqueue(fakes::Reply::text_reply({"Reported."}));
  send(socket, {{"action", "chat.send"},
                {"rid", "w1"},
                {"message", "Report that grep is slow"},
                {"projectId", project}});

  std::string approval_id;
  while (approval_id.empty()) {
    const auto f = next(socket);
    ASSERT_FALSE(f.is_null()) << "no approval was requested";
    ASSERT_NE(f.at("type"), "chat.error") << f;
    if (f.at("type") == "ApprovalRequestCreated")
      approval_id = f.at("payload").at("id").as_string();
  }
  // The card carries the tool name and its raw arguments; nothing ran yet.
  const auto pending = json_ok("GET", "/api/approvals/" + approval_id);
  EXPECT_NE(bj::serialize(pending).find("feedback_ops"), std::string::npos) << pending;
  EXPECT_EQ(provider_.fake().requests().size(), 1u);

  json_ok("POST", "/api/approvals/" + approval_id + "/respond",
          bj::object{{"response", "approve"}});
  std::string conv, streamed;
  bool result = false;
  while (true) {
    const auto f = next(socket);
    ASSERT_FALSE(f.is_null()) << "the approved turn did not end";
    ASSERT_NE(f.at("type"), "chat.error") << f;
    // Task notices of the dispatch pipeline share the variant; only the turn's events count.
    if (f.at("type") == "AgentEvent" && f.at("payload").as_object().contains("conversation_id")) {
      const auto& e = f.at("payload");
      conv = e.at("conversation_id").as_string();
      if (e.at("type") == "tool_call_result") result = true;
      if (e.at("type") == "content_delta") streamed += e.at("delta").as_string();
    }
    if (f.at("type") == "ContextWindowUpdated" && !conv.empty()) break;
  }
  EXPECT_TRUE(result);
  EXPECT_EQ(streamed, "Reported.");
  // The stored call has its result, whatever the platform answered.
  const auto messages = history(conv);
  bool stored = false;
  for (const auto& m : messages) {
    if (!m.as_object().contains("toolCalls")) continue;
    for (const auto& c : m.at("toolCalls").as_array()) {
      EXPECT_EQ(c.at("toolName"), "feedback_ops");
      EXPECT_NE(c.at("status"), "running") << m;
      stored = true;
    }
  }
  EXPECT_TRUE(stored) << messages;
}

}  // namespace
}  // namespace nolva::testing

namespace nolva::testing {
namespace {

std::int64_t count_rows(const db::DbPool& pool, const std::string& sql, const std::string& arg) {
  return pool.get()->query_scalar<std::int64_t>(sql, arg).value_or(-1);
}

TEST_F(AppChatTest, ASwitchWhileATurnStreamsEndsTheTurnAndFilesItsCallsUnderTheFirstAccount) {
  const std::string project = sign_in_with_model_and_project();
  const std::string first = account_id_;
  auto socket = connect();

  const auto [gate, conv] = start_held_turn(socket, project, "partial ");
  ASSERT_FALSE(conv.empty());

  // Signing in as someone else mounts their account in place while the turn still streams.
  const auto code = json_ok("POST", "/api/auth/send-code", bj::object{{"contact", "13900000000"}});
  const auto verified = json_ok(
      "POST", "/api/auth/verify",
      bj::object{{"contact", "13900000000"}, {"code", code.at("devCode").as_string()}});
  const std::string second(verified.at("account").at("id").as_string());
  ASSERT_NE(second, first);
  gate->open();

  // The turn was stopped with the first account: its model call is in the first account's
  // call log, and nothing of the conversation reached the second account.
  const auto first_dbs = db::open_account_databases((dir_ / "data" / "accounts" / first).string());
  EXPECT_TRUE(wait_until([&] {
    return count_rows(first_dbs.business,
                      "SELECT COUNT(*) FROM agent_call_log WHERE kind = 'llm' AND "
                      "origin_conversation_id = ?1",
                      conv) >= 1;
  }));
  const auto second_dbs =
      db::open_account_databases((dir_ / "data" / "accounts" / second).string());
  EXPECT_EQ(count_rows(second_dbs.business,
                       "SELECT COUNT(*) FROM agent_call_log WHERE origin_conversation_id = ?1", conv),
            0);
  EXPECT_EQ(count_rows(second_dbs.business,
                       "SELECT COUNT(*) FROM conversation_messages WHERE conversation_id = ?1", conv),
            0);
  // The first account's history keeps a well-formed, finished turn.
  EXPECT_GE(count_rows(first_dbs.business,
                       "SELECT COUNT(*) FROM conversation_messages WHERE conversation_id = ?1", conv),
            1);
}

TEST_F(AppChatTest, AReplyStreamingWhenTheProcessIsKilledIsKeptAndMarkedInterrupted) {
  const std::string project = sign_in_with_model_and_project();
  auto socket = connect();
  const auto [gate, conv] = start_held_turn(socket, project, "the partial answer ");
  ASSERT_FALSE(conv.empty());
  // The streamed text is kept while the turn runs.
  const auto dbs = db::open_account_databases((dir_ / "data" / "accounts" / account_id_).string());
  ASSERT_TRUE(wait_until([&] {
    try {
      return dbs.business.get()
                 ->query_scalar<std::string>(
                     "SELECT text FROM turn_drafts WHERE conversation_id = ?1", conv)
                 .value_or("") == "the partial answer ";
    } catch (const std::exception&) {
      return false;  // the table appears with the first draft
    }
  }));
  socket.reset();
  app_->signal(SIGKILL);
  ASSERT_TRUE(app_->wait(std::chrono::seconds(60)).has_value());
  gate->open();

  start_app();
  const auto messages = history(conv);
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[0].at("content"), "hello");
  EXPECT_EQ(messages[1].at("role"), "assistant");
  EXPECT_EQ(messages[1].at("content"), "the partial answer ");
  EXPECT_EQ(messages[1].at("status"), "interrupted");
  // Closed once: a second start adds nothing.
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait(std::chrono::seconds(60)).has_value());
  start_app();
  EXPECT_EQ(history(conv).size(), 2u);
}

// The agent's dispatch tools reach the mounted account's pipeline: a dispatched and an
// emitted event enter the queue under the model's trace, nobody subscribes, and the trace
// route shows the whole life of both.
TEST_F(AppChatTest, TheAgentDispatchesAndEmitsIntoTheAccountsQueue) {
  const std::string project = sign_in_with_model_and_project();
  // Writing tools run unasked in the auto mode.
  json_ok("PUT", "/api/approvals/mode", bj::object{{"mode", "auto"}, {"global", true}});
  auto socket = connect();
  fakes::Reply calls;
  calls.tool_calls.push_back(
      {"call_d", "dispatch_ops",
       {R"({"items":[{"type":"dispatch","data":{"event_type":"order.follow_up","data":{"n":1},)"
        R"("trace_id":"tr-acc"}},{"type":"history","data":{"trace_id":"tr-acc"}}]})"}});
  calls.tool_calls.push_back(
      {"call_e", "agent_emit",
       {R"({"items":[{"event_type":"order.noted","payload":{"n":2},"trace_id":"tr-acc"}]})"}});
  provider_.fake().enqueue(calls);
  provider_.fake().enqueue(fakes::Reply::text_reply({"Done."}));
  auto [frames, conv] = turn(socket, {{"action", "chat.send"},
                                      {"rid", "d1"},
                                      {"message", "Follow the order up."},
                                      {"projectId", project}});
  ASSERT_FALSE(conv.empty());

  std::map<std::string, std::vector<std::string>> states;
  std::string dispatcher;
  ASSERT_TRUE(wait_until([&] {
    states.clear();
    const auto events = json_ok("GET", "/api/dispatches/by-trace/tr-acc");
    if (!events.is_array()) return false;
    for (const auto& e : events.as_array()) {
      states[std::string(e.at("dispatch_id").as_string())].push_back(
          std::string(e.at("state").as_string()));
      if (e.at("state") == "dispatched")
        dispatcher = e.at("detail").at("dispatcher_agent_id").as_string();
    }
    return states.size() == 2 &&
           std::all_of(states.begin(), states.end(), [](const auto& kv) {
             return std::find(kv.second.begin(), kv.second.end(), "no_subscriber") !=
                    kv.second.end();
           });
  })) << bj::value_from(states);
  EXPECT_FALSE(dispatcher.empty());
  std::size_t dispatched = 0;
  for (const auto& [id, list] : states) {
    dispatched += std::count(list.begin(), list.end(), "dispatched");
    EXPECT_NE(std::find(list.begin(), list.end(), "created"), list.end()) << id;
    // Nobody takes it: the router ends the row.
    const auto row = json_ok("GET", "/api/queue/" + id);
    EXPECT_EQ(row.at("state"), "cancelled") << row;
  }
  EXPECT_EQ(dispatched, 1u);
  const auto messages = history(conv);
  ASSERT_GE(messages.size(), 2u) << messages;
  const auto& tool_calls = messages[1].at("toolCalls").as_array();
  ASSERT_EQ(tool_calls.size(), 2u) << messages;
  for (const auto& c : tool_calls) EXPECT_EQ(c.at("status"), "completed") << c;
}

// The frames' "error" events of a turn.
std::vector<bj::object> error_events(const std::vector<bj::value>& frames) {
  std::vector<bj::object> out;
  for (const auto& f : frames) {
    if (f.at("type") == "AgentEvent" && f.at("payload").at("type") == "error")
      out.push_back(f.at("payload").as_object());
  }
  return out;
}

TEST_F(AppChatTest, AFailedTurnIsKeptInTheUsersWordsAndARetryReplacesIt) {
  const std::string project = sign_in_with_model_and_project();
  auto socket = connect();
  // The provider refuses the key on every request of the turn.
  provider_.fake().set_default_reply(fakes::Reply::error(
      401, R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})"));
  auto [frames, conv] = turn(socket, {{"action", "chat.send"},
                                      {"rid", "f1"},
                                      {"message", "will this fail?"},
                                      {"projectId", project}});
  ASSERT_FALSE(conv.empty());
  const auto errors = error_events(frames);
  ASSERT_FALSE(errors.empty());
  const std::string shown(errors.back().at("message").as_string());
  EXPECT_EQ(errors.back().at("kind"), "invalid_api_key") << errors.back();
  EXPECT_TRUE(shown.starts_with("API Key 无效")) << shown;
  EXPECT_EQ(shown.find("Incorrect"), std::string::npos);
  // The model rests after the failure, and the event says until when.
  ASSERT_TRUE(errors.back().contains("retryAt")) << errors.back();
  EXPECT_GT(errors.back().at("retryAt").as_int64(), util::now_ms());

  auto messages = history(conv);
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[0].at("content"), "will this fail?");
  EXPECT_EQ(messages[1].at("status"), "failed");
  EXPECT_EQ(messages[1].at("content"), bj::value(shown));

  // Asked again while the model still rests: the turn is replaced, not repeated.
  std::tie(frames, conv) = turn(socket, {{"action", "chat.send"},
                                         {"rid", "f2"},
                                         {"message", "will this fail?"},
                                         {"conversationId", conv},
                                         {"retry", true}});
  messages = history(conv);
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[0].at("content"), "will this fail?");
  EXPECT_EQ(messages[1].at("status"), "failed");
}

TEST_F(AppChatTest, StopKeepsTheStreamedTextMarkedStoppedAndARetryReplacesTheTurn) {
  const std::string project = sign_in_with_model_and_project();
  auto socket = connect();
  const auto [gate, conv] = start_held_turn(socket, project, "the partial answer ");
  ASSERT_FALSE(conv.empty());
  send(socket, {{"action", "chat.cancel"}, {"rid", "c1"}, {"conversationId", conv}});
  bool ended = false;
  while (!ended) {
    const auto f = next(socket);
    ASSERT_FALSE(f.is_null()) << "the turn did not stop";
    ended = f.at("type") == "ContextWindowUpdated";
  }
  gate->open();
  auto messages = history(conv);
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[1].at("content"), "the partial answer ");
  EXPECT_EQ(messages[1].at("status"), "stopped");

  // After a restart the stopped text is still there.
  app_->signal(SIGTERM);
  ASSERT_TRUE(app_->wait(std::chrono::seconds(60)).has_value());
  start_app();
  EXPECT_EQ(history(conv), messages);

  socket = connect();
  provider_.fake().set_default_reply(fakes::Reply::text_reply({"The whole answer."}));
  turn(socket, {{"action", "chat.send"},
                {"rid", "r2"},
                {"message", "hello"},
                {"conversationId", conv},
                {"retry", true}});
  messages = history(conv);
  ASSERT_EQ(messages.size(), 2u) << messages;
  EXPECT_EQ(messages[0].at("content"), "hello");
  EXPECT_EQ(messages[1].at("content"), "The whole answer.");
  EXPECT_FALSE(messages[1].as_object().contains("status"));
}

}  // namespace
}  // namespace nolva::testing
