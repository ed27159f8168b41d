/*
 * Checks the line format, rotation, crash-report pickup and Attach, using real files in temporary
 * folders. The rotation tests write through put, whose fixed time and one-digit process id give a
 * prefix of known length, so file sizes can be worked out exactly. The Attach tests swap the
 * process logger's output for a capturing writer and restore it afterwards, since that logger is
 * shared. Logs are read while still open, which works because writeLine flushes.
 */
#include "logfile/logfile.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/environ.h"
#include "base/files.h"
#include "testing/capture.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace fh::logfile {
namespace {

// A file that cannot be read yields a marker text, so a comparison fails with a visible reason.
std::string read(const std::filesystem::path& p) {
  return ReadFile(p).value_or("<missing>");
}

// An entry at a fixed time and process: its line is "2024-01-31 23:59:59.000 +00:00 [7] " and the text.
Result<size_t> put(Rotating& log, std::string_view text) {
  return log.WriteEntry(
      Entry{.time = Time::FromCivil({2024, 1, 31, 23, 59, 59, 0}, Zone::Utc()), .pid = 7, .text = text});
}
// Date 10, time 12, offset 6, "[7]" 3 and four spaces: 10 + 12 + 6 + 3 + 4 = 35.
constexpr size_t kPrefix = 35;

TEST(Rotating, LineThatWouldPassTheLimitRotatesFirst) {
  struct Case {
    const char* name;
    size_t existing;
    bool rotates;
  };
  // The new line takes 35 + 1 + 1 = 37 bytes. An existing 64 bytes would make 101 and rotate; 63
  // make exactly 100 and stay.
  const Case cases[] = {
      {"passes the limit", 100 - kPrefix - 1, true},
      {"ends exactly at the limit", 100 - kPrefix - 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The file exists before Open, so its size has to be picked up from disk.
    auto p = dir.Write("agent.log", std::string(c.existing, 'a'));
    auto log = Rotating::Open(p, 100, 3);
    ASSERT_TRUE(log);
    ASSERT_TRUE(put(**log, "b"));
    if (c.rotates) {
      EXPECT_EQ(read(dir / "agent.log.1"), std::string(c.existing, 'a'));
      EXPECT_EQ(read(p).size(), kPrefix + 2);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.1"));
      EXPECT_EQ(read(p).size(), 100u);
    }
  }
}

TEST(Rotating, KeepsOnlyTheNewestRotatedFiles) {
  testing::TempDir dir;
  auto p = dir / "agent.log";
  auto log = Rotating::Open(p, 10, 3);
  ASSERT_TRUE(log);
  // Each line is 37 bytes against a limit of 10. The first goes into an empty file; b, c, d and e
  // each rotate before being written, leaving e live, d, c and b in .1 to .3, and a deleted.
  for (char c : std::string("abcde")) ASSERT_TRUE(put(**log, std::string(1, c)));  // four rotations
  EXPECT_TRUE(read(p).ends_with("] e\n")) << read(p);
  EXPECT_TRUE(read(dir / "agent.log.1").ends_with("] d\n"));
  EXPECT_TRUE(read(dir / "agent.log.3").ends_with("] b\n"));
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.4"));
}

TEST(Rotating, OneLineLongerThanTheLimitGoesWholeIntoAnEmptyFile) {
  testing::TempDir dir;
  auto log = Rotating::Open(dir / "agent.log", 10, 3);
  ASSERT_TRUE(log);
  ASSERT_TRUE(put(**log, std::string(25, 'x')));
  // 35 bytes of prefix, 25 of text and the newline make 61, far past the limit, yet nothing
  // rotates because the file was empty.
  EXPECT_EQ(read(dir / "agent.log").size(), kPrefix + 26);
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.1"));
}

TEST(Rotating, EveryEntryCarriesTheZonedTimeAndTheProcessID) {
  struct Case {
    const char* name;
    int offset;
    const char* text;
    const char* want;
  };
  // The text is printed as given: the second line's indent is already in the input, as FormatLine
  // adds none.
  const Case cases[] = {
      {"east of UTC", 3600, "Fernhollow: hello", "2024-01-31 23:59:59.123 +01:00 [4242] Fernhollow: hello\n"},
      {"west of UTC, half hour", -(3 * 3600 + 1800), "x", "2024-01-31 23:59:59.123 -03:30 [4242] x\n"},
      {"UTC", 0, "x", "2024-01-31 23:59:59.123 +00:00 [4242] x\n"},
      {"several lines stay one entry", 0, "kopia failed:\n    line two",
       "2024-01-31 23:59:59.123 +00:00 [4242] kopia failed:\n    line two\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 123'456'789 / 1'000'000 gives the 123 in the expected lines; the rest is dropped.
    Time t = Time::FromCivil({2024, 1, 31, 23, 59, 59, 123'456'789}, Zone::Fixed(c.offset));
    EXPECT_EQ(FormatLine(Entry{.time = t, .pid = 4242, .text = c.text}), c.want);
  }
}

TEST(Rotating, BytesFromOutsideTheLoggerAreStampedAsOneEntry) {
  testing::TempDir dir;
  testing::FakeClock clock(Time::FromCivil({2024, 1, 31, 23, 59, 59, 123'000'000}, Zone::Fixed(3600)));
  auto log = Rotating::Open(dir / "agent.log", 0, 0, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write("first\r\nsecond\n"));
  EXPECT_EQ(read(dir / "agent.log"),
            fmt::format("2024-01-31 23:59:59.123 +01:00 [{}] first\n    second\n", ProcessID()));
}

TEST(CrashReport, LongReportIsCutAndKeptWhole) {
  testing::TempDir dir;
  std::string big(10000, 'z');
  auto crash = dir.Write("agent.crash.log", big);
  std::string report = TakePreviousCrash(crash);
  // The cut at 4096 comes before the note is added, so the report is longer than that; the moved
  // file keeps all 10000 bytes.
  EXPECT_EQ(report, std::string(4096, 'z') + "\n... (truncated; the rest is in the file)");
  EXPECT_EQ(read(dir / "agent.crash.log.previous"), big);
  EXPECT_FALSE(std::filesystem::exists(crash));
}

TEST(CrashReport, EmptyCrashLogIsNoReportAndStays) {
  testing::TempDir dir;
  auto crash = dir.Write("agent.crash.log", "");
  // RedirectStderr creates the file even for a run that never crashes, so an empty one must not
  // count as a crash.
  EXPECT_EQ(TakePreviousCrash(crash), "");
  EXPECT_TRUE(std::filesystem::exists(crash));
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.crash.log.previous"));
}

using Capture = testing::CaptureWriter;

// Attach works on the process logger; each test puts it back as it was.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOut_ = StdLogger().Output();
    savedFlags_ = StdLogger().Flags();
    StdLogger().SetOutput(cap_);
  }
  void TearDown() override {
    StdLogger().SetOutput(savedOut_);
    StdLogger().SetFlags(savedFlags_);
  }
  std::shared_ptr<Capture> cap_ = std::make_shared<Capture>();
  std::shared_ptr<Writer> savedOut_;
  int savedFlags_ = 0;
  testing::TempDir dir_;
};

TEST_F(AttachTest, CopiesLinesAndAnnouncesThePreviousCrashOnce) {
  StdLogger().SetFlags(0);  // as under the service
  dir_.Write("logs/agent.crash.log", "panic: boom\nat main.go:1\n");
  // Passing false leaves the test process's own standard error alone.
  Detach detach = Attach(dir_ / "logs", "agent", false);
  Logf("Fernhollow: after");
  detach();
  Logf("Fernhollow: detached");
  std::string file = read(dir_ / "logs" / "agent.log");
  EXPECT_TRUE(std::regex_search(
      file,
      std::regex(
          R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d \[\d+\] Fernhollow: ERROR the previous run ended in a crash\. Its output was saved to .*agent\.crash\.log\.previous:\n    panic: boom\n    at main.go:1\n)")))
      << file;
  EXPECT_NE(file.find("] Fernhollow: after\n"), std::string::npos);
  EXPECT_EQ(file.find("detached"), std::string::npos);
  EXPECT_NE(cap_->Text().find("Fernhollow: after\n"), std::string::npos) << "the earlier output still gets every line";
  EXPECT_NE(cap_->Text().find("detached"), std::string::npos);

  // The first Attach moved the crash log away, so a second finds no report. The search starts at
  // file.size() to skip the first announcement, which stays in the appended log.
  Detach again = Attach(dir_ / "logs", "agent", false);
  again();
  EXPECT_EQ(read(dir_ / "logs" / "agent.log").find("crash", file.size()), std::string::npos) << "announced once";
}

TEST_F(AttachTest, FileLinesHaveOneFormatWhateverTheLoggersOwnPrefix) {
  // The console's logger stamps its own lines, the service's does not; the file reads the same.
  const int flagSets[] = {Logger::kStdFlags | Logger::kPid, Logger::kStdFlags, 0,
                          Logger::kStdFlags | Logger::kMicroseconds};
  for (int flags : flagSets) {
    SCOPED_TRACE(flags);
    // A new folder for each flag set keeps the log to a single line, as regex_match has to match
    // the whole file.
    testing::TempDir d;
    StdLogger().SetFlags(flags);
    Detach detach = Attach(d.path(), "agent", false);
    Logf("Fernhollow: x");
    detach();
    EXPECT_TRUE(std::regex_match(
        read(d / "agent.log"),
        std::regex(fmt::format(R"(\d{{4}}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{{3}} [+-]\d\d:\d\d \[{}\] Fernhollow: x\n)",
                               ProcessID()))))
        << read(d / "agent.log");
  }
}

TEST_F(AttachTest, FolderThatCannotBeCreatedLeavesLoggingAsItWas) {
  StdLogger().SetFlags(0);
  // A plain file in the path makes create_directories fail, so Attach returns early with a detach
  // that does nothing.
  dir_.Write("blocker", "a file where the folder should be");
  Detach detach = Attach(dir_ / "blocker" / "logs", "agent", false);
  detach();
  EXPECT_TRUE(cap_->Text().starts_with("Fernhollow: no log file (cannot create ")) << cap_->Text();
  EXPECT_NE(cap_->Text().find("); logging continues as before\n"), std::string::npos);
  // The same pointer shows that no MultiWriter was put in place.
  EXPECT_EQ(StdLogger().Output(), cap_);
}

}  // namespace
}  // namespace fh::logfile
