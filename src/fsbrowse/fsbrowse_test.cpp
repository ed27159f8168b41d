/*
 * Checks paging, ordering, path cleaning, link handling, error texts, mount-table parsing and
 * folder suggestions. Most tests build a real temporary folder and go through List, so the
 * platform's own readItems and itemSize run too. Unreadable items are simulated by passing a
 * failing reader to listWith, which avoids depending on file permissions. The joinPath and
 * rootsFromMounts tests use fixed text and touch no disk.
 */
#include "fsbrowse/fsbrowse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "testing/temp_dir.h"

namespace fh::fsbrowse {
namespace {

namespace fs = std::filesystem;

// Lets the expected paths be written once with "/" and still match on a system with another
// separator.
std::string native(std::string s) {
  std::replace(s.begin(), s.end(), '/', kSeparator);
  return s;
}

std::string utf8(const fs::path& p) {
  return PathToUtf8(p);
}

// A folder of 2500 files, for paging.
class BigFolder : public ::testing::Test {
 protected:
  // Runs once for the whole suite, as creating 2500 files per test would be slow. The zero-padded
  // names make name order equal to number order, so the item at offset 2000 is "f02000".
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    for (int i = 0; i < 2500; ++i) dir_->Write(fmt::format("f{:05}", i), "");
  }
  static void TearDownTestSuite() { delete dir_; }
  static testing::TempDir* dir_;
};
testing::TempDir* BigFolder::dir_ = nullptr;

TEST_F(BigFolder, PagesFollowOffsetAndLimit) {
  struct Case {
    const char* name;
    int64_t offset, limit;
    size_t count;
    int64_t usedOffset;
    const char* first;
  };
  // The huge values guard the end calculation: 2490 + INT64_MAX would overflow, but only 10 items
  // remain after offset 2490, so the page ends at 2500. An offset past the end is reported back as
  // 2500, not as it was given.
  static constexpr Case kCases[] = {
      {"last partial page", 2000, 1000, 500, 2000, "f02000"},
      {"offset past the end", 9000, 1000, 0, 2500, ""},
      {"negative offset", -5, 10, 10, 0, "f00000"},
      {"limit below one is 1000", 100, 0, 1000, 100, "f00100"},
      {"negative limit is 1000", 0, -7, 1000, 0, "f00000"},
      {"huge limit reaches the end", 2490, INT64_MAX, 10, 2490, "f02490"},
      {"huge offset", INT64_MAX, INT64_MAX, 0, 2500, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto page = List(utf8(dir_->path()), c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Total, 2500);
    EXPECT_EQ(page->Offset, c.usedOffset);
    ASSERT_EQ(page->Entries.size(), c.count);
    // An empty page has no first entry to look at.
    if (c.count > 0) {
      EXPECT_EQ(page->Entries[0].Name, c.first);
    }
  }
}

TEST(List, FoldersComeFirstThenNamesWithoutRegardToCase) {
  testing::TempDir dir;
  dir.Write("aaa", "12345");
  dir.Write("Apple", "");
  dir.Write("banana", "");
  fs::create_directories(dir / "zzz");
  fs::create_directories(dir / "Mid");
  // A limit of 0 stands for 1000, so the whole folder fits on one page.
  auto page = List(utf8(dir.path()), 0, 0);
  ASSERT_TRUE(page);
  std::vector<std::string> names;
  for (const auto& e : page->Entries) names.push_back(e.Name);
  // "zzz" precedes "aaa" because it is a folder. "Apple" falls between "aaa" and "banana" only
  // when case is ignored; by byte value the capital would put it first.
  EXPECT_EQ(names, (std::vector<std::string>{"Mid", "zzz", "aaa", "Apple", "banana"}));
  EXPECT_TRUE(page->Entries[0].IsDir);
  EXPECT_EQ(page->Entries[0].Size, 0);
  EXPECT_EQ(page->Entries[2].Size, 5);
  EXPECT_FALSE(page->Entries[2].IsDir);
  EXPECT_EQ(page->Entries[2].Path, utf8(dir / "aaa"));
}

TEST(List, PathsAreJoinedAsTheCallerSpelledThemAndCleaned) {
  testing::TempDir dir;
  dir.Write("sub/file.txt", "x");
  // The "." segment and the doubled separator must be gone from the entry's path, though the
  // folder is opened with them in the request.
  auto page = List(utf8(dir.path()) + "/./sub//", 0, 0);
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->Entries.size(), 1u);
  EXPECT_EQ(page->Entries[0].Path, utf8(dir / "sub" / "file.txt"));
}

TEST(List, LinksAreMarkedAndNotFolders) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  std::error_code ec;
  fs::create_directory_symlink(dir / "real", dir / "link", ec);
  // Creating links may need a privilege or be unsupported, so the test is skipped there instead of
  // failing.
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  auto page = List(utf8(dir.path()), 0, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 2u);
  // By name "link" would come before "real"; it comes second because a link to a folder is sorted
  // among the non-folders.
  EXPECT_EQ(page->Entries[0].Name, "real");
  EXPECT_EQ(page->Entries[1].Name, "link");
  EXPECT_TRUE(page->Entries[1].Symlink);
  EXPECT_FALSE(page->Entries[1].IsDir);
}

TEST(List, UnreadableItemsAreListedWithoutASize) {
  testing::TempDir dir;
  dir.Write("good", "abc");
  dir.Write("bad", "abcdef");
  fs::create_directories(dir / "folder");
  // "folder" is refused as well, to prove that the reader's answer has no effect on folders: its
  // entry must still not be marked unreadable.
  StatFunc stat = [](const std::string& p) -> Result<int64_t> {
    if (p.ends_with("bad") || p.ends_with("folder")) return Error("permission denied");
    return itemSize(p);
  };
  auto page = listWith(utf8(dir.path()), 0, 0, stat);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Entries.size(), 3u);
  // The order is "folder", then "bad" and "good" by name, which fixes the indexes used below.
  EXPECT_FALSE(page->Entries[0].Unreadable) << "folders are never unreadable";
  EXPECT_TRUE(page->Entries[1].Unreadable);
  EXPECT_EQ(page->Entries[1].Size, 0);
  // The key is left out of the JSON when false, so its presence is checked on the item that
  // failed.
  EXPECT_EQ(json::Marshal(json::Encode(page->Entries[1])).find(R"("unreadable":true)") != std::string::npos, true);
  EXPECT_FALSE(page->Entries[2].Unreadable);
  EXPECT_EQ(page->Entries[2].Size, 3);
}

TEST(List, BadPathsFail) {
  testing::TempDir dir;
  auto blank = List("   ", 0, 0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "fsbrowse: empty directory");
  std::string missing = utf8(dir / "missing");
  auto gone = List(missing, 0, 0);
  ASSERT_FALSE(gone);
  // Only the start is compared, since the reason after it is the system's own text and differs
  // between platforms.
  EXPECT_TRUE(gone.error().message().starts_with("fsbrowse: read " + Quote(missing) + ": ")) << gone.error().message();
  auto file = List(utf8(dir.Write("plain", "x")), 0, 0);
  EXPECT_FALSE(file) << "a file is not a folder";
}

TEST(JoinPath, CleansLikeTheSystemPathRules) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;  // with "/" standing for the system separator
  };
  // "/.." shows that nothing climbs above the root: ".." is dropped and "/etc" remains. The
  // relative case must not gain a leading separator.
  static constexpr Case kCases[] = {
      {"/home/ann", "x", "/home/ann/x"},
      {"/home/ann/", "x", "/home/ann/x"},
      {"/home//ann/./", "x", "/home/ann/x"},
      {"/home/ann/..", "x", "/home/x"},
      {"/", "etc", "/etc"},
      {"/..", "etc", "/etc"},
      {"rel/a", "b", "rel/a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(joinPath(c.dir, c.name), native(c.want));
  }
}

TEST(RootsFromMounts, KeepsRealFileSystemsOnly) {
  // The overlay line for "/" is dropped, yet "/" is expected because it is seeded. /etc/hosts has
  // a real disk type and is left out by its location instead. /srv/data appears twice and must
  // come out once, and the escaped blank in "My\040Disk" must be decoded.
  constexpr std::string_view kMounts =
      "overlay / overlay rw,relatime,lowerdir=/x 0 0\n"
      "proc /proc proc rw,nosuid 0 0\n"
      "tmpfs /dev tmpfs rw 0 0\n"
      "sysfs /sys sysfs ro 0 0\n"
      "cgroup /sys/fs/cgroup cgroup2 ro 0 0\n"
      "/dev/sda1 /etc/hosts ext4 rw 0 0\n"
      "/dev/sdb1 /srv/data ext4 rw 0 0\n"
      "/dev/sdc1 /media/My\\040Disk vfat rw 0 0\n"
      "server:/export /mnt/nfs nfs4 rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "/dev/sdb1 /srv/data ext4 rw 0 0\n"
      "/dev/nvme0n1p1 /home btrfs rw 0 0\n";
  std::vector<std::string> paths;
  for (const auto& r : rootsFromMounts(kMounts)) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/home", "/media/My Disk", "/mnt/nfs", "/srv/data"}));
}

TEST(Roots, IncludeTheSystemRoot) {
  auto roots = Roots();
  ASSERT_TRUE(roots) << roots.error().message();
  // The roots depend on the machine running the test, so no particular one is expected.
  ASSERT_FALSE(roots->empty());
}

TEST(SuggestIn, OffersTheUsualFoldersPreferringOneDrive) {
  testing::TempDir dir;
  fs::create_directories(dir / "ann" / "Desktop");
  fs::create_directories(dir / "ann" / "Documents");
  fs::create_directories(dir / "ann" / "OneDrive" / "Documents");
  fs::create_directories(dir / "bob" / "Downloads");
  fs::create_directories(dir / "eve");
  // "ann" has Documents in both places and must get one entry, the OneDrive one; her Desktop has
  // no such copy, so the plain folder is offered without a note. "eve" has none of the folders and
  // adds nothing.
  auto got = suggestIn({utf8(dir / "ann"), utf8(dir / "bob"), utf8(dir / "eve")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].User, "ann");
  EXPECT_EQ(got[0].Name, "Desktop");
  EXPECT_EQ(got[0].Note, "");
  EXPECT_EQ(got[1].Name, "Documents");
  EXPECT_EQ(got[1].Path, utf8(dir / "ann" / "OneDrive" / "Documents"));
  EXPECT_EQ(got[1].Note, "redirected to OneDrive — already syncing to the cloud");
  EXPECT_EQ(got[2].User, "bob");
  EXPECT_EQ(got[2].Path, utf8(dir / "bob" / "Downloads"));
  // A profile folder that does not exist is no error; it gives no suggestions.
  EXPECT_TRUE(suggestIn({utf8(dir / "eve"), utf8(dir / "missing")}).empty());
}

}  // namespace
}  // namespace fh::fsbrowse
