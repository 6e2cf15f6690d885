#pragma once

// Paths a person chose in a native save dialog. The loopback API writes to a path
// that came from the page only when the shell saw the user pick exactly that path,
// so a script in the page cannot name an arbitrary file to overwrite. Each choice is
// good for one write. Thread-safe.

#include <deque>
#include <filesystem>
#include <mutex>

namespace nolva::util {

class ChosenPaths {
 public:
  // Records `path` (absolute; lexically normalised).
  void add(const std::filesystem::path& path);
  // Whether `path` was chosen and not used yet; removes it when it was.
  bool take(const std::filesystem::path& path);

 private:
  std::mutex mu_;
  std::deque<std::filesystem::path> paths_;  // oldest first
};

// The process-wide record the shell's save dialog fills.
ChosenPaths& save_dialog_choices();

}  // namespace nolva::util
