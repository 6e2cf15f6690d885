#include "api/chat/history.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <map>

#include "api/body.hpp"
#include "db/projects.hpp"
#include "db/turn_drafts.hpp"
#include "db/turn_outcomes.hpp"
#include "runtime/blocking.hpp"

namespace nolva::api::chat {

namespace bj = boost::json;
using db::conversations::MessageRecord;

namespace {

bj::object parse_object(const std::optional<std::string>& text) {
  if (!text) return {};
  boost::system::error_code ec;
  auto v = bj::parse(*text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

bj::value parse_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  boost::system::error_code ec;
  auto v = bj::parse(*text, ec);
  if (ec) return nullptr;
  return v;
}

bj::value string_or(const bj::object& o, std::string_view key, bj::value fallback) {
  auto it = o.find(key);
  if (it != o.end() && it->value().is_string()) return it->value();
  return fallback;
}

bj::object chat_message(const MessageRecord& r) {
  bj::object m{{"id", std::to_string(r.seq)},
               {"role", r.role.value_or("")},
               {"content", r.content.value_or("")},
               {"timestamp", r.created_at},
               {"attachments", parse_or_null(r.attachments_json)}};
  if (r.reasoning_content && !r.reasoning_content->empty())
    m["reasoningContent"] = *r.reasoning_content;
  // A reply cut short when the process ended mid-turn: its text is what was streamed.
  if (r.message_type && *r.message_type == db::turn_drafts::kInterrupted) {
    m["status"] = "interrupted";
  }
  // The end of a failed turn (its content is the failure as shown) or of a stopped one
  // (its content is what was streamed before the stop).
  if (r.message_type && db::turn_outcomes::is_unfinished_mark(*r.message_type)) {
    m["status"] = *r.message_type;
  }
  return m;
}

}  // namespace

std::pair<bj::array, std::optional<std::int64_t>> build_chat_messages_from_records(
    const std::vector<MessageRecord>& records) {
  bj::array out;
  std::optional<std::size_t> current;
  std::map<std::string, std::pair<std::size_t, std::size_t>> calls;
  std::optional<std::int64_t> oldest;
  for (const auto& r : records) {
    if (!oldest || r.seq < *oldest) oldest = r.seq;
    if (r.kind == "message") {
      out.push_back(chat_message(r));
      // A user message starts a new turn: a call of that turn without text of its own
      // before it belongs after the question, not inside the previous turn's reply.
      if (r.role && *r.role == "assistant") {
        current = out.size() - 1;
      } else if (r.role && *r.role == "user") {
        current.reset();
      }
    } else if (r.kind == "tool_use") {
      const auto use = parse_object(r.tool_use_json);
      if (!current) {
        out.push_back(bj::object{{"id", std::to_string(r.seq)},
                                 {"role", "assistant"},
                                 {"content", ""},
                                 {"timestamp", r.created_at},
                                 {"attachments", nullptr}});
        current = out.size() - 1;
      }
      auto& msg = out[*current].as_object();
      if (!msg.contains("toolCalls")) msg["toolCalls"] = bj::array();
      auto& list = msg["toolCalls"].as_array();
      const auto call_id = string_or(use, "call_id", "");
      const auto args_it = use.find("arguments");
      list.push_back(bj::object{{"callId", call_id},
                                {"toolName", string_or(use, "name", "")},
                                {"args", args_it != use.end() ? args_it->value() : nullptr},
                                {"status", "running"}});
      if (!call_id.as_string().empty())
        calls[std::string(call_id.as_string())] = {*current, list.size() - 1};
    } else if (r.kind == "tool_result") {
      const auto result = parse_object(r.tool_result_json);
      const auto call_id = string_or(result, "call_id", "");
      const auto output = string_or(result, "output", "");
      const auto err = result.find("error");
      const bool failed = (err != result.end() && err->value().is_string()) ||
                          std::string_view(output.as_string()).starts_with("Error:");
      auto found = calls.find(std::string(call_id.as_string()));
      if (found == calls.end()) continue;
      auto& msg = out[found->second.first].as_object();
      auto& list = msg["toolCalls"].as_array();
      if (found->second.second >= list.size()) continue;
      auto& call = list[found->second.second].as_object();
      call["output"] = output;
      call["status"] = failed ? "error" : "completed";
      const auto d = result.find("duration_ms");
      if (d != result.end()) {
        if (d->value().is_int64() && d->value().as_int64() >= 0)
          call["durationMs"] = d->value().as_int64();
        else if (d->value().is_uint64())
          call["durationMs"] = d->value().as_uint64();
      }
    }
  }
  return {std::move(out), oldest};
}

namespace {

void require_signed_in(const ApiState& state) {
  if (!state.auth_view().signed_in) throw AppError::unauthorized("Not authenticated");
}

// An optional integer query value; a malformed or repeated one is the framework's 400.
template <class T>
std::expected<std::optional<T>, Reply> query_int(const Call& call, std::string_view key) {
  std::optional<T> value;
  for (const auto& [k, v] : call.request().query) {
    if (k != key) continue;
    if (value)
      return std::unexpected(text_reply(
          400, fmt::format("Failed to deserialize query string: duplicate field `{}`", key)));
    T n{};
    auto [p, err] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || err != std::errc() || p != v.data() + v.size())
      return std::unexpected(text_reply(
          400, fmt::format("Failed to deserialize query string: {}: invalid digit found in string",
                           key)));
    value = n;
  }
  return value;
}

bj::value title_of(const db::conversations::ConversationRecord& c) {
  return bj::value(c.title.value_or(""));
}

boost::asio::awaitable<Reply> list_conversations(Call& call) {
  auto page = query_int<std::uint32_t>(call, "page");
  if (!page) co_return page.error();
  auto page_size = query_int<std::uint32_t>(call, "pageSize");
  if (!page_size) co_return page_size.error();
  require_signed_in(call.state);
  const auto identity = call.state.auth_view().account_id;
  if (identity.empty()) throw AppError::unauthorized("No account");
  const std::int64_t size = page_size->has_value() ? std::min<std::uint32_t>(**page_size, 100) : 50;
  const std::int64_t p = page->value_or(0);
  const std::int64_t offset = (p == 0 ? 0 : p - 1) * size;
  auto op = runtime::blocking([&]() -> bj::value {
    bj::array out;
    for (const auto& c : db::conversations::list_ai_chats(call.state.require_account().dbs.business,
                                                          identity, size, offset)) {
      out.push_back(bj::object{{"id", c.conversation_id},
                               {"identityId", c.identity_id},
                               {"title", title_of(c)},
                               {"createdAt", c.created_at},
                               {"updatedAt", c.updated_at},
                               {"projectId", c.project_id ? bj::value(*c.project_id) : nullptr}});
    }
    return out;
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> get_conversation_detail(Call& call) {
  auto before = query_int<std::int64_t>(call, "before");
  if (!before) co_return before.error();
  auto limit_q = query_int<std::int64_t>(call, "limit");
  if (!limit_q) co_return limit_q.error();
  require_signed_in(call.state);
  const std::string id(call.param("id").value_or(""));
  const std::int64_t limit =
      limit_q->has_value() ? std::clamp<std::int64_t>(**limit_q, 1, 200) : 50;
  auto op = runtime::blocking([&]() -> bj::value {
    const auto& pool = call.state.require_account().dbs.business;
    auto conv = db::conversations::get_conversation(pool, id);
    if (!conv) throw AppError::not_found(fmt::format("Session {} not found", id));
    const auto window = db::conversations::load_active_messages_window(
        pool, id, *before, static_cast<std::uint64_t>(limit));
    auto [messages, oldest] = build_chat_messages_from_records(window);
    bool has_more = false;
    if (oldest) {
      try {
        has_more = db::conversations::has_messages_before(pool, id, *oldest);
      } catch (const std::exception&) {
        has_more = false;
      }
    }
    return bj::object{{"id", conv->conversation_id},
                      {"identityId", conv->identity_id},
                      {"title", title_of(*conv)},
                      {"createdAt", conv->created_at},
                      {"updatedAt", conv->updated_at},
                      {"messages", std::move(messages)},
                      {"oldestSeq", oldest ? bj::value(*oldest) : nullptr},
                      {"hasMore", has_more},
                      {"windowLimit", limit}};
  });
  co_return json_reply(co_await std::move(op));
}

boost::asio::awaitable<Reply> move_conversation(Call& call) {
  const auto type = call.request().header("content-type");
  if (!type || !is_json_content_type(*type)) co_return unsupported_media_type();
  boost::system::error_code ec;
  auto body = bj::parse(call.request().body, ec);
  if (ec) co_return json_syntax_error(ec.message());
  if (!body.is_object())
    co_return json_shape_error("invalid type: expected struct MoveConversationBody");
  const auto it = body.as_object().find("projectId");
  std::optional<std::string> project;
  if (it != body.as_object().end()) {
    if (it->value().is_string())
      project = std::string(it->value().as_string());
    else if (!it->value().is_null())
      co_return json_shape_error("projectId: invalid type: expected a string");
  } else {
    throw AppError::bad_request("缺 projectId 字段(移出分组请显式传 null)");
  }
  const std::string id(call.param("id").value_or(""));
  auto op = runtime::blocking([&] {
    auto conn = call.state.require_account().dbs.business.get();
    db::projects::set_conversation_project(*conn, id, project);
    return 0;
  });
  co_await std::move(op);
  co_return json_reply(bj::object{{"ok", true}});
}

boost::asio::awaitable<Reply> delete_conversation(Call& call) {
  const std::string id(call.param("id").value_or(""));
  auto op = runtime::blocking([&] {
    db::conversations::delete_conversation(call.state.require_account().dbs.business, id);
    return 0;
  });
  co_await std::move(op);
  co_return json_reply(bj::object{{"ok", true}});
}

boost::asio::awaitable<Reply> cancel_generation(Call& call) {
  std::optional<std::string> conversation;
  for (const auto& [k, v] : call.request().query) {
    if (k != "conversationId" && k != "sessionId") continue;
    if (conversation)
      co_return text_reply(400,
                           "Failed to deserialize query string: duplicate field `conversationId`");
    conversation = v;
  }
  require_signed_in(call.state);
  auto actions = call.state.chat->get();
  if (!actions) co_return json_reply(bj::object{{"cancelled", false}});
  auto result = co_await actions->execute_cancel(conversation);
  if (!result) throw result.error();
  co_return json_reply(bj::object{{"cancelled", *result}});
}

}  // namespace

Router routes() {
  Router r;
  r.route("POST", "/cancel", cancel_generation);
  r.route("GET", "/conversations", list_conversations);
  r.route("GET", "/conversations/:id", get_conversation_detail);
  r.route("PATCH", "/conversations/:id", move_conversation);
  r.route("DELETE", "/conversations/:id", delete_conversation);
  return r;
}

}  // namespace nolva::api::chat
