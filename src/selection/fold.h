// Unicode lower-casing of path text, so folder names compare without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace fh::selection {

// Lower-cases every letter of the scripts that folder names are written in (Latin with its
// extensions, Greek, Cyrillic, Armenian, Georgian, Glagolitic, Deseret, full-width and
// enclosed forms). Bytes that are not valid UTF-8 are kept as they are.
std::string FoldLower(std::string_view s);

}  // namespace fh::selection
