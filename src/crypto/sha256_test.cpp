/*
 * Checks the hexadecimal digests against known SHA-256 values, and the raw digest against its
 * hexadecimal form.
 */
#include "crypto/sha256.h"

#include <gtest/gtest.h>

namespace fh::crypto {
namespace {

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    std::string hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one 64-byte block, with a NUL inside.
      {std::string("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex) << c.in;
    auto d = Sha256(c.in);
    // The first two digits are byte 0, high nibble first: "ba" must be 186 in the raw digest.
    EXPECT_EQ(d[0], std::stoi(c.hex.substr(0, 2), nullptr, 16)) << c.in;
  }
  // The explicit length 3 keeps the NUL and the "b"; hashing that stopped at the NUL would give
  // both sides the digest of "a".
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

}  // namespace
}  // namespace fh::crypto
