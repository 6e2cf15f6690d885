#pragma once

// Runs a program as a child in its own process group with an address-space limit, a
// wall-clock time-out and a cap on the standard output kept. A time-out or an exceeded
// cap kills the whole group. Blocking; safe from several threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nolva::rag::pdf {

struct ChildLimits {
  std::chrono::milliseconds timeout{120000};
  std::uint64_t memory_bytes = 0;  // 0: no limit
  std::size_t max_output = 64u << 20;
};

struct ChildResult {
  std::string output;  // standard output, at most max_output bytes
  bool timed_out = false;
  bool output_capped = false;
  std::optional<int> exit_code;  // when it exited normally
  std::optional<int> signal;     // when a signal ended it
  bool ok() const { return exit_code == 0 && !timed_out && !output_capped; }
};

// The error is the reason the program could not be started.
std::optional<ChildResult> run_child(const std::vector<std::string>& argv,
                                     const ChildLimits& limits, std::string* start_error = nullptr);

}  // namespace nolva::rag::pdf
