#include <gtest/gtest.h>

#include "../api_fixture.hpp"
#include "db/conversations.hpp"
#include "db/projects.hpp"

namespace nolva::api::test {
namespace {

namespace bj = boost::json;

class EntitiesTest : public ApiTest {
 protected:
  void SetUp() override {
    mount_account();
    state_.auth = [this] { return AuthView{true, "acc1"}; };
    start();
    project_ = create("P");
    const auto other = create("Other");
    const auto pool = state_.require_account().dbs.business;
    for (const auto& [conv, project] : std::vector<std::pair<std::string, std::string>>{
             {"ses_a", project_}, {"ses_b", project_}, {"ses_c", other}}) {
      db::conversations::upsert_chat_conversation_with_kind(pool, conv, "acc1", std::nullopt);
      db::projects::set_conversation_project(*pool.get(), conv, project);
    }
  }
  std::string create(const std::string& name) {
    auto r = json_call("POST", "/api/projects", R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(parse_body(r).at("id").as_string());
  }
  void sql(const std::string& text) { state_.require_account().dbs.dataset.get()->exec(text); }
  void dataset(const std::string& id, const std::string& name, int updated) {
    sql("INSERT INTO datasets (id, name, created_at_ms, updated_at_ms) VALUES ('" + id + "', '" +
        name + "', 1, " + std::to_string(updated) + ")");
  }
  // A row with one origin per (conversation, last seen) pair.
  void row(const std::string& id, const std::string& dataset_id, bool archived,
           const std::vector<std::pair<std::string, int>>& origins) {
    sql("INSERT INTO dataset_rows (id, dataset_id, identity_key, payload_json, first_seen_at_ms, "
        "last_seen_at_ms, archived, origin_conversation_id) VALUES ('" +
        id + "', '" + dataset_id + "', 'k_" + id + "', '{\"v\":\"" + id + "\"}', 1, 2, " +
        (archived ? "1" : "0") + ", 'ses_row')");
    for (const auto& [conv, seen] : origins) {
      sql("INSERT INTO dataset_row_origins (row_id, dataset_id, origin_conversation_id, "
          "first_seen_at_ms, last_seen_at_ms, task_id) VALUES ('" +
          id + "', '" + dataset_id + "', '" + conv + "', 10, " + std::to_string(seen) + ", 'task_" +
          conv + "')");
    }
  }
  bj::object view(const std::string& query = "", const std::string& project = "") {
    auto r = call("GET",
                  "/api/projects/" + (project.empty() ? project_ : project) + "/entities" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_body(r).as_object();
  }
  static std::vector<std::string> ids(const bj::object& v) {
    std::vector<std::string> out;
    for (const auto& e : v.at("entities").as_array()) out.emplace_back(e.at("id").as_string());
    return out;
  }

  std::string project_;
};

TEST_F(EntitiesTest, RowsOfTheProjectsConversationsWithCountsPerDataset) {
  dataset("d1", "reviews", 2);
  dataset("d2", "products", 1);
  dataset("d3", "zeta", 3);
  row("r1", "d2", false, {{"ses_a", 100}, {"ses_b", 500}});  // two origins, counted once
  row("r2", "d2", false, {{"ses_a", 300}});
  row("r3", "d2", true, {{"ses_a", 900}});  // archived: neither counted nor listed
  row("r4", "d1", false, {{"ses_b", 400}});
  row("r5", "d1", false, {{"ses_b", 200}});
  row("r6", "d3", false, {{"ses_c", 800}});  // another project's conversation

  const auto all = view();
  // Equal counts are ordered by name bytes.
  EXPECT_EQ(bj::serialize(all.at("channels")),
            R"([{"channelId":"products","count":2},{"channelId":"reviews","count":2}])");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"r1", "r4", "r2", "r5"}));
  EXPECT_EQ(bj::serialize(all.at("entities").as_array()[0]),
            R"({"id":"r1","dataset_id":"d2","identity_key":"k_r1","payload_json":{"v":"r1"},)"
            R"("human_json":{},"first_seen_at_ms":10,"last_seen_at_ms":500,"update_count":1,)"
            R"("archived":false,"origin_conversation_id":"ses_b","task_id":"task_ses_b",)"
            R"("channel_id":"products"})");

  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  for (const auto& c : std::vector<Case>{{"?channel=reviews", {"r4", "r5"}},
                                         {"?channel=nothing", {}},
                                         {"?limit=1", {"r1"}},
                                         {"?limit=0", {"r1"}},
                                         {"?channel=products&limit=5", {"r1", "r2"}}}) {
    const auto v = view(c.query);
    EXPECT_EQ(ids(v), c.ids) << c.query;
    EXPECT_EQ(v.at("channels"), all.at("channels")) << c.query;
  }
  EXPECT_EQ(call("GET", "/api/projects/" + project_ + "/entities?limit=-1").status, 400);

  EXPECT_EQ(bj::serialize(view("", "prj_unknown")), R"({"channels":[],"entities":[]})");
}

TEST_F(EntitiesTest, LimitIsOneHundredByDefaultAndAtMostFiveHundred) {
  dataset("d1", "bulk", 1);
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
      "INSERT INTO dataset_rows (id, dataset_id, identity_key, first_seen_at_ms, last_seen_at_ms) "
      "SELECT printf('r%04d', i), 'd1', 'k' || i, 1, 1 FROM n");
  sql("INSERT INTO dataset_row_origins (row_id, dataset_id, origin_conversation_id, "
      "first_seen_at_ms, last_seen_at_ms) SELECT id, 'd1', 'ses_a', 1, 1 FROM dataset_rows");
  EXPECT_EQ(view().at("entities").as_array().size(), 100u);
  const auto most = view("?limit=1000");
  EXPECT_EQ(most.at("entities").as_array().size(), 500u);
  // Equal times: the highest ids first.
  EXPECT_EQ(most.at("entities").as_array()[0].at("id"), "r0600");
  EXPECT_EQ(bj::serialize(most.at("channels")), R"([{"channelId":"bulk","count":600}])");
}

class EntitiesWithoutAccountTest : public ApiTest {};

TEST_F(EntitiesWithoutAccountTest, NoMountedAccountIsAnError) {
  state_.auth = [] { return AuthView{true, "acc1"}; };
  start();
  auto r = call("GET", "/api/projects/prj_x/entities");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(parse_body(r).at("message"), "账号未挂载");
}

}  // namespace
}  // namespace nolva::api::test
