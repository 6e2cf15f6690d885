#include "app/schedule_wiring.hpp"

#include "api/chat/driver.hpp"
#include "app/chat_wiring.hpp"
#include "db/conversations.hpp"
#include "dispatch/service.hpp"
#include "dispatch/system_handlers.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "runtime/race.hpp"
#include "runtime/runtime.hpp"
#include "schedule/self_schedule_tool.hpp"
#include "schedule/store.hpp"

namespace nolva::app {

namespace {

auto trigger_log() { return logging::get("agent::chat_turn_trigger"); }

constexpr auto kBusyRecheck = std::chrono::seconds(30);
constexpr int kBusyWaits = 10;

// Signed in: the account manager holds an authenticated session with its token.
api::AuthView auth_view_of(const std::shared_ptr<state::AccountManagerCell>& cell) {
  if (!cell) return {};
  return cell->read([](const business::nolvaai::auth::AccountManager& m) {
    const auto& s = m.state();
    return api::AuthView{s.is_authenticated && s.token.has_value(),
                         s.account ? s.account->id : std::string()};
  });
}

void cancel_schedule(const db::DbPool& queue, const std::optional<std::string>& schedule_id) {
  if (!schedule_id) return;
  try {
    auto conn = queue.get();
    if (schedule::delete_by_id(*conn, *schedule_id) > 0)
      trigger_log()->info("agent.chat_turn:已取消失效调度(自愈) schedule_id={}", *schedule_id);
  } catch (const std::exception& e) {
    trigger_log()->warn("agent.chat_turn:取消失效调度失败 error={} schedule_id={}", e.what(), *schedule_id);
  }
}

// What an attempt checks before it runs the turn.
enum class Check { Run, Skip, Heal };

// Runs a scheduled turn in the user's own AI chat conversation, as a message typed
// there would, prefixed so that the conversation shows where it came from.
class AppChatTurnTrigger : public dispatch::ChatTurnTrigger {
 public:
  AppChatTurnTrigger(std::shared_ptr<state::AccountManagerCell> auth, db::DbPool queue,
                     std::shared_ptr<api::chat::ChatService> chat)
      : auth_(std::move(auth)), queue_(std::move(queue)), chat_(std::move(chat)) {}

  void trigger(const std::string& conversation_id, const std::string& message,
               const std::optional<std::string>& schedule_id) override {
    auto account = chat_->deps().account ? chat_->deps().account() : std::nullopt;
    if (!account || !account->runs) {
      trigger_log()->warn("agent.chat_turn fire 但 AppState 槽未回填(boot 未完成?),丢弃本轮 conversation_id={}",
                          conversation_id);
      return;
    }
    account->runs->spawn(runtime::current_or_global().executor(),
                         run_chat_turn(*account, conversation_id, message, schedule_id),
                         "scheduled chat turn");
  }

 private:
  Check check(const api::chat::ChatAccount& account, const std::string& conversation_id,
              const std::string& identity) const {
    const auto conv = db::conversations::get_conversation(account.business, conversation_id);
    if (!conv) {
      // The lookup reads a failure as "no such conversation"; ask again plainly so that a
      // busy or broken database never deletes the schedule.
      try {
        auto conn = account.business.get();
        const auto rows = conn->query_scalar<int64_t>(
            "SELECT COUNT(*) FROM conversations WHERE conversation_id = ?1", conversation_id);
        if (rows.value_or(0) > 0) throw std::runtime_error("conversation row not readable");
      } catch (const std::exception& e) {
        trigger_log()->warn("agent.chat_turn:查会话失败,跳过本轮 error={} conversation_id={}", e.what(),
                            conversation_id);
        return Check::Skip;
      }
      trigger_log()->warn("agent.chat_turn:目标会话不存在,取消调度自愈 conversation_id={}", conversation_id);
      return Check::Heal;
    }
    if (conv->identity_id != identity) {
      trigger_log()->warn(
          "agent.chat_turn:会话 identity 与挂载账号不符(热切换?),跳过本轮 conversation_id={} conv_identity={} mounted={}",
          conversation_id, conv->identity_id, identity);
      return Check::Skip;
    }
    bool ai_chat = false;
    try {
      auto conn = account.business.get();
      ai_chat = db::conversations::is_ai_chat_conversation(*conn, conversation_id);
    } catch (const std::exception&) {
      ai_chat = false;
    }
    if (!ai_chat) {
      trigger_log()->warn("agent.chat_turn:目标不是 ai_chat 会话,取消调度自愈 conversation_id={}", conversation_id);
      return Check::Heal;
    }
    return Check::Run;
  }

  boost::asio::awaitable<void> run_chat_turn(api::chat::ChatAccount account, std::string conversation_id,
                                             std::string message, std::optional<std::string> schedule_id) {
    const auto auth = auth_view_of(auth_);
    if (!auth.signed_in || auth.account_id.empty()) {
      trigger_log()->warn("agent.chat_turn:账号未挂载,跳过本轮(行保留,挂载后恢复) conversation_id={}",
                          conversation_id);
      co_return;
    }
    auto checking = runtime::blocking([this, &account, &conversation_id, id = auth.account_id] {
      return check(account, conversation_id, id);
    });
    const Check verdict = co_await std::move(checking);
    if (verdict == Check::Skip) co_return;
    if (verdict == Check::Heal) {
      auto healing = runtime::blocking([queue = queue_, schedule_id] {
        cancel_schedule(queue, schedule_id);
        return 0;
      });
      co_await std::move(healing);
      co_return;
    }
    for (int waits = 0; account.active && account.active->get(conversation_id); ++waits) {
      if (waits == kBusyWaits) {
        trigger_log()->warn(
            "agent.chat_turn:会话持续有轮次进行中,放弃本轮(周期调度下轮再试) conversation_id={} waited_ms={}",
            conversation_id, 300000);
        co_return;
      }
      auto pause = runtime::with_timeout(kBusyRecheck, account.token.cancelled());
      const bool stopped = co_await std::move(pause);
      if (stopped) co_return;
    }
    auto starting = api::chat::execute_chat(chat_->deps(), conversation_id,
                                            "[定时任务触发] " + message, std::nullopt, {});
    auto started = co_await std::move(starting);
    if (!started) {
      trigger_log()->warn("agent.chat_turn:execute_chat 失败,本轮丢弃 error={} conversation_id={}",
                          started.error().message(), conversation_id);
      co_return;
    }
    trigger_log()->info("agent.chat_turn:定时轮已注入会话开跑 conversation_id={} schedule_id={}",
                        conversation_id, schedule_id.value_or("-"));
  }

  std::shared_ptr<state::AccountManagerCell> auth_;
  db::DbPool queue_;
  std::shared_ptr<api::chat::ChatService> chat_;
};

}  // namespace

boot::session::ServiceRegistrar schedule_service_registrar() {
  return [](account::AccountServices& services, const state::MountedAccount& mounted,
            const state::AppState& app) {
    auto cell = mounted.account_manager ? mounted.account_manager : app.account_manager;
    auto trigger = std::make_shared<AppChatTurnTrigger>(
        cell, mounted.dbs.queue, make_chat_service(app, [cell] { return auth_view_of(cell); }));
    std::weak_ptr<account::AccountServices> weak = mounted.services;
    // Asked when the scheduler starts, after the dispatch service it depends on: the
    // chat-turn trigger joins that service's router and fired tasks go to its intake.
    auto intake = [weak, trigger]() -> std::optional<runtime::Channel<dispatch::DispatchTask>> {
      auto all = weak.lock();
      auto dispatch = all ? all->find<dispatch::DispatchService>() : nullptr;
      if (!dispatch) return std::nullopt;
      dispatch->router()->set_triggers(dispatch::SystemTriggers{nullptr, trigger});
      return dispatch->intake()->channel();
    };
    services.add(std::make_shared<schedule::SchedulerService>(
        mounted.dbs.queue, std::move(intake), app.ws_manager, [cell] { return auth_view_of(cell).signed_in; }));
  };
}

std::shared_ptr<agent::tools::Tool> self_schedule_tool(const state::MountedAccount& mounted) {
  std::weak_ptr<account::AccountServices> weak = mounted.services;
  return std::make_shared<schedule::SelfScheduleOps>([weak]() -> std::optional<schedule::SchedulerHandle> {
    auto services = weak.lock();
    if (!services) return std::nullopt;
    auto scheduler = services->find<schedule::SchedulerService>();
    if (!scheduler) return std::nullopt;
    return scheduler->handle();
  });
}

std::optional<schedule::SchedulerHandle> current_scheduler(const state::SessionSlot& session) {
  const auto mounted = session.load();
  if (!mounted || !mounted->services) return std::nullopt;
  const auto scheduler = mounted->services->find<schedule::SchedulerService>();
  if (!scheduler) return std::nullopt;
  return scheduler->handle();
}

}  // namespace nolva::app
