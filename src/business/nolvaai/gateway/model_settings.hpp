#pragma once

// The account's model settings store as the gateway works with it: its cached catalogue is
// the store's overlay, and the sync reads and changes the store through ModelSettingsIo.

#include <filesystem>
#include <memory>

#include "business/nolvaai/gateway/client.hpp"
#include "llm/model_settings_store.hpp"

namespace nolva::business::nolvaai::gateway {

// The dependencies of an account's settings store, with the gateway's cached catalogue
// ("gateway_catalog.json" of the account directory) as the catalogue overlay.
llm::ModelSettingsDeps model_settings_deps(std::shared_ptr<secrets::CredentialStore> secrets,
                                           std::shared_ptr<llm::service::LlmService> service);

// The settings store of `account_dir` (llm::model_settings_for with the deps above).
std::shared_ptr<llm::ModelSettingsStore> account_model_settings(
    const std::filesystem::path& account_dir, std::shared_ptr<secrets::CredentialStore> secrets,
    std::shared_ptr<llm::service::LlmService> service);

// The sync's view of the store of whichever account directory it is given.
ModelSettingsIo store_io(llm::ModelSettingsDeps deps);

}  // namespace nolva::business::nolvaai::gateway
