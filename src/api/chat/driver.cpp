#include "api/chat/driver.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <filesystem>

#include "agent/definitions/registry.hpp"
#include "agent/run/service_model.hpp"
#include "agent/run/working_memory.hpp"
#include "agent/text.hpp"
#include "api/chat/titles.hpp"
#include "log/logging.hpp"
#include "db/approvals.hpp"
#include "db/conversations.hpp"
#include "db/id.hpp"
#include "db/projects.hpp"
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

std::string project_context(const db::projects::Project& p) {
  if (!p.root_path) {
    return fmt::format(
        "本会话属于项目「{}」(id: {})。文件形态交付物(报告/文档/原件等最终成果)必须经 "
        "task_ops.publish 发布到项目产物库(有任务时传 key;无任务时传 file_path "
        "直发),用户在项目主页「产物/文件」区查看;只写会话目录用户看不到。同构多条结构化记录则走 "
        "agent_emit 进数据集(「数据」页可见),已入库的数据就是交付物,不必再写成文件重复发布。",
        p.name, p.id);
  }
  return fmt::format(
      "本会话属于项目「{}」(id: {}),项目绑定本地文件夹:{}。\n文件形态交付物(报告/文档/原件等最终"
      "成果)必须发布,不能只留在会话目录:文件先 file_ops.write 写出,再 task_ops.publish(有任务时"
      "传 key 发布任务产物;无任务时传 file_path 直发)。发布后文件真身落在 "
      "{}/deliverables/ "
      "下,用户直接在自己的文件夹里看到。同构多条结构化记录(商品/条目/每期数据等)则走 agent_emit "
      "进数据集,用户在「数据」页直接可见——已入库的数据就是交付物,不必再写成文件重复发布。",
      p.name, p.id, *p.root_path, *p.root_path);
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

// What the blocking set-up steps hand back to the coroutine.
struct Prepared {
  std::unique_ptr<AgentContext> ctx;
  bool is_new = false;
};

}  // namespace

boost::asio::awaitable<std::expected<std::string, AppError>> execute_chat(
    const ChatDeps& deps, std::optional<std::string> conversation_id, std::string message,
    std::optional<std::string> project_id, std::vector<AttachmentInput> attachments) {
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

      auto ctx =
          std::make_unique<AgentContext>(conv, identity, deps.platform ? deps.platform() : nullptr);
      auto& meta = ctx->metadata;
      meta["data_dir"] = account.data_dir;
      meta["conversation_dir"] = conversation_dir;
      meta["conversation_id"] = conv;
      meta["origin_conversation_id"] = conv;
      meta["is_main_agent"] = true;
      meta["skills"] = bj::array{"*"};
      try {
        auto conn = pool.get();
        if (auto memory = db::projects::resolve_project_memory_prompt(*conn, conv)) {
          meta["project_memory"] = *memory;
        }
        if (auto p = db::projects::project_of_conversation(*conn, conv)) {
          meta["project_id"] = p->id;
          if (p->root_path) meta["project_root"] = *p->root_path;
          meta["project_context"] = project_context(*p);
        }
      } catch (const std::exception&) {
        // Without these keys the run simply has no project context.
      }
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
    auto store = runtime::blocking([&] {
      const auto& pool = account.business;
      const auto history = account.cache ? account.cache->get_recent_messages(pool, conv)
                                         : db::conversations::load_active_messages_window(
                                               pool, conv, std::nullopt, kHistoryLimit);
      for (const auto& r : history) {
        if (r.kind != "message") continue;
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
      return 0;
    });
    co_await std::move(store);

    // Register the turn; a running turn of the same conversation keeps running.
    boost::asio::any_io_executor executor = deps.executor;
    if (!executor) executor = co_await boost::asio::this_coro::executor;
    runtime::CancellationToken cancel;
    account.active->insert(conv, cancel);

    auto turn = std::make_shared<TurnRun>(account.business);
    auto& config = turn->config;
    std::vector<std::string> tools = def ? def->tools : std::vector<std::string>{};
    if (!tools.empty() && std::ranges::find(tools, "*") == tools.end()) {
      config.tool_whitelist = std::move(tools);
    }
    std::optional<agent::types::ApprovalPolicy> def_policy;
    if (def) def_policy = def->approval_policy;
    auto policy = agent::policy::resolve(std::string(kMainAgentDefinition), std::nullopt,
                                         def_policy, std::nullopt);
    policy.mode = mode;
    config.policy = std::move(policy);
    config.model_role = std::string(kChatRole);

    agent::runner::RunEvents events;
    auto queue = events.add_lossless();
    runtime::CancellationToken bridge_done;
    runtime::spawn(executor,
                   bridge_events(BridgeTarget{account.business, account.cache, conv, deps.hub},
                                 std::move(queue), bridge_done),
                   "api::chat bridge");

    if (!notes.annotations.empty()) {
      log()->info("injecting attachment annotations into context count={}",
                  notes.annotations.size());
      ctx.metadata["attachment_annotations"] = run_annotations(notes.annotations);
    }
    if (!attachments.empty()) ctx.metadata["attachments"] = run_descriptors(attachments, results);

    agent::runner::QueryRunner runner;
    runner.model = deps.model;
    // The chat's model calls are the main agent's, filed under this conversation.
    if (auto service = std::dynamic_pointer_cast<agent::runner::ServiceModel>(deps.model)) {
      llm::service::CallerContext caller;
      caller.caller_kind = "main";
      caller.origin_conversation_id = conv;
      runner.model = service->attributed_to(std::move(caller));
    }
    runner.tools = account.tools ? account.tools : std::make_shared<agent::tools::ToolRegistry>();
    runner.hooks = account.hooks;
    runner.hook_services = account.hook_services;
    runner.definitions = deps.definitions;
    turn->runner = runner.with_agent_def_id(std::string(kMainAgentDefinition));

    turn->model_name =
        deps.model->model_name_for_role(std::string(kChatRole)).value_or(std::string(kChatRole));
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
    runtime::spawn(executor, run_turn(std::move(turn)), "api::chat run");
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
                         std::move(request.project_id), std::move(attachments));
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
