// The three spellings of a model role, each read back exactly and only by its own reader.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "llm/instance.hpp"
#include "util/json_record.hpp"

namespace nolva::llm::instance {
namespace {

TEST(ModelRoleForms, EachFormRoundTripsAndIsNotTakenForAnother) {
  struct Row {
    ModelRole role;
    std::string_view text, debug, settings;
  };
  const Row rows[] = {
      {ModelRole::Chat, "chat", "Chat", "chat"},
      {ModelRole::Analysis, "analysis", "Analysis", "analysis"},
      {ModelRole::Assist, "assist", "Assist", "assist"},
      {ModelRole::Vision, "vision", "Vision", "vision"},
      {ModelRole::KnowledgeAnalysis, "knowledgeanalysis", "KnowledgeAnalysis",
       "knowledge_analysis"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(to_text(r.role), r.text);
    EXPECT_EQ(debug_name(r.role), r.debug);
    EXPECT_EQ(settings_key(r.role), r.settings);
    EXPECT_EQ(role_from_text(r.text), r.role);
    EXPECT_EQ(role_from_debug_name(r.debug), r.role);
    EXPECT_EQ(role_from_settings_key(r.settings), r.role);
    EXPECT_EQ(role_from_json(boost::json::value(r.text)), r.role);
    config::ModelRolesConfig roles;
    role_settings(roles, r.role).primary = "x";
    // The entry is the one the settings file names by the key.
    const auto written = util::json::write(roles);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->at(r.settings).at("primary"), boost::json::value("x")) << r.settings;
  }
  EXPECT_FALSE(role_from_text("knowledge_analysis"));
  EXPECT_FALSE(role_from_text("Chat"));
  EXPECT_FALSE(role_from_settings_key("knowledgeanalysis"));
  EXPECT_FALSE(role_from_debug_name("chat"));
  EXPECT_EQ(role_from_json(boost::json::value("knowledge_analysis")).error(),
            "unknown variant `knowledge_analysis`, expected one of `chat`, `analysis`, `assist`, "
            "`vision`, `knowledgeanalysis`");
}

}  // namespace
}  // namespace nolva::llm::instance
