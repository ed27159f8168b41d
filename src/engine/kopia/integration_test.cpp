// The Kopia engine against the real Kopia program: folder repositories, and WebDAV storage
// behind mutual TLS through the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>

#include "base/environ.h"
#include "base/files.h"
#include "engine/kopia/davsize.h"
#include "engine/kopia/internal.h"
#include "engine/kopia/testdata/integration.h"
#include "testing/drain.h"
#include "testing/temp_dir.h"
#include "tlsbridge/testdata/pki.h"
#include "tlsbridge/testdata/rclone.h"

namespace fh::engine::kopia {
namespace {

namespace fs = std::filesystem;

// The program can be chosen through FH_KOPIA, with FH_KOPIA_DEFAULT as the fallback. The tests
// check that the path exists and skip themselves when it does not.
std::string kopiaPath() {
  return Getenv("FH_KOPIA").value_or(FH_KOPIA_DEFAULT);
}

// Binary mode keeps Windows from translating line ends, so contents compare byte for byte. A file
// that cannot be opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces a file that is already there. The stream is a temporary, so the file is flushed and
// closed before the function returns and the next step can read it.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Writes `bytes` of incompressible data.
void writeRandom(const fs::path& p, size_t bytes, uint64_t seed) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  // The seed alone decides the bytes. Files that share a seed would share contents, which Kopia
  // stores only once, so tests that look at uploaded sizes give each file a seed of its own.
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(8192);
  // Works in blocks of 8192 words, that is 65536 bytes, and cuts the last one to size. A file of
  // 2000 bytes is one short write, and one of 3 << 20 bytes is 48 full blocks.
  for (size_t done = 0; done < bytes; done += block.size() * 8) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(bytes - done, block.size() * 8)));
  }
}

// Reads both streams until the operation has ended, keeping the updates when `progress` is given.
// If no outcome arrives, the test is marked as failed and an empty Outcome is returned, so callers
// can read its fields without checking first.
engine::Outcome wait(Streams s, std::vector<Progress>* progress = nullptr) {
  auto r = testing::Drain(*s.Progress, *s.Result, progress);
  EXPECT_TRUE(r.has_value());
  return r ? std::move(*r) : engine::Outcome{};
}

// The files of a folder, relative paths to contents.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // The iterator does not descend into linked folders, but a link to a file passes the check below
  // and is recorded with the contents it points to. Folders get no entry, so an empty one goes
  // unseen in comparisons.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    // UTF-8 keys: the narrow path text on Windows is the ANSI code page, which cannot hold every name.
    std::string key = PathToUtf8(e.path().lexically_relative(root));
    // Windows separators become "/", so the same expected keys serve on every platform.
    std::replace(key.begin(), key.end(), '\\', '/');
    out[key] = readAll(e.path());
  }
  return out;
}

// One repository made once for the suite; each test adds to it.
class KopiaRealTest : public ::testing::Test {
 protected:
  // A plain pointer, so that the tear-down decides when the folder is removed, which must be after
  // the session and the engine have let go of it.
  static inline fh::testing::TempDir* dir;
  static inline std::shared_ptr<Engine> eng;
  static inline std::shared_ptr<Session> s;
  static inline std::string snapshotID;
  // The outcome of the suite's one base backup. SetUp checks it before every test.
  static inline engine::Outcome first;

  // Without Kopia this returns early and leaves the pointers null; SetUp then skips each test
  // before it can use them. Otherwise it creates the repository, connects and makes the base
  // backup that the tests read from.
  static void SetUpTestSuite() {
    if (!fs::exists(kopiaPath())) return;
    dir = new fh::testing::TempDir();
    eng = Engine::New(kopiaPath(), (dir->path() / "base").string(), "");
    auto ctx = Context::Background();
    auto init = eng->InitRepository(ctx, "correct horse", {});
    ASSERT_TRUE(init.has_value()) << init.error().message();
    auto c = eng->Connect(ctx, "correct horse", {});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    s = *c;
    // The names are chosen to be awkward: a double space, a leading dash, mixed case and non-ASCII
    // letters. The backup should hold 32 files: 5 in docs, 1 in unicode, 25 in many and data.bin.
    // The files skip.tmp and cache/big.bin are there only to be excluded.
    auto src = dir->path() / "src";
    writeFile(src / "docs" / "report 1.txt", "first report");
    writeFile(src / "docs" / "report 2.txt", "second report");
    writeFile(src / "docs" / "Report 3.txt", "third report");
    writeFile(src / "docs" / "two  spaces.txt", "double");
    writeFile(src / "docs" / "-dash.txt", "dash");
    writeFile(src / "unicode" / PathFromUtf8("résumé ✓.txt"), "unicode");
    writeFile(src / "skip.tmp", "excluded");
    writeFile(src / "cache" / "big.bin", "excluded folder");
    for (int i = 0; i < 25; ++i) writeFile(src / "many" / fmt::format("f{:02}.txt", i), fmt::format("file {}", i));
    writeRandom(src / "data.bin", 3 << 20, 7);
    first = wait(s->Backup(ctx, {.ClientID = "pc-1",
                                 .SourceName = "Docs",
                                 .SourceID = "src-9",
                                 .Root = src.string(),
                                 .Exclude = {"*.tmp", "/cache"},
                                 .Compression = {"zstd", "fast"},
                                 .Retention = {.Latest = 5, .Daily = 7}}));
    // Stays empty when the backup failed.
    snapshotID = first.SnapshotID;
  }
  // The order matters: the engine's base folder lies inside `dir`, so the session is closed and
  // both references are dropped before the folder is deleted. When the suite was skipped the
  // pointers are null and nothing happens.
  static void TearDownTestSuite() {
    if (s) (void)s->Close();
    s.reset();
    eng.reset();
    delete dir;
    dir = nullptr;
  }
  // The check for Kopia is repeated here so that every test is reported as skipped. A failed base
  // backup stops each test at once with its own message, not with puzzling failures further on.
  void SetUp() override {
    if (!fs::exists(kopiaPath())) GTEST_SKIP() << "no Kopia at " << kopiaPath();
    ASSERT_FALSE(first.Err.has_value()) << first.Err->message();
  }
  fs::path src() const { return dir->path() / "src"; }
};

TEST_F(KopiaRealTest, BackupAppliesExclusionsTagsAndReportsSizes) {
  EXPECT_FALSE(snapshotID.empty());
  // data.bin alone is exactly 3 << 20 bytes, so the small files push the total above that.
  EXPECT_GT(first.BytesScanned, 3 << 20);
  EXPECT_GT(first.BytesUploaded, 3 << 20) << "random data does not compress";
  // 32 files are expected, all of them new to an empty repository.
  EXPECT_GT(first.FilesNew, 30);
  EXPECT_EQ(first.SkippedCount, 0);

  auto list = s->ListSnapshots(Context::Background(), {.ClientID = "pc-1"});
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // At least one, not exactly one: the repository is shared and this test adds a second snapshot
  // itself. The base snapshot is therefore looked up by its ID.
  ASSERT_GE(list->size(), 1u);
  auto it = std::find_if(list->begin(), list->end(), [](const auto& x) { return x.ID == snapshotID; });
  ASSERT_NE(it, list->end());
  EXPECT_EQ(it->SourceName, "Docs");
  EXPECT_EQ(it->SourceID, "src-9");
  EXPECT_FALSE(it->CreatedAt.IsZero());

  // An empty path lists the top of the snapshot.
  auto root = s->Browse(Context::Background(), snapshotID, "");
  ASSERT_TRUE(root.has_value()) << root.error().message();
  std::set<std::string> names;
  for (const auto& e : *root) names.insert(e.Path);
  EXPECT_TRUE(names.count("docs"));
  EXPECT_FALSE(names.count("skip.tmp"));
  EXPECT_FALSE(names.count("cache"));

  // Unchanged second backup: same data, nothing new to upload beyond metadata.
  auto again = wait(s->Backup(Context::Background(), {.ClientID = "pc-1",
                                                      .SourceName = "Docs",
                                                      .SourceID = "src-9",
                                                      .Root = src().string(),
                                                      .Exclude = {"*.tmp", "/cache"},
                                                      .Compression = {"zstd", "fast"},
                                                      .Retention = {.Latest = 5, .Daily = 7}}));
  ASSERT_FALSE(again.Err.has_value()) << again.Err->message();
  EXPECT_EQ(again.FilesNew, 0);
  // The first backup had to upload more than 3 << 20 bytes for data.bin, so staying below 1 << 20
  // proves that its contents were not sent again.
  EXPECT_LT(again.BytesUploaded, 1 << 20);
}

// The folder is given once as "/docs/" and once as "unicode". Both forms must work, and the paths
// that come back start at the snapshot's top without a leading slash. Comparing the whole set also
// shows that the double space survives and that "-dash.txt" is listed like any other name.
TEST_F(KopiaRealTest, BrowseKeepsNamesExactly) {
  auto docs = s->Browse(Context::Background(), snapshotID, "/docs/");
  ASSERT_TRUE(docs.has_value()) << docs.error().message();
  std::set<std::string> names;
  for (const auto& e : *docs) names.insert(e.Path);
  EXPECT_EQ(names, (std::set<std::string>{"docs/-dash.txt", "docs/Report 3.txt", "docs/report 1.txt",
                                          "docs/report 2.txt", "docs/two  spaces.txt"}));
  auto uni = s->Browse(Context::Background(), snapshotID, "unicode");
  ASSERT_TRUE(uni.has_value());
  ASSERT_EQ(uni->size(), 1u);
  EXPECT_EQ((*uni)[0].Path, "unicode/résumé ✓.txt");
  // The file's content is the word "unicode", 7 bytes.
  EXPECT_EQ((*uni)[0].Size, 7);
}

// "REPORT" ignores case and finds report 1, report 2 and Report 3. The pattern "*.txt" fits 31
// files (5 in docs, 1 in unicode, 25 in many), so a limit of 2 has to cut the list and say so.
TEST_F(KopiaRealTest, SearchTruncatesAtTheLimit) {
  auto all = s->Search(Context::Background(), {.SnapshotID = snapshotID, .Query = "REPORT"});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->Entries.size(), 3u);
  EXPECT_FALSE(all->Truncated);
  auto two = s->Search(Context::Background(), {.SnapshotID = snapshotID, .Query = "*.txt", .Limit = 2});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->Entries.size(), 2u);
  EXPECT_TRUE(two->Truncated);
}

TEST_F(KopiaRealTest, VerifyAndMaintenanceSucceed) {
  auto v = s->Verify(Context::Background(), {.Sample = 1});
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->OK);
  // OK by itself could also come from a check that looked at nothing.
  EXPECT_GT(v->Checked, 0);
  auto m = s->Maintenance(Context::Background(), {});
  EXPECT_TRUE(m.has_value()) << m.error().message();
}

// Kopia's own restore can choose an archive format from the target's extension, so a folder called
// "restored.zip" shows that the engine insists on plain files.
TEST_F(KopiaRealTest, RestoresTheWholeSnapshotIntoAFolderNamedLikeAnArchive) {
  auto target = dir->path() / "restored.zip";
  std::vector<Progress> progress;
  auto r = wait(s->Restore(Context::Background(), {.SnapshotID = snapshotID, .Target = target.string()}), &progress);
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_EQ(r.SnapshotID, snapshotID);
  ASSERT_TRUE(fs::is_directory(target)) << "a folder, not a zip archive";
  // What is expected is the source as it stands now, less the two excluded files. Tests in this
  // suite must therefore leave the source unchanged.
  auto want = tree(src());
  want.erase("skip.tmp");
  want.erase("cache/big.bin");
  EXPECT_EQ(tree(target), want);
}

// All cases restore into the same target, one after another, so each `want` builds on what the
// case before it left behind. They cannot be reordered or run alone.
TEST_F(KopiaRealTest, SelectionHonoursConflictPolicies) {
  auto target = dir->path() / "sel";
  writeFile(target / "docs" / "report 1.txt", "local edit");
  writeFile(target / "docs" / "report 1 (restored).txt", "older copy");
  struct Case {
    const char* name;
    ConflictPolicy policy;
    std::map<std::string, std::string> want;
  };
  // Skip adds only report 2. Keep-both then finds "report 1 (restored).txt" taken and moves on to
  // "(restored 2)", while report 2 gets the plain "(restored)". Overwrite changes a single file,
  // report 1, from "local edit" to "first report", and leaves the copies beside it alone.
  const Case cases[] = {
      {"skip keeps the local file and adds the missing one",
       ConflictPolicy::kSkip,
       {{"docs/report 1.txt", "local edit"},
        {"docs/report 1 (restored).txt", "older copy"},
        {"docs/report 2.txt", "second report"}}},
      {"keep-both writes beside it",
       ConflictPolicy::kKeepBoth,
       {{"docs/report 1.txt", "local edit"},
        {"docs/report 1 (restored).txt", "older copy"},
        {"docs/report 1 (restored 2).txt", "first report"},
        {"docs/report 2.txt", "second report"},
        {"docs/report 2 (restored).txt", "second report"}}},
      {"overwrite replaces it",
       ConflictPolicy::kOverwrite,
       {{"docs/report 1.txt", "first report"},
        {"docs/report 1 (restored).txt", "older copy"},
        {"docs/report 1 (restored 2).txt", "first report"},
        {"docs/report 2.txt", "second report"},
        {"docs/report 2 (restored).txt", "second report"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second item is written with backslashes and a leading one. It must select the same file
    // as "docs/report 2.txt" would.
    auto r = wait(s->Restore(Context::Background(), {.SnapshotID = snapshotID,
                                                     .Select = {"docs/report 1.txt", "\\docs\\report 2.txt"},
                                                     .Target = target.string(),
                                                     .Conflict = c.policy}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    EXPECT_EQ(tree(target), c.want);
  }
}

TEST_F(KopiaRealTest, ManySeparateItemsRestoreThroughAStagingFolder) {
  auto target = dir->path() / "staged";
  writeFile(target / "many" / "f00.txt", "kept");
  // Skip has to come first: it fills in the 24 missing files, and keep-both then finds all 25
  // names taken and writes a copy beside each. That makes the 50 files counted at the end.
  for (auto policy : {ConflictPolicy::kSkip, ConflictPolicy::kKeepBoth}) {
    SCOPED_TRACE(policy);
    auto r = wait(s->Restore(
        Context::Background(),
        {.SnapshotID = snapshotID, .Select = {"many"}, .Target = target.string(), .Conflict = ConflictPolicy(policy)}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    auto got = tree(target);
    // The local file must survive both rounds, since neither policy may replace it.
    EXPECT_EQ(got["many/f00.txt"], "kept");
    EXPECT_EQ(got["many/f24.txt"], "file 24");
    // Looks in the folder that holds the target. No staging folder may be left there once the
    // restore has ended.
    for (const auto& e : fs::directory_iterator(dir->path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".fh-restore-"));
    }
  }
  auto got = tree(target);
  EXPECT_EQ(got.size(), 50u) << "skip added 24 files, keep-both a copy beside each of the 25";
  EXPECT_EQ(got["many/f00 (restored).txt"], "file 0");
}

// A link or junction already inside the target (target/docs -> elsewhere) must never lead the
// restore out of the target, whatever the conflict choice: the link is left alone and the
// result says so, and the rest is restored.
TEST_F(KopiaRealTest, RestoresNeverWriteThroughLinksInTheTarget) {
  struct Case {
    const char* name;
    ConflictPolicy policy;
    // Empty restores the whole snapshot.
    std::vector<std::string> select;
    const char* link;   // inside the target
    bool linkToFolder;  // else to a file
    const char* kept;   // a file restored beside the link
  };
  const Case cases[] = {
      {"overwrite, whole snapshot, folder link", ConflictPolicy::kOverwrite, {}, "docs", true, "unicode/résumé ✓.txt"},
      {"overwrite, whole snapshot, file link", ConflictPolicy::kOverwrite, {}, "data.bin", false, "docs/report 1.txt"},
      {"overwrite, selection below the link",
       ConflictPolicy::kOverwrite,
       {"docs/report 1.txt", "many/f01.txt"},
       "docs",
       true,
       "many/f01.txt"},
      {"skip, selection of the linked folder", ConflictPolicy::kSkip, {"docs", "many"}, "docs", true, "many/f02.txt"},
      {"keep-both, selection below the link",
       ConflictPolicy::kKeepBoth,
       {"docs/report 2.txt", "many"},
       "docs",
       true,
       "many/f03.txt"},
      {"skip, whole snapshot, folder link", ConflictPolicy::kSkip, {}, "docs", true, "many/f04.txt"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case has a target and an outside folder of its own, so nothing left by one case can
    // hide or cause a failure in the next.
    auto root = dir->path() / fmt::format("links{}", n++);
    auto target = root / "target";
    auto elsewhere = root / "elsewhere";
    // The file has the same name as one in the snapshot. A restore that followed the file link
    // would overwrite it, and one that followed the folder link would add files next to it; the
    // comparison of `elsewhere` catches both.
    writeFile(elsewhere / "data.bin", "not to be touched");
    fs::create_directories(target);
    std::error_code ec;
    if (c.linkToFolder) {
      fs::create_directory_symlink(elsewhere, target / c.link, ec);
    } else {
      fs::create_symlink(elsewhere / "data.bin", target / c.link, ec);
    }
    // Making links can need extra rights, on Windows for instance. The error code avoids an
    // exception, and the skip ends the whole test, not only this case.
    if (ec) GTEST_SKIP() << "cannot make links here: " << ec.message();

    auto r = wait(
        s->Restore(Context::Background(),
                   {.SnapshotID = snapshotID, .Select = c.select, .Target = target.string(), .Conflict = c.policy}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    EXPECT_EQ(tree(elsewhere), (std::map<std::string, std::string>{{"data.bin", "not to be touched"}}))
        << "nothing was written through the link";
    // is_symlink looks at the link itself, so it would turn false if the restore had replaced the
    // link with a real file or folder.
    EXPECT_TRUE(fs::is_symlink(target / c.link)) << "the link is left as it is";
    EXPECT_TRUE(fs::exists(target / PathFromUtf8(c.kept))) << "the rest is restored";
    bool reported = false;
    for (const auto& sk : r.Skipped) {
      // The entry carries the link's full path in the target, even when the selection named a file
      // below it, such as "docs/report 1.txt".
      if (sk.Path == (target / c.link).string()) {
        reported = true;
        EXPECT_NE(sk.Reason.find("symbolic link"), std::string::npos) << sk.Reason;
      }
    }
    EXPECT_TRUE(reported) << "the result names the link it left alone";
    EXPECT_GT(r.SkippedCount, 0);
    EXPECT_GT(r.FilesNew, 0);
  }
}

// Skipping everything is not a silent success: the result counts what was skipped and why, and
// the progress had a total to show a percent against.
TEST_F(KopiaRealTest, ARestoreThatSkipsEverythingSaysSo) {
  auto target = dir->path() / "all-skipped";
  std::vector<std::string> select = {"docs/report 1.txt", "docs/report 2.txt"};
  // Fills an empty target, so nothing is in the way and both files are new. The second restore
  // then finds both names taken.
  auto once =
      wait(s->Restore(Context::Background(), {.SnapshotID = snapshotID, .Select = select, .Target = target.string()}));
  ASSERT_FALSE(once.Err.has_value()) << once.Err->message();
  EXPECT_EQ(once.FilesNew, 2);
  std::vector<Progress> progress;
  auto again = wait(
      s->Restore(
          Context::Background(),
          {.SnapshotID = snapshotID, .Select = select, .Target = target.string(), .Conflict = ConflictPolicy::kSkip}),
      &progress);
  ASSERT_FALSE(again.Err.has_value()) << again.Err->message();
  EXPECT_EQ(again.FilesNew, 0);
  EXPECT_EQ(again.SkippedCount, 2);
  ASSERT_EQ(again.Skipped.size(), 2u);
  EXPECT_EQ(again.Skipped[0].Reason, "already exists; the file that was there is kept");

  // A whole-snapshot restore reports against the snapshot's size.
  std::vector<Progress> whole;
  auto all =
      wait(s->Restore(Context::Background(), {.SnapshotID = snapshotID, .Target = (dir->path() / "whole").string()}),
           &whole);
  ASSERT_FALSE(all.Err.has_value()) << all.Err->message();
  EXPECT_GT(all.FilesNew, 30);
  EXPECT_GT(all.BytesScanned, 3 << 20);
  bool total = false;
  // One update that has both a total and a percent is enough. The total must exceed 3 << 20 bytes,
  // the size of data.bin alone, so a figure for only the small files would not pass.
  for (const auto& p : whole) total = total || (p.BytesTotal > 3 << 20 && p.Percent > 0);
  EXPECT_TRUE(total) << "no progress carried a total";
}

// Uses a repository of its own, because the program may have to be a different one: a superuser
// can read files whatever their permissions say, and then nothing would be skipped.
TEST(KopiaRealUnreadableTest, UnreadableFileAndFolderAreSkipped) {
  if (!fs::exists(kopiaPath())) GTEST_SKIP() << "no Kopia";
  fh::testing::TempDir dir;
  auto base = dir / "base";
  for (const char* sub : {"cache", "logs"}) fs::create_directories(base / sub);
  writeFile(dir / "src" / "ok.txt", "fine");
  writeFile(dir / "src" / "locked.txt", "secret");
  writeFile(dir / "src" / "closed" / "inside.txt", "hidden");
  auto bin = testdata::unprivilegedKopia(kopiaPath(), dir.path());
  // An empty path means that files cannot be made unreadable for Kopia on this machine.
  if (bin.empty()) GTEST_SKIP() << "cannot make unreadable files here";
  // Permissions are taken away only after every file has been written, since "closed" could not be
  // filled afterwards.
  testdata::makeUnreadable(dir / "src" / "locked.txt");
  testdata::makeUnreadable(dir / "src" / "closed");
  auto eng = Engine::New(bin, base.string(), "");
  auto ctx = Context::Background();
  ASSERT_TRUE(eng->InitRepository(ctx, "pw", {}).has_value());
  auto s = eng->Connect(ctx, "pw", {});
  ASSERT_TRUE(s.has_value()) << s.error().message();
  auto r = wait((*s)->Backup(ctx, {.Root = (dir / "src").string()}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  EXPECT_FALSE(r.SnapshotID.empty());
  // Two, although three files are out of reach: the closed folder counts once, and inside.txt is
  // never seen because its folder cannot be listed. The backup still succeeds and produces a
  // snapshot.
  EXPECT_EQ(r.SkippedCount, 2);
  std::set<std::string> skipped;
  for (const auto& f : r.Skipped) {
    skipped.insert(f.Path);
    EXPECT_NE(f.Reason.find("permission denied"), std::string::npos) << f.Reason;
  }
  EXPECT_EQ(skipped, (std::set<std::string>{"locked.txt", "closed"}));
}

TEST(KopiaRealCancelTest, CancellingABackupEndsKopiaWithinTwoSeconds) {
  if (!fs::exists(kopiaPath())) GTEST_SKIP() << "no Kopia";
  fh::testing::TempDir dir;
  // Eight files of 64 MiB, 512 MiB in all and each with its own seed, keep Kopia busy long enough
  // for the cancel to arrive in the middle of the work.
  for (int i = 0; i < 8; ++i) writeRandom(dir / "src" / fmt::format("d{}.bin", i), 64 << 20, i);
  auto eng = Engine::New(kopiaPath(), (dir / "base").string(), "");
  auto bg = Context::Background();
  ASSERT_TRUE(eng->InitRepository(bg, "pw", {}).has_value());
  auto s = eng->Connect(bg, "pw", {});
  ASSERT_TRUE(s.has_value());
  // Only the backup runs under the context that is cancelled; the set-up and the waiting use `bg`.
  auto ctx = bg.WithCancel();
  auto streams = (*s)->Backup(ctx, {.Root = (dir / "src").string()});
  // The first update is sent just before Kopia's snapshot starts; wait for Kopia to be there.
  ASSERT_TRUE(streams.Progress->Recv(bg).has_value());
  // The path of the config file tells this repository's Kopia processes from others on the
  // machine.
  auto config = dir / "base" / "kopia.config";
  while (testdata::kopiaProcessesUsing(config) == 0 && !streams.Result->Closed()) std::this_thread::yield();
  // The clock starts once Kopia has been seen running, so only the time needed to end it is
  // measured.
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  auto r = wait(streams);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_TRUE(r.SnapshotID.empty());
  // The outcome could arrive while the program lives on, so the process itself is checked as well.
  EXPECT_EQ(testdata::kopiaProcessesUsing(config), 0);
}

// The figures a backup reports are read from the folder repository and from what the snapshot
// printed; Kopia's own blob listing and snapshot statistics must tell the same.
TEST(KopiaRealFiguresTest, BackupFiguresMatchKopiasListings) {
  if (!fs::exists(kopiaPath())) GTEST_SKIP() << "no Kopia";
  fh::testing::TempDir dir;
  auto src = dir / "src";
  for (int i = 0; i < 150; ++i)
    writeRandom(src / fmt::format("d{}", i % 7) / fmt::format("f{}.bin", i), 2000 + i * 97, i);
  writeRandom(src / "big.bin", 4 << 20, 99);
  // A link counts in Kopia's hashing but not in its statistics. Where links cannot be made
  // (Wine), the figures are still compared without one.
  std::error_code linkErr;
  // The link's target is relative to the folder that holds the link, so it points to src/big.bin.
  fs::create_symlink("big.bin", src / "link", linkErr);
  auto eng = Engine::New(kopiaPath(), (dir / "base").string(), "");
  auto bg = Context::Background();
  ASSERT_TRUE(eng->InitRepository(bg, "pw", {}).has_value());
  auto c = eng->Connect(bg, "pw", {});
  ASSERT_TRUE(c.has_value());
  // The concrete type is needed for listSnapshots, which gives Kopia's own statistics for each
  // snapshot; the public listing is not used for this comparison.
  auto s = std::dynamic_pointer_cast<session>(*c);
  ASSERT_TRUE(s);
  // Adds up the lengths of all blobs as Kopia lists them. Output that cannot be read as JSON
  // counts as an empty list, so the sum is then 0.
  auto blobSum = [&] {
    Engine::Output out;
    EXPECT_TRUE(eng->runWith(bg, "pw", false, {}, {"blob", "list", "--json"}, out).has_value());
    int64_t sum = 0;
    for (const auto& b : json::Unmarshal<std::vector<WireBlob>>(out.Stdout).value_or(std::vector<WireBlob>{}))
      sum += b.Length;
    return sum;
  };
  // Allows a difference of one percent of the wanted figure, rounded down: 50000 bytes for
  // 5000000. Below 100 the two must be equal.
  auto near = [](int64_t got, int64_t want) { return std::llabs(got - want) <= want / 100; };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The steps run in order on one repository. The paths d1/f1.bin and d3/f3.bin follow the i % 7
  // rule above, so the second step really changes one existing file and removes another, and
  // new.bin is the only added name.
  const Step steps[] = {
      {"first backup", [] {}},
      {"a few files changed, added and removed",
       [&] {
         writeRandom(src / "d1" / "f1.bin", 5000, 1001);
         writeRandom(src / "d2" / "new.bin", 70000, 1002);
         fs::remove(src / "d3" / "f3.bin");
       }},
      {"nothing changed", [] {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // Taken right before the backup, so the difference afterwards is what this backup alone added
    // to the repository.
    int64_t before = blobSum();
    auto r = wait(s->Backup(bg, {.Root = src.string()}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    int64_t uploaded = blobSum() - before;
    auto list = s->listSnapshots(bg);
    ASSERT_TRUE(list.has_value());
    auto it = std::find_if(list->begin(), list->end(), [&](const WireSnapshot& x) { return x.ID == r.SnapshotID; });
    ASSERT_NE(it, list->end());
    EXPECT_TRUE(near(r.BytesUploaded, uploaded)) << r.BytesUploaded << " vs " << uploaded;
    EXPECT_TRUE(near(r.BytesScanned, it->Stats.TotalSize)) << r.BytesScanned << " vs " << it->Stats.TotalSize;
    // Counts of files have no tolerance, unlike the sizes above.
    EXPECT_EQ(r.FilesNew, it->Stats.NonCachedFiles);
  }
  (void)(*c)->Close();
}

// WebDAV storage on rclone with client certificates, reached through the TLS bridge.
TEST(KopiaWebdavTest, BacksUpAndRestoresThroughTheBridge) {
  if (!fs::exists(kopiaPath())) GTEST_SKIP() << "no Kopia";
  using namespace tlsbridge::testdata;
  fh::testing::TempDir dir;
  TestCA ca("Fernhollow test CA");
  auto server = ca.Server({"127.0.0.1"}, {});
  auto client = ca.Client("pc-1");
  fs::create_directories(dir / "dav" / "repo");
  std::string whyNot;
  // A null result means that rclone cannot be used here; whyNot then holds the reason, which
  // becomes the skip message.
  auto rclone = StartRclone(dir / "dav", dir / "rclone", server, ca.CertPEM(), whyNot);
  if (!rclone) GTEST_SKIP() << whyNot;
  RepoConfig cfg{.URL = fmt::format("https://127.0.0.1:{}/repo", rclone->Port()),
                 .CACertPEM = ca.CertPEM(),
                 .ClientCertPEM = client.certPEM,
                 .ClientKeyPEM = client.keyPEM};
  writeRandom(dir / "src" / "big.bin", 24 << 20, 3);  // larger than one Kopia pack
  writeFile(dir / "src" / "note.txt", "hello over webdav");
  auto ctx = Context::Background();

  // Without the client certificate the server refuses the connection.
  {
    // Has a base folder of its own, so the refused attempt leaves nothing behind that the real
    // engine below would pick up.
    auto bare = Engine::New(kopiaPath(), (dir / "bare").string(), "");
    // The CA certificate stays in place: the client can still verify the server, and the missing
    // client certificate is the only difference from the working configuration.
    auto noCert = cfg;
    noCert.ClientCertPEM.clear();
    noCert.ClientKeyPEM.clear();
    auto r = bare->InitRepository(ctx, "pw", noCert);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("cannot reach the backup server at")) << r.error().message();
    (void)bare->Close();
  }

  auto eng = Engine::New(kopiaPath(), (dir / "base").string(), "");
  auto init = eng->InitRepository(ctx, "pw", cfg);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  auto s = eng->Connect(ctx, "pw", cfg);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // A port recorded in the base folder shows that the bridge was started for this connection.
  EXPECT_GT(readBridgePort(dir / "base" / "bridge.port"), 0);
  auto b = wait((*s)->Backup(ctx, {.Root = (dir / "src").string()}));
  ASSERT_FALSE(b.Err.has_value()) << b.Err->message();
  auto r = wait((*s)->Restore(ctx, {.SnapshotID = b.SnapshotID, .Target = (dir / "out").string()}));
  ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
  // Nothing is excluded in this backup, so the restored tree must equal the source exactly.
  EXPECT_EQ(tree(dir / "out"), tree(dir / "src"));

  // The server goes away: the failure names it and is classed unreachable. Kopia itself
  // retries for minutes; the caller's deadline ends it and the bridge tells why.
  rclone->Stop();
  // Without this limit the call would last as long as Kopia keeps retrying. Although it is the
  // deadline that ends the call, the error must still tell of the unreachable server and not of a
  // timeout.
  auto list = (*s)->ListSnapshots(ctx.WithTimeout(15s), {});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().message().starts_with("cannot reach the backup server at")) << list.error().message();
  EXPECT_EQ(classify(&list.error()).str(), "unreachable");
  (void)(*s)->Close();
}

// The repository measured by listing the WebDAV folders through the bridge tells the same
// totals as Kopia's own blob listing, before and after backups of every kind; the figures a
// backup reports follow from them.
TEST(KopiaWebdavTest, FolderListingMatchesKopiasBlobList) {
  if (!fs::exists(kopiaPath())) GTEST_SKIP() << "no Kopia";
  using namespace tlsbridge::testdata;
  fh::testing::TempDir dir;
  TestCA ca("Fernhollow test CA");
  auto server = ca.Server({"127.0.0.1"}, {});
  auto client = ca.Client("pc-1");
  fs::create_directories(dir / "dav" / "store" / "my repo");
  std::string whyNot;
  auto rclone = StartRclone(dir / "dav", dir / "rclone", server, ca.CertPEM(), whyNot);
  if (!rclone) GTEST_SKIP() << whyNot;
  // A path the bridge puts in front of every request, with a name that must be encoded.
  RepoConfig cfg{.URL = fmt::format("https://127.0.0.1:{}/store/my%20repo", rclone->Port()),
                 .CACertPEM = ca.CertPEM(),
                 .ClientCertPEM = client.certPEM,
                 .ClientKeyPEM = client.keyPEM};
  auto src = dir / "src";
  // 200 files spread over d0 to d8, from 3000 bytes up to 3000 + 199 * 131 = 29069.
  for (int i = 0; i < 200; ++i)
    writeRandom(src / fmt::format("d{}", i % 9) / fmt::format("f{}.bin", i), 3000 + i * 131, i);
  writeRandom(src / "big.bin", 6 << 20, 5);
  auto ctx = Context::Background();
  auto eng = Engine::New(kopiaPath(), (dir / "base").string(), "");
  auto init = eng->InitRepository(ctx, "pw", cfg);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  auto c = eng->Connect(ctx, "pw", cfg);
  ASSERT_TRUE(c.has_value()) << c.error().message();
  // Gives the bridge's port and the Authorization value, which bridgePropfind needs to reach the
  // same storage as Kopia does. It is read after Connect has succeeded.
  auto access = eng->storageAccess();
  ASSERT_TRUE(access.has_value());

  struct Totals {
    int64_t bytes = 0, blobs = 0;
    bool marker = false;
  };
  // Turns the totals into a value that EXPECT_EQ can compare in one go.
  auto tuple = [](const Totals& t) { return std::tuple(t.bytes, t.blobs, t.marker); };
  // The reference side: Kopia's own list. Kopia names a blob by its ID, so the marker is
  // "kopia.repository" here, while the folder walk sees the file "kopia.repository.f".
  auto blobList = [&] {
    Engine::Output out;
    EXPECT_TRUE(eng->runWith(ctx, "pw", false, {}, {"blob", "list", "--json"}, out).has_value());
    Totals t;
    for (const auto& b : json::Unmarshal<std::vector<WireBlob>>(out.Stdout).value_or(std::vector<WireBlob>{})) {
      t.bytes += b.Length;
      ++t.blobs;
      t.marker = t.marker || b.ID == "kopia.repository";
    }
    return t;
  };
  // The side under test: the folder walk, sent through the bridge. A failed walk is reported and
  // gives zero totals, so the comparison that follows fails too.
  auto listed = [&] {
    auto t = walkDavRepository(ctx, bridgePropfind(access->port, access->authorization));
    EXPECT_TRUE(t.has_value()) << t.error().message();
    return t ? Totals{t->bytes, t->blobs, t->marker} : Totals{};
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  // The first two paths fit the i % 9 rule above, so they replace existing files; new.bin is the
  // added one. New seeds make sure that their contents differ from anything already stored.
  const Step steps[] = {
      {"first backup", [] {}},
      {"two files of two hundred changed, one added",
       [&] {
         writeRandom(src / "d1" / "f1.bin", 4000, 2001);
         writeRandom(src / "d4" / "f4.bin", 9000, 2002);
         writeRandom(src / "d5" / "new.bin", 50000, 2003);
       }},
      {"nothing changed", [] {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    // A step changes only the source, so the repository is still as the last backup left it. In
    // the first round this compares a repository that has been created but holds no backup yet.
    Totals before = blobList();
    EXPECT_EQ(tuple(listed()), tuple(before));
    auto r = wait((*c)->Backup(ctx, {.Root = src.string()}));
    ASSERT_FALSE(r.Err.has_value()) << r.Err->message();
    Totals after = blobList();
    EXPECT_EQ(tuple(listed()), tuple(after));
    EXPECT_TRUE(after.marker);
    // Must match to the byte. The repository can also end up smaller than before, in which case
    // the reported figure is held at zero: 900 bytes after 1000 gives 0, not -100.
    EXPECT_EQ(r.BytesUploaded, std::max<int64_t>(0, after.bytes - before.bytes));
  }
  (void)(*c)->Close();
}

}  // namespace
}  // namespace fh::engine::kopia
