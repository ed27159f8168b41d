// The repository commands against the real Kopia program and a repository made the way the
// agent makes one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <signal.h>

#include "testing/child.h"
#endif

#include "base/environ.h"
#include "base/files.h"
#include "ctl/ctl.h"
#include "engine/kopia/kopia.h"
#include "process/process.h"
#include "testing/drain.h"
#include "testing/temp_dir.h"

namespace fh::ctl {
namespace {

namespace fs = std::filesystem;

// The repository is created and opened with this, and run() hands it over as the passphrase unless
// a test passes another one.
constexpr const char* kPass = "fhctl test passphrase";

// An FH_KOPIA variable in the environment wins over the path compiled in. If nothing exists at the
// resulting path, the suite sets up nothing and its tests are skipped.
std::string kopiaPath() {
  return Getenv("FH_KOPIA").value_or(FH_KOPIA_DEFAULT);
}

// A file that cannot be opened reads as empty, so a comparison with the expected content is what
// fails. Binary mode keeps line endings as they are on disk.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first and replaces an existing file. Binary mode matters because the
// tests compare exact byte counts.
void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The fixed seed gives the same bytes on each call with the same arguments. Random content hardly
// compresses, so a backup or restore really has to move about `n` bytes.
std::string randomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Relative path (forward slashes) to content, for every file below `root`.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A target that was never created compares as an empty tree, where the directory iterator would
  // throw instead.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders themselves are not recorded, so an empty folder left behind does not show up in a
    // comparison of two trees.
    if (!e.is_regular_file()) continue;
    std::string rel = PathToUtf8(e.path().lexically_relative(root));
    // Windows paths come with backslashes; turning them round lets the tests use the same keys on
    // each platform.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out[rel] = readAll(e.path());
  }
  return out;
}

// The prefix is compared as plain text, not by path component. Pass "docs/" with its slash to get
// a folder's files, or a full relative path such as "a.txt" to pick one file.
std::map<std::string, std::string> only(const std::map<std::string, std::string>& t, std::string_view prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : t) {
    if (k.starts_with(prefix)) out[k] = v;
  }
  return out;
}

// The code starts at -1, which no test expects, until run() stores what the command returned.
struct Outcome {
  int rc = -1;
  std::string out;
  std::string err;
};

// One repository for the suite with two machines' snapshots: "pc-1"/"Docs" and "pc-2"/"Photos".
class FhctlRepoTest : public ::testing::Test {
 protected:
  // Null until the suite's setup has found Kopia. base() and docs() dereference it, so they must
  // not be called before that.
  static inline fh::testing::TempDir* dir;
  static inline std::string docsID, photosID;
  // Keeps the message of a failed setup step. Setup for the whole suite just returns early, and
  // SetUp() then fails each test with this text.
  static inline std::string setupError;

  static fs::path base() { return dir->path() / "base"; }
  static fs::path docs() { return dir->path() / "docs-src"; }

  // Builds the source files, creates the repository, backs up both sources through the engine and
  // closes the connection. The tests share the result, so each one restores into a target folder
  // of its own and leaves the sources alone.
  static void SetUpTestSuite() {
    if (!fs::exists(kopiaPath())) return;
    dir = new fh::testing::TempDir();
    writeFile(docs() / "docs" / "report 1.txt", "first report");
    writeFile(docs() / "docs" / "two  spaces.txt", "double");
    // Built from UTF-8: a narrow literal would go through the ANSI code page on Windows.
    writeFile(docs() / PathFromUtf8("r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93/lettre \xC3\xA0 Zo\xC3\xAB.txt"), "unicode");
    writeFile(docs() / "a.txt", "top-level a");
    // 300 << 10 is 307200 bytes, which the browse test expects to see listed as "300.0 KB".
    writeFile(docs() / "big.bin", randomBytes(300 << 10, 1));
    // Enough separate missing files that a skip restore beside existing ones goes staged.
    for (int i = 0; i < 25; ++i) {
      // "new 0" to "new 9" are 5 bytes long and "new 10" to "new 24" are 6, together 10 * 5 + 15 *
      // 6 = 140 bytes. The browse test counts them into the size of "many".
      writeFile(docs() / "many" / fmt::format("d{:02}", i) / "new.txt", fmt::format("new {}", i));
    }
    // 24 MiB that barely compress keep a restore busy for a while, which the cancel and interrupt
    // tests need in order to catch one at work. It also makes the snapshot far larger than the 64
    // KB drive of the last test.
    writeFile(docs() / "many" / "d00" / "slow.bin", randomBytes(24 << 20, 2));
    auto photos = dir->path() / "photos-src";
    writeFile(photos / "cat.jpg", "meow");

    auto ctx = Context::Background();
    auto eng = engine::kopia::Engine::New(kopiaPath(), base().string(), "");
    if (auto r = eng->InitRepository(ctx, kPass, {}); !r) {
      setupError = r.error().message();
      return;
    }
    auto s = eng->Connect(ctx, kPass, {});
    if (!s) {
      setupError = s.error().message();
      return;
    }
    // Runs one backup to its end and returns the snapshot's ID, or an empty string if no result
    // arrived. Errors go to setupError, because an assertion in this lambda could not stop the
    // suite.
    auto backup = [&](const char* client, const char* name, const fs::path& root) -> std::string {
      auto streams =
          (*s)->Backup(ctx, {.ClientID = client, .SourceName = name, .SourceID = name, .Root = root.string()});
      auto r = testing::Drain(*streams.Progress, *streams.Result);
      if (!r || r->Err) setupError = r ? r->Err->message() : "no backup result";
      return r ? r->SnapshotID : "";
    };
    docsID = backup("pc-1", "Docs", docs());
    photosID = backup("pc-2", "Photos", photos);
    (void)(*s)->Close();
    // fhctl connects on its own, as on a machine that has never connected.
    fs::remove(base() / "kopia.config");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // Both the skip and the failed assertion end the test before its body runs, so the bodies can
  // rely on `dir` and the two snapshot IDs.
  void SetUp() override {
    if (!fs::exists(kopiaPath())) GTEST_SKIP() << "no Kopia at " << kopiaPath();
    ASSERT_EQ(setupError, "");
  }

  // Calls the command's entry point inside the test process with captured streams, so no program
  // is started for fhctl itself. Kopia still runs as a real program against the shared repository.
  static Outcome run(std::vector<std::string> args, Context ctx = Context::Background(), bool terminal = false,
                     std::string pass = kPass) {
    std::ostringstream out, err;
    Env env{.out = out,
            .err = err,
            .getenv = [&](const std::string& name) -> std::optional<std::string> {
              // Any other variable reads as unset, so settings on the developer's machine cannot
              // change what the command does through this lookup.
              if (name == "FERNHOLLOW_PASSPHRASE") return pass;
              return std::nullopt;
            },
            .ctx = ctx,
            .kopia = kopiaPath(),
            .errIsTerminal = terminal};
    // The flag goes right after the command name: {"browse", "-path", "docs"} becomes {"browse",
    // "-repo", base, "-path", "docs"}. `args` must therefore hold at least the command name.
    args.insert(args.begin() + 1, {"-repo", base().string()});
    Outcome o;
    o.rc = ctl::Run(env, args);
    o.out = out.str();
    o.err = err.str();
    return o;
  }
};

// The cells of a table row, cut at the header's column starts (the cells before the last are
// plain ASCII here, so byte offsets are character offsets).
std::vector<std::string> cells(const std::string& header, const std::string& row,
                               const std::vector<std::string>& cols) {
  std::vector<size_t> at;
  // Each title must occur in the header, and `cols` must follow the order on screen, since a cell
  // ends where the next title begins.
  for (const auto& c : cols) at.push_back(header.find(c));
  std::vector<std::string> out;
  for (size_t i = 0; i < at.size(); ++i) {
    std::string cell = i + 1 < at.size() ? row.substr(at[i], at[i + 1] - at[i]) : row.substr(at[i]);
    // Only the padding at the end is cut, so double spaces inside a cell survive. For a blank cell
    // find_last_not_of gives npos, npos + 1 wraps to 0 and the whole cell is erased.
    if (i + 1 < at.size()) cell.erase(cell.find_last_not_of(' ') + 1);
    out.push_back(cell);
  }
  return out;
}

// The newline at the end does not produce an extra empty element: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST_F(FhctlRepoTest, SnapshotsListsAndFiltersByClientAndSource) {
  auto all = tree(docs());
  // The expected size is summed from the source files on disk, so adding a file to the setup does
  // not break this test.
  int64_t docsBytes = 0;
  for (const auto& [_, content] : all) docsBytes += static_cast<int64_t>(content.size());
  const std::vector<std::string> cols = {"SNAPSHOT ID", "CLIENT", "SOURCE", "CREATED", "SIZE", "FILES"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"no filter", {"snapshots"}, {docsID, photosID}},
      {"by client", {"snapshots", "-client", "pc-1"}, {docsID}},
      {"by source", {"snapshots", "-source", "Photos"}, {photosID}},
      {"both filters", {"snapshots", "-client", "pc-2", "-source", "Photos"}, {photosID}},
      {"filters that match nothing together", {"snapshots", "-client", "pc-2", "-source", "Docs"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = run(c.args);
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.err, "");
    if (c.ids.empty()) {
      // Finding nothing is a success with exit code 0, and the notice goes to standard output
      // without a table header.
      EXPECT_EQ(o.out, "no snapshots\n");
      continue;
    }
    auto ls = lines(o.out);
    // One header line plus one row per expected snapshot. Together with the set comparison at the
    // end this also catches a snapshot listed twice: the count fits, but the set comes out too
    // small.
    ASSERT_EQ(ls.size(), c.ids.size() + 1) << o.out;
    EXPECT_TRUE(std::regex_match(ls[0], std::regex("SNAPSHOT ID {2,}CLIENT {2,}SOURCE {2,}CREATED {2,}SIZE {2,}FILES")))
        << ls[0];
    std::set<std::string> seen;
    for (size_t i = 1; i < ls.size(); ++i) {
      auto row = cells(ls[0], ls[i], cols);
      seen.insert(row[0]);
      // A date and time to the second, followed by either Z or a numeric offset, so the test
      // passes in any time zone.
      EXPECT_TRUE(std::regex_match(row[3], std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))"))) << row[3];
      if (row[0] == docsID) {
        EXPECT_EQ(row[1], "pc-1");
        EXPECT_EQ(row[2], "Docs");
        EXPECT_EQ(row[4], HumanSize(docsBytes));
        EXPECT_EQ(row[5], std::to_string(all.size()));
      } else {
        // Any ID other than the first one is taken to be the photo snapshot. A wrong ID would
        // still be caught by the comparison of `seen` below.
        EXPECT_EQ(row[1], "pc-2");
        EXPECT_EQ(row[2], "Photos");
        // The only file in that source is "meow", 4 bytes.
        EXPECT_EQ(row[4], "4 B");
        EXPECT_EQ(row[5], "1");
      }
    }
    EXPECT_EQ(seen, std::set<std::string>(c.ids.begin(), c.ids.end()));
  }
}

TEST_F(FhctlRepoTest, BrowseListsTopLevelAndSubpathsWithSpacesAndUnicode) {
  const std::string unicodeDir = "r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93";
  struct Case {
    const char* name;
    std::string path;
    std::set<std::vector<std::string>> rows;  // type, size, path
  };
  const Case cases[] = {
      {"top",
       "",
       {{"file", "11 B", "a.txt"},
        {"file", "300.0 KB", "big.bin"},
        {"dir", HumanSize(12 + 6), "docs"},
        {"dir", HumanSize((24 << 20) + 25 * 5 + 15 * 1), "many"},
        {"dir", "7 B", unicodeDir}}},
      {"a folder", "docs", {{"file", "12 B", "docs/report 1.txt"}, {"file", "6 B", "docs/two  spaces.txt"}}},
      {"a unicode folder", unicodeDir, {{"file", "7 B", unicodeDir + "/lettre \xC3\xA0 Zo\xC3\xAB.txt"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty -path lists the top level of the snapshot, and the paths printed always start from
    // there, as in "docs/report 1.txt". Folders show the total size of everything below them, 12 +
    // 6 bytes for "docs".
    auto o = run({"browse", "-snapshot", docsID, "-path", c.path});
    ASSERT_EQ(o.rc, 0) << o.err;
    auto ls = lines(o.out);
    ASSERT_FALSE(ls.empty());
    EXPECT_TRUE(std::regex_match(ls[0], std::regex("TYPE {2,}SIZE {2,}PATH"))) << ls[0];
    std::set<std::vector<std::string>> rows;
    // Rows are cut at the header's columns rather than at runs of spaces, so "two  spaces.txt"
    // comes through whole. Collecting them in a set leaves the order of the listing open.
    for (size_t i = 1; i < ls.size(); ++i) rows.insert(cells(ls[0], ls[i], {"TYPE", "SIZE", "PATH"}));
    EXPECT_EQ(rows, c.rows) << o.out;
  }
  // An ID that is not in the repository must fail with the command's own error prefix and not
  // print an empty listing.
  auto missing = run({"browse", "-snapshot", "kffffffffffffffffffffffffffffffff"});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_TRUE(missing.err.starts_with("fhctl: browse: ")) << missing.err;
}

TEST_F(FhctlRepoTest, RestoresWholeSnapshotAndSelectionsByteForByte) {
  auto original = tree(docs());
  auto target = dir->path() / "whole";
  auto o = run({"restore", "-snapshot", docsID, "-target", target.string()});
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("restored snapshot {} to {}\n", docsID, target.string()));
  EXPECT_EQ(o.err, "") << "nothing on a standard error that is not a terminal";
  EXPECT_EQ(tree(target), original);

  // Spaces and empty pieces of the list are dropped; a terminal gets a progress line that is
  // cleared at the end.
  auto picked = dir->path() / "picked";
  // The list has three pieces and the middle one is blank, which is why the message below counts 2
  // paths. The last argument makes the command believe that standard error is a terminal.
  o = run({"restore", "-snapshot", docsID, "-target", picked.string(), "-select", " docs/report 1.txt , ,many/d03"},
          Context::Background(), true);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out, fmt::format("restored 2 path(s) from snapshot {} to {}\n", docsID, picked.string()));
  EXPECT_TRUE(o.err.starts_with("\r")) << o.err;
  EXPECT_NE(o.err.find(" files"), std::string::npos) << o.err;
  // Looks for the last carriage return before the final character and requires nothing but spaces
  // between the two. In "\r12 files\r        \r", 19 characters, the search finds index 9, and the
  // first non-space after it is at 18, the last position.
  EXPECT_EQ(o.err.find_first_not_of(' ', o.err.rfind('\r', o.err.size() - 2) + 1), o.err.size() - 1)
      << "the last redraw blanks the line";
  // A file and a folder were selected, so the expected tree is the union of both. Comparing whole
  // trees also proves that nothing outside the selection was written.
  auto want = only(original, "docs/report 1.txt");
  want.merge(only(original, "many/d03/"));
  EXPECT_EQ(tree(picked), want);

  // A bare folder name is a folder in the working directory.
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so other tests would see this change too.
  fs::current_path(dir->path());
  o = run({"restore", "-snapshot", docsID, "-target", "relative", "-select", "a.txt"});
  // Goes back before any assertion: a failing ASSERT returns at once and would leave the later
  // tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_EQ(o.rc, 0) << o.err;
  // The message repeats the target as it was typed, not the absolute path it stands for.
  EXPECT_EQ(o.out, fmt::format("restored 1 path(s) from snapshot {} to relative\n", docsID));
  EXPECT_EQ(tree(dir->path() / "relative"), only(original, "a.txt"));
}

TEST_F(FhctlRepoTest, ConflictPoliciesAgainstExistingFiles) {
  auto original = tree(docs());
  struct Case {
    const char* conflict;
    std::map<std::string, std::string> want;  // under docs/
  };
  const Case cases[] = {
      {"overwrite", {{"docs/report 1.txt", "first report"}, {"docs/two  spaces.txt", "double"}}},
      {"skip", {{"docs/report 1.txt", "local edit"}, {"docs/two  spaces.txt", "double"}}},
      {"keep-both",
       {{"docs/report 1.txt", "local edit"},
        {"docs/report 1 (restored).txt", "first report"},
        {"docs/two  spaces.txt", "double"}}},
  };
  // Each policy gets a fresh target in which one selected file already exists with other content,
  // while "two  spaces.txt" and "a.txt" are missing. The missing ones must be restored under all
  // three policies.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflict);
    auto target = dir->path() / (std::string("conflict-") + c.conflict);
    writeFile(target / "docs" / "report 1.txt", "local edit");
    writeFile(target / "mine.txt", "untouched");
    auto o = run(
        {"restore", "-snapshot", docsID, "-target", target.string(), "-select", "docs,a.txt", "-conflict", c.conflict});
    ASSERT_EQ(o.rc, 0) << o.err;
    EXPECT_EQ(o.out, fmt::format("restored 2 path(s) from snapshot {} to {}\n", docsID, target.string()));
    auto got = tree(target);
    EXPECT_EQ(only(got, "docs/"), c.want);
    EXPECT_EQ(got["a.txt"], original["a.txt"]);
    // This file is not in the snapshot, so even "overwrite" has to leave it alone.
    EXPECT_EQ(got["mine.txt"], "untouched");
    // The two extra files are a.txt and mine.txt. For "keep-both" that makes 3 + 2 = 5, and any
    // stray temporary file would raise the count.
    EXPECT_EQ(got.size(), c.want.size() + 2);
  }
}

TEST_F(FhctlRepoTest, CancelledStagedRestoreStopsAndLeavesNoStagingFolder) {
  // Every "many/dNN" folder exists with a file of its own, so a skip restore needs one Kopia
  // command per missing file: more than the planner allows, so it restores through a staging
  // folder beside the target and merges.
  auto parent = dir->path() / "cancel";
  auto target = parent / "target";
  // These files also create `parent`, which has to exist before the watcher starts listing it.
  for (int i = 0; i < 25; ++i) writeFile(target / "many" / fmt::format("d{:02}", i) / "mine.txt", "mine");

  // The command receives a copy of this context while the watcher cancels the original, so the
  // test depends on copies sharing their cancellation.
  Context ctx = Context::Background().WithCancel();
  std::atomic<bool> sawStaging = false;
  std::atomic<bool> done = false;
  // Polls the folder beside the target while the restore runs on the test's own thread. It cancels
  // as soon as a staging folder appears, so the cancellation hits a staged restore and not an
  // earlier step.
  std::thread watcher([&] {
    while (!done) {
      for (const auto& e : fs::directory_iterator(parent)) {
        if (e.path().filename().string().starts_with(".fh-restore-")) {
          sawStaging = true;
          ctx.Cancel();  // as Ctrl+C does in the program
          return;
        }
      }
      std::this_thread::yield();
    }
  });
  auto o =
      run({"restore", "-snapshot", docsID, "-target", target.string(), "-select", "many", "-conflict", "skip"}, ctx);
  // Must come before the join. If the restore never stages, this flag is the only thing that ends
  // the watcher's loop.
  done = true;
  // The join comes before the first ASSERT, because returning with a thread still joinable would
  // terminate the whole test program.
  watcher.join();
  ASSERT_TRUE(sawStaging) << "the restore never staged: " << o.rc << " " << o.err;
  EXPECT_EQ(o.rc, 1);
  EXPECT_EQ(o.err, "fhctl: restore: cancelled (files already restored are left in place)\n");
  EXPECT_EQ(o.out, "");
  // The cancelled restore must have removed its staging folder by the time it returns, since
  // nothing waits here before looking.
  for (const auto& e : fs::directory_iterator(parent)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".fh-restore-")) << e.path();
  }
}

TEST_F(FhctlRepoTest, ConnectFailuresCreateNothing) {
  fs::remove(base() / "kopia.config");  // a first connection, which checks the passphrase
  auto o = run({"snapshots"}, Context::Background(), false, "not the passphrase");
  EXPECT_EQ(o.rc, 1);
  EXPECT_TRUE(o.err.starts_with("fhctl: connect repository: ")) << o.err;
  EXPECT_NE(o.err.find("invalid repository password"), std::string::npos) << o.err;
  // The first newline is also the last character, so the message is exactly one line.
  EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "Kopia's several lines become one";
  // The rejected passphrase must not be echoed in the error.
  EXPECT_EQ(o.err.find("not the passphrase"), std::string::npos);

  // A base folder without a repository is not given one.
  auto empty = dir->path() / "empty-base";
  fs::create_directories(empty);
  std::ostringstream out, err;
  // Built by hand because run() always points at the shared repository. This lookup answers each
  // name with the passphrase, which is enough for this one command.
  Env env{.out = out, .err = err, .getenv = [](const std::string&) { return std::optional<std::string>(kPass); }};
  env.kopia = kopiaPath();
  EXPECT_EQ(ctl::Run(env, {"snapshots", "-repo", empty.string()}), 1);
  EXPECT_TRUE(err.str().starts_with("fhctl: connect repository: ")) << err.str();
  // Searches all levels for a repository's format file, which would mean that connecting had
  // created one. A folder that is still empty passes.
  for (const auto& e : fs::recursive_directory_iterator(empty)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("kopia.repository")) << e.path();
  }
}

#ifndef _WIN32
// Kopia processes whose command line names `needle`.
std::vector<pid_t> processesNaming(const std::string& needle) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    // Process folders in /proc have purely numeric names; the other entries there are not
    // processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = readAll(e.path() / "cmdline");
    } catch (const std::exception&) {
      continue;  // the process ended while it was being read
    }
    // The kernel separates the arguments with NUL bytes. Spaces make the command line ordinary
    // text to search.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // fhctl has the target on its command line too. Asking for "kopia" as well keeps it out, so
    // none of the paths passed to fhctl may contain that word.
    if (cmdline.find("kopia") != std::string::npos && cmdline.find(needle) != std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

// Ctrl+C on the program itself: Kopia is ended with it and the program says so.
TEST_F(FhctlRepoTest, InterruptEndsKopiaAndTheProgram) {
  auto target = dir->path() / "interrupted";
  auto errFile = dir->path() / "interrupted.err";
  // Only the passphrase and Kopia's folder on PATH: nothing of the test's own environment.
  testing::Child fhctl(
      {.argv = {FH_CTL_PATH, "restore", "-repo", base().string(), "-snapshot", docsID, "-target", target.string()},
       .err = errFile,
       .inheritEnv = false,
       .env = {std::string("FERNHOLLOW_PASSPHRASE=") + kPass,
               "PATH=" + fs::path(kopiaPath()).parent_path().string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(fhctl.Started()) << fhctl.StartError();
  // Wait for Kopia's restore to be running, then interrupt the program (not Kopia).
  bool running = false;
  // Up to 20000 looks with a pause of 1 ms after each, so at least 20 seconds before giving up.
  for (int i = 0; i < 20000 && !running; ++i) {
    running = !processesNaming(target.string()).empty();
    if (!running) std::this_thread::sleep_for(1ms);
  }
  // Sent even if Kopia was never seen, so that the child ends and can be waited for. The assertion
  // on `running` comes after that and can then show what the program wrote.
  fhctl.Signal(SIGINT);
  const int status = fhctl.Wait(std::chrono::minutes(5));
  ASSERT_NE(status, testing::Child::kStillRunning) << "fhctl did not end after the interrupt";
  ASSERT_TRUE(running) << "Kopia never ran: " << readAll(errFile);
  // A signal would show as a negative status.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(readAll(errFile), "fhctl: restore: cancelled (files already restored are left in place)\n");
  // Looks again as soon as the program has ended: a Kopia process that outlived it would still
  // name the target.
  EXPECT_EQ(processesNaming(target.string()), std::vector<pid_t>{}) << "Kopia was left running";
}

// A 64 KB tmpfs in a private mount namespace: the program itself, run inside it, meets a
// target without room for the snapshot.
TEST_F(FhctlRepoTest, RestoreIntoAFolderWithoutRoomSaysSo) {
  Outcome probe;
  {
    process::BoundedBuffer out(4096), err(4096);
    // A trial run of the same kind of namespace: -r maps the user to root, -m makes the mounts
    // private. Where the system refuses this or lacks the tool, the test is skipped instead of
    // failing.
    auto r = process::Run(
        Context::Background(), {.Program = "unshare", .Args = {"-rm", "true"}},
        [&](std::string_view b) { out.Write(b); }, [&](std::string_view b) { err.Write(b); });
    if (!r) GTEST_SKIP() << "no private mount namespace here: " << r.error().message() << " " << err.str();
  }
  auto mnt = dir->path() / "small";
  fs::create_directories(mnt);
  auto target = mnt / "out";
  auto listing = dir->path() / "left-on-the-small-drive.txt";
  process::BoundedBuffer out(1 << 16), err(1 << 16);
  // The shell takes the mount point and the listing file as its first two arguments and shifts
  // them away, so "$@" is the fhctl command. It saves fhctl's exit code before listing the drive
  // and returns that code at the end.
  auto r = process::Run(
      Context::Background(),
      {.Program = "unshare",
       // The small drive lives only in the namespace: what is on it after the refusal is listed
       // into a file outside it.
       .Args =
           {"-rm", "sh", "-c",
            R"(m=$1 l=$2; shift 2; mount -t tmpfs -o size=64k tmpfs "$m" || exit 99; "$@"; rc=$?; ls -A "$m" >"$l"; exit $rc)",
            "sh", mnt.string(), listing.string(), FH_CTL_PATH, "restore", "-repo", base().string(), "-snapshot", docsID,
            "-target", target.string()},
       .Env = {"FERNHOLLOW_PASSPHRASE=" + std::string(kPass), "PATH=" + fs::path(kopiaPath()).parent_path().string() +
                                                                  ":" + Getenv("PATH").value_or("/usr/bin:/bin")}},
      [&](std::string_view b) { out.Write(b); }, [&](std::string_view b) { err.Write(b); });
  ASSERT_FALSE(r.has_value()) << "restored into 64 KB: " << out.str();
  // Exit code 1 is the command's own refusal. A failed mount would give 99, so it cannot pass for
  // the expected error.
  EXPECT_EQ(process::ExitCode(r.error()), 1) << err.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(err.str().starts_with("fhctl: restore: there is not enough room to restore into " + target.string() +
                                    ": this needs about "))
      << err.str();
  EXPECT_TRUE(
      err.str().ends_with(" is free. Free some space, restore fewer folders, or choose a folder on another "
                          "drive\n"))
      << err.str();
  // `ls -A` shows dot files too, so a leftover staging folder would appear here. "(not listed)"
  // stands for a listing that could not be read, which keeps that case apart from an empty drive.
  EXPECT_EQ(ReadFile(listing).value_or("(not listed)"), "") << "the refused restore wrote nothing on the small drive";
}
#endif

}  // namespace
}  // namespace fh::ctl
