#include "business/nolvaai/gateway/model_settings.hpp"

namespace nolva::business::nolvaai::gateway {

namespace fs = std::filesystem;

llm::ModelSettingsDeps model_settings_deps(std::shared_ptr<secrets::CredentialStore> secrets,
                                           std::shared_ptr<llm::service::LlmService> service) {
  return {std::move(secrets), std::move(service), &apply_catalog_overlay};
}

std::shared_ptr<llm::ModelSettingsStore> account_model_settings(
    const fs::path& account_dir, std::shared_ptr<secrets::CredentialStore> secrets,
    std::shared_ptr<llm::service::LlmService> service) {
  return llm::model_settings_for(account_dir,
                                 model_settings_deps(std::move(secrets), std::move(service)));
}

ModelSettingsIo store_io(llm::ModelSettingsDeps deps) {
  const auto store_of = [deps = std::move(deps)](const fs::path& dir) {
    return llm::model_settings_for(dir, deps);
  };
  ModelSettingsIo io;
  io.load = [store_of](const fs::path& dir) {
    auto m = store_of(dir)->read();
    return AccountModelSettings{std::move(m.instances), std::move(m.gateway)};
  };
  io.update = [store_of](const fs::path& dir,
                         const SettingsChange& change) -> std::expected<void, std::string> {
    // The roles, and everything else the gateway does not own, stay as the file has them.
    auto saved = store_of(dir)->update([&](llm::account_config::AccountModelsConfig& m) {
      AccountModelSettings part{std::move(m.instances), std::move(m.gateway)};
      change(part);
      m.instances = std::move(part.instances);
      m.gateway = std::move(part.gateway);
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return {};
  };
  io.overlay_catalog = [store_of](const fs::path& dir) { store_of(dir)->overlay_catalog(); };
  return io;
}

}  // namespace nolva::business::nolvaai::gateway
