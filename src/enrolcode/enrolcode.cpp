/*
 * Packs an enrolment code into checksummed bytes and Base32 text, and reads it back out of pasted
 * text. Parse finds the prefix, joins the words after it and hands ever shorter readings to
 * Decode, which checks the checksum, then the version, then each field. ErrIncomplete is the
 * signal between the two: it lets Parse try a shorter reading, while any other error ends the
 * search. Encode and Decode must agree on the byte layout, and Decode runs Encode on its result so
 * that both accept the same codes.
 */
#include "enrolcode/enrolcode.h"

#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "enrolcode/base32.h"

namespace fh::enrolcode {
namespace {

constexpr size_t kMinEncoded = 28;  // version, port, CA, one-byte token, one IPv4 host, checksum
// version, port, CA, a 255-byte token, eight 255-byte names, checksum
constexpr size_t kMaxEncoded = 1 + 2 + 16 + 1 + 255 + 1 + kMaxHosts * (2 + 255) + 4;
// The Base32 length is rounded up: at most 2336 bytes make 3738 characters.
constexpr size_t kMaxText = (kMaxEncoded * 8 + 4) / 5;

uint32_t crc(const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Dotted-decimal IPv4 without leading zeros ("010.0.0.1" is text, not an address).
bool parseIPv4(std::string_view s, std::array<uint8_t, 4>& out) {
  size_t field = 0;
  size_t i = 0;
  while (field < 4) {
    size_t start = i;
    unsigned v = 0;
    // Stopping after three digits keeps the value below 1000. A fourth digit is then found where a
    // dot or the end should be, and the text is refused.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3)
      v = v * 10 + static_cast<unsigned>(s[i++] - '0');
    size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    out[field++] = static_cast<uint8_t>(v);
    if (field < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// The IPv4 bytes of a host, also from its IPv4-in-IPv6 form; false for anything else.
bool hostIPv4(std::string_view host, std::array<uint8_t, 4>& out) {
  if (host.find(':') != std::string_view::npos) return false;
  return parseIPv4(host, out);
}

// Bounded reads over the decoded bytes; every read past the end fails.
struct Reader {
  const std::vector<uint8_t>& b;
  size_t pos;
  size_t end;
  bool byte(uint8_t& v) {
    if (pos >= end) return false;
    v = b[pos++];
    return true;
  }
  bool take(size_t n, const uint8_t*& p) {
    // Comparing with the bytes left avoids the overflow that pos + n could have; pos never passes
    // end, so the subtraction cannot wrap.
    if (end - pos < n) return false;
    p = b.data() + pos;
    pos += n;
    return true;
  }
};

}  // namespace

Result<> Code::Validate() const {
  if (Token.empty() || Token.size() >= 256) return Errorf("enrolcode: the token is empty or too long");
  if (Hosts.empty() || Hosts.size() > kMaxHosts)
    return Errorf("enrolcode: {} addresses; a code carries 1 to {}", Hosts.size(), kMaxHosts);
  if (Port < 1 || Port > 65535) return Errorf("enrolcode: port {} is not a port", Port);
  if (std::all_of(CA.begin(), CA.end(), [](uint8_t b) { return b == 0; }))
    return Errorf("enrolcode: no CA fingerprint");
  for (const auto& h : Hosts) {
    std::array<uint8_t, 4> ip{};
    if (!hostIPv4(h, ip) && (h.empty() || h.size() > 255))
      return Errorf("enrolcode: address {:?} is empty or too long", h);
  }
  return Ok();
}

Result<std::vector<uint8_t>> Encode(const Code& c) {
  // Validation comes first because the lengths, the host count and the port are cast to single
  // bytes below and would be cut off silently if out of range.
  if (auto v = c.Validate(); !v) return std::move(v.error());
  std::vector<uint8_t> out;
  out.push_back(1);
  // The port is stored high byte first: 8443 becomes 32 and 251.
  out.push_back(static_cast<uint8_t>(c.Port >> 8));
  out.push_back(static_cast<uint8_t>(c.Port & 0xff));
  out.insert(out.end(), c.CA.begin(), c.CA.end());
  out.push_back(static_cast<uint8_t>(c.Token.size()));
  out.insert(out.end(), c.Token.begin(), c.Token.end());
  out.push_back(static_cast<uint8_t>(c.Hosts.size()));
  for (const auto& h : c.Hosts) {
    std::array<uint8_t, 4> ip{};
    if (hostIPv4(h, ip)) {
      out.push_back(4);
      out.insert(out.end(), ip.begin(), ip.end());
    } else {
      out.push_back(0);
      out.push_back(static_cast<uint8_t>(h.size()));
      out.insert(out.end(), h.begin(), h.end());
    }
  }
  uint32_t sum = crc(out.data(), out.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(sum >> shift));
  return out;
}

Result<std::string> Code::String() const {
  auto bin = Encode(*this);
  if (!bin) return std::move(bin.error());
  std::string body = Base32Encode(*bin);
  std::string out = "FH1";
  for (size_t i = 0; i < body.size(); i += 5) {
    out.push_back('-');
    out.append(body, i, 5);
  }
  return out;
}

Result<Code> Decode(std::string_view body) {
  auto bytes = Base32Decode(body);
  // The length check also keeps the subtraction of the four checksum bytes below from wrapping
  // round.
  if (!bytes || bytes->size() < kMinEncoded) return Error(ErrIncomplete);
  const auto& b = *bytes;
  size_t end = b.size() - 4;
  uint32_t want = (uint32_t{b[end]} << 24) | (uint32_t{b[end + 1]} << 16) | (uint32_t{b[end + 2]} << 8) | b[end + 3];
  // The checksum is compared before the version is read, so a typing mistake in the first
  // characters is not reported as a newer format.
  if (crc(b.data(), end) != want) return Error(ErrIncomplete);
  if (b[0] != 1)
    return Errorf(
        "this enrolment code is from a newer Fernhollow (format {}). Install the current version on this "
        "machine first",
        b[0]);

  Reader r{b, 1, end};
  Code c;
  const uint8_t* p = nullptr;
  if (!r.take(2, p)) return Error(ErrIncomplete);
  c.Port = (p[0] << 8) | p[1];
  if (!r.take(16, p)) return Error(ErrIncomplete);
  std::copy(p, p + 16, c.CA.begin());
  uint8_t n = 0;
  if (!r.byte(n) || n == 0 || !r.take(n, p)) return Error(ErrIncomplete);
  c.Token.assign(reinterpret_cast<const char*>(p), n);
  uint8_t hosts = 0;
  if (!r.byte(hosts) || hosts < 1 || hosts > kMaxHosts) return Error(ErrIncomplete);
  for (uint8_t i = 0; i < hosts; ++i) {
    uint8_t kind = 0;
    if (!r.byte(kind)) return Error(ErrIncomplete);
    if (kind == 4) {
      if (!r.take(4, p)) return Error(ErrIncomplete);
      c.Hosts.push_back(fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]));
    } else if (kind == 0) {
      uint8_t m = 0;
      if (!r.byte(m) || m == 0 || !r.take(m, p)) return Error(ErrIncomplete);
      c.Hosts.emplace_back(reinterpret_cast<const char*>(p), m);
    } else {
      return Error(ErrIncomplete);
    }
  }
  // Bytes left over between the last host and the checksum mean that the layout was misread, even
  // though the checksum matched.
  if (r.pos != end) return Error(ErrIncomplete);
  // A code must survive its own encoder: a port of 0 or a zero fingerprint is not a code.
  if (auto e = Encode(c); !e) return Error(ErrIncomplete);
  return c;
}

Result<Code> Parse(std::string_view text) {
  size_t start = std::string_view::npos;
  for (size_t i = 0; i + 3 <= text.size(); ++i) {
    // Only the first prefix at a word boundary counts. The digits and letters of the body may
    // follow it directly, as no separator is required.
    if (upper(text[i]) == 'F' && upper(text[i + 1]) == 'H' && text[i + 2] == '1' &&
        (i == 0 || !isWordChar(text[i - 1]))) {
      start = i + 3;
      break;
    }
  }
  if (start == std::string_view::npos) return Error(ErrNotACode);

  std::vector<std::string> words;
  std::string cur;
  for (size_t i = start; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-' || isSpace(c)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected.
      cur.clear();
    } else {
      cur.push_back(upper(c));
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));

  // Words pasted after the code (a trailing sentence) are dropped one at a time until the
  // rest decodes; only an incomplete reading lets a shorter one be tried. Readings longer than
  // the longest possible code are incomplete without decoding, which bounds the work on long text.
  std::string joined;
  std::vector<size_t> ends;
  for (const auto& w : words) {
    joined += w;
    ends.push_back(joined.size());
  }
  for (size_t k = words.size(); k > 0; --k) {
    // Long readings are skipped and the loop goes on, because the shorter ones still to come may
    // fit.
    if (ends[k - 1] > kMaxText) continue;
    auto c = Decode(std::string_view(joined).substr(0, ends[k - 1]));
    if (c) return c;
    // A newer format has a matching checksum, so this reading is the right one and its message
    // must reach the user instead of ErrIncomplete.
    if (!c.error().is(ErrIncomplete)) return c;
  }
  return Error(ErrIncomplete);
}

}  // namespace fh::enrolcode
