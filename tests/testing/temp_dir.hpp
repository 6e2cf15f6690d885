#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace nolva::testing {

// A private directory under the system temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Polls `done` until it holds or `bound` passes. The bound is generous on purpose:
// it guards against a hang, it does not measure speed.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(30));

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace nolva::testing
