/*
 * Checks Of and OfNearest against the real volume that holds a fresh temporary folder, so the
 * expectations are relations between figures rather than fixed sizes.
 */
#include "diskspace/diskspace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace fh::diskspace {
namespace {

TEST(DiskSpace, OfAnExistingFolderReportsItsVolume) {
  testing::TempDir dir;
  auto s = Of(PathToUtf8(dir.path()));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GT(s->Total, 0u);
  EXPECT_LE(s->Available, s->Total);
}

TEST(DiskSpace, OfAMissingPathFailsWithTheSystemError) {
  testing::TempDir dir;
  auto s = Of(PathToUtf8(dir / "missing"));
  ASSERT_FALSE(s);
  // The error must carry a nonzero OS code, not just a text.
  EXPECT_TRUE(s.error().code()) << s.error().message();
}

TEST(DiskSpace, OfNearestWalksUpToTheExistingAncestor) {
  testing::TempDir dir;
  // Serves the last case: a file is no folder, so the folder above it answers.
  dir.Write("file.txt", "x");
  auto want = Of(PathToUtf8(dir.path()));
  ASSERT_TRUE(want) << want.error().message();
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"the folder itself", PathToUtf8(dir.path())},
      {"missing folders below it", PathToUtf8(dir / "not" / "yet" / "there")},
      {"a trailing separator", PathToUtf8(dir / "missing") + "/"},
      {"dot-dot elements cleaned first", PathToUtf8(dir / "missing" / ".." / "other" / "x")},
      {"an existing file", PathToUtf8(dir / "file.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = OfNearest(c.path);
    ASSERT_TRUE(s) << s.error().message();
    // Only Total is compared: Available can move between the two calls while other programs write
    // to the volume.
    EXPECT_EQ(s->Total, want->Total);
  }
}

}  // namespace
}  // namespace fh::diskspace
