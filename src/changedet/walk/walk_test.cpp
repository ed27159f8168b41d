/*
 * Checks the fingerprint walk against real folders in a temporary directory. The usual path is to
 * build a small tree, fingerprint it, alter one thing and fingerprint it again, so that a
 * difference can be put down to that change. Known modification times make this work: a write or
 * rename moves times as a side effect, and the cases put back those they don't mean to test. The
 * detector is then checked on top, with cursors derived from a fingerprint taken first.
 */
#include "changedet/walk/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/temp_dir.h"

namespace fh::changedet::walk {
namespace {

namespace fs = std::filesystem;

// Sets a file's modification time to a whole second, so a test decides what changes.
void setMtime(const fs::path& p, time_t sec) {
  // The first slot is the access time, which UTIME_OMIT leaves as it is; the second is the
  // modification time.
  timespec times[2] = {{0, UTIME_OMIT}, {sec, 0}};
  // Without AT_SYMLINK_NOFOLLOW, stamping "link" would stamp a.txt and leave the link's own time
  // unset.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void overwrite(const fs::path& p, std::string_view content) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// A small source: two files, a subfolder with one, an empty folder and a link, all with
// known times.
void makeSource(const fs::path& root) {
  fs::create_directories(root / "sub");
  fs::create_directories(root / "empty");
  overwrite(root / "a.txt", "alpha");
  overwrite(root / "b.txt", "bravo");
  overwrite(root / "sub" / "c.txt", "charlie");
  fs::create_symlink("a.txt", root / "link");
  for (const char* p : {"a.txt", "b.txt", "sub/c.txt", "link"}) setMtime(root / p, 1'700'000'000);
}

TEST(Fingerprint, FollowsTheFactsOfEveryEntry) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool seen;
  };
  const Case cases[] = {
      {"nothing done", [](const fs::path&) {}, false},
      {"a file read", [](const fs::path& r) { std::ifstream(r / "sub" / "c.txt").get(); }, false},
      {"a newer time, same size", [](const fs::path& r) { setMtime(r / "sub" / "c.txt", 1'700'000'001); }, true},
      {"new content of the same size, time put back",
       [](const fs::path& r) {
         // Truncating and rewriting keeps the inode, and both texts are five bytes, so once the
         // time is back no recorded fact differs.
         overwrite(r / "a.txt", "ALPHA");
         setMtime(r / "a.txt", 1'700'000'000);
       },
       false},  // what the walk cannot see; the daily full backup catches it
      {"new content of another size, time put back",
       [](const fs::path& r) {
         // Six bytes instead of five: the size alone gives the change away.
         overwrite(r / "a.txt", "alpha!");
         setMtime(r / "a.txt", 1'700'000'000);
       },
       true},
      {"another file in its place, same size and time",
       [](const fs::path& r) {
         // The new file exists beside a.txt before the rename, so the two cannot share an inode.
         // After it the old name, size and time stand over another inode.
         overwrite(r / "a.new", "ALPHA");
         setMtime(r / "a.new", 1'700'000'000);
         fs::rename(r / "a.new", r / "a.txt");
         setMtime(r, 1'600'000'000);  // and the folder's own time as before
         setMtime(r / "a.txt", 1'700'000'000);
       },
       true},
      {"a file added deep down", [](const fs::path& r) { overwrite(r / "sub" / "d.txt", ""); }, true},
      {"a file removed", [](const fs::path& r) { fs::remove(r / "b.txt"); }, true},
      {"a folder added", [](const fs::path& r) { fs::create_directories(r / "empty" / "new"); }, true},
      {"a mode changed",
       [](const fs::path& r) { fs::permissions(r / "b.txt", fs::perms::owner_exec, fs::perm_options::add); }, true},
      {"a link pointing elsewhere",
       [](const fs::path& r) {
         // Both targets are five characters long, so the link keeps its size, and its time is put
         // back. Removing and creating an entry still moves the time of the root folder, which is
         // part of the fingerprint.
         fs::remove(r / "link");
         fs::create_symlink("b.txt", r / "link");
         setMtime(r / "link", 1'700'000'000);
       },
       true},
  };
  Context ctx = Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    fs::path root = dir / "source";
    makeSource(root);
    // Creating the entries moved the root's time to the present; the rename case puts back this
    // same value.
    setMtime(root, 1'600'000'000);
    auto before = Fingerprint(ctx, root.string());
    ASSERT_TRUE(before) << before.error().message();
    EXPECT_NE(*before, 0);
    c.change(root);
    auto after = Fingerprint(ctx, root.string());
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(*after != *before, c.seen);
  }
}

TEST(Fingerprint, TheSameTreeElsewhereDiffersByItsInodes) {
  // A copy has the same names, sizes, times and modes but other inodes: a restored or moved
  // source is backed up again rather than trusted.
  testing::TempDir dir;
  makeSource(dir / "one");
  // copy_symlinks copies the link as a link; the default would follow it and make a second regular
  // file.
  fs::copy(dir / "one", dir / "two", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  for (const char* p : {"a.txt", "b.txt", "sub/c.txt", "link"}) setMtime(dir / "two" / p, 1'700'000'000);
  Context ctx = Context::Background();
  auto one = Fingerprint(ctx, (dir / "one").string());
  auto two = Fingerprint(ctx, (dir / "two").string());
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
}

TEST(Fingerprint, FailsWhenTheRootCannotBeReadOrTheContextEnds) {
  testing::TempDir dir;
  makeSource(dir / "source");
  auto missing = Fingerprint(Context::Background(), (dir / "nothing").string());
  ASSERT_FALSE(missing);
  // The errno of the failed stat passes through unchanged as the error's code.
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory) << missing.error().message();

  Context cancelled = Context::Background().WithCancel();
  // Cancelled before the call, so Fingerprint ends at its first check. The check inside the walk
  // comes every 1024 entries, which this tree never reaches.
  cancelled.Cancel();
  auto ended = Fingerprint(cancelled, (dir / "source").string());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().is(kCanceled));
}

TEST(Detector, AsksForAFullBackupUnlessTheCursorMatches) {
  testing::TempDir dir;
  makeSource(dir / "source");
  std::string root = (dir / "source").string();
  Context ctx = Context::Background();
  auto fp = Fingerprint(ctx, root);
  ASSERT_TRUE(fp);
  struct Case {
    const char* name;
    int64_t cursor;
    bool unchanged;
  };
  // Flipping the lowest bit gives a value certain to differ from the real fingerprint.
  const Case cases[] = {
      {"no cursor yet", 0, false},
      {"the same fingerprint", *fp, true},
      {"another fingerprint", *fp ^ 1, false},
  };
  Detector d;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = d.Changes(ctx, root, c.cursor);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Unchanged(), c.unchanged);
    // The new cursor is given on a match as well as on a mismatch.
    EXPECT_EQ(r->NewCursor, *fp);
    EXPECT_TRUE(r->Changes.empty());
  }
  EXPECT_FALSE(d.Changes(ctx, (dir / "nothing").string(), *fp)) << "no answer: the caller backs up in full";
}

}  // namespace
}  // namespace fh::changedet::walk
