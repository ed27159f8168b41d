// The program icon compiled into the tray.
#pragma once

#include <string_view>

namespace fh::tray {

// The ICO with the 16, 32 and 48 pixel images.
std::string_view iconICO();
// The 48 pixel image as PNG, for desktops that take pictures rather than ICO files.
std::string_view iconPNG();

}  // namespace fh::tray
