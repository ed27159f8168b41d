/*
 * Converts bytes to Base32 text and back through a bit accumulator that takes in 8 or 5 bits at a
 * time and gives out the other size. The decoder refuses whatever the encoder could not have
 * written.
 */
#include "enrolcode/base32.h"

namespace fh::enrolcode {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

std::string Base32Encode(const std::vector<uint8_t>& bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(acc >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  // Lengths modulo 8 of 1, 3 and 6 characters leave a partial byte that no encoder writes.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6: return std::nullopt;
    default: break;
  }
  std::vector<uint8_t> out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = valueOf(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
    acc &= (1u << bits) - 1;
  }
  // The leftover bits must be zero. Ten characters carry 50 bits for 48 bits of data: a final I
  // (01000) leaves 00 and passes, while a final J (01001) leaves 01 and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace fh::enrolcode
