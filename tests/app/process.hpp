#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolva::testing {

// A child process whose standard output and error go to files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& dir);
  ~Child();

  // The exit code once the child ended (-signal when killed); none after `bound`.
  std::optional<int> wait(std::chrono::milliseconds bound = std::chrono::seconds(60));
  void signal(int sig);
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

}  // namespace nolva::testing
