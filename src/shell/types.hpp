#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nolva::shell {

using Json = boost::json::value;

// Shell operations fail with a display text; callers branch on it or pass it on.
template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

// A point in physical pixels, desktop coordinates.
struct Position {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Position&) const = default;
};

// One monitor; its rectangle in physical pixels.
struct Monitor {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  double scale = 1.0;
};

// Where a new window goes.
struct Placement {
  enum class Kind { WindowSystem, Center, At };
  Kind kind = Kind::WindowSystem;
  double x = 0;  // logical pixels, for At
  double y = 0;
  bool operator==(const Placement&) const = default;
};

// What a window is built with. `url` is relative to the app origin ("index.html#/x").
struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  double width = 800;  // inner size, logical pixels
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool all_workspaces = false;
  bool skip_taskbar = false;
  bool focused = true;
  Placement placement;
};

// A window event as the window hook sees it. Only a close request can be
// prevented; preventing keeps the window open.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, FocusGained, FocusLost, Other };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

// An exit request reaching the event loop: the optional code and the means to
// keep the shell's default exit from running.
class ExitRequest {
 public:
  explicit ExitRequest(std::optional<int> code) : code_(code) {}
  std::optional<int> code() const { return code_; }
  void prevent_exit() { prevented_ = true; }
  bool exit_prevented() const { return prevented_; }

 private:
  std::optional<int> code_;
  bool prevented_ = false;
};

// A request to a custom URI scheme and its answer.
struct SchemeRequest {
  std::string method;
  std::string uri;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

// Native dialogs.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct FileDialogSpec {
  enum class Mode { Open, Save };
  Mode mode = Mode::Open;
  std::string title;
  bool multiple = false;
  bool directory = false;
  std::optional<std::filesystem::path> default_path;
  std::vector<FileFilter> filters;
};

struct MessageDialogSpec {
  enum class Kind { Info, Warning, Error };
  Kind kind = Kind::Info;
  std::string title;
  std::string message;
};

// The tray icon. Handlers run on the main thread.
struct TraySpec {
  struct Item {
    std::string id;
    std::string label;
    bool enabled = true;
  };
  std::string id;
  std::string tooltip;
  std::string png;  // the icon as PNG bytes
  bool icon_is_template = false;
  bool menu_on_left_click = false;
  std::vector<Item> menu;
  std::function<void(const std::string& item_id)> on_menu_item;
  // Called when the left button is released over the icon.
  std::function<void()> on_left_click;
};

}  // namespace nolva::shell
