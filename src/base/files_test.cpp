/*
 * Exercises the file helpers on real files in a temporary folder, through whichever platform
 * implementation is built in.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include "testing/platform.h"
#include "testing/temp_dir.h"

namespace fh {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto p = dir / "connection.json";
  ASSERT_TRUE(WriteFileAtomic(p, "old", FileMode::kOwnerOnly));
  // This second write is the one that has to rename over an existing file.
  ASSERT_TRUE(WriteFileAtomic(p, "new", FileMode::kOwnerOnly));
  EXPECT_EQ(*ReadFile(p), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "connection.json.tmp"));
  if (!testing::RunningUnderWine()) {
    EXPECT_TRUE(IsOwnerOnly(p));
  }
}

TEST(Files, OwnerOnlyFoldersAreCreatedWithTheirParents) {
  testing::TempDir dir;
  auto p = dir / "a" / "b" / "c";
  ASSERT_TRUE(MakeOwnerOnlyDirs(p));
  EXPECT_TRUE(std::filesystem::is_directory(p));
  if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine widens ACLs into Unix mode bits";
  EXPECT_TRUE(IsOwnerOnly(p));
  // The folder "a" was missing too, so the call created it and has to restrict it like the last
  // one.
  EXPECT_TRUE(IsOwnerOnly(dir / "a"));
}

TEST(Files, ReadableModeIsNotOwnerOnly) {
  testing::TempDir dir;
  auto p = dir / "server-ca.pem";
  ASSERT_TRUE(WriteFile(p, "pem", FileMode::kReadable));
  EXPECT_FALSE(IsOwnerOnly(p));
}

TEST(Files, MissingFileReportsNotFound) {
  testing::TempDir dir;
  auto r = ReadFile(dir / "nope");
  ASSERT_FALSE(r);
  // std::errc is a portable condition, so a native code that maps to it passes as well.
  EXPECT_EQ(r.error().code(), std::errc::no_such_file_or_directory);
}

TEST(Files, NonAsciiPathsRoundTrip) {
  testing::TempDir dir;
  // The bytes C3 A9 are one accented letter in UTF-8; on Windows the name passes through UTF-16
  // and has to come back as the same bytes.
  auto p = dir.path() / PathFromUtf8("r\xC3\xA9sum\xC3\xA9.txt");
  ASSERT_TRUE(WriteFile(p, "x", FileMode::kReadable));
  EXPECT_EQ(PathToUtf8(p.filename()), "r\xC3\xA9sum\xC3\xA9.txt");
  EXPECT_EQ(*ReadFile(p), "x");
}

}  // namespace
}  // namespace fh
