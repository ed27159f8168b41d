// UTF-8 and UTF-16 conversion at the Windows API boundary (Windows platform files only).
#pragma once

#include <string>
#include <string_view>

namespace fh {

std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

}  // namespace fh
