/*
 * Scans an ICO directory for the image nearest to a wanted width, checking offsets against the
 * data before use.
 */
#include "tray/ico.h"

#include <cstdint>
#include <cstdlib>

namespace fh::tray {

namespace {

// Reads up to four bytes, lowest first: 0x10 0x27 gives 0x2710, or 10000. The caller must have
// checked that they lie inside `d`.
uint32_t le(std::string_view d, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(d[at + static_cast<size_t>(i)]);
  return v;
}

}  // namespace

Result<IcoImage> pickIcoImage(std::string_view data, int size) {
  if (data.size() < 6) return Error("ico too short");
  uint32_t count = le(data, 4, 2);
  if (count == 0) return Error("ico has no images");
  bool found = false;
  IcoImage best;
  for (uint32_t i = 0; i < count; i++) {
    size_t entry = 6 + size_t{16} * i;
    if (entry + 16 > data.size()) break;
    int width = static_cast<uint8_t>(data[entry]);
    // The width field is one byte, and the format writes 256 as 0.
    if (width == 0) width = 256;
    size_t length = le(data, entry + 8, 4);
    size_t offset = le(data, entry + 12, 4);
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (length == 0 || offset > data.size() || length > data.size() - offset) continue;
    // For size 24, widths 16 and 32 are both 8 away, and the strict comparison keeps the first.
    if (!found || std::abs(width - size) < std::abs(best.width - size)) {
      best = IcoImage{offset, length, width};
      found = true;
    }
  }
  if (!found) return Error("no usable image in ico");
  return best;
}

}  // namespace fh::tray
