/*
 * Runs tables of addresses through the splitting, joining and classifying functions, with the text
 * under test as the trace so that a failure names its row. Refused inputs matter as much as
 * accepted ones here: for SplitHostPort the exact error sentence is compared, for SplitAuthority
 * just the refusal.
 */
#include "base/netaddr.h"

#include <gtest/gtest.h>

namespace fh {
namespace {

TEST(SplitHostPort, SplitsAtThePortColonAndNamesWhatIsWrong) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    const char* err;  // null: splits
  };
  // An empty host or port is accepted as long as the colon is there, and a zone such as "%eth0"
  // stays part of the host. The rows from "host" on each reach a different refusal or a different
  // way into the same one.
  static constexpr Case kCases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", nullptr},
      {"example.com:443", "example.com", "443", nullptr},
      {"[::1]:80", "::1", "80", nullptr},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", nullptr},
      {":80", "", "80", nullptr},
      {"host:", "host", "", nullptr},
      {"[]:1", "", "1", nullptr},
      {"host", nullptr, nullptr, "missing port in address"},
      {"[::1]", nullptr, nullptr, "missing port in address"},
      {"[::1]x:80", nullptr, nullptr, "missing port in address"},
      {"[::1]:80:90", nullptr, nullptr, "too many colons in address"},
      {"::1:80", nullptr, nullptr, "too many colons in address"},
      {"[::1:80", nullptr, nullptr, "missing ']' in address"},
      {"a[b:80", nullptr, nullptr, "unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "unexpected ']' in address"},
      {"[a]:8]0", nullptr, nullptr, "unexpected ']' in address"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // Rows that expect an error hold null for host and port, so those are compared in the other
    // branch only.
    if (c.err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Host, c.host);
      EXPECT_EQ(r->Port, c.port);
    }
  }
}

TEST(SplitAuthority, LeavesThePortOptional) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
    bool ok;
  };
  // "a]b" has no colon and "[a]b]" ends in a bracket, so both are refused by SplitAuthority's own
  // bracket check; "fe80::1" and "[::1" are refused by SplitHostPort.
  static constexpr Case kCases[] = {
      {"backup.lan", "backup.lan", "", true},
      {"backup.lan:8443", "backup.lan", "8443", true},
      {"[::1]", "::1", "", true},
      {"[::1]:9", "::1", "9", true},
      {"", "", "", true},
      {"fe80::1", "", "", false},
      {"[::1", "", "", false},
      {"a]b", "", "", false},
      {"[a]b]", "", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = SplitAuthority(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    // Refused rows have no result to read; their host and port are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(r->Host, c.host);
    EXPECT_EQ(r->Port, c.port);
  }
}

TEST(JoinHostPort, BracketsIPv6AndRoundTrips) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  // An empty port still gets its colon: "backup.lan:" splits back into an empty Port, while
  // "backup.lan" alone would be refused.
  static constexpr Case kCases[] = {
      {"127.0.0.1", "80", "127.0.0.1:80"}, {"::1", "443", "[::1]:443"}, {"backup.lan", "", "backup.lan:"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    auto back = SplitHostPort(c.want);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Host, c.host);
    EXPECT_EQ(back->Port, c.port);
  }
}

// Each row checks both functions, since a host that is not a literal must not count as loopback
// either.
TEST(IsLoopbackIP, TakesLoopbackLiteralsIncludingV4Mapped) {
  struct Case {
    const char* host;
    bool literal;
    bool loopback;
  };
  static constexpr Case kCases[] = {
      {"127.0.0.1", true, true},
      {"127.255.0.9", true, true},
      {"::1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:127.8.0.1", true, true},
      {"0:0:0:0:0:ffff:7f00:1", true, true},
      {"::ffff:10.0.0.1", true, false},
      {"10.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"::", true, false},
      {"fe80::1", true, false},
      {"localhost", false, false},  // a name, however local it sounds
      {"127.1", false, false},
      {"0x7f.0.0.1", false, false},
      {"127.000.0.1", false, false},
      {"127.0.0.256", false, false},
      {"[::1]", false, false},
      {"fe80::1%lo", false, false},
      {"", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsIPLiteral(c.host), c.literal);
    EXPECT_EQ(IsLoopbackIP(c.host), c.loopback);
  }
}

}  // namespace
}  // namespace fh
