#include "config/models.hpp"

namespace nolva::config {

std::string_view to_string(ModelSource s) {
  return ModelSourceCodec::kNames[static_cast<std::size_t>(s)];
}

}  // namespace nolva::config
