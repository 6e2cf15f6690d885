#pragma once

// The turn loop's model face over the application's LLM service: role names map to the
// service's roles, streams pass through unchanged.

#include <memory>
#include <optional>

#include "agent/run/model.hpp"
#include "llm/instance.hpp"
#include "llm/service.hpp"

namespace nolva::agent::runner {

// "Chat", "Analysis", "Assist", "Vision", "KnowledgeAnalysis" (the roles' display names).
std::optional<llm::instance::ModelRole> role_from_name(const std::string& name);

// Thread-safety: as the service (shared by concurrent runs). An unknown role name is
// answered as the Chat role.
class ServiceModel : public TurnModel {
 public:
  explicit ServiceModel(std::shared_ptr<llm::service::LlmService> service)
      : service_(std::move(service)) {}
  // Every call of this face is recorded under `caller` in the call log.
  ServiceModel(std::shared_ptr<llm::service::LlmService> service,
               llm::service::CallerContext caller)
      : service_(std::move(service)), caller_(std::move(caller)) {}

  // The same service, with its calls attributed to `caller`.
  std::shared_ptr<ServiceModel> attributed_to(llm::service::CallerContext caller) const {
    return std::make_shared<ServiceModel>(service_, std::move(caller));
  }

  boost::asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LlmError>> stream(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) override;
  boost::asio::awaitable<std::expected<LlmResponse, LlmError>> send(
      const std::string& role, const std::vector<Message>& messages,
      const InferenceConfig& config) override;
  std::optional<std::uint32_t> context_window_for_role(const std::string& role) const override;
  std::optional<std::uint32_t> max_output_for_role(const std::string& role) const override;
  std::optional<std::string> model_name_for_role(const std::string& role) const override;

 private:
  std::shared_ptr<llm::service::LlmService> service_;
  std::optional<llm::service::CallerContext> caller_;
};

}  // namespace nolva::agent::runner
