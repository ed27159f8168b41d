// Choosing the image of an ICO file that best fits an icon size.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace fh::tray {

// One image inside an ICO file: where its bytes are and how wide it says it is.
struct IcoImage {
  size_t offset = 0;
  size_t length = 0;
  int width = 0;
};

// The image whose width is closest to `size` (the earlier one on a tie). Directory entries that
// run past the data end the scan; entries with no bytes or whose image runs past the data are
// skipped. Errors: "ico too short", "ico has no images", "no usable image in ico".
Result<IcoImage> pickIcoImage(std::string_view data, int size);

}  // namespace fh::tray
