/*
 * Runs the URL parser, the path join, both rewrites and the Host check over tables of inputs and
 * expected results. Upstreams are written as URL text and go through mustParse, so a parser fault
 * also shows up in the rewrite tests. Each loop sets a trace, which names the failing row.
 */
#include "tlsbridge/rewrite.h"

#include <gtest/gtest.h>

namespace fh::tlsbridge {
namespace {

// A parse failure is recorded without ending the test; the caller goes on with an empty Url, so
// its later comparisons may fail too.
Url mustParse(std::string_view s) {
  auto u = ParseUrl(s);
  EXPECT_TRUE(u) << s;
  return u ? *u : Url{};
}

TEST(TlsbridgeParseUrl, SplitsHostPortAndKeepsEscapedPath) {
  struct Case {
    const char* name;
    const char* in;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
  };
  // The hostname and port columns check what is derived from host: "[::1]:9" keeps its brackets in
  // host, while Hostname gives "::1" and PortText "9".
  static constexpr Case kCases[] = {
      {"ip and port", "https://127.0.0.1:8443/webdav/", "https", "127.0.0.1:8443", "127.0.0.1", "8443", "/webdav/"},
      {"scheme lower-cased", "HTTPS://Backup.example/x", "https", "Backup.example", "Backup.example", "", "/x"},
      {"user information dropped", "https://u:p@host:1/p", "https", "host:1", "host", "1", "/p"},
      {"ipv6 literal", "https://[::1]:9/a%20b", "https", "[::1]:9", "::1", "9", "/a%20b"},
      {"ipv6 without port", "https://[fe80::1]/", "https", "[fe80::1]", "fe80::1", "", "/"},
      {"relative", "/repo/x", "", "", "", "", "/repo/x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Url u = mustParse(c.in);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.Hostname(), c.hostname);
    EXPECT_EQ(u.PortText(), c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(TlsbridgeParseUrl, RefusesMalformedText) {
  // Each input meets a different refusal: a colon at index 0, letters in the port, a space in the
  // host and a control character.
  for (const char* in : {":nothing", "https://host:12ab/", "https://ho st/", "https://host/\n"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseUrl(in));
  }
}

TEST(TlsbridgeSingleJoiningSlash, LeavesExactlyOneSlashAtTheSeam) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  };
  // The rows cover the four cases of a slash present or absent on either side of the seam.
  static constexpr Case kCases[] = {
      {"/webdav/", "/repo/x", "/webdav/repo/x"},
      {"/webdav", "repo", "/webdav/repo"},
      {"/webdav", "/repo", "/webdav/repo"},
      {"/webdav/", "repo", "/webdav/repo"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " + " + c.b);
    EXPECT_EQ(singleJoiningSlash(c.a, c.b), c.want);
  }
}

TEST(TlsbridgeUpstreamTarget, JoinsTheUpstreamPathAndKeepsTheQuery) {
  struct Case {
    const char* name;
    const char* upstream;
    const char* target;
    const char* want;
  };
  // In the absolute-form row only "/p" and "x" are taken from the target, and "/dav/" joined with
  // "/p" gives "/dav/p?x". The "%2F" and "%20" rows would change if any step decoded the text.
  static constexpr Case kCases[] = {
      {"folder upstream", "https://h/webdav/", "/repo/x", "/webdav/repo/x"},
      {"root upstream leaves the path", "https://h/", "/repo/x?a=1", "/repo/x?a=1"},
      {"no path upstream", "https://h", "/repo/x", "/repo/x"},
      {"query kept", "https://h/dav", "/p/q.f?x=%2F", "/dav/p/q.f?x=%2F"},
      {"escapes kept", "https://h/dav/", "/a%20b/c", "/dav/a%20b/c"},
      {"absolute form uses only its path", "https://h/dav/", "http://evil.example:81/p?x", "/dav/p?x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = UpstreamTarget(c.target, mustParse(c.upstream));
    // This must be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // "*" has no leading slash and no host, so it is neither origin nor absolute form.
  EXPECT_FALSE(UpstreamTarget("*", mustParse("https://h/")));
}

TEST(TlsbridgeRepointDestination, PointsAbsoluteValuesAtTheUpstream) {
  struct Case {
    const char* name;
    const char* upstream;
    const char* value;
    const char* want;
  };
  // The last two rows come back unchanged for different reasons: "/repo/x.f" parses but has no
  // host, while ":bad" does not parse.
  static constexpr Case kCases[] = {
      {"bridge address rewritten", "https://10.0.0.5:8443/webdav/", "http://127.0.0.1:51515/repo/p/x.f",
       "https://10.0.0.5:8443/webdav/repo/p/x.f"},
      {"root upstream", "https://srv.example/", "http://localhost:1/a/b", "https://srv.example/a/b"},
      {"escaped path and query kept", "https://srv/dav", "http://127.0.0.1:2/a%20b?x=1", "https://srv/dav/a%20b?x=1"},
      {"any host is sent upstream", "https://srv/dav/", "http://other.example/x", "https://srv/dav/x"},
      {"relative value unchanged", "https://srv/dav/", "/repo/x.f", "/repo/x.f"},
      {"unparsable value unchanged", "https://srv/dav/", ":bad", ":bad"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repointDestination(c.value, mustParse(c.upstream)), c.want);
  }
}

TEST(TlsbridgeIsBridgeHost, AcceptsOnlyLoopbackNamesOnTheBridgePort) {
  struct Case {
    const char* host;
    bool want;
  };
  // "LOCALHOST" passes without a port and in any letter case. "127.0.0.1.evil" fails because the
  // whole name is compared, not its beginning.
  static constexpr Case kCases[] = {
      {"127.0.0.1:4000", true},  {"localhost:4000", true},     {"LOCALHOST", true}, {"[::1]:4000", true},
      {"127.0.0.1:4001", false}, {"evil.example:4000", false}, {"", false},         {"127.0.0.1.evil:4000", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsBridgeHost(c.host, 4000), c.want);
  }
}

}  // namespace
}  // namespace fh::tlsbridge
