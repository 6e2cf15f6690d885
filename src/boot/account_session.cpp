#include "boot/account_session.hpp"

namespace nolva::boot::session {

namespace {

class ContainerSession : public account::AccountSession {
 public:
  ContainerSession(state::AppState app, SessionServices services, RunOnMain run_on_main)
      : app_(std::move(app)), services_(std::move(services)), run_on_main_(std::move(run_on_main)) {
    if (!run_on_main_) {
      run_on_main_ = [](std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("no main thread to build the account on"));
      };
    }
  }

  std::filesystem::path data_directory() const override { return app_.data_directory(); }
  std::shared_ptr<secrets::CredentialStore> credentials() const override {
    return services_.credentials;
  }
  std::optional<std::string> mounted_account_id() const override {
    const auto mounted = app_.mounted();
    if (!mounted) return std::nullopt;
    return mounted->account_id;
  }
  boost::json::object list_accounts() const override { return session::list_accounts(app_); }
  std::string active_account_id() const override { return get_active_account_id(app_); }
  std::expected<void, std::string> set_active_account(std::string_view id) override {
    return session::set_active_account(app_, id);
  }
  boost::asio::awaitable<std::expected<void, std::string>> mount(std::string account_id) override {
    auto op = mount_account(app_, run_on_main_, std::move(account_id), services_);
    co_return co_await std::move(op);
  }
  boost::asio::awaitable<void> unmount() override {
    auto op = unmount_core(app_, services_);
    co_await std::move(op);
  }

 private:
  state::AppState app_;
  SessionServices services_;
  RunOnMain run_on_main_;
};

}  // namespace

std::shared_ptr<account::AccountSession> make_account_session(state::AppState app,
                                                              SessionServices services,
                                                              RunOnMain run_on_main) {
  return std::make_shared<ContainerSession>(std::move(app), std::move(services),
                                            std::move(run_on_main));
}

}  // namespace nolva::boot::session
