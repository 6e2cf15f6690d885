#include "util/chosen_paths.hpp"

namespace nolva::util {

namespace {
// Keeps the record small even when the page asks for many dialogs and never exports.
constexpr std::size_t kMaxChoices = 64;
}  // namespace

void ChosenPaths::add(const std::filesystem::path& path) {
  if (!path.is_absolute()) return;
  std::lock_guard lock(mu_);
  if (paths_.size() >= kMaxChoices) paths_.erase(paths_.begin());
  paths_.insert(path.lexically_normal());
}

bool ChosenPaths::take(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  return paths_.erase(path.lexically_normal()) > 0;
}

ChosenPaths& save_dialog_choices() {
  static ChosenPaths choices;
  return choices;
}

}  // namespace nolva::util
