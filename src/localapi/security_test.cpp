/*
 * Checks the console's guard at two levels. The first tests call the host, origin and token
 * functions directly with tables of values; the later ones send whole requests through the
 * fixture's server and look at status, body and headers. The second level also covers what lies
 * behind the guard: static files, the redirect of the index page and the plain error replies.
 */
#include "localapi/security.h"

#include "localapi/test_fixture.h"

namespace fh::localapi {
namespace {

TEST(IsLoopbackHost, AcceptsLoopbackLiteralsAndLocalhostOnly) {
  struct Case {
    const char* host;
    bool want;
  };
  static constexpr Case kCases[] = {
      {"LOCALHOST:8080", true},
      {"localhost", true},
      {"127.0.0.5:1", true},
      {"127.0.0.1", true},
      {"[::1]:9", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"192.168.1.5:8080", false},
      {"0.0.0.0:80", false},
      {"[::]:80", false},
      {"example.com:80", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io:80", false},  // a DNS name that resolves to loopback is still a name
      {"", false},
      {"[fe80::1%25lo]:80", false},
      {"[::ffff:10.0.0.1]:80", false},
      {"127.1:80", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.want);
  }
}

// Covers the cutting of the host out of the URL; which hosts count as loopback is left to the test
// above.
TEST(OriginIsLoopback, NeedsAURLWithALoopbackHost) {
  struct Case {
    const char* origin;
    bool want;
  };
  static constexpr Case kCases[] = {
      {"http://127.0.0.1:8080", true},
      {"http://localhost:3000", true},
      {"http://[::1]:9", true},
      {"null", false},
      {"http://evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"https://user@127.0.0.1", true},
      {"http://evil.example@127.0.0.1", true},
      {"http://127.0.0.1@evil.example", false},
      {"file://", false},
      {"://127.0.0.1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(originIsLoopback(c.origin), c.want);
  }
}

// The comparison is exact in length and letter case. Two empty texts are equal, so a guard built
// with an empty token would let a request without the header through.
TEST(TokenEqual, ComparesWholeTokensExactly) {
  EXPECT_TRUE(tokenEqual("abc", "abc"));
  EXPECT_FALSE(tokenEqual("ab", "abc"));
  EXPECT_FALSE(tokenEqual("ABC", "abc"));
  EXPECT_FALSE(tokenEqual("", "abc"));
  EXPECT_TRUE(tokenEqual("", ""));
}

class Guard : public ConsoleTest {};

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each case names the full set of headers it sends, so a missing Host or token is really missing.
// Several refused cases carry a valid token, which shows that the token does not make up for a
// foreign host or origin.
TEST_F(Guard, RefusesForeignHostsOriginsAndTokens) {
  const std::string token = kToken;
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    Headers headers;
    int status;
    // Empty means that the body is not compared, not that it must be empty.
    std::string body;
  };
  // The rows also fix the order of the tests: a page with a foreign host gets 403 though it needs
  // no token, and an unknown API path gets 401 without a token and 404 only with one. Pages and
  // scripts outside /api/ are served without a token.
  const std::vector<Case> cases = {
      {"loopback name", "GET", "/api/about", {{"Host", "LOCALHOST:8080"}, {"X-Fernhollow-Token", token}}, 200, ""},
      {"loopback v4", "GET", "/api/about", {{"Host", "127.0.0.5:1"}, {"X-Fernhollow-Token", token}}, 200, ""},
      {"loopback v6", "GET", "/api/about", {{"Host", "[::1]:9"}, {"X-Fernhollow-Token", token}}, 200, ""},
      {"LAN address",
       "GET",
       "/api/about",
       {{"Host", "192.168.1.5:8080"}, {"X-Fernhollow-Token", token}},
       403,
       "forbidden host\n"},
      {"DNS rebinding",
       "GET",
       "/api/about",
       {{"Host", "attacker.example:8080"}, {"X-Fernhollow-Token", token}},
       403,
       "forbidden host\n"},
      {"DNS rebinding page", "GET", "/", {{"Host", "attacker.example:8080"}}, 403, "forbidden host\n"},
      {"no host", "GET", "/api/about", {{"X-Fernhollow-Token", token}}, 403, "forbidden host\n"},
      {"null origin",
       "GET",
       "/api/about",
       {{"Host", "127.0.0.1:1"}, {"Origin", "null"}, {"X-Fernhollow-Token", token}},
       403,
       "forbidden origin\n"},
      {"foreign origin",
       "POST",
       "/api/selection",
       {{"Host", "127.0.0.1:1"}, {"Origin", "http://evil.example"}, {"X-Fernhollow-Token", token}},
       403,
       "forbidden origin\n"},
      {"loopback origin",
       "GET",
       "/api/about",
       {{"Host", "127.0.0.1:1"}, {"Origin", "http://127.0.0.1:1"}, {"X-Fernhollow-Token", token}},
       200,
       ""},
      {"empty origin",
       "GET",
       "/api/about",
       {{"Host", "127.0.0.1:1"}, {"Origin", ""}, {"X-Fernhollow-Token", token}},
       200,
       ""},
      {"no token", "GET", "/api/about", {{"Host", "127.0.0.1:1"}}, 401, "unauthorized\n"},
      {"token one short",
       "GET",
       "/api/about",
       {{"Host", "127.0.0.1:1"}, {"X-Fernhollow-Token", token.substr(0, token.size() - 1)}},
       401,
       "unauthorized\n"},
      {"token in upper case",
       "GET",
       "/api/about",
       {{"Host", "127.0.0.1:1"}, {"X-Fernhollow-Token", upper(token)}},
       401,
       "unauthorized\n"},
      {"token in the query", "GET", "/api/about?token=" + token, {{"Host", "127.0.0.1:1"}}, 401, "unauthorized\n"},
      {"unknown api path without token", "GET", "/api/anything", {{"Host", "127.0.0.1:1"}}, 401, "unauthorized\n"},
      {"unknown api path with token",
       "GET",
       "/api/anything",
       {{"Host", "127.0.0.1:1"}, {"X-Fernhollow-Token", token}},
       404,
       "404 page not found\n"},
      {"page without token", "GET", "/", {{"Host", "127.0.0.1:1"}}, 200, ""},
      {"script without token", "GET", "/app.js", {{"Host", "127.0.0.1:1"}}, 200, ""},
      {"shared picker", "GET", "/shared/picker.js", {{"Host", "127.0.0.1:1"}}, 200, ""},
      {"index redirects", "GET", "/index.html?token=x", {{"Host", "127.0.0.1:1"}}, 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    // The query is split off as the server would do it, so the guard sees only "/api/about" as the
    // path and a token in the query stays in rawQuery, where it does not count.
    auto split = SplitTarget(c.target);
    req.path = split->first;
    req.rawQuery = split->second;
    req.headers = c.headers;
    Response resp;
    (*server_->Handler())(Context::Background(), req, resp);
    EXPECT_EQ(resp.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(resp.body, c.body);
    }
    // The header must be on every error reply, including those the guard writes before the
    // console's own handler runs.
    if (c.status >= 400) {
      EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");
    }
  }
  // The refused POST to /api/selection is the request that could have changed this set.
  EXPECT_TRUE(server_->Selection()->set.Includes().empty()) << "refused requests change nothing";
}

TEST_F(Guard, StaticFilesCarryTheirTypes) {
  auto page = Do("GET", "/", "", {}, false);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(Do("GET", "/app.js", "", {}, false).Header("Content-Type"), "text/javascript; charset=utf-8");
  auto picker = Do("GET", "/shared/picker.js", "", {}, false);
  EXPECT_NE(picker.body.find("snapshotTree"), std::string::npos);
  auto redirect = Do("GET", "/index.html?token=abc", "", {}, false);
  // The redirect is relative and keeps the query, so a token given in the address of the index
  // page is still there after it.
  EXPECT_EQ(redirect.Header("Location"), "./?token=abc");
  // A missing file outside /api/ is answered 404 rather than 401, because the token test does not
  // apply to it.
  ExpectError(Do("GET", "/missing.js", "", {}, false), 404, "404 page not found");
  ExpectError(Do("POST", "/", "", {}, false), 405, "method not allowed");
}

}  // namespace
}  // namespace fh::localapi
