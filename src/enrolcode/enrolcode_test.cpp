/*
 * Checks the enrolment code from both ends: pasted text through Parse, and the byte layout through
 * Encode with single bytes changed. Edited bytes get a fresh checksum from resign before they are
 * parsed, because otherwise the checksum would refuse them before the check under test is reached.
 * Most tests start from one sample code and change one thing, so a failure points at one rule. The
 * Base32 tests at the end cover the text layer by itself.
 */
#include "enrolcode/enrolcode.h"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enrolcode/base32.h"

namespace fh::enrolcode {
namespace {

Code sampleCode() {
  Code c;
  c.Token = "tok-3f9a7c";
  // The hosts cover both stored forms: the first is packed into four bytes, and the name and the
  // IPv6 address are kept as text.
  c.Hosts = {"192.0.2.7", "backup.example.lan", "fd00::7"};
  c.Port = 8443;
  for (size_t i = 0; i < c.CA.size(); ++i) c.CA[i] = static_cast<uint8_t>(0xA0 + i);
  return c;
}

std::string body(const std::vector<uint8_t>& bin) {
  return Base32Encode(bin);
}

// Re-signs bytes whose checksum was invalidated by an edit, so only the edit is tested.
std::vector<uint8_t> resign(std::vector<uint8_t> bin) {
  // The last four bytes are the old checksum; the new one is computed over the rest and appended
  // high byte first, as the encoder does.
  bin.resize(bin.size() - 4);
  uint32_t sum = static_cast<uint32_t>(crc32(0L, bin.data(), static_cast<uInt>(bin.size())));
  for (int shift = 24; shift >= 0; shift -= 8) bin.push_back(static_cast<uint8_t>(sum >> shift));
  return bin;
}

std::string lower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

std::vector<uint8_t> encoded(const Code& c) {
  auto bin = Encode(c);
  EXPECT_TRUE(bin) << bin.error().message();
  // A failed encoding is recorded above and gives an empty vector, so the caller does not read a
  // missing result.
  return bin ? *bin : std::vector<uint8_t>{};
}

const std::string kNewer =
    "this enrolment code is from a newer Fernhollow (format 2). Install the current version on this machine first";

TEST(EnrolCode, PastedTextTable) {
  const Code want = sampleCode();
  const std::string b = body(encoded(want));
  std::string grouped;  // groups of four joined by hyphens
  for (size_t i = 0; i < b.size(); i += 4) grouped += (i ? "-" : "") + b.substr(i, 4);
  std::string spaced = b.substr(0, 10) + " " + b.substr(10, 10) + "  " + b.substr(20);
  std::string twoLines = b.substr(0, b.size() / 2) + "\r\n" + b.substr(b.size() / 2);

  auto newer = encoded(want);
  // The first byte is the format version. The table signs these bytes again, so the version is the
  // only thing wrong with them.
  newer[0] = 2;
  auto tooShort = b.substr(0, 40);  // 25 bytes
  std::string flipped = b;
  // The replacement stays inside the alphabet and always differs from the old character, so the
  // text still reads as Base32 and is refused for its content.
  flipped[b.size() / 2] = flipped[b.size() / 2] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string text;
    const Sentinel* sentinel;  // expected fixed error, or null
    std::string message;       // expected message when not a sentinel and not success
  };
  const Case cases[] = {
      {"plain", "FH1-" + b, nullptr, ""},
      {"no hyphen after prefix", "FH1" + b, nullptr, ""},
      {"lower case", lower("FH1-" + b), nullptr, ""},
      {"hyphen groups", "FH1-" + grouped, nullptr, ""},
      {"space groups", "fh1 " + spaced, nullptr, ""},
      {"across two lines", "FH1-" + twoLines, nullptr, ""},
      {"sentences around", "Here is your code: fh1-" + grouped + " Paste it into the console. Thanks!", nullptr, ""},
      {"prefix after punctuation", "code:FH1-" + b, nullptr, ""},
      {"prefix glued to a letter", "XFH1-" + b, &ErrNotACode, ""},
      {"no prefix", b, &ErrNotACode, ""},
      {"empty", "", &ErrNotACode, ""},
      {"prefix only", "FH1-", &ErrIncomplete, ""},
      {"too short", "FH1-" + tooShort, &ErrIncomplete, ""},
      {"typing mistake", "FH1-" + flipped, &ErrIncomplete, ""},
      {"letter outside the alphabet", "FH1-" + b.substr(0, 10) + "1" + b.substr(11), &ErrIncomplete, ""},
      {"newer format", "FH1-" + body(resign(newer)), nullptr, kNewer},
      {"newer format before trailing words", "FH1-" + body(resign(newer)) + " see you", nullptr, kNewer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    // A row with neither a sentinel nor a message is one that must parse back to the sample code.
    if (c.sentinel == nullptr && c.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
      continue;
    }
    ASSERT_FALSE(got);
    if (c.sentinel) {
      // The error is compared by identity as well as by text, since callers tell the fixed errors
      // apart by identity.
      EXPECT_TRUE(got.error().is(*c.sentinel)) << got.error().message();
      EXPECT_EQ(got.error().message(), c.sentinel->text);
    } else {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST(EnrolCode, FixedMessages) {
  EXPECT_EQ(std::string(ErrIncomplete.text),
            "this enrolment code is incomplete or has a typing mistake in it. Copy the whole code again from the "
            "server, from FH1- to the end");
  EXPECT_TRUE(std::string(ErrNotACode.text)
                  .starts_with("this is not a Fernhollow enrolment code. A code starts with FH1- and is shown on "
                               "the server under "));
}

TEST(EnrolCode, EveryChangedCharacterIsRefused) {
  const std::string b = body(encoded(sampleCode()));
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  for (size_t i = 0; i < b.size(); ++i) {
    std::string changed = b;
    // The step runs from 1 to 31, so modulo 32 it never lands on the same character. At position 0
    // the character moves on by one, at position 30 by 31, and at position 31 by one again.
    changed[i] = alphabet[(alphabet.find(b[i]) + 1 + i % 31) % 32];
    auto got = Parse("FH1-" + changed);
    ASSERT_FALSE(got) << "position " << i;
    EXPECT_TRUE(got.error().is(ErrIncomplete)) << "position " << i << ": " << got.error().message();
  }
}

TEST(EnrolCode, HostForms) {
  struct Case {
    std::string host;
    uint8_t kind;
    size_t stored;  // bytes the entry takes after its kind byte
  };
  const Case cases[] = {
      {"192.0.2.7", 4, 4},           {"backup.example.lan", 0, 1 + 18},
      {"fd00::7", 0, 1 + 7},         {"::ffff:192.0.2.7", 0, 1 + 16},  // holds ":" so it stays text
      {"192.0.2.07", 0, 1 + 10},                                       // a leading zero is not an address
      {"192.0.2.7:8443", 0, 1 + 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Code code = sampleCode();
    code.Hosts = {c.host};
    auto bin = encoded(code);
    // This is the offset of the first host entry: version, port, fingerprint, token length, token
    // and host count. With the ten-byte sample token it is 31.
    size_t entry = 1 + 2 + 16 + 1 + code.Token.size() + 1;
    ASSERT_GT(bin.size(), entry);
    EXPECT_EQ(bin[entry], c.kind);
    EXPECT_EQ(bin.size(), entry + 1 + c.stored + 4);
    auto back = Parse("FH1-" + body(bin));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Hosts, code.Hosts);
  }
}

TEST(EnrolCode, EncoderChecks) {
  struct Case {
    std::string name;
    void (*edit)(Code&);
    std::string message;
  };
  const Case cases[] = {
      {"empty token", [](Code& c) { c.Token.clear(); }, "enrolcode: the token is empty or too long"},
      {"256-byte token", [](Code& c) { c.Token.assign(256, 't'); }, "enrolcode: the token is empty or too long"},
      {"no hosts", [](Code& c) { c.Hosts.clear(); }, "enrolcode: 0 addresses; a code carries 1 to 8"},
      {"nine hosts", [](Code& c) { c.Hosts.assign(9, "h"); }, "enrolcode: 9 addresses; a code carries 1 to 8"},
      {"port 0", [](Code& c) { c.Port = 0; }, "enrolcode: port 0 is not a port"},
      {"port 65536", [](Code& c) { c.Port = 65536; }, "enrolcode: port 65536 is not a port"},
      {"zero fingerprint", [](Code& c) { c.CA = {}; }, "enrolcode: no CA fingerprint"},
      {"empty host", [](Code& c) { c.Hosts = {""}; }, "enrolcode: address \"\" is empty or too long"},
      {"long host", [](Code& c) { c.Hosts = {std::string(256, 'h')}; },
       "enrolcode: address \"" + std::string(256, 'h') + "\" is empty or too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Code code = sampleCode();
    // Each edit breaks one field of a valid code, so the message shows which check refused it.
    c.edit(code);
    auto got = Encode(code);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_FALSE(code.Validate());
  }
  // The largest code there can be: 2336 bytes, or 3738 characters without the hyphens. It sits
  // exactly on the parser's length limit, so a limit one lower would make Parse skip the only
  // right reading.
  Code longest = sampleCode();
  longest.Token.assign(255, 't');
  longest.Hosts.assign(8, std::string(255, 'h'));
  auto text = longest.String();
  ASSERT_TRUE(text) << text.error().message();
  auto back = Parse(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, longest);
}

// Codes that the encoder refuses are refused by the decoder too, even with a right checksum.
TEST(EnrolCode, UnencodableCodesAreIncomplete) {
  auto base = encoded(sampleCode());
  // The token length follows the version, port and fingerprint (1 + 2 + 16 = 19), and the host
  // count follows the token.
  const size_t tokenLen = 19, hostCount = 20 + sampleCode().Token.size();
  struct Case {
    std::string name;
    std::vector<uint8_t> bin;
  };
  auto portZero = base;
  portZero[1] = portZero[2] = 0;
  auto nineHosts = base;
  // Only the count changes; the decoder must refuse 9 before it reads any host.
  nineHosts[hostCount] = 9;
  auto emptyToken = base;  // token length 0 and the token's bytes removed
  emptyToken[tokenLen] = 0;
  emptyToken.erase(emptyToken.begin() + tokenLen + 1, emptyToken.begin() + tokenLen + 1 + sampleCode().Token.size());
  auto zeroCA = base;
  // Bytes 3 to 18 hold the fingerprint.
  std::fill(zeroCA.begin() + 3, zeroCA.begin() + 19, 0);
  auto unknownKind = base;
  // The byte after the host count is the kind of the first host, and only 0 and 4 are known.
  unknownKind[hostCount + 1] = 6;
  auto trailing = base;
  // The extra byte goes in front of the old checksum, so resign drops the checksum and keeps the
  // byte.
  trailing.insert(trailing.end() - 4, 0x00);
  const Case cases[] = {{"port 0", portZero}, {"nine hosts", nineHosts},     {"empty token", emptyToken},
                        {"zero CA", zeroCA},  {"unknown kind", unknownKind}, {"bytes after hosts", trailing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse("FH1-" + body(resign(c.bin)));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(ErrIncomplete)) << got.error().message();
  }
}

TEST(Base32, RoundTripAndStrictness) {
  // Sizes 0 to 11 cover every remainder modulo 5, and with it each possible number of leftover
  // bits, as well as empty input.
  for (size_t n = 0; n < 12; ++n) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<uint8_t>(0xF7 * (i + 1)));
    auto back = Base32Decode(Base32Encode(bytes));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(Base32Encode({'f', 'o', 'o', 'b', 'a', 'r'}), "MZXW6YTBOI");  // RFC 4648 test vector
  EXPECT_FALSE(Base32Decode("MZXW6YTBOJ"));                               // unused bits set
  EXPECT_FALSE(Base32Decode("MZXW6YTBO"));                                // no byte count makes 9 characters
  // The decoder itself does not fold case; Parse does that before it calls Decode.
  EXPECT_FALSE(Base32Decode("mzxw6ytboi"));
  // The ninth character is the digit zero, which the alphabet does not have.
  EXPECT_FALSE(Base32Decode("MZXW6YTB0I"));
}

}  // namespace
}  // namespace fh::enrolcode
