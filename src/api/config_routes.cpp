#include "api/config_routes.hpp"

#include <array>

#include "api/body.hpp"
#include "api/update_config_request.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"

namespace nolva::api::config {

namespace bj = boost::json;

namespace {

struct Section {
  std::string_view json_key;
  std::string_view table_key;
};
constexpr std::array<Section, 5> kSections = {{{"general", "general_config"},
                                               {"chat", "chat_config"},
                                               {"autoReply", "auto_reply_config"},
                                               {"notification", "notification_config"},
                                               {"knowledge", "knowledge_config"}}};

bj::value default_section(std::string_view key, const ::nolva::config::AppConfig& cfg) {
  if (key == "general") {
    return bj::object{{"theme", cfg.general.theme},
                      {"language", cfg.general.language},
                      {"autoStart", false},
                      {"minimizeOnStart", false},
                      {"restoreAgentsOnStart", true}};
  }
  if (key == "chat") return bj::object{{"maxTurns", 10}, {"approveMode", false}};
  if (key == "autoReply") {
    return bj::object{{"enabled", false},
                      {"maxReplyTurns", 5},
                      {"replyDelayMs", 2000},
                      {"businessHoursStart", "09:00"},
                      {"businessHoursEnd", "18:00"},
                      {"offHoursBehavior", "auto_reply"},
                      {"humanInterventionKeywords", bj::array{}}};
  }
  if (key == "notification") {
    return bj::object{{"systemNotification", true},
                      {"sound", true},
                      {"trayFlash", true},
                      {"type", bj::object{{"newMessage", true},
                                          {"newOrder", true},
                                          {"negativeReview", true},
                                          {"agentError", true},
                                          {"tokenBudget", true}}},
                      {"dndEnabled", false},
                      {"dndStart", "22:00"},
                      {"dndEnd", "08:00"}};
  }
  return bj::object{{"autoDescribeEmbeddedImages", false},
                    {"minImageSizePx", 64},
                    {"embedImageDescriptions", true}};
}

bool auto_reply_on(const bj::value& section) {
  if (!section.is_object()) return false;
  const auto* enabled = section.get_object().if_contains("enabled");
  return enabled != nullptr && enabled->is_bool() && enabled->get_bool();
}

void set_snapshot(const ApiState& state, bool on) {
  if (state.set_auto_reply_snapshot) state.set_auto_reply_snapshot(on);
}

boost::asio::awaitable<Reply> get_config(Call& call) {
  const auto account = call.state.require_account();
  const auto cfg = call.state.config ? call.state.config->snapshot() : ::nolva::config::AppConfig{};
  bj::object answer = co_await runtime::blocking([&] {
    auto conn = account.dbs.business.get();
    bj::object out;
    for (const auto& s : kSections) {
      auto stored = read_config_key(*conn, s.table_key);
      if (s.json_key == "general") {
        bj::value merged = default_section("general", cfg);
        if (stored && stored->is_object()) {
          for (const auto& kv : stored->get_object()) merged.get_object()[kv.key()] = kv.value();
        }
        out.emplace(s.json_key, std::move(merged));
      } else {
        out.emplace(s.json_key, stored ? std::move(*stored) : default_section(s.json_key, cfg));
      }
    }
    return out;
  });
  set_snapshot(call.state, auto_reply_on(answer.at("autoReply")));
  co_return json_reply(answer);
}

boost::asio::awaitable<Reply> update_config(Call& call) {
  const auto type = call.request().header("content-type");
  if (!type || !is_json_content_type(*type)) co_return unsupported_media_type();
  auto request = read_update_config_request(call.request().body);
  if (!request) {
    const auto text = with_position(request.error());
    co_return request.error().kind == util::json::ReadError::Kind::Syntax ? json_syntax_error(text)
                                                                          : json_shape_error(text);
  }
  const auto account = call.state.require_account();
  if (request->general && request->general->is_object() && call.state.config) {
    const auto& general = request->general->get_object();
    call.state.config->update([&](const ::nolva::config::AppConfig& current) {
      auto next = current;
      if (const auto* l = general.if_contains("language"); l && l->is_string()) {
        next.general.language = std::string(l->get_string());
      }
      if (const auto* t = general.if_contains("theme"); t && t->is_string()) {
        next.general.theme = std::string(t->get_string());
      }
      return next;
    });
  }
  const std::array<const std::optional<bj::value>*, 5> given = {
      &request->general, &request->chat, &request->auto_reply, &request->notification,
      &request->knowledge};
  std::optional<AppError> failure;
  co_await runtime::blocking([&] {
    try {
      auto conn = account.dbs.business.get();
      for (std::size_t i = 0; i < kSections.size(); ++i) {
        if (!*given[i]) continue;
        // The key is one of five literals of ours; only the value comes from the body.
        conn->execute(
            "INSERT INTO config (key, value, updated_at) VALUES (?1, ?2, CURRENT_TIMESTAMP) "
            "ON CONFLICT(key) DO UPDATE SET value = ?2, updated_at = CURRENT_TIMESTAMP",
            kSections[i].table_key, util::json::dump(**given[i]));
        if (kSections[i].json_key == "autoReply") {
          set_snapshot(call.state, auto_reply_on(**given[i]));
        }
      }
    } catch (const std::exception& e) {
      failure = AppError::database(e.what());
    }
  });
  if (failure) co_return error_reply(*failure);
  co_return json_reply(bj::object{{"ok", true}});
}

}  // namespace

std::optional<bj::value> read_config_key(db::Connection& conn, std::string_view key) {
  auto text =
      conn.query_scalar<std::optional<std::string>>("SELECT value FROM config WHERE key = ?1", key);
  if (!text || !*text) return std::nullopt;
  auto doc = util::json::parse(**text);
  if (!doc) return std::nullopt;
  return std::move(doc->value);
}

Router routes() {
  Router r;
  r.route("GET", "/", get_config);
  r.route("PATCH", "/", update_config);
  return r;
}

}  // namespace nolva::api::config
