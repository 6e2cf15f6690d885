#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>

#include "api/router.hpp"
#include "api/server.hpp"
#include "db/account.hpp"
#include "net/http_client.hpp"
#include "runtime/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "util/ids.hpp"

namespace nolva::api::test {

// A real API server on 127.0.0.1 (port chosen by the system) over its own runtime, with
// an optional mounted account in a private directory.
class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : runtime_(runtime::RuntimeOptions{2, 4}) {
    runtime_.start();
    state_.api_token = [t = token_]() -> std::optional<std::string> { return t; };
  }
  ~ApiTest() override {
    if (server_) server_->stop();
    server_.reset();
  }

  void mount_account() {
    account_dir_ = (dir_ / "account").string();
    std::filesystem::create_directories(account_dir_);
    AccountHandles handles{db::open_account_databases(account_dir_), account_dir_};
    state_.account = [handles]() -> std::optional<AccountHandles> { return handles; };
  }

  void start() {
    server_ = std::make_unique<ApiServer>(runtime_.executor(), state_, create_router());
  }

  std::string url(const std::string& path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path_and_query;
  }

  net::HttpResponse call(const std::string& method, const std::string& path, std::string body = {},
                         net::Headers headers = {}, bool with_token = true) const {
    net::HttpRequest request;
    request.method = method;
    request.url = url(path);
    request.body = std::move(body);
    request.headers = std::move(headers);
    if (with_token) request.headers.emplace_back("x-nolva-token", token_);
    request.timeout = std::chrono::seconds(60);
    return net::perform(request);
  }

  net::HttpResponse json_call(const std::string& method, const std::string& path,
                              std::string body) const {
    return call(method, path, std::move(body), {{"content-type", "application/json"}});
  }

  // Runs `task` on the server's runtime and waits for it.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future =
        boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "task did not finish";
      std::abort();
    }
    return future.get();
  }

  runtime::Runtime runtime_;
  testing::TempDir dir_;
  std::string token_ = util::uuid_v4();
  std::string account_dir_;
  ApiState state_;
  std::unique_ptr<ApiServer> server_;
};

inline boost::json::value parse_body(const net::HttpResponse& r) {
  return boost::json::parse(r.body);
}

}  // namespace nolva::api::test
