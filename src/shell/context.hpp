#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "shell/types.hpp"

namespace nolva::shell {

// The application's identity, fixed at build time.
inline constexpr std::string_view kProductName = "NolvaAI Desktop";
inline constexpr std::string_view kVersion = "0.2.2";
inline constexpr std::string_view kIdentifier = "com.nolvaai.agent";
inline constexpr std::string_view kPackageName = "nolvaai-agent";
inline constexpr std::string_view kDescription =
    "NolvaAI Agent Desktop \u2014 AI-powered business assistant";

// The scheme and origin that serve the embedded front-end. Pages of this origin,
// in the main frame of a window, are the only callers the IPC bridge accepts.
inline constexpr std::string_view kAppScheme = "nolva";
inline constexpr std::string_view kAppOrigin = "nolva://localhost";
inline constexpr std::string_view kVaultScheme = "vault";

// The policy sent with every page of the app origin: scripts only from the origin
// itself (no inline script, no eval), connections to the loopback API.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: vault: http://127.0.0.1:* http://localhost:*; "
    "media-src 'self' data: blob: vault: http://127.0.0.1:* http://localhost:*; "
    "font-src 'self' data:; "
    "connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:*; "
    "frame-src 'self' vault: http://127.0.0.1:* http://localhost:*; "
    "object-src 'none'; base-uri 'self'; form-action 'self'";

struct SemVer {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

// The version parsed once; a malformed constant stops the build of the context.
SemVer parsed_version();

// The main window as the shell opens it when the event loop starts.
WindowSpec main_window_spec();

// The window background painted before the page draws (#FAFAFA).
inline constexpr std::array<double, 4> kBackgroundRgba = {250 / 255.0, 250 / 255.0, 250 / 255.0,
                                                          1.0};

// Built-in shell commands ("plugin:<group>|<command>") the front-end may call, and
// from which windows. Everything else is refused with
// "Command {key} not allowed by ACL". The program's own commands are not gated.
bool plugin_command_allowed(std::string_view key, std::string_view window_label);
// The permitted keys, sorted.
std::span<const std::string_view> permitted_plugin_commands();

}  // namespace nolva::shell
