#pragma once

// A business database in a private folder with its memory store, a runtime to run the
// memory coroutines on, and a scripted model.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/run/fixture.hpp"
#include "db/business_fixture.hpp"
#include "db/fake_embedding.hpp"
#include "db/memories.hpp"
#include "runtime/runtime.hpp"

namespace nolva::memory::test {

using agent::runner::testing::ScriptedModel;
using db::memories::Memory;
using db::memories::MemoryStore;
using db::memories::MemoryType;
using db::memories::NewMemory;
using llm::types::LlmResponse;

inline LlmResponse reply(std::string text) {
  LlmResponse r;
  r.content = std::move(text);
  return r;
}

class MemoryTest : public db::testing_support::BusinessDbTest {
 protected:
  MemoryTest() { rt_.start(); }

  template <class T>
  T run_sync(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt_.executor(), std::move(a), boost::asio::use_future).get();
  }

  Memory add(const std::string& name, const std::string& description,
             const std::string& identity = "me", MemoryType type = MemoryType::User) {
    return store_->insert({identity, name, description, "body of " + name, type});
  }

  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>(pool_);
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
};

}  // namespace nolva::memory::test
