/*
 * Runs Serve over a small in-memory site and compares status, body, location and content type with
 * a table of expected answers. A second test looks up names in the embedded folders, so it fails
 * when one of those files is not built in.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

namespace fh::webui {
namespace {

// The upper-case ".SVG" exercises the case-blind extension lookup, and "empty/readme" makes a
// folder that exists but has no index.html.
const Files kSite{
    {"index.html", "<h1>home</h1>"}, {"app.js", "run()"},   {"help/index.html", "<h1>help</h1>"},
    {"img/logo.SVG", "<svg/>"},      {"empty/readme", "x"},
};

TEST(Serve, AnswersLikeAStaticFileServer) {
  struct Case {
    const char* name;
    const char* path;
    const char* query;
    int status;
    const char* body;
    const char* location;
    const char* type;
  };
  static constexpr Case kCases[] = {
      {"root serves index", "/", "", 200, "<h1>home</h1>", "", "text/html; charset=utf-8"},
      {"script", "/app.js", "", 200, "run()", "", "text/javascript; charset=utf-8"},
      {"extension case ignored", "/img/logo.SVG", "", 200, "<svg/>", "", "image/svg+xml"},
      {"folder index", "/help/", "", 200, "<h1>help</h1>", "", "text/html; charset=utf-8"},
      {"folder without slash", "/help", "a=1", 301, "", "help/?a=1", ""},
      {"index redirects to folder", "/index.html", "token=abc", 301, "", "./?token=abc", ""},
      {"nested index redirects", "/help/index.html", "", 301, "", "./", ""},
      {"file with slash", "/app.js/", "", 301, "", "../app.js", ""},
      {"missing", "/nope.js", "", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"folder without index", "/empty/", "", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"dot-dot stays inside", "/../../etc/passwd", "", 404, "404 page not found\n", "", "text/plain; charset=utf-8"},
      {"dot-dot resolves", "/help/../app.js", "", 200, "run()", "", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only the redirect rows carry a query, since Serve uses it for nothing but the location.
    auto r = Serve(kSite, c.path, c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.location, c.location);
    EXPECT_EQ(r.contentType, c.type);
  }
}

TEST(Embedded, FoldersHoldTheConsoleFiles) {
  EXPECT_NE(Web().Find("index.html"), nullptr);
  EXPECT_NE(Web().Find("app.js"), nullptr);
  // This one is an ASSERT because the next line dereferences the pointer; a null has to end the
  // test here.
  ASSERT_NE(Assets().Find("picker.js"), nullptr);
  EXPECT_NE(Assets().Find("picker.js")->find("snapshotTree"), std::string_view::npos);
}

}  // namespace
}  // namespace fh::webui
