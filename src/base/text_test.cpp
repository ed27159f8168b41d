/*
 * Checks the text helpers against literal results, with a table for quoting and single assertions
 * for splitting and integer parsing.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

TEST(Quote, EscapesAsGoPercentQ) {
  struct Case {
    // A plain C string ends at its first NUL, so a case with an embedded zero byte would be cut
    // short.
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"docs", "\"docs\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {"\x01", "\"\\x01\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xff", "\"\\xff\""},
      {"nb\xC2\xA0sp", "\"nb\\u00a0sp\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Text, FieldsAndSplit) {
  EXPECT_EQ(Fields("  */5 \t* *\n"), (std::vector<std::string_view>{"*/5", "*", "*"}));
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string_view>{"a", "", "b"}));
  long long n = 0;
  EXPECT_TRUE(ParseInt("-12", n));
  EXPECT_EQ(n, -12);
  EXPECT_FALSE(ParseInt("12a", n));
  EXPECT_FALSE(ParseInt("", n));
}

}  // namespace
}  // namespace fh
