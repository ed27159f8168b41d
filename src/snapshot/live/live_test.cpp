/*
 * Checks that the pass-through provider returns the first path unchanged and that its snapshots
 * can be released repeatedly.
 */
#include "snapshot/live/live.h"

#include <gtest/gtest.h>

namespace fh::snapshot::live {
namespace {

TEST(PassThrough, RootIsTheFirstPathOrEmpty) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string root;
  };
  // The second path of the first row must be ignored, and an empty list must succeed with an empty
  // root instead of failing.
  const Case kCases[] = {
      {"two paths", {"D:\\Data", "E:\\More"}, "D:\\Data"},
      {"one path", {"/home/ann/docs"}, "/home/ann/docs"},
      {"no paths", {}, ""},
  };
  Provider p;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto s = p.Snapshot(Context::Background(), c.paths);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    EXPECT_EQ((*s)->Root(), c.root);
    EXPECT_TRUE((*s)->Release(Context::Background()).has_value());
  }
}

TEST(PassThrough, ReleasingTwiceIsHarmless) {
  Provider p;
  auto s = p.Snapshot(Context::Background(), {"/srv/data"});
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->Release(Context::Background()).has_value());
  EXPECT_TRUE((*s)->Release(Context::Background()).has_value());
  // The root can still be read after both releases, because releasing changes nothing in the
  // object.
  EXPECT_EQ((*s)->Root(), "/srv/data");
}

}  // namespace
}  // namespace fh::snapshot::live
