// Measuring WebDAV storage from captured multistatus answers.
#include "engine/kopia/davsize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace fh::engine::kopia {
namespace {

// rclone's answer to a Depth 1 listing of /repo/ (captured): the folder itself first, an
// encoded folder name, and the length of folders reported as a missing property.
constexpr std::string_view kRcloneRepo =
    R"(<?xml version="1.0" encoding="UTF-8"?><D:multistatus xmlns:D="DAV:"><D:response><D:href>/repo/</D:href>)"
    R"(<D:propstat><D:prop><D:resourcetype><D:collection xmlns:D="DAV:"/></D:resourcetype></D:prop><D:status>)"
    R"(HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><D:getcontentlength></D:getcontentlength>)"
    R"(</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response><D:response><D:href>)"
    R"(/repo/a%20b/</D:href><D:propstat><D:prop><D:resourcetype><D:collection xmlns:D="DAV:"/></D:resourcetype>)"
    R"(</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat><D:prop><D:getcontentlength>)"
    R"(</D:getcontentlength></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>)"
    R"(<D:response><D:href>/repo/kopia.repository.f</D:href><D:propstat><D:prop><D:resourcetype></D:resourcetype>)"
    R"(<D:getcontentlength>3</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>)"
    R"(</D:response><D:response><D:href>/repo/p0e/</D:href><D:propstat><D:prop><D:resourcetype><D:collection )"
    R"(xmlns:D="DAV:"/></D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat><D:propstat>)"
    R"(<D:prop><D:getcontentlength></D:getcontentlength></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>)"
    R"(</D:propstat></D:response></D:multistatus>)";

// The style of Apache's mod_dav: live properties under a prefix of their own bound to DAV:,
// full URLs, line breaks between elements.
constexpr std::string_view kApacheStyle = R"(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>https://nas:8443/dav/repo/p0e/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>https://nas:8443/dav/repo/p0e/p0e11%2Bx.f</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>12345</lp1:getcontentlength>
<lp2:executable>F</lp2:executable>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)";

struct Want {
  std::string href;
  bool collection;
  std::optional<int64_t> length;
  bool operator==(const Want&) const = default;
};

// Copies the members one for one and in order, so the comparison also fails on a member that is
// missing, extra or out of the server's order.
std::vector<Want> simplify(const std::vector<DavEntry>& in) {
  std::vector<Want> out;
  for (const auto& e : in) out.push_back({e.href, e.collection, e.length});
  return out;
}

// Each case hands one body to parseMultistatus and compares every member. In the rclone answer
// "/repo/a%20b/" must come out as "/repo/a b", decoded and without its slash. The empty
// getcontentlength sits in a propstat of status 404, so it has to be passed over as absent and not
// refused as a bad number.
TEST(DavMultistatusTest, ReadsMembersWhateverThePrefixOrAddressForm) {
  struct Case {
    const char* name;
    std::string_view xml;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"rclone, a missing property and an encoded name",
       kRcloneRepo,
       {{"/repo", true, std::nullopt},
        {"/repo/a b", true, std::nullopt},
        {"/repo/kopia.repository.f", false, 3},
        {"/repo/p0e", true, std::nullopt}}},
      {"prefix of its own for live properties, full URLs",
       kApacheStyle,
       {{"/dav/repo/p0e", true, std::nullopt}, {"/dav/repo/p0e/p0e11+x.f", false, 12345}}},
      {"default namespace and lower-case prefix, relative addresses",
       R"(<multistatus xmlns="DAV:"><response><href>./</href><propstat><prop><resourcetype><collection/>)"
       R"(</resourcetype></prop></propstat></response><response xmlns:d="DAV:"><d:href>x.f?v=1</d:href><d:propstat>)"
       R"(<d:prop><d:getcontentlength> 7 </d:getcontentlength></d:prop><d:status>HTTP/1.1 200 OK</d:status>)"
       R"(</d:propstat></response></multistatus>)",
       {{"", true, std::nullopt}, {"x.f", false, 7}}},
      {"same local names in another namespace are not DAV properties",
       R"(<D:multistatus xmlns:D="DAV:" xmlns:X="urn:other"><D:response><D:href>/r/a.f</D:href><D:propstat>)"
       R"(<D:prop><X:getcontentlength>99</X:getcontentlength><X:resourcetype><X:collection/></X:resourcetype>)"
       R"(</D:prop></D:propstat></D:response><X:response><D:href>/r/b.f</D:href></X:response></D:multistatus>)",
       {{"/r/a.f", false, std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseMultistatus(c.xml);
    // Has to be an ASSERT, because the next line dereferences the result. It leaves the whole
    // test, so the cases after a failing one do not run.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(simplify(*got), c.want);
  }
}

// A refusal alone is not enough here: each case also names a piece of the message, which shows
// that the body was refused for the expected reason and not for some other one.
TEST(DavMultistatusTest, RefusesAnswersItCannotRead) {
  struct Case {
    const char* name;
    std::string_view xml;
    std::string_view wantIn;
  };
  // The first two fail as XML, the next two are well-formed but have the wrong root, and the rest
  // have a proper root around one bad member. "/a%2" breaks off after one hex digit, and "-4" is a
  // number but below zero.
  static constexpr Case kCases[] = {
      {"cut short", R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:href>)", "parse multistatus"},
      {"not XML", "<html>502 Bad Gateway", "parse multistatus"},
      {"another root", R"(<D:error xmlns:D="DAV:"><D:lock-token-submitted/></D:error>)", "not a DAV: multistatus"},
      {"a multistatus of another namespace", R"(<multistatus xmlns="urn:x"/>)", "not a DAV: multistatus"},
      {"a member without an address",
       R"(<D:multistatus xmlns:D="DAV:"><D:response><D:propstat/></D:response></D:multistatus>)", "no href"},
      {"a broken escape",
       R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a%2</D:href></D:response>)"
       R"(</D:multistatus>)",
       "not percent-encoded"},
      {"a negative length",
       R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a.f</D:href><D:propstat><D:prop>)"
       R"(<D:getcontentlength>-4</D:getcontentlength></D:prop></D:propstat></D:response></D:multistatus>)",
       "has the length"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseMultistatus(c.xml);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.wantIn), std::string::npos) << got.error().message();
  }
}

// A Depth 1 listing of `self` with folders and files (name, length) below it, written as
// rclone writes it.
std::string listing(const std::string& self, const std::vector<std::string>& folders,
                    const std::vector<std::pair<std::string, int64_t>>& files) {
  // Folders are written without any getcontentlength, which reads as no length, just like the
  // property reported missing in the captured answer.
  auto folder = [](const std::string& href) {
    return "<D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:resourcetype><D:collection xmlns:D=\"DAV:\"/></D:resourcetype></D:prop>"
           "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
  };
  // The folder asked for comes first, as in a real Depth 1 answer. `self` must end with "/",
  // because names are appended to it directly. Names go into the XML as they are, so callers pass
  // them already percent-encoded, such as "a%20b%2B".
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><D:multistatus xmlns:D="DAV:">)" + folder(self);
  for (const auto& f : folders) xml += folder(self + f + "/");
  for (const auto& [name, len] : files) {
    xml += "<D:response><D:href>" + self + name +
           "</D:href><D:propstat><D:prop><D:resourcetype></D:resourcetype><D:getcontentlength>" + std::to_string(len) +
           "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>" + "</D:propstat></D:response>";
  }
  return xml + "</D:multistatus>";
}

// A storage of captured answers, keyed by request target, recording what was asked.
struct Storage {
  // The keys are targets below the storage's root, such as "/p0e/", while the addresses inside the
  // bodies carry the server's own path, such as "/store/repo/p0e/".
  std::map<std::string, DavAnswer> answers;
  // Holds every request in the order it came, including those answered with 404.
  std::vector<std::string> asked;
  // The returned function keeps a pointer to this Storage, so the Storage must stay in place and
  // outlive the walk.
  DavPropfind Propfind() {
    return [this](const Context&, const std::string& target) -> fh::Result<DavAnswer> {
      asked.push_back(target);
      auto it = answers.find(target);
      // An unknown folder is a successful exchange with status 404, not an error Result. The case
      // of a sub folder gone meanwhile depends on it: the top lists "p", but there is no answer
      // for "/p/".
      if (it == answers.end()) return DavAnswer{404, "Not Found\n"};
      return it->second;
    };
  }
};

// Checks the totals and also which folders were asked for. The server may put a path of its own in
// front, so the walk has to turn the listed "/store/repo/p0e/" back into the target "/p0e/" before
// it can ask for it.
TEST(DavWalkTest, TotalsTheBlobsOfEveryFolder) {
  struct Case {
    const char* name;
    std::map<std::string, DavAnswer> answers;
    int64_t bytes, blobs;
    bool marker;
    std::vector<std::string> asked;  // in any order
  };
  // In the first case five names end in ".f", which gives 6177 bytes. ".shards" (40) and
  // "p0e02.f.tmp-1" (99) do not, so they add nothing. In the third the file "kopia.repository.f"
  // lies in "/p/": it counts as a blob, 30 + 9 = 39 bytes, but it is no marker, because only the
  // top folder can hold that.
  const Case cases[] = {
      {"shards below a path the server adds, uploads in flight and the shard file left out",
       {{"/", {207, listing("/store/repo/", {"p0e", "q"}, {{"kopia.repository.f", 1100}, {".shards", 40}})}},
        {"/p0e/", {207, listing("/store/repo/p0e/", {"11"}, {{"p0e01.f", 5000}, {"p0e02.f.tmp-1", 99}})}},
        {"/p0e/11/", {207, listing("/store/repo/p0e/11/", {}, {{"p0e11aa.f", 7}})}},
        {"/q/", {207, listing("/store/repo/q/", {}, {{"q1.f", 30}, {"q2.f", 40}})}}},
       1100 + 5000 + 7 + 30 + 40,
       5,
       true,
       {"/", "/p0e/", "/p0e/11/", "/q/"}},
      {"folder names with spaces and signs are asked for encoded",
       {{"/", {207, listing("/", {"a%20b%2B"}, {{"kopia.repository.f", 3}})}},
        {"/a%20b%2B/", {207, listing("/a%20b%2B/", {}, {{"x.f", 4}})}}},
       7,
       2,
       true,
       {"/", "/a%20b%2B/"}},
      {"no marker at the top",
       {{"/", {207, listing("/r/", {"p"}, {{"kopia.blobcfg.f", 30}})}},
        {"/p/", {207, listing("/r/p/", {}, {{"kopia.repository.f", 9}})}}},
       39,
       2,
       false,
       {"/", "/p/"}},
      {"an empty storage", {{"/", {207, listing("/r/", {}, {})}}}, 0, 0, false, {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Storage st{c.answers, {}};
    auto got = walkDavRepository(Context::Background(), st.Propfind());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->bytes, c.bytes);
    EXPECT_EQ(got->blobs, c.blobs);
    EXPECT_EQ(got->marker, c.marker);
    // The walk may visit folders in whatever order it likes, so the requests are sorted before the
    // comparison. The expected lists must be written in sorted order. A folder asked for twice
    // would still show up as an extra element.
    std::sort(st.asked.begin(), st.asked.end());
    EXPECT_EQ(st.asked, c.asked);
  }
}

// The message must say which folder failed: the top appears as "/", a sub folder by its path
// without slashes, such as "p".
TEST(DavWalkTest, FailsNamingTheFolderWhenAListingIsUnusable) {
  struct Case {
    const char* name;
    std::map<std::string, DavAnswer> answers;
    std::string wantIn;
  };
  // The 502 case expects the body's text after the status, since that is where the bridge puts its
  // reason. In the last case no member has any properties, and the complaint must be about the
  // ".f" file, not about the folder's own entry.
  const Case cases[] = {
      {"refused credentials",
       {{"/", {401, "Unauthorized\n"}}},
       R"(list "/" on the backup server: the server answered 401)"},
      {"a bridge that cannot reach the server",
       {{"/", {502, "tlsbridge upstream error: dial tcp 10.0.0.5:443: connection refused"}}},
       "answered 502 tlsbridge upstream error: dial tcp"},
      {"a sub folder gone meanwhile",
       {{"/", {207, listing("/r/", {"p"}, {{"kopia.repository.f", 1}})}}},
       R"(list "p" on the backup server: the server answered 404)"},
      {"a sub folder answering garbage",
       {{"/", {207, listing("/r/", {"p"}, {{"kopia.repository.f", 1}})}}, {"/p/", {207, "<D:multistatus"}}},
       R"(list "p" on the backup server: parse multistatus)"},
      {"a blob without a length",
       {{"/",
         {207, R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/r/</D:href></D:response><D:response>)"
               R"(<D:href>/r/kopia.repository.f</D:href></D:response></D:multistatus>)"}}},
       R"(no length for "kopia.repository.f")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Storage st{c.answers, {}};
    auto got = walkDavRepository(Context::Background(), st.Propfind());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.wantIn), std::string::npos) << got.error().message();
  }
}

// The folder asked for is "/r/p/". The first address is not below it at all. The second is below
// it but not a direct member, which a Depth 1 answer does not contain; totalling such members
// could count a blob twice.
TEST(DavWalkTest, RefusesAMemberOutsideTheFolderAsked) {
  struct Case {
    const char* name;
    std::string href;
  };
  const Case cases[] = {{"a sibling folder", "/r/q/x.f"}, {"a member two levels down", "/r/p/deep/x.f"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because listing() puts `self` in front of every name and so cannot express a
    // sibling's address.
    std::string sub = R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/r/p/</D:href></D:response><D:response>)"
                      R"(<D:href>)" +
                      c.href + R"(</D:href></D:response></D:multistatus>)";
    // The top listing is a valid one, so the walk gets as far as "/p/" and the failure can only
    // come from the bad member there.
    Storage st{{{"/", {207, listing("/r/", {"p"}, {{"kopia.repository.f", 1}})}}, {"/p/", {207, sub}}}, {}};
    auto got = walkDavRepository(Context::Background(), st.Propfind());
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.href), std::string::npos) << got.error().message();
  }
}

// The first answer still arrives whole after the cancel, so the walk has to look at the context
// itself before it goes on. If it did not, it would ask for "/p/" and fail with the 404 instead of
// kCanceled.
TEST(DavWalkTest, AnEndedContextStopsTheWalk) {
  auto ctx = Context::Background().WithCancel();
  Storage st{{{"/", {207, listing("/r/", {"p"}, {{"kopia.repository.f", 1}})}}}, {}};
  auto inner = st.Propfind();
  auto got = walkDavRepository(ctx, [&](const Context& c, const std::string& target) {
    ctx.Cancel();  // ends while the first listing is under way
    return inner(c, target);
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().is(kCanceled)) << got.error().message();
  // The listed folder "p" was never requested.
  EXPECT_EQ(st.asked, std::vector<std::string>{"/"});
}

// Without a user name the result is empty even when there is a password, and bridgePropfind then
// sends no Authorization header at all.
TEST(DavAuthorizationTest, BasicCredentialsAreEncodedOnlyWithAUser) {
  // The worked example of HTTP Basic authentication.
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization("", "secret"), "");
}

}  // namespace
}  // namespace fh::engine::kopia
