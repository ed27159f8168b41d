/*
 * Tests the choice of folder, the written bytes and rights, replacement under a concurrent reader,
 * and the errors of reading. The folder rules run on every platform because posixFolder takes its
 * facts as a value, while the file tests go through the real Write and Read in a temporary folder.
 * Two of them are skipped under Wine, whose file rights and renames behave differently.
 */
#include "consoleendpoint/consoleendpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/environ.h"
#include "base/files.h"
#include "testing/platform.h"
#include "testing/temp_dir.h"

namespace fh::consoleendpoint {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  return PathToUtf8(p);
}

TEST(DefaultPath, IsConsoleJsonInThePlatformsFolder) {
  EXPECT_EQ(DefaultPath(), utf8((PathFromUtf8(defaultFolder()) / "console.json").make_preferred()));
  // The separator tells Windows at run time; an unset and an empty variable must both give the
  // fixed folder.
  if (fs::path::preferred_separator == '\\') {
    auto env = Getenv("ProgramData");
    EXPECT_EQ(defaultFolder(), (env && !env->empty() ? *env : std::string("C:\\ProgramData")) + "\\Fernhollow");
  }
}

TEST(DefaultPath, PosixAgentAndTrayMeetInOneFolder) {
  struct Case {
    const char* name;
    PosixPlace place;
    const char* want;
  };
  // The fields are programData, systemFolderExists, root and runtimeDir, in that order. The fourth
  // case holds both a system folder and a runtime folder, so it fails if the two checks in
  // posixFolder change places.
  const Case cases[] = {
      {"ProgramData set", {"/srv/pd", false, false, "/run/user/1000"}, "/srv/pd/Fernhollow"},
      {"empty ProgramData is unset", {"", false, true, std::nullopt}, "/run/fernhollow"},
      {"the service as root", {std::nullopt, false, true, std::nullopt}, "/run/fernhollow"},
      {"a tray while the service's folder exists", {std::nullopt, true, false, "/run/user/1000"}, "/run/fernhollow"},
      {"an agent started by hand", {std::nullopt, false, false, "/run/user/1000"}, "/run/user/1000/fernhollow"},
      {"no runtime folder", {std::nullopt, false, false, ""}, "/run/fernhollow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(posixFolder(c.place), c.want);
  }
}

TEST(Write, CreatesTheFolderAndLeavesOnlyTheFile) {
  testing::TempDir dir;
  std::string path = utf8(dir / "a" / "b" / "console.json");
  ASSERT_TRUE(Write(path, "http://127.0.0.1:5000/?token=t<>&", "127.0.0.1:5000", "t<>&", 42));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "a" / "b")) names.push_back(utf8(e.path().filename()));
  // A .tmp sibling left behind by the rename would appear here as a second name.
  EXPECT_EQ(names, std::vector<std::string>{"console.json"});
  EXPECT_EQ(*ReadFile(PathFromUtf8(path)),
            "{\n  \"url\": \"http://127.0.0.1:5000/?token=t\\u003c\\u003e\\u0026\",\n"
            "  \"addr\": \"127.0.0.1:5000\",\n  \"token\": \"t\\u003c\\u003e\\u0026\",\n  \"pid\": 42\n}");
  auto info = Read(path);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Token, "t<>&");
  EXPECT_EQ(info->PID, 42);
}

TEST(Write, TheTokenIsNeverReadableByEveryone) {
  if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine widens file rights when reading them back";
  testing::TempDir dir;
  std::string path = utf8(dir / "console.json");
  ASSERT_TRUE(Write(path, "http://x/", "x", "secret", 1));
  auto perms = fs::status(PathFromUtf8(path)).permissions();
  // Group read is left out of these checks, since the mode is 0640 where the reader group exists
  // and could be set.
  EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);
  EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::group_exec), fs::perms::none);
  EXPECT_NE(perms & fs::perms::owner_read, fs::perms::none);
}

TEST(Write, ReplacesAtomicallyWhileOthersRead) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine refuses the POSIX-semantics rename (ERROR_INVALID_PARAMETER) and, like older Windows, "
                    "any rename over a file a reader holds open, so a reader that never pauses holds the writer off";
  }
  testing::TempDir dir;
  std::string path = utf8(dir / "console.json");
  // The file must exist before the reader starts, or its first Read could fail and be counted as
  // bad.
  ASSERT_TRUE(Write(path, "http://one/", "one", "1111", 1));
  std::atomic<int> bad{0};
  // Stopped and joined when the test leaves, also through a failed assertion.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto info = Read(path);
      // The two contents differ in length, so a half-written or mixed file would fail to parse or
      // show another address.
      if (!info || (info->Addr != "one" && info->Addr != "two-longer-address")) ++bad;
    }
  });
  // Even rounds write "two" and odd rounds "one"; the last round is 199, which is why the final
  // Read expects "one".
  for (int i = 0; i < 200; ++i) {
    auto w = i % 2 ? Write(path, "http://one/", "one", "1111", 1)
                   : Write(path, "http://two/", "two-longer-address", "2222", 2);
    ASSERT_TRUE(w) << "write " << i << ": " << w.error().message();
  }
  reader.request_stop();
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(Read(path)->Addr, "one");
}

TEST(Read, ReportsMissingAndBrokenFiles) {
  testing::TempDir dir;
  auto missing = Read(utf8(dir / "nope.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  auto empty = Read(utf8(dir.Write("empty.json", "")));
  EXPECT_FALSE(empty);
  // One file covers three rules: an empty url is accepted, the missing addr and pid are no error,
  // and the unknown key is ignored.
  auto noURL = Read(utf8(dir.Write("nourl.json", R"({"url":"","token":"abc","extra":1})")));
  ASSERT_TRUE(noURL);
  EXPECT_EQ(noURL->URL, "");
  EXPECT_EQ(noURL->Token, "abc");
}

}  // namespace
}  // namespace fh::consoleendpoint
