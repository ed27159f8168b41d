// Enrolment codes: the short text that tells a fresh machine where its server is and how to trust it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fh::enrolcode {

// The text is not a code at all (no "FH1" at a word boundary).
inline constexpr Sentinel ErrNotACode{
    "this is not a Fernhollow enrolment code. A code starts with FH1- and is shown on the server under "
    "Settings > Add a machine"};
// The text starts like a code but does not decode: cut short, mistyped or otherwise damaged.
inline constexpr Sentinel ErrIncomplete{
    "this enrolment code is incomplete or has a typing mistake in it. Copy the whole code again from the "
    "server, from FH1- to the end"};

inline constexpr size_t kMaxHosts = 8;

struct Code {
  std::string Token;               // one-time enrolment token, 1 to 255 bytes
  std::vector<std::string> Hosts;  // 1 to 8 server addresses, each 1 to 255 bytes
  int Port = 0;                    // the control plane's TCP port
  std::array<uint8_t, 16> CA{};    // first 16 bytes of the SHA-256 of the server's CA certificate

  // "FH1-" and the Base32 text of the encoding in groups of five.
  Result<std::string> String() const;
  // The checks the encoder makes, without encoding.
  Result<> Validate() const;
  bool operator==(const Code&) const = default;
};

// Reads a pasted code: surrounding sentences, letter case, hyphens, spaces and line breaks in
// the body are tolerated. Errors: ErrNotACode, ErrIncomplete (both by identity), or the
// newer-format sentence for a code with a format version this program does not know.
Result<Code> Parse(std::string_view text);

// The binary form of a code, checksum included; errors name the field that is out of range.
Result<std::vector<uint8_t>> Encode(const Code& c);

// Decodes the Base32 body of a code (upper case, separators removed). Exposed for tests and
// the fuzzer; Parse is the entry point for pasted text.
Result<Code> Decode(std::string_view body);

}  // namespace fh::enrolcode
