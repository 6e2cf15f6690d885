#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "api_fixture.hpp"
#include "app/api_config.hpp"
#include "app/api_start.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace nolva::api::test {
namespace {

using SystemTest = ApiTest;

TEST_F(SystemTest, FixedAnswersAndNoFalseUpdate) {
  state_.auth = [] { return AuthView{false, "acc1"}; };
  start();
  EXPECT_EQ(call("GET", "/api/system/health").body, R"({"status":"ok","version":"0.2.2"})");
  EXPECT_EQ(call("GET", "/api/system/ack").body, R"({"status":"ok","authenticated":false})");
  EXPECT_EQ(call("GET", "/api/system/check-update").body,
            R"({"hasUpdate":false,"currentVersion":"0.2.2"})");
  // There is no updater: the route says so instead of claiming an installation started,
  // and tells no front-end that one is pending.
  auto listener = state_.hub->subscribe("global");
  auto update = call("POST", "/api/system/install-update");
  EXPECT_NE(update.status, 200);
  EXPECT_EQ(parse_body(update).at("error"), true);
  EXPECT_EQ(listener.try_receive().error().kind, runtime::RecvError::Kind::empty);
}

TEST_F(SystemTest, ResourcesSnapshotNeedsSignInAndCopiesTheView) {
  bool signed_in = false;
  state_.auth = [&signed_in] { return AuthView{signed_in, "acc1"}; };
  state_.resources = [] {
    ResourcesView v;
    v.op_gates.push_back({"client-1", 2});
    v.leases.push_back({"lease_1",
                        "/browser/tab/1",
                        {{"kind", "agent"}, {"id", "a1"}},
                        "X",
                        1500,
                        std::nullopt,
                        boost::json::object{}});
    v.leases.push_back({"lease_2",
                        "/browser/tab/2",
                        {{"kind", "system"}, {"reason", "boot"}},
                        "S",
                        10,
                        -5,
                        nullptr});
    return v;
  };
  start();
  auto refused = call("GET", "/api/resources/snapshot");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":true,"message":"not authenticated"})");
  signed_in = true;
  auto snap = call("GET", "/api/resources/snapshot");
  ASSERT_EQ(snap.status, 200);
  EXPECT_EQ(
      snap.body,
      R"({"op_gates":[{"client_id":"client-1","in_flight":2,"x_holder_id":null}],)"
      R"("leases":[{"lease_id":"lease_1","path":"/browser/tab/1","owner":{"kind":"agent","id":"a1"},)"
      R"("mode":"X","age_ms":1500,"expires_in_ms":null,"metadata":{}},)"
      R"({"lease_id":"lease_2","path":"/browser/tab/2","owner":{"kind":"system","reason":"boot"},)"
      R"("mode":"S","age_ms":10,"expires_in_ms":0,"metadata":null}],"lease_count":2})");
}

TEST_F(SystemTest, AccountRoutesRefuseWhileNoAccountIsMounted) {
  start();
  for (const char* path : {"/api/config", "/api/storage/usage", "/api/observability/stats"}) {
    auto r = call("GET", path);
    EXPECT_GE(r.status, 400) << path;
    EXPECT_EQ(parse_body(r).at("message"), "no account is mounted") << path;
  }
}

class ObservabilityTest : public ApiTest {
 protected:
  ObservabilityTest() {
    mount_account();
    start();
  }
  void insert(std::int64_t at, const char* kind, const char* status, const char* model,
              std::optional<std::string> tool, std::int64_t tokens, std::int64_t duration) {
    auto account = state_.account();
    account->dbs.business.get()->execute(
        "INSERT INTO agent_call_log (created_at_ms, kind, status, model, tool_name, sum_tokens, "
        "input_tokens, duration_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)",
        at, kind, status, model, tool, tokens, duration);
  }
};

TEST_F(ObservabilityTest, SumsAndCutsAndRefusesBadQueries) {
  const std::int64_t day = 86'400'000;
  insert(10 * day, "llm", "completed", "m1", std::nullopt, 100, 5);
  insert(10 * day + 1, "llm", "cancelled", "m1", std::nullopt, 50, 5);
  insert(11 * day, "llm", "completed", "m2", std::nullopt, 0, 5);
  insert(11 * day, "tool", "completed", "", std::string("t1"), 0, 1);
  insert(11 * day, "tool", "failed", "", std::string("t1"), 0, 2);
  insert(1, "tool", "completed", "", std::string("old"), 0, 9);

  auto r =
      call("GET", "/api/observability/stats?since_ms=" + std::to_string(10 * day) + "&limit=1&x=y");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto s = parse_body(r);
  EXPECT_EQ(
      util::json::dump(s.at("overall")),
      R"({"llm_calls":3,"llm_calls_completed":2,"llm_input_tokens":100,"llm_output_tokens":0,)"
      R"("llm_sum_tokens":100,"tool_calls":2,"tool_completed":1,"tool_failed":1,"total_duration_ms":18})");
  EXPECT_EQ(s.at("by_model").as_array().size(), 1u);  // m2 has no tokens
  EXPECT_EQ(s.at("by_model").at(0).at("model"), "m1");
  EXPECT_EQ(
      util::json::dump(s.at("by_tool")),
      R"([{"tool_name":"t1","calls":2,"completed":1,"failed":1,"total_duration_ms":3,"avg_duration_ms":1}])");
  EXPECT_EQ(s.at("daily").as_array().size(), 2u);
  EXPECT_EQ(s.at("daily").at(0).at("day"), "1970-01-11");

  for (const char* bad : {"since_ms=abc", "limit=-1", "limit=1&limit=2"}) {
    auto refused = call("GET", std::string("/api/observability/stats?") + bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body.rfind("Failed to deserialize query string: ", 0), 0u) << refused.body;
  }
}

TEST(ApiStart, StateAdapterFollowsTheSessionSlot) {
  testing::TempDir dir;
  const auto app = state::AppState::create(::nolva::config::AppConfig::make_default(), nullptr);
  const ApiState api = app::api_state_from(app);
  EXPECT_FALSE(api.account());
  const auto account_dir = dir / "acct";
  std::filesystem::create_directories(account_dir);
  app.session->swap(std::make_shared<state::MountedAccount>(state::MountedAccount{
      "acc1", account_dir.string(), db::open_account_databases(account_dir.string()),
      runtime::CancellationToken()}));
  ASSERT_TRUE(api.account());
  EXPECT_EQ(api.account()->data_dir, account_dir.string());
}

TEST(ApiStart, PublishesTokenAndWritesTheInfoFileForOwnerOnly) {
  testing::TempDir dir;
  const auto info = dir / "api.json";
  testing::ScopedEnv env(app::kApiInfoFileEnv, info.c_str());
  const std::uint16_t port = app::start_api(app::default_api_state());
  const auto security = app::api_security();
  ASSERT_TRUE(security.has_value());
  EXPECT_EQ(security->port, port);
  EXPECT_TRUE(std::regex_match(
      security->token,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  struct stat st {};
  ASSERT_EQ(::stat(info.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  const auto written = boost::json::parse(util::read_file(info));
  EXPECT_EQ(written.at("port").to_number<std::uint16_t>(), port);
  EXPECT_EQ(written.at("token"), security->token.c_str());

  net::HttpRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(port) + "/api/system/health";
  health.headers = {{"x-nolva-token", security->token}};
  EXPECT_EQ(net::perform(health).status, 200);
  health.headers.clear();
  EXPECT_EQ(net::perform(health).status, 401);
}

}  // namespace
}  // namespace nolva::api::test
