#include "agent/run/service_model.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "llm/router.hpp"
#include "llm/service.hpp"

namespace nolva::agent::runner::testing {
namespace {

using ServiceRun = RunFixture;

TEST(ServiceModel, RoleNamesMapToTheServiceRoles) {
  EXPECT_EQ(role_from_name("Assist"), llm::instance::ModelRole::Assist);
  EXPECT_EQ(role_from_name("KnowledgeAnalysis"), llm::instance::ModelRole::KnowledgeAnalysis);
  EXPECT_FALSE(role_from_name("assist"));
}

TEST_F(ServiceRun, AServiceWithoutModelsEndsTheRunWithTheSetupHint) {
  auto service =
      std::make_shared<llm::service::LlmService>(std::make_shared<llm::router::ModelRouter>());
  runner_.model = std::make_shared<ServiceModel>(service);
  auto result = run("hi");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "尚未配置模型。请前往 设置 → 模型 添加并启用一个模型实例。");
  EXPECT_EQ(events_log_.back().get_if<message::StatusChange>()->status, "failed");
}

}  // namespace
}  // namespace nolva::agent::runner::testing
