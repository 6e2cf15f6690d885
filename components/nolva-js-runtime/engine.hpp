#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nolva::js {

enum class ErrorKind : uint8_t {
  Exception,  // the script failed to compile, threw, or its promise rejected
  Timeout,    // the run outlived its time limit and was stopped
  HeapLimit,  // the run neared the heap limit and was stopped
  NoResult,   // the value has no JSON form, or its promise can never settle
};

struct ScriptError {
  std::string message;
  ErrorKind kind;
};

// The completion value as JSON text, or why there is none.
using ScriptResult = std::expected<std::string, ScriptError>;

// One V8 isolate with a heap limit, running one script at a time.
//
// Every run gets a fresh context: nothing a script defines, global or top-level
// binding, is seen by the next run, and whatever a stopped run allocated becomes
// garbage. After any error, including a timeout or heap exhaustion, the engine is
// ready for the next run.
//
// Thread-safety: any thread may create the engine and call run_script(); runs on
// one engine are serialised (the isolate is locked per run). Many engines run in
// parallel on their own threads. A calling thread needs a stack of at least 2 MiB,
// since V8 reserves about 1 MiB below the point where the run enters it.
class Engine {
 public:
  static constexpr std::size_t kMinHeapLimit = 16u << 20;
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{900'000};

  // `heap_limit_bytes` caps the isolate's heap and, separately, the bytes held by
  // its ArrayBuffers. Throws std::invalid_argument below kMinHeapLimit.
  explicit Engine(std::size_t heap_limit_bytes);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Evaluates `source` as a classic script and returns its completion value as
  // JSON.stringify gives it (`undefined` becomes "null"). A promise value is
  // settled first by running the microtasks. The time limit covers the whole run,
  // including compilation and the conversion of the value or the error to text,
  // both of which may run script code (toJSON, toString).
  ScriptResult run_script(std::string_view source,
                          std::chrono::milliseconds time_limit = kDefaultTimeLimit);

  std::size_t heap_limit_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolva::js
