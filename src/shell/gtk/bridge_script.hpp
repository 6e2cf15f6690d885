#pragma once

#include <string>
#include <string_view>

namespace nolva::shell {

// The page-side IPC bridge injected at document start into the main frame of
// every page of a window. `nonce` ties calls to this window's injected script;
// `label` is the window's label.
std::string bridge_script(std::string_view label, std::string_view nonce);

}  // namespace nolva::shell
