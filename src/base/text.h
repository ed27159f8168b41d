// Small text helpers shared by every package: Go-style quoting, case folding, trimming.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fh {

// Go's %q (strconv.Quote): a double-quoted string with Go escape sequences; printable UTF-8
// stays as it is, invalid bytes become \xNN.
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i] into r; returns its length, or 0 when it is invalid
// (overlong, a surrogate, past U+10FFFF or cut short).
size_t DecodeRune(std::string_view s, size_t i, char32_t& r);
// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// ASCII lower case.
std::string ToLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool Contains(std::string_view s, std::string_view part);
std::string_view TrimSpace(std::string_view s);
// Splits at runs of ASCII white space; no empty fields.
std::vector<std::string_view> Fields(std::string_view s);
// Splits at every occurrence of `sep` (empty pieces kept, like Go's strings.Split).
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// Reads a whole decimal integer with an optional sign; false on anything else or overflow.
bool ParseInt(std::string_view s, long long& out);

}  // namespace fh
