#pragma once

#include <string_view>

namespace nolva::shell {

// The tray glyph: a 256 x 256 RGBA PNG, black on transparent (in nolva_assets).
std::string_view tray_icon_png();
// The default window icon: a 32 x 32 RGBA PNG (in nolva_assets).
std::string_view window_icon_png();

}  // namespace nolva::shell
