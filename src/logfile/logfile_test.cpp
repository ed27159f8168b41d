#include "logfile/logfile.h"

#include <regex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace fh::logfile {
namespace {

std::string read(const std::filesystem::path& p) {
  return ReadFile(p).value_or("<missing>");
}

TEST(Rotating, LineThatWouldPassTheLimitRotatesFirst) {
  testing::TempDir dir;
  auto p = dir.Write("agent.log", std::string(90, 'a'));
  auto log = Rotating::Open(p, 100, 3, false);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write(std::string(19, 'b') + "\n"));
  EXPECT_EQ(read(dir / "agent.log.1"), std::string(90, 'a'));
  EXPECT_EQ(read(p), std::string(19, 'b') + "\n");
}

TEST(Rotating, KeepsOnlyTheNewestRotatedFiles) {
  testing::TempDir dir;
  auto p = dir / "agent.log";
  auto log = Rotating::Open(p, 10, 3, false);
  ASSERT_TRUE(log);
  for (char c : std::string("abcde")) ASSERT_TRUE((*log)->Write(std::string(10, c)));  // four rotations
  EXPECT_EQ(read(p), std::string(10, 'e'));
  EXPECT_EQ(read(dir / "agent.log.1"), std::string(10, 'd'));
  EXPECT_EQ(read(dir / "agent.log.3"), std::string(10, 'b'));
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.4"));
}

TEST(Rotating, OneLineLongerThanTheLimitGoesWholeIntoAnEmptyFile) {
  testing::TempDir dir;
  auto log = Rotating::Open(dir / "agent.log", 10, 3, false);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write(std::string(25, 'x')));
  EXPECT_EQ(read(dir / "agent.log"), std::string(25, 'x'));
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log.1"));
}

TEST(Rotating, StampIsTheLocalTimeWithMilliseconds) {
  testing::TempDir dir;
  testing::FakeClock clock(Time::FromCivil({2024, 1, 31, 23, 59, 59, 123'000'000}, Zone::Fixed(3600)));
  auto log = Rotating::Open(dir / "agent.log", 0, 0, true, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->Write("Fernhollow: hello\n"));
  EXPECT_EQ(read(dir / "agent.log"), "2024-01-31 23:59:59.123 Fernhollow: hello\n");
}

TEST(CrashReport, LongReportIsCutAndKeptWhole) {
  testing::TempDir dir;
  std::string big(10000, 'z');
  auto crash = dir.Write("agent.crash.log", big);
  std::string report = TakePreviousCrash(crash);
  EXPECT_EQ(report, std::string(4096, 'z') + "\n... (truncated; the rest is in the file)");
  EXPECT_EQ(read(dir / "agent.crash.log.previous"), big);
  EXPECT_FALSE(std::filesystem::exists(crash));
}

TEST(CrashReport, EmptyCrashLogIsNoReportAndStays) {
  testing::TempDir dir;
  auto crash = dir.Write("agent.crash.log", "");
  EXPECT_EQ(TakePreviousCrash(crash), "");
  EXPECT_TRUE(std::filesystem::exists(crash));
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.crash.log.previous"));
}

class Capture final : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    text += b;
    return b.size();
  }
  std::string text;
};

// Attach works on the process logger; each test puts it back as it was.
class AttachTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedOut = StdLogger().Output();
    savedFlags = StdLogger().Flags();
    StdLogger().SetOutput(cap);
  }
  void TearDown() override {
    StdLogger().SetOutput(savedOut);
    StdLogger().SetFlags(savedFlags);
  }
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<Writer> savedOut;
  int savedFlags = 0;
  testing::TempDir dir;
};

TEST_F(AttachTest, CopiesLinesAndAnnouncesThePreviousCrashOnce) {
  StdLogger().SetFlags(0);  // as under the service: the file stamps each line
  dir.Write("logs/agent.crash.log", "panic: boom\n");
  Detach detach = Attach(dir / "logs", "agent", false);
  Logf("Fernhollow: after");
  detach();
  Logf("Fernhollow: detached");
  std::string file = read(dir / "logs" / "agent.log");
  EXPECT_TRUE(std::regex_search(
      file,
      std::regex(
          R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} Fernhollow: ERROR the previous run ended in a crash\. Its output was saved to .*agent\.crash\.log\.previous:\npanic: boom\n)")))
      << file;
  EXPECT_NE(file.find(" Fernhollow: after\n"), std::string::npos);
  EXPECT_EQ(file.find("detached"), std::string::npos);
  EXPECT_NE(cap->text.find("Fernhollow: after\n"), std::string::npos) << "the earlier output still gets every line";
  EXPECT_NE(cap->text.find("detached"), std::string::npos);

  Detach again = Attach(dir / "logs", "agent", false);
  again();
  EXPECT_EQ(read(dir / "logs" / "agent.log").find("crash", file.size()), std::string::npos) << "announced once";
}

TEST_F(AttachTest, LoggerWithItsOwnTimeGetsNoSecondStamp) {
  StdLogger().SetFlags(Logger::kStdFlags);
  Detach detach = Attach(dir.path(), "agent", false);
  Logf("Fernhollow: x");
  detach();
  EXPECT_TRUE(
      std::regex_match(read(dir / "agent.log"), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Fernhollow: x\n)")))
      << read(dir / "agent.log");
}

TEST_F(AttachTest, FolderThatCannotBeCreatedLeavesLoggingAsItWas) {
  StdLogger().SetFlags(0);
  dir.Write("blocker", "a file where the folder should be");
  Detach detach = Attach(dir / "blocker" / "logs", "agent", false);
  detach();
  EXPECT_TRUE(cap->text.starts_with("Fernhollow: no log file (cannot create ")) << cap->text;
  EXPECT_NE(cap->text.find("); logging continues as before\n"), std::string::npos);
  EXPECT_EQ(StdLogger().Output(), cap);
}

}  // namespace
}  // namespace fh::logfile
