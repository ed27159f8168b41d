/*
 * Lower-cases UTF-8 text one code point at a time from fixed ranges, without using the locale.
 * FoldLower copies pure ASCII directly; otherwise it decodes each rune, maps it through lower and
 * appends the result. One rune always becomes one rune, but the byte length can change, as when
 * the three bytes of U+1E9E become the two of U+00DF.
 */
#include "selection/fold.h"

#include <algorithm>
#include <cstdint>

#include "base/text.h"

namespace fh::selection {
namespace {

bool in(char32_t r, char32_t lo, char32_t hi) {
  return r >= lo && r <= hi;
}

// Upper case in [lo, hi] whose lower case follows it (the even or odd code points of the range).
bool pairAt(char32_t r, char32_t lo, char32_t hi) {
  // Parity counts from lo, so lo itself must be upper case: with lo 0x139, 0x139 has offset 0 and
  // matches, while 0x13A has offset 1 and is left alone.
  return in(r, lo, hi) && (r - lo) % 2 == 0;
}

char32_t lower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign; shifting it would turn it into the division sign 0xF7.
  if (in(r, 0xC0, 0xDE) && r != 0xD7) return r + 0x20;
  // Must come before the pair ranges: 0x130 has the even offset 0x30 from 0x100 and would become
  // the dotless 0x131.
  if (r == 0x130) return 'i';
  if (r == 0x178) return 0xFF;
  if (pairAt(r, 0x100, 0x136) || pairAt(r, 0x139, 0x147) || pairAt(r, 0x14A, 0x176) || pairAt(r, 0x179, 0x17D)) {
    return r + 1;
  }
  switch (r) {
    case 0x1C4:
    case 0x1C5: return 0x1C6;
    case 0x1C7:
    case 0x1C8: return 0x1C9;
    case 0x1CA:
    case 0x1CB: return 0x1CC;
    case 0x1F1:
    case 0x1F2: return 0x1F3;
    case 0x386: return 0x3AC;
    case 0x38C: return 0x3CC;
    case 0x4C0: return 0x4CF;
    case 0x1E9E: return 0xDF;
    default: break;
  }
  if (pairAt(r, 0x1CD, 0x1DB) || pairAt(r, 0x1DE, 0x1EE) || pairAt(r, 0x1F8, 0x21E) || pairAt(r, 0x222, 0x232) ||
      pairAt(r, 0x246, 0x24E)) {
    return r + 1;
  }
  if (in(r, 0x388, 0x38A)) return r + 37;
  if (in(r, 0x38E, 0x38F)) return r + 63;
  if (in(r, 0x391, 0x3A1) || in(r, 0x3A3, 0x3AB)) return r + 0x20;
  if (pairAt(r, 0x3D8, 0x3EE)) return r + 1;
  if (in(r, 0x400, 0x40F)) return r + 0x50;
  if (in(r, 0x410, 0x42F)) return r + 0x20;
  if (pairAt(r, 0x460, 0x480) || pairAt(r, 0x48A, 0x4BE) || pairAt(r, 0x4C1, 0x4CD) || pairAt(r, 0x4D0, 0x52E)) {
    return r + 1;
  }
  if (in(r, 0x531, 0x556)) return r + 0x30;
  if (in(r, 0x10A0, 0x10C5)) return r + 0x1C60;
  if (pairAt(r, 0x1E00, 0x1E94) || pairAt(r, 0x1EA0, 0x1EFE)) return r + 1;
  if (in(r, 0x2160, 0x216F)) return r + 0x10;
  if (in(r, 0x24B6, 0x24CF)) return r + 26;
  if (in(r, 0x2C00, 0x2C2F)) return r + 0x30;
  if (in(r, 0xFF21, 0xFF3A)) return r + 0x20;
  if (in(r, 0x10400, 0x10427)) return r + 0x28;
  return r;
}

}  // namespace

std::string FoldLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;  // the common case, without decoding
  }
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // One byte is passed through and decoding resumes at the next, so the loop advances even
      // when nothing decodes.
      out += s[i++];
      continue;
    }
    AppendRune(out, lower(r));
    i += n;
  }
  return out;
}

}  // namespace fh::selection
