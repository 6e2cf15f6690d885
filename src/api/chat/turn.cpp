#include "api/chat/turn.hpp"

#include <boost/json.hpp>
#include <variant>

#include "agent/run/llm_turn.hpp"
#include "agent/run/persist.hpp"
#include "api/chat/failures.hpp"
#include "api/chat/titles.hpp"
#include "db/conversations.hpp"
#include "db/turn_drafts.hpp"
#include "db/turn_outcomes.hpp"
#include "log/logging.hpp"
#include "runtime/blocking.hpp"
#include "util/time.hpp"
#include "ws/message.hpp"

namespace nolva::api::chat {

namespace bj = boost::json;
namespace msg = agent::message;
using msg::AgentMessage;

namespace {

auto log() { return logging::get("api::chat"); }

constexpr std::string_view kMainAgent = "main";
constexpr std::size_t kDraftBytes = 4096;
constexpr std::int64_t kDraftIntervalMs = 1000;

bool is_terminal(const msg::StatusChange& s) {
  return s.status == "completed" || s.status == "cancelled" || s.status == "failed";
}

// How the bridge treats one event: only text buffering happens on the io thread; every
// step that writes a row runs on the blocking pool.
enum class Step { Buffer, Store, Flush, Forward };

Step step_of(const AgentMessage& m) {
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, msg::ContentDelta> ||
                      std::is_same_v<E, msg::ReasoningDelta> ||
                      std::is_same_v<E, msg::ContentReplace>) {
          return Step::Buffer;
        } else if constexpr (std::is_same_v<E, msg::Content> ||
                             std::is_same_v<E, msg::ToolCallStart> ||
                             std::is_same_v<E, msg::ToolCallResult>) {
          return Step::Store;
        } else if constexpr (std::is_same_v<E, msg::StatusChange>) {
          return is_terminal(e) ? Step::Flush : Step::Forward;
        } else {
          return Step::Forward;
        }
      },
      m.event);
}

void forward_payload(const BridgeTarget& target, bj::value payload) {
  auto event = ws::WsMessage::of("AgentEvent", std::move(payload));
  target.hub->broadcast("global", event);
  target.hub->broadcast(target.conversation_id, std::move(event));
}

void forward(const BridgeTarget& target, const AgentMessage& m) {
  forward_payload(target, agent_event_payload(m, target.conversation_id));
}

// The "error" event as the front-end gets it: the user's words in place of the model
// layer's text, with the failure's kind and, while the model rests, when to try again.
bj::value failure_payload(const AgentMessage& m, const TurnFailure& failure,
                          const std::string& conversation_id) {
  auto payload = agent_event_payload(m, conversation_id);
  if (!payload.is_object()) return payload;
  auto& o = payload.as_object();
  o["message"] = failure.text;
  o["kind"] = failure.kind;
  if (failure.retry_at_ms) o["retryAt"] = *failure.retry_at_ms;
  o.erase("conversation_id");
  o["conversation_id"] = conversation_id;
  return payload;
}

constexpr std::string_view kGenericFailure = "模型调用失败，请稍后重试。";

}  // namespace

void SnapshotMap::put(const std::string& conversation_id, ContextWindowSnapshot snapshot) {
  std::lock_guard lock(mu_);
  map_.insert_or_assign(conversation_id, std::move(snapshot));
}

std::optional<ContextWindowSnapshot> SnapshotMap::get(const std::string& conversation_id) const {
  std::lock_guard lock(mu_);
  const auto it = map_.find(conversation_id);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

bj::value agent_event_payload(const AgentMessage& event, const std::string& conversation_id) {
  try {
    auto payload = event.to_json();
    payload.erase("conversation_id");
    payload["conversation_id"] = conversation_id;
    return payload;
  } catch (const std::exception&) {
    return nullptr;
  }
}

boost::asio::awaitable<void> bridge_events(BridgeTarget target, agent::runner::LosslessQueue queue,
                                           runtime::CancellationToken done) {
  // The done signal fires however the bridge ends, so the run task never waits forever.
  struct Signal {
    runtime::CancellationToken token;
    ~Signal() { token.cancel(); }
  } signal{std::move(done)};

  agent::persist::PersistState state{target.pool, target.conversation_id, std::string(kMainAgent),
                                     std::nullopt};
  // A written row makes the cached window stale; the next turn reads it back.
  const auto stored = [&] {
    if (target.cache) target.cache->invalidate(target.conversation_id);
  };
  // The streamed text is kept as a draft while it grows (at most once a second or per
  // 4 KB), so that a crash loses at most that much of what the user saw; the draft goes
  // once the text is stored as a message.
  std::size_t drafted = 0;
  std::int64_t drafted_at = 0;
  bool has_draft = false;
  const auto keep_draft = [&]() -> boost::asio::awaitable<void> {
    const std::size_t size = state.text.size() + state.reasoning.size();
    if (size == 0 || size == drafted) co_return;
    const std::int64_t now = util::now_ms();
    if (size - std::min(size, drafted) < kDraftBytes && now - drafted_at < kDraftIntervalMs) {
      co_return;
    }
    auto write = runtime::blocking([&] {
      try {
        db::turn_drafts::save(state.pool, state.conversation_id, state.agent_id, state.text,
                              state.reasoning);
      } catch (const std::exception& e) {
        log()->warn("turn draft not kept conversation_id={} error={}", state.conversation_id,
                    e.what());
      }
    });
    co_await std::move(write);
    drafted = size;
    drafted_at = now;
    has_draft = true;
  };
  const auto drop_draft = [&]() -> boost::asio::awaitable<void> {
    if (!has_draft || !state.text.empty() || !state.reasoning.empty()) co_return;
    auto discard = runtime::blocking([&] {
      try {
        db::turn_drafts::discard(state.pool, state.conversation_id);
      } catch (const std::exception& e) {
        log()->warn("turn draft not removed conversation_id={} error={}", state.conversation_id,
                    e.what());
      }
    });
    co_await std::move(discard);
    has_draft = false;
    drafted = 0;
  };
  // The turn's own end is stored once: the first terminal status decides.
  std::optional<TurnFailure> failure;
  bool ended = false;
  const auto close_turn = [&](std::string_view status) {
    if (status == "cancelled") {
      const std::string text = std::exchange(state.text, {});
      const std::string reasoning = std::exchange(state.reasoning, {});
      db::turn_outcomes::append_mark(state.pool, state.conversation_id, state.agent_id,
                                     db::turn_outcomes::kStopped, text, reasoning);
      return;
    }
    agent::persist::flush_assistant_segment(state);
    if (status == "failed") {
      db::turn_outcomes::append_mark(state.pool, state.conversation_id, state.agent_id,
                                     db::turn_outcomes::kFailed,
                                     failure ? failure->text : std::string(kGenericFailure), "");
    }
  };
  std::uint32_t count = 0;
  while (auto m = co_await queue.receive()) {
    ++count;
    if (const auto* e = m->get_if<msg::Error>()) {
      failure =
          describe_turn_failure(e->message, target.model_rest ? target.model_rest() : std::nullopt);
      if (failure->text != e->message) {
        log()->info("turn failure shown as kind={} conversation_id={} error={}", failure->kind,
                    target.conversation_id, e->message);
      }
      forward_payload(target, failure_payload(*m, *failure, target.conversation_id));
      continue;
    }
    switch (step_of(*m)) {
      case Step::Buffer: {
        // Pure buffer work: no row is written for these events.
        agent::persist::handle_message(state, *m);
        auto draft = keep_draft();
        co_await std::move(draft);
        break;
      }
      case Step::Store: {
        co_await runtime::blocking([&] { agent::persist::handle_message(state, *m); });
        stored();
        auto drop = drop_draft();
        co_await std::move(drop);
        break;
      }
      case Step::Flush: {
        const std::string status = m->get_if<msg::StatusChange>()->status;
        const bool first = !std::exchange(ended, true);
        co_await runtime::blocking([&] {
          try {
            if (first) {
              close_turn(status);
            } else {
              agent::persist::flush_assistant_segment(state);
            }
          } catch (const std::exception& e) {
            log()->warn("turn end not stored status={} conversation_id={} error={}", status,
                        state.conversation_id, e.what());
          }
        });
        stored();
        auto drop = drop_draft();
        co_await std::move(drop);
        break;
      }
      case Step::Forward:
        break;
    }
    forward(target, *m);
  }
  co_await runtime::blocking([&] { agent::persist::flush_assistant_segment(state); });
  stored();
  {
    auto drop = drop_draft();
    co_await std::move(drop);
  }
  log()->debug("agent bridge closed msg_count={} conversation_id={}", count,
               target.conversation_id);
}

ContextWindowSnapshot turn_snapshot(const TurnRun& turn, std::int64_t at_ms) {
  const auto& metadata = turn.ctx->metadata;
  const std::uint64_t estimate = agent::memory::estimate_messages_tokens(turn.memory.messages);
  std::uint64_t session_used = turn.earlier_session_tokens;
  if (auto it = metadata.find("_tokens_used"); it != metadata.end()) {
    if (it->second.is_uint64()) session_used += it->second.as_uint64();
    if (it->second.is_int64() && it->second.as_int64() >= 0)
      session_used += static_cast<std::uint64_t>(it->second.as_int64());
  }
  auto breakdown = ContextWindowSnapshot::breakdown_from_metadata(metadata, estimate);
  const std::uint64_t used = breakdown ? breakdown->system + breakdown->history + breakdown->tools +
                                             breakdown->skills + breakdown->memory
                                       : estimate;
  const std::uint64_t window = turn.context_window.value_or(turn.ctx->context_window);
  return ContextWindowSnapshot::build(turn.conversation_id, kMainAgent, turn.model_name,
                                      turn.role_label, window, used, estimate, std::move(breakdown),
                                      turn.memory.messages.size(), session_used, 0, 0, at_ms);
}

boost::asio::awaitable<void> run_turn(std::shared_ptr<TurnRun> turn) {
  TurnRun& t = *turn;
  std::expected<std::string, std::string> outcome;
  try {
    agent::runner::RunInputs in{t.runner, *t.ctx,   t.memory,  t.config,
                                t.cancel, t.events, t.language};
    auto run = agent::runner::run_query(t.user_message, in);
    outcome = co_await std::move(run);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
    // The run ended without saying so: the turn is closed as failed like any other.
    agent::runner::emit_failure(t.events, std::string(kGenericFailure));
  }
  // Closing the events ends the bridge after its last flush; the turn closes after it,
  // so the title, update time and snapshot follow the turn's last row.
  t.events.close();
  co_await t.bridge_done.cancelled();
  t.active->remove(t.conversation_id, t.cancel);

  if (outcome) {
    co_await runtime::blocking([&] {
      try {
        const auto conv = db::conversations::get_conversation(t.pool, t.conversation_id);
        if (!conv || !conv->title || conv->title->empty() || *conv->title == kDefaultTitle) {
          db::conversations::update_conversation_title(t.pool, t.conversation_id,
                                                       generate_session_title(t.user_message));
        }
      } catch (const std::exception&) {
        // A missing title is made again after the next successful turn.
      }
      try {
        db::conversations::touch_conversation(t.pool, t.conversation_id);
      } catch (const std::exception&) {
      }
    });
  } else {
    log()->error("agent runner failed conversation_id={} error={}", t.conversation_id,
                 outcome.error());
  }

  auto snapshot = turn_snapshot(t, util::now_ms());
  if (t.snapshots) t.snapshots->put(t.conversation_id, snapshot);
  bj::value json;
  try {
    json = snapshot.to_json();
  } catch (const std::exception& e) {
    log()->warn("context-window snapshot 序列化失败 error={}", e.what());
    co_return;
  }
  t.hub->broadcast("global", ws::WsMessage::context_window_updated(std::nullopt, t.conversation_id,
                                                                   std::move(json)));
}

}  // namespace nolva::api::chat
