// Random identifiers and tokens from the operating system's cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

namespace fh::crypto {

// `n` random bytes as 2n lowercase hexadecimal characters, high nibble first.
std::string RandomHex(size_t n);

// Fills `buf` from the operating system's cryptographic source; false when it failed.
bool RandomBytes(void* buf, size_t n);

}  // namespace fh::crypto
