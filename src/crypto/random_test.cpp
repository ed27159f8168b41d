/*
 * Checks the length and alphabet of RandomHex, and that two 32-byte draws differ.
 */
#include "crypto/random.h"

#include <gtest/gtest.h>

#include <regex>

namespace fh::crypto {
namespace {

TEST(RandomHex, GivesTwoCharactersPerByte) {
  EXPECT_TRUE(std::regex_match(RandomHex(32), std::regex("[0-9a-f]{64}")));
  EXPECT_NE(RandomHex(32), RandomHex(32));
}

}  // namespace
}  // namespace fh::crypto
