#pragma once

// A model for tests: answers each completion from a function of its prompts
// and records the calls.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rag/store/adapters.hpp"
#include "runtime/runtime.hpp"

namespace nolva::rag::store::test {

struct LlmCall {
  RagLlmTask task;
  std::string system;
  std::string user;
  std::uint32_t max_tokens;
};

class ScriptedLlm : public RagLlm {
 public:
  using Script = std::function<std::string(const LlmCall&)>;
  explicit ScriptedLlm(Script script) : script_(std::move(script)) {}

  boost::asio::awaitable<std::string> complete(RagLlmTask task, std::string system,
                                               std::string user,
                                               std::uint32_t max_tokens) const override {
    LlmCall call{task, std::move(system), std::move(user), max_tokens};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    co_return script_(call);  // may throw, like a failing model
  }

  std::vector<LlmCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  mutable std::vector<LlmCall> calls_;
};

// Runs a coroutine to its end on a private runtime.
class Runner {
 public:
  Runner() { rt_.start(); }
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(rt_.executor(), std::move(aw), boost::asio::use_future).get();
  }

 private:
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 4}};
};

}  // namespace nolva::rag::store::test
