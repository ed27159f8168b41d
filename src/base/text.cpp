/*
 * Provides the text helpers used elsewhere: UTF-8 decoding and encoding, quoting for messages,
 * ASCII case folding, trimming, splitting and integer parsing. Quote walks its input with
 * DecodeRune and escapes what isPrint rejects. The functions that return string views point into
 * the caller's text, which must outlive them. Space and letter case are judged by ASCII alone, so
 * the bytes of multi-byte characters pass unchanged.
 */
#include "base/text.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace fh {
namespace {

// Close to Go's unicode.IsPrint for the ranges that matter in paths and messages.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;      // C1 controls and the no-break space
  if (r == 0x1680 || r == 0x3000) return false;  // space separators other than ' '
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // typographic spaces and format marks
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r == 0xFFFE || r == 0xFFFF) return false;
  return true;
}

}  // namespace

// Returns the number of bytes read, or 0 for malformed UTF-8, when r may hold a partial value. The
// index must be inside s. The bytes C3 A9 give 0x03, then (0x03 << 6) | 0x29 = 0xE9, and the
// result is 2.
size_t DecodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    r = b0 & 0x1F;
    // The smallest value that needs this length. C0 80 would decode to 0, below 0x80, and is
    // refused as overlong.
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    r = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    r = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// The size of r picks the length, and r must already be a valid code point. U+20AC takes three
// bytes: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, which is E2 82 AC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    // A malformed byte is escaped alone and decoding resumes at the next one, so a valid character
    // after it is still shown.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters never changes the length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing spaces leave start at the end of the text, and this test keeps them from adding an
    // empty field: " a  b " gives "a" and "b".
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Unlike Fields, this keeps empty pieces: "a..b" split at "." gives "a", "" and "b", and an empty
// text gives one empty piece. The separator must not be empty, or start would never move on.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.push_back(s.substr(start));
  return out;
}

bool ParseInt(std::string_view s, long long& out) {
  // from_chars does not take a leading '+', so it is removed first; a lone "+" then fails as
  // empty.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be used up. "12x" stops at the 'x' and returns false although out already
  // holds 12, so out counts only when the result is true.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace fh
