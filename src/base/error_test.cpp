#include "base/error.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

constexpr Sentinel kTestMissing{"thing: missing"};

TEST(Error, WrapJoinsTheChainOutermostFirst) {
  Error e = Error("disk full").wrap("write state").wrap("save run \"r1\"");
  EXPECT_EQ(e.message(), "save run \"r1\": write state: disk full");
  EXPECT_EQ(e.text(), "save run \"r1\"");
}

TEST(Error, SentinelIsFoundThroughWrapping) {
  Error e = Error(kTestMissing).wrap("get source");
  EXPECT_TRUE(e.is(kTestMissing));
  EXPECT_FALSE(e.is(kCanceled));
  EXPECT_FALSE(Error("thing: missing").is(kTestMissing)) << "identity, not text, decides";
}

TEST(Error, OsCodeEndsItsLayerAndIsFoundFromOutside) {
  auto code = std::make_error_code(std::errc::no_such_file_or_directory);
  Error e = OsError("open /x", code).wrap("read config");
  EXPECT_EQ(e.code(), code);
  EXPECT_EQ(e.message(), "read config: open /x: " + code.message());
}

TEST(Result, ErrorConvertsToFailure) {
  auto f = [](bool fail) -> Result<int> {
    if (fail) return Errorf("bad {}", 1);
    return 7;
  };
  EXPECT_EQ(*f(false), 7);
  ASSERT_FALSE(f(true));
  EXPECT_EQ(f(true).error().message(), "bad 1");
}

}  // namespace
}  // namespace fh
