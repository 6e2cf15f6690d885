#include "agent/run/service_model.hpp"

#include "llm/router.hpp"
#include "llm/service.hpp"

namespace nolva::agent::runner {

using llm::instance::ModelRole;

namespace {

ModelRole role_of(const std::string& name) {
  return role_from_name(name).value_or(ModelRole::Chat);
}

// The service's stream seen through the loop's interface; dropping it drops the
// service's stream (and its permit).
class ServiceStream : public ChunkStream {
 public:
  explicit ServiceStream(llm::protocol::ChunkStreamPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::optional<std::expected<StreamChunk, LlmError>>> next() override {
    return inner_->next();
  }

 private:
  llm::protocol::ChunkStreamPtr inner_;
};

}  // namespace

std::optional<ModelRole> role_from_name(const std::string& name) {
  return llm::instance::role_from_debug_name(name);
}

boost::asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LlmError>> ServiceModel::stream(
    const std::string& role, const std::vector<Message>& messages, const InferenceConfig& config) {
  auto op = caller_ ? service_->stream(role_of(role), messages, config, *caller_)
                    : service_->stream(role_of(role), messages, config);
  auto opened = co_await std::move(op);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return std::make_unique<ServiceStream>(std::move(*opened));
}

boost::asio::awaitable<std::expected<LlmResponse, LlmError>> ServiceModel::send(
    const std::string& role, const std::vector<Message>& messages, const InferenceConfig& config) {
  if (caller_) return service_->send(role_of(role), messages, config, *caller_);
  return service_->send(role_of(role), messages, config);
}

std::optional<std::uint32_t> ServiceModel::context_window_for_role(const std::string& role) const {
  return service_->router().context_window_for_role(role_of(role));
}

std::optional<std::uint32_t> ServiceModel::max_output_for_role(const std::string& role) const {
  return service_->router().max_output_for_role(role_of(role));
}

std::optional<std::string> ServiceModel::model_name_for_role(const std::string& role) const {
  return service_->router().model_name_for_role(role_of(role));
}

}  // namespace nolva::agent::runner
