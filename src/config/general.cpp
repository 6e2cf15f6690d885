#include "config/general.hpp"

#include "config/dirs.hpp"

namespace nolva::config {

std::string default_data_directory() { return path_text(local_data_dir() / "nolvaai-agent"); }

std::string default_agents_directory() {
  return path_text(local_data_dir() / "nolvaai-agent" / "agents");
}

std::string default_presets_directory() { return path_text(home_dir() / ".nolvaai" / "presets"); }

}  // namespace nolva::config
