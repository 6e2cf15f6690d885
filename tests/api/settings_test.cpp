#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "api/update_config_request.hpp"
#include "api_fixture.hpp"
#include "config/shared_config.hpp"

namespace nolva::api::test {
namespace {

using config::read_update_config_request;

TEST(UpdateConfigRequestReader, ErrorTexts) {
  struct Case {
    std::string body;
    bool syntax;
    std::string text;  // ReadError::text() plus the position
  };
  const std::vector<Case> cases = {
      {R"({"chat": {}, "chat": {}})", false, "duplicate field `chat` at line 1 column 24"},
      {R"({"chat": null, "chat": {}})", false, "duplicate field `chat` at line 1 column 26"},
      {R"("dark")", false,
       "invalid type: string \"dark\", expected struct UpdateConfigRequest at line 1 column 6"},
      {"null", false, "invalid type: null, expected struct UpdateConfigRequest at line 1 column 4"},
      {"[1, 2]", false,
       "invalid length 2, expected struct UpdateConfigRequest with 5 elements at line 1 column 6"},
      {"[1,2,3,4,5,6]", true, "trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto got = read_update_config_request(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().kind == util::json::ReadError::Kind::Syntax, c.syntax) << c.body;
    EXPECT_EQ(got.error().text() + " at line " + std::to_string(got.error().line) + " column " +
                  std::to_string(got.error().column),
              c.text);
  }
  // Malformed JSON anywhere, and nesting past the limit, are syntax errors.
  for (const std::string& body :
       {std::string(""), std::string("   "), std::string(R"({"chat": {)"),
        std::string(R"({"knowledge": {"a" 1}})"),
        R"({"general":)" + std::string(127, '[') + std::string(127, ']') + "}"}) {
    auto got = read_update_config_request(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().kind, util::json::ReadError::Kind::Syntax) << body;
  }
  auto deepest = read_update_config_request(R"({"general":)" + std::string(126, '[') +
                                            std::string(126, ']') + "}");
  EXPECT_TRUE(deepest.has_value());
}

TEST(UpdateConfigRequestReader, MembersNullsUnknownKeysAndPositionalForm) {
  auto r = read_update_config_request(
      R"({"general": {"language": "en-US", "theme": 3}, "chat": null, "auto_reply": {"x": 1},
          "autoReply": {"enabled": true}} trailing text is ignored)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(util::json::dump(*r->general), R"({"language":"en-US","theme":3})");
  EXPECT_FALSE(r->chat);
  EXPECT_EQ(util::json::dump(*r->auto_reply), R"({"enabled":true})");
  EXPECT_FALSE(r->notification);

  auto p = read_update_config_request(R"(["dark", null, null, 1, {}])");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(util::json::dump(*p->general), R"("dark")");
  EXPECT_FALSE(p->chat);
  EXPECT_EQ(util::json::dump(*p->notification), "1");
  EXPECT_EQ(util::json::dump(*p->knowledge), "{}");
}

class SettingsTest : public ApiTest {
 protected:
  SettingsTest() {
    state_.config =
        std::make_shared<::nolva::config::SharedConfig>(::nolva::config::AppConfig::make_default());
    state_.set_auto_reply_snapshot = [this](bool on) { snapshot_ = on ? 1 : 0; };
    mount_account();
    start();
  }
  std::atomic<int> snapshot_{-1};
};

TEST_F(SettingsTest, DefaultsMergeAndPatch) {
  auto fresh = call("GET", "/api/config");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  const auto cfg = state_.config->snapshot();
  const auto defaults = parse_body(fresh);
  EXPECT_EQ(defaults.at("general").at("theme"), cfg.general.theme.c_str());
  EXPECT_EQ(util::json::dump(defaults.at("chat")), R"({"maxTurns":10,"approveMode":false})");
  EXPECT_EQ(snapshot_, 0);

  auto patched = json_call("PATCH", "/api/config",
                           R"({"general": {"theme": "dark", "fontSize": 14},
                               "chat": {"maxTurns": 3}, "autoReply": {"enabled": true}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.body, R"({"ok":true})");
  EXPECT_EQ(snapshot_, 1);
  EXPECT_EQ(state_.config->snapshot().general.theme, "dark");

  const auto after = parse_body(call("GET", "/api/config"));
  EXPECT_EQ(
      util::json::dump(after.at("general")),
      R"({"theme":"dark","language":")" + cfg.general.language +
          R"(","autoStart":false,"minimizeOnStart":false,"restoreAgentsOnStart":true,"fontSize":14})");
  EXPECT_EQ(util::json::dump(after.at("chat")), R"({"maxTurns":3})");

  // A string "enabled" stores the section and turns the snapshot off.
  ASSERT_EQ(json_call("PATCH", "/api/config", R"({"autoReply": {"enabled": "yes"}})").status, 200);
  EXPECT_EQ(snapshot_, 0);
}

TEST_F(SettingsTest, RefusedBodiesChangeNothing) {
  struct Case {
    net::Headers headers;
    std::string body;
    int status;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {{},
       R"({"chat": {"maxTurns": 1}})",
       415,
       "Expected request with `Content-Type: application/json`"},
      {{{"content-type", "text/plain"}}, R"({"chat": {"maxTurns": 1}})", 415, "Expected"},
      {{{"content-type", "application/json"}},
       R"({"chat": {"maxTurns": 1})",
       400,
       "Failed to parse the request body as JSON: "},
      {{{"content-type", "application/json"}},
       R"({"chat": {}, "chat": {"maxTurns": 1}})",
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `chat`"},
      {{{"content-type", "application/json"}},
       R"("dark")",
       422,
       "Failed to deserialize the JSON body into the target type: invalid type"},
  };
  for (const auto& c : cases) {
    auto r = call("PATCH", "/api/config", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
  }
  // A vendor JSON type with parameters is accepted.
  EXPECT_EQ(call("PATCH", "/api/config", "{}",
                 {{"content-type", "application/vnd.x+json; charset=utf-8"}})
                .status,
            200);
  const auto after = parse_body(call("GET", "/api/config"));
  EXPECT_EQ(util::json::dump(after.at("chat")), R"({"maxTurns":10,"approveMode":false})");
}

// The refusals of a body on the wire, as whole texts: fixed texts exactly, the reader's own
// syntax messages by their frame (path, message, position).
TEST_F(SettingsTest, RefusalTextsOnTheWire) {
  struct Case {
    std::string body;
    int status;
    std::string pattern;  // ECMAScript regex over the whole body
  };
  const std::string parse = "Failed to parse the request body as JSON: ";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  const std::vector<Case> cases = {
      {std::string(kDefaultBodyLimit + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {R"({"chat": {}, "chat": {}})", 422, shape + "duplicate field `chat` at line 1 column 24"},
      {R"("dark")", 422,
       shape + R"(invalid type: string "dark", expected struct UpdateConfigRequest at line 1 column 6)"},
      {"[1, 2]", 422,
       shape + R"(invalid length 2, expected struct UpdateConfigRequest with 5 elements at line 1 column 6)"},
      {"[1,2,3,4,5,6]", 400, parse + "trailing characters at line 1 column 13"},
      {R"({"knowledge": {"rules": [{"name": 1}, {"name": tru}]}})", 400,
       parse + R"(knowledge\.rules\[1\]\.name: .+ at line 1 column \d+)"},
      {R"({"knowledge": {"a": 1 "b": 2}})", 400, parse + R"(knowledge\.\?: .+ at line 1 column \d+)"},
      {R"({"elsewhere": {"x": [1, }})", 400, parse + R"(elsewhere: .+ at line 1 column \d+)"},
      {"{\n  \"chat\": {\n    \"x\": ]\n  }\n}", 400, parse + R"(chat\.x: .+ at line 3 column \d+)"},
      {R"({"knowledge": {"a" 1}})", 400, parse + R"(knowledge\.a: .+ at line 1 column \d+)"},
      {R"({"knowledge": {"x": [1 2]}})", 400,
       parse + R"(knowledge\.x\[1\]: .+ at line 1 column \d+)"},
      {R"([null, tru])", 400, parse + R"(\[1\]: .+ at line 1 column \d+)"},
      // The body's own keys, colons and commas carry no path.
      {R"({"general" 1})", 400, parse + R"([^.:\[]+ at line 1 column \d+)"},
      {R"({"general": 1 "chat": 2})", 400, parse + R"([^.:\[]+ at line 1 column \d+)"},
      {R"({"chat": {)", 400, parse + R"(chat\.\?: .+ at line 1 column \d+)"},
  };
  for (const auto& c : cases) {
    auto r = call("PATCH", "/api/config", c.body, {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(std::regex_match(r.body, std::regex(c.pattern))) << c.body << "\n" << r.body;
    EXPECT_EQ(net::find_header(r.headers, "content-type"), "text/plain; charset=utf-8") << c.body;
  }
}

}  // namespace
}  // namespace nolva::api::test
