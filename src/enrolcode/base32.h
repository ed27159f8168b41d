// Base32 text of bytes in the standard alphabet (A-Z, 2-7), without padding characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fh::enrolcode {

std::string Base32Encode(const std::vector<uint8_t>& bytes);

// Upper-case letters and digits 2-7 only, no padding. A length that no byte count produces
// and unused low bits that are not zero are refused, so each byte string has exactly one text.
std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text);

}  // namespace fh::enrolcode
