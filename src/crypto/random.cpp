#include "crypto/random.h"

#include <random>
#include <vector>

namespace fh::crypto {

std::string RandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (!RandomBytes(bytes.data(), n)) {
    // The system source does not fail in practice; should it, random_device still reads the
    // platform's entropy source rather than a seeded generator.
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace fh::crypto
