/*
 * Checks the error chain from the outside: the order in which layers are joined, identities
 * surviving a wrap, the choice of a kind, and the trimming of OS descriptions. The tables name
 * their rows through SCOPED_TRACE, so a failure says which one broke. A small error category
 * supplies Windows-style messages, which lets the trimming be tested on other platforms too.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

// Has the default kind, kInternal, so it also serves as the fixed error that must not decide
// kind().
constexpr Sentinel kTestMissing{"thing: missing"};

TEST(Error, WrapJoinsTheChainOutermostFirst) {
  // Each wrap is called on a temporary and so takes the moving overload; the last one applied
  // leads the message.
  Error e = Error("disk full").wrap("write state").wrap("save run \"r1\"");
  EXPECT_EQ(e.message(), "save run \"r1\": write state: disk full");
  EXPECT_EQ(e.text(), "save run \"r1\"");
}

TEST(Error, SentinelIsFoundThroughWrapping) {
  Error e = Error(kTestMissing).wrap("get source");
  EXPECT_TRUE(e.is(kTestMissing));
  EXPECT_FALSE(e.is(kCanceled));
  EXPECT_FALSE(Error("thing: missing").is(kTestMissing)) << "identity, not text, decides";

  Error own = Error(kTestMissing, "the folder /x does not exist").wrap("backup");
  EXPECT_TRUE(own.is(kTestMissing));
  EXPECT_EQ(own.message(), "backup: the folder /x does not exist");
}

TEST(Error, KindComesFromTheFixedErrorInTheChain) {
  // The errors below keep this object's address, so it has to live as long as they do.
  constexpr Sentinel kTestBusy{"thing: busy", ErrorKind::kUnavailable};
  struct Case {
    const char* name;
    Error err;
    ErrorKind want;
  };
  const Case cases[] = {
      {"plain text", Error("boom").wrap("save"), ErrorKind::kInternal},
      {"sentinel without a kind", Error(kTestMissing).wrap("get"), ErrorKind::kInternal},
      {"kind under a wrap", Error(kTestBusy).wrap("run now"), ErrorKind::kUnavailable},
      {"own words keep the identity", Error(kNotFoundError, "backup \"x\" not found"), ErrorKind::kNotFound},
      {"conflict under two wraps", Error(kConflictError, "managed elsewhere").wrap("update").wrap("save"),
       ErrorKind::kConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.kind(), c.want);
  }
  Error worded(kNotFoundError, "backup \"x\" not found");
  EXPECT_EQ(worded.message(), "backup \"x\" not found") << "the identity adds no words";
  EXPECT_TRUE(worded.is(kNotFoundError));
}

TEST(Error, OsCodeEndsItsLayerAndIsFoundFromOutside) {
  auto code = std::make_error_code(std::errc::no_such_file_or_directory);
  Error e = OsError("open /x", code).wrap("read config");
  EXPECT_EQ(e.code(), code);
  // The description is taken from the code itself because its wording differs between platforms.
  EXPECT_EQ(e.message(), "read config: open /x: " + code.message());
}

TEST(Error, WrapCanGiveTheNewLayerAnIdentity) {
  constexpr Sentinel kTestBusy{"thing: busy", ErrorKind::kUnavailable};
  Error low(kTestMissing, "lookup nas: no such host");
  // The first wrap copies, as low is a named object; the error called moved below goes through the
  // moving overload instead.
  Error e = low.wrap(kTestBusy, "cannot reach nas").wrap("backup");
  EXPECT_EQ(e.message(), "backup: cannot reach nas: lookup nas: no such host");
  EXPECT_TRUE(e.is(kTestBusy));
  EXPECT_TRUE(e.is(kTestMissing)) << "the identity below is kept";
  // Of the two identities only kTestBusy has a kind other than kInternal, so it decides.
  EXPECT_EQ(e.kind(), ErrorKind::kUnavailable);
  Error moved = Error("refused").wrap(kTestMissing, "dial");
  EXPECT_TRUE(moved.is(kTestMissing));
  EXPECT_EQ(moved.message(), "dial: refused");
}

// Stands in for the Windows system category, whose messages end in ".\r\n".
class CrlfCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "crlf"; }
  std::string message(int code) const override {
    switch (code) {
      case 1: return "The system cannot find the file specified.\r\n";
      // All five characters after the full stop have to go: the space and both line ends.
      case 2: return "Access is denied. \r\n\r\n";
      case 3: return "\r\n";
      default: return "plain";
    }
  }
};

TEST(Error, OsMessagesLoseTheirLineEndsButKeepTheirFullStop) {
  // A std::error_code only points at its category, so this object has to outlive the codes in the
  // table.
  static const CrlfCategory kCategory;
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // The row with an empty text checks that no stray colon is put before the description.
  const Case cases[] = {
      {"Windows line end", OsError("open C:\\x", std::error_code(1, kCategory)),
       "open C:\\x: The system cannot find the file specified."},
      {"blank lines and a space before them", OsError("open y", std::error_code(2, kCategory)),
       "open y: Access is denied."},
      {"nothing but a line end leaves the layer's own text", OsError("stat z", std::error_code(3, kCategory)),
       "stat z"},
      {"no text of its own", Error("", std::error_code(1, kCategory)).wrap("read"),
       "read: The system cannot find the file specified."},
      {"under a wrap", OsError("open w", std::error_code(1, kCategory)).wrap("load"),
       "load: open w: The system cannot find the file specified."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.message(), c.want);
  }
}

TEST(Result, ErrorConvertsToFailure) {
  // Both returns rely on implicit conversion: the Error becomes a failed Result, the 7 a value.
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
