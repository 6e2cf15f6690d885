#include "util/chosen_paths.hpp"

#include <algorithm>

namespace nolva::util {

namespace {
// Keeps the record small even when the page asks for many dialogs and never exports.
constexpr std::size_t kMaxChoices = 64;
}  // namespace

void ChosenPaths::add(const std::filesystem::path& path) {
  if (!path.is_absolute()) return;
  std::lock_guard lock(mu_);
  if (paths_.size() >= kMaxChoices) paths_.pop_front();
  paths_.push_back(path.lexically_normal());
}

bool ChosenPaths::take(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  const auto it = std::find(paths_.begin(), paths_.end(), path.lexically_normal());
  if (it == paths_.end()) return false;
  paths_.erase(it);
  return true;
}

ChosenPaths& save_dialog_choices() {
  static ChosenPaths choices;
  return choices;
}

}  // namespace nolva::util
