// SHA-256 digests of in-memory data, for fingerprints and identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fh::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);

// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace fh::crypto
