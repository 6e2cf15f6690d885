#include "shell/headless_shell.hpp"

#include <fmt/format.h>

namespace nolva::shell {

namespace {
std::unexpected<std::string> no_window(std::string_view label) {
  return fail(fmt::format("window not found: {}", label));
}
}  // namespace

HeadlessShell::HeadlessShell() : main_thread_([this] { main_loop(); }) {}

HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(main_mu_);
    main_stopping_ = true;
  }
  main_cv_.notify_all();
  main_thread_.join();
}

void HeadlessShell::main_loop() {
  std::unique_lock lock(main_mu_);
  while (true) {
    main_cv_.wait(lock, [this] { return main_stopping_ || !main_tasks_.empty(); });
    if (main_stopping_) return;  // what is still queued is dropped with the shell
    auto task = std::move(main_tasks_.front());
    main_tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // captured state goes on this thread, before the task counts as done
    lock.lock();
    ++main_done_;
    main_cv_.notify_all();
  }
}

bool HeadlessShell::wait_main_idle(std::chrono::milliseconds limit) {
  if (on_main_thread()) return false;
  std::unique_lock lock(main_mu_);
  const std::uint64_t target = main_posted_;
  return main_cv_.wait_for(lock, limit, [&] { return main_done_ >= target; });
}

bool HeadlessShell::on_main_thread() const {
  return std::this_thread::get_id() == main_thread_.get_id();
}

template <class F>
Result<> HeadlessShell::change(std::string_view label, F fn) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return no_window(label);
  fn(*w);
  return {};
}

HeadlessShell::Window* HeadlessShell::find(std::string_view label) {
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool HeadlessShell::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return find(label) != nullptr;
}

Result<> HeadlessShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mu_);
  if (fail_create) return fail(*fail_create);
  if (find(spec.label))
    return fail(fmt::format("a window with label `{}` already exists", spec.label));
  Window w;
  w.spec = spec;
  w.focused = spec.focused;
  windows_.emplace(spec.label, std::move(w));
  return {};
}

Result<> HeadlessShell::show(std::string_view label) {
  return change(label, [](Window& w) { w.visible = true; });
}

Result<> HeadlessShell::hide(std::string_view label) {
  return change(label, [](Window& w) { w.visible = false; });
}

Result<> HeadlessShell::unminimize(std::string_view label) {
  return change(label, [](Window& w) { w.minimized = false; });
}

Result<> HeadlessShell::set_focus(std::string_view label) {
  return change(label, [](Window& w) { w.focused = true; });
}

Result<> HeadlessShell::request_close(std::string_view label) {
  std::lock_guard lock(mu_);
  if (!find(label)) return no_window(label);
  WindowEvent ev(WindowEvent::Kind::CloseRequested);
  if (window_hook) window_hook(std::string(label), ev);
  if (!ev.close_prevented()) {
    if (auto it = windows_.find(label); it != windows_.end()) windows_.erase(it);
  }
  return {};
}

Result<Position> HeadlessShell::outer_position(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return no_window(label);
  return w->position;
}

Result<> HeadlessShell::set_zoom(std::string_view label, double factor) {
  return change(label, [factor](Window& w) { w.zoom = factor; });
}

Result<> HeadlessShell::eval(std::string_view label, std::string_view script) {
  return change(label, [script](Window& w) { w.scripts.emplace_back(script); });
}

Result<std::vector<Monitor>> HeadlessShell::monitors() {
  std::lock_guard lock(mu_);
  return monitor_list;
}

Result<> HeadlessShell::emit_all(std::string_view event, const Json& payload) {
  std::lock_guard lock(mu_);
  if (fail_emit) return fail(*fail_emit);
  events_.push_back({std::nullopt, std::string(event), payload});
  return {};
}

Result<> HeadlessShell::emit_to(std::string_view label, std::string_view event,
                                const Json& payload) {
  std::lock_guard lock(mu_);
  if (fail_emit) return fail(*fail_emit);
  events_.push_back({std::string(label), std::string(event), payload});
  return {};
}

Result<> HeadlessShell::run_on_main(std::function<void()> task) {
  if (fail_run_on_main) return fail("event loop is not running");
  {
    std::lock_guard lock(main_mu_);
    if (main_stopping_) return fail("the event loop has ended");
    main_tasks_.push_back(std::move(task));
    ++main_posted_;
  }
  main_cv_.notify_all();
  return {};
}

void HeadlessShell::request_exit(int code) {
  ExitRequest req(code);
  {
    std::lock_guard lock(mu_);
    exit_requests_.push_back(code);
  }
  if (exit_hook) exit_hook(req);
  if (!req.exit_prevented()) {
    std::lock_guard lock(mu_);
    default_exits_.push_back(code);
  }
}

void HeadlessShell::request_restart() {
  ExitRequest req(std::nullopt);
  if (exit_hook) exit_hook(req);
  if (!req.exit_prevented()) {
    std::lock_guard lock(mu_);
    ++restarts_;
  }
}

int HeadlessShell::restarts() {
  std::lock_guard lock(mu_);
  return restarts_;
}

std::optional<std::filesystem::path> HeadlessShell::app_data_dir() {
  std::lock_guard lock(mu_);
  return data_dir;
}

Result<> HeadlessShell::open_with_system(std::string_view target) {
  std::lock_guard lock(mu_);
  if (fail_open) return fail(*fail_open);
  opened_.emplace_back(target);
  return {};
}

Result<> HeadlessShell::notify(std::string_view, std::string_view) {
  return fail("no session bus");
}

void HeadlessShell::file_dialog(
    const FileDialogSpec&,
    std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  done(std::nullopt);
}

void HeadlessShell::message_dialog(const MessageDialogSpec&, std::function<void()> done) { done(); }

Result<> HeadlessShell::create_tray(const TraySpec& spec) {
  std::lock_guard lock(mu_);
  if (fail_tray) return fail(*fail_tray);
  tray_ = spec;
  return {};
}

std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto* w = find(label);
  if (!w) return std::nullopt;
  return *w;
}

void HeadlessShell::set_position(std::string_view label, Position p) {
  std::lock_guard lock(mu_);
  if (auto* w = find(label)) w->position = p;
}

std::vector<HeadlessShell::Event> HeadlessShell::events() {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<int> HeadlessShell::exit_requests() {
  std::lock_guard lock(mu_);
  return exit_requests_;
}

std::vector<int> HeadlessShell::default_exits() {
  std::lock_guard lock(mu_);
  return default_exits_;
}

std::vector<std::string> HeadlessShell::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

std::optional<TraySpec> HeadlessShell::tray() {
  std::lock_guard lock(mu_);
  return tray_;
}

}  // namespace nolva::shell
