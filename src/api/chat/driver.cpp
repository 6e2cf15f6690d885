#include "api/chat/driver.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "agent/definitions/registry.hpp"
#include "agent/run/starter.hpp"
#include "agent/run/working_memory.hpp"
#include "agent/text.hpp"
#include "api/chat/failures.hpp"
#include "api/chat/titles.hpp"
#include "api/files/local_paths.hpp"
#include "db/approvals.hpp"
#include "db/call_log.hpp"
#include "db/conversations.hpp"
#include "db/id.hpp"
#include "db/projects.hpp"
#include "db/turn_outcomes.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"

namespace nolva::api::chat {

namespace bj = boost::json;
namespace fs = std::filesystem;
using agent::types::AgentContext;
using llm::types::Message;

namespace {

auto log() { return logging::get("api::chat"); }

constexpr std::string_view kChatRole = "Chat";
constexpr std::size_t kHistoryLimit = 50;

std::string trimmed(std::string_view s) { return std::string(agent::trim_space(s)); }

// A conversation id names the conversation's folder, so it must be one plain path
// segment: no separator, no "." or "..", no NUL.
bool is_plain_segment(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The conversation's approval mode: its own setting, else the account default, else
// Ask. An unreadable or missing setting never lets tools run unasked.
domain::ApprovalMode chat_approval_mode(db::Connection& conn,
                                               const std::string& conversation_id) {
  namespace prefs = db::approval_mode_prefs;
  if (auto m = prefs::read_key(conn, prefs::conversation_key(conversation_id))) return *m;
  if (auto m = prefs::read_key(conn, prefs::kDefaultKey)) return *m;
  return domain::ApprovalMode::Ask;
}

Message history_message(const db::conversations::MessageRecord& r) {
  if (r.role == "user") {
    std::string text = r.content.value_or("");
    if (auto notes = rebuild_history_attachment_annotations(r.attachments_json);
        notes && !notes->empty()) {
      text += "\n\n" + *notes;
    }
    return Message::user(std::move(text));
  }
  Message m = Message::assistant_with_tool_calls("", {});
  m.content.clear();
  m.content.emplace_back(llm::types::TextPart{r.content.value_or("")});
  m.reasoning_content = r.reasoning_content;
  return m;
}

// A failed turn's closing row is for the user, not the model; a stopped turn's row goes
// to the model only with the text the user saw.
bool in_model_history(const db::conversations::MessageRecord& r) {
  const std::string_view type = r.message_type ? std::string_view(*r.message_type) : "";
  if (type == db::turn_outcomes::kFailed) return false;
  if (type == db::turn_outcomes::kStopped) return !trimmed(r.content.value_or("")).empty();
  return true;
}

// What the blocking set-up steps hand back to the coroutine.
struct Prepared {
  std::unique_ptr<AgentContext> ctx;
  bool is_new = false;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, AppError>> execute_chat(
    const ChatDeps& deps, std::optional<std::string> conversation_id, std::string message,
    std::optional<std::string> project_id, std::vector<AttachmentInput> attachments, bool retry) {
  try {
    // Identity and language.
    const AuthView auth = deps.auth ? deps.auth() : AuthView{};
    if (!auth.signed_in) co_return std::unexpected(AppError::unauthorized("Not authenticated"));
    if (auth.account_id.empty()) {
      co_return std::unexpected(AppError::unauthorized("No active account"));
    }
    const std::string identity = auth.account_id;
    const std::string language = deps.config->snapshot().general.language;
    auto account_opt = deps.account ? deps.account() : std::nullopt;
    if (!account_opt) co_return std::unexpected(no_account_error());
    const ChatAccount account = std::move(*account_opt);
    if (!account.active)
      co_return std::unexpected(AppError::invalid_state("chat turns are not available"));

    KbResults vault_refs;
    const bool has_vault_refs = std::ranges::any_of(
        attachments, [](const AttachmentInput& a) { return a.vault_file_id.has_value(); });
    if (account.kb && has_vault_refs) {
      auto op = resolve_vault_attachments_inplace(account.kb, attachments);
      vault_refs = co_await std::move(op);
    }
    check_attachments(attachments);
    // A file attachment is taken in only from the account's folders or from files the
    // user registered or picked: a page cannot have any readable file copied into the
    // account (and served back) by naming its path.
    {
      auto check = runtime::blocking([&] {
        for (const auto& a : attachments) {
          if (a.is_pasted() || !a.local_path || a.local_path->empty()) continue;
          if (!files::may_take_in(identity, account.data_dir, *a.local_path)) {
            log()->warn("chat attachment refused: not in the account's folders nor picked path={}",
                        *a.local_path);
            throw AppError::forbidden(
                fmt::format("禁止访问:附件 {} 不在允许的应用目录内,请通过文件选择器添加",
                            a.file_name.value_or("unnamed")));
          }
        }
        return 0;
      });
      co_await std::move(check);
    }

    const std::string conv = conversation_id ? *conversation_id : db::generate_id("ses");
    if (!is_plain_segment(conv)) {
      co_return std::unexpected(
          AppError::bad_request(fmt::format("invalid conversation id: {}", conv)));
    }
    const auto* def = deps.definitions ? deps.definitions->get(kMainAgentDefinition) : nullptr;
    const std::string title = generate_title_with_attachments(message, attachments);
    const std::string conversation_dir = (fs::path(account.data_dir) / "sessions" / conv).string();

    // Conversation row, project link, folder and run context (SQLite: blocking pool).
    auto setup = runtime::blocking([&]() -> Prepared {
      const auto& pool = account.business;
      const bool is_new = !db::conversations::get_conversation(pool, conv).has_value();
      std::optional<std::string> project;
      if (is_new) {
        const std::string wanted = project_id ? trimmed(*project_id) : std::string();
        if (wanted.empty()) {
          throw AppError::validation("会话必须归属某个项目,请先选择项目");
        }
        auto conn = pool.get();
        if (!db::projects::get_project(*conn, wanted)) {
          throw AppError::validation(fmt::format("项目不存在: {}", wanted));
        }
        project = wanted;
      }
      std::optional<std::string> kind;
      std::optional<bj::value> overrides;
      if (def) {
        kind = def->conversation_extends;
        if (def->conversation) {
          if (auto written = util::json::write(*def->conversation)) overrides = std::move(*written);
        }
      }
      db::conversations::upsert_chat_conversation_with_kind(
          pool, conv, identity, title, kind.value_or(std::string(kDefaultConversationKind)),
          overrides ? &*overrides : nullptr);
      if (project) {
        auto conn = pool.get();
        db::projects::set_conversation_project(*conn, conv, project);
      }
      std::error_code ec;
      fs::create_directories(conversation_dir, ec);

      auto ctx = agent::run_starter::make_context(
          {conv, identity, account.data_dir, conversation_dir,
           deps.platform ? deps.platform() : nullptr, /*is_main_agent=*/true},
          pool);
      return Prepared{std::move(ctx), is_new};
    });
    Prepared prepared = co_await std::move(setup);
    AgentContext& ctx = *prepared.ctx;

    log()->info("execute_chat: received request attachment_count={} message_len={}",
                attachments.size(), message.size());
    deps.hub->ensure_channel("global");

    KbResults results;
    if (account.kb) {
      auto op = sink_chat_attachments_to_vault(account.kb, attachments);
      results = co_await std::move(op);
    }
    for (auto& [key, value] : vault_refs) results.insert_or_assign(key, std::move(value));
    {
      auto op = relocate_chat_attachments_under_data_dir(account.kb, attachments, account.data_dir,
                                                         results);
      co_await std::move(op);
    }

    const Annotations notes = annotate(attachments, results);
    const std::string user_text = stored_user_text(message, notes.names);
    std::optional<std::string> attachments_json;
    if (!attachments.empty()) attachments_json = stored_attachments_json(attachments, results);

    // History, the stored user message and the approval mode.
    agent::memory::WorkingMemory memory;
    memory.message_limit = kHistoryLimit;
    domain::ApprovalMode mode = domain::ApprovalMode::Ask;
    std::int64_t earlier_tokens = 0;
    auto store = runtime::blocking([&] {
      const auto& pool = account.business;
      if (retry && !prepared.is_new) {
        const auto removed = db::turn_outcomes::take_back_unfinished_turn(pool, conv);
        if (removed > 0) {
          log()->info("retry replaces the unfinished turn conversation_id={} rows={}", conv,
                      removed);
          if (account.cache) account.cache->invalidate(conv);
        }
      }
      const auto history = account.cache ? account.cache->get_recent_messages(pool, conv)
                                         : db::conversations::load_active_messages_window(
                                               pool, conv, std::nullopt, kHistoryLimit);
      for (const auto& r : history) {
        if (r.kind != "message") continue;
        if (!in_model_history(r)) continue;
        if (r.role == "user" || r.role == "assistant") {
          memory.messages.push_back(history_message(r));
        }
      }
      db::conversations::NewMessageRecord row;
      row.kind = "message";
      row.role = "user";
      row.content = user_text;
      row.attachments_json = attachments_json;
      row.is_read = true;
      row.token_count = 0;
      row.created_at = util::now_ms();
      const auto seq = db::conversations::append_message(pool, conv, row);
      if (seq && account.cache) {
        try {
          auto newest = db::conversations::load_active_messages_window(pool, conv, std::nullopt, 1);
          if (!newest.empty() && newest.back().seq == *seq) {
            account.cache->append(conv, std::move(newest.back()));
          }
        } catch (const std::exception&) {
          account.cache->invalidate(conv);
        }
      }
      auto conn = pool.get();
      mode = chat_approval_mode(*conn, conv);
      earlier_tokens = db::agent_call_log::conversation_tokens(*conn, conv);
      return 0;
    });
    co_await std::move(store);

    // Register the turn; a running turn of the same conversation keeps running.
    boost::asio::any_io_executor executor = deps.executor;
    if (!executor) executor = co_await boost::asio::this_coro::executor;
    if (account.token.is_cancelled()) {
      co_return std::unexpected(AppError::invalid_state("the account is being switched"));
    }
    // The turn's token is a child of the account's: stopping the account stops the turn.
    runtime::CancellationToken cancel = account.token.child();
    account.active->insert(conv, cancel);
    // Tasks of the turn belong to the account: they are counted so that stopping the
    // account waits for them.
    auto start_task = [&](boost::asio::awaitable<void> task, std::string name) {
      if (account.runs) {
        account.runs->spawn(executor, std::move(task), std::move(name));
      } else {
        runtime::spawn(executor, std::move(task), std::move(name));
      }
    };

    auto turn = std::make_shared<TurnRun>(account.business);
    agent::run_starter::RunRequest request;
    request.agent_def_id = std::string(kMainAgentDefinition);
    request.conversation_id = conv;
    request.account_id = account.account_id;
    request.caller_kind = "main";
    request.mode = mode;
    request.model_role = std::string(kChatRole);
    auto assembly = agent::run_starter::assemble(
        {deps.model, account.tools, account.hooks, account.hook_services, deps.definitions},
        request);
    turn->config = std::move(assembly.config);
    turn->runner = std::move(assembly.runner);

    agent::runner::RunEvents events;
    auto queue = events.add_lossless();
    runtime::CancellationToken bridge_done;
    BridgeTarget target{account.business, account.cache, conv, deps.hub, {}};
    if (deps.router) {
      target.model_rest = [router = deps.router] { return chat_model_rest(*router); };
    }
    start_task(bridge_events(std::move(target), std::move(queue), bridge_done), "api::chat bridge");

    if (!notes.annotations.empty()) {
      log()->info("injecting attachment annotations into context count={}",
                  notes.annotations.size());
      ctx.metadata["attachment_annotations"] = run_annotations(notes.annotations);
    }
    if (!attachments.empty()) ctx.metadata["attachments"] = run_descriptors(attachments, results);

    // The model's catalogue name, else the id the user configured.
    std::optional<std::string> model_name = deps.model->model_name_for_role(std::string(kChatRole));
    if (!model_name && deps.router) {
      if (auto serving = deps.router->resolve(llm::instance::ModelRole::Chat)) {
        model_name = serving->model_id;
      }
    }
    turn->model_name = model_name.value_or(std::string(kChatRole));
    turn->earlier_session_tokens =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, earlier_tokens));
    turn->role_label = std::string(kChatRole);
    if (auto w = deps.model->context_window_for_role(std::string(kChatRole))) {
      turn->context_window = *w;
    }
    turn->ctx = std::move(prepared.ctx);
    turn->memory = std::move(memory);
    turn->user_message = std::move(message);
    turn->language = language;
    turn->cancel = std::move(cancel);
    turn->events = std::move(events);
    turn->bridge_done = std::move(bridge_done);
    turn->active = account.active;
    turn->snapshots = deps.snapshots;
    turn->hub = deps.hub;
    turn->conversation_id = conv;
    start_task(run_turn(std::move(turn)), "api::chat run");
    co_return conv;
  } catch (...) {
    co_return std::unexpected(AppError::from_exception(std::current_exception()));
  }
}

bool execute_cancel(const ChatDeps& deps, const std::optional<std::string>& conversation_id) {
  auto account = deps.account ? deps.account() : std::nullopt;
  if (!account || !account->active) return false;
  if (!conversation_id) return account->active->cancel_all() > 0;
  bool tripped = false;
  if (auto token = account->active->get(*conversation_id)) {
    token->cancel();
    tripped = true;
  }
  if (!account->cancel_dispatches) return tripped;
  const auto withdrawn = account->cancel_dispatches(*conversation_id);
  if (!withdrawn) {
    log()->warn(
        "execute_cancel: cancel_by_conversation failed; main token already tripped "
        "conversation_id={} error={}",
        *conversation_id, withdrawn.error());
    return tripped;
  }
  return tripped || *withdrawn > 0;
}

boost::asio::awaitable<std::expected<std::string, AppError>> ChatService::execute_chat(
    ::nolva::ws::ChatSend request) {
  std::vector<AttachmentInput> attachments;
  for (const auto& raw : request.attachments) {
    try {
      attachments.push_back(attachment_from_json(raw));
    } catch (const std::exception&) {
      // Attachment objects that do not read as attachments are dropped.
    }
  }
  auto op =
      chat::execute_chat(deps_, std::move(request.conversation_id), std::move(request.message),
                         std::move(request.project_id), std::move(attachments), request.retry);
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<bool, AppError>> ChatService::execute_cancel(
    std::optional<std::string> conversation_id) {
  try {
    if (!deps_.account || !deps_.account() || !deps_.account()->cancel_dispatches) {
      co_return chat::execute_cancel(deps_, conversation_id);
    }
    auto op = runtime::blocking([&] { return chat::execute_cancel(deps_, conversation_id); });
    co_return co_await std::move(op);
  } catch (...) {
    co_return std::unexpected(AppError::from_exception(std::current_exception()));
  }
}

}  // namespace nolva::api::chat
