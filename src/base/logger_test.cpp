/*
 * Checks what the logger hands to its output: the prefix chosen by the flags, the folding of
 * several lines into one entry, and the level and process id that travel with it. Most tests build
 * their own Logger over a capturing writer and compare the captured text. The last one borrows the
 * process-wide logger and has to give its output back.
 */
#include "base/logger.h"

#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "base/environ.h"
#include "testing/capture.h"

namespace fh {
namespace {

using Capture = testing::CaptureWriter;

// Records what a destination that formats entries itself is given.
class EntryCapture final : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override { return b.size(); }
  Result<size_t> WriteEntry(const Entry& e) override {
    levels.push_back(e.level);
    // The view is good only during the call, so the text is copied into a string.
    texts.emplace_back(e.text);
    pids.push_back(e.pid);
    return e.line.size();
  }
  std::vector<Level> levels;
  std::vector<std::string> texts;
  std::vector<int64_t> pids;
};

// With flags 0 the output is the bare line, which shows that a missing newline is added and an
// existing one is not doubled. The clock varies, so the dated prefix is matched by a pattern.
TEST(Logger, PrefixFollowsTheFlagsAndEveryLineEndsInANewline) {
  auto cap = std::make_shared<Capture>();
  Logger l(cap, 0);
  l.Printf("Fernhollow: {} sources", 2);
  l.Print("already ended\n");
  EXPECT_EQ(cap->Text(), "Fernhollow: 2 sources\nalready ended\n");
  cap->Clear();
  l.SetFlags(Logger::kStdFlags);
  l.Print("x");
  EXPECT_TRUE(std::regex_match(cap->Text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x\n)"))) << cap->Text();
}

TEST(Logger, MultiWriterWritesEveryLineToEachInOrder) {
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  Logger l(MultiWriter({a, b}), 0);
  l.Print("one");
  EXPECT_EQ(a->Text(), "one\n");
  EXPECT_EQ(b->Text(), "one\n");
}

// The entries pass through MultiWriter, so this also fails if that forwards just the formatted
// line. The last message speaks of a failure yet stays kInfo: a stated level is kept whatever the
// words say.
TEST(Logger, EntriesCarryTheCallersLevelAndThisProcess) {
  auto cap = std::make_shared<EntryCapture>();
  Logger l(MultiWriter({cap}), Logger::kStdFlags);
  l.Print("plain");
  l.Log(Level::kError, "Fernhollow service: Fernhollow exited: agent: boom");
  l.Log(Level::kInfo, "maintenance failed: context canceled");
  EXPECT_EQ(cap->levels, (std::vector<Level>{Level::kUnset, Level::kError, Level::kInfo}));
  EXPECT_EQ(cap->texts[1], "Fernhollow service: Fernhollow exited: agent: boom") << "no time prefix in the text";
  EXPECT_EQ(cap->pids, (std::vector<int64_t>(3, ProcessID())));
}

TEST(Logger, AMessageOfSeveralLinesStaysOneEntry) {
  struct Case {
    const char* name;
    const char* msg;
    const char* want;
  };
  // In the progress case the break adds four spaces and the message's own space after the carriage
  // return makes five. The last case shows that line ends at the end of a message leave no empty
  // indented line behind.
  const Case cases[] = {
      {"line feeds", "kopia failed:\nERROR a\nERROR b\n", "kopia failed:\n    ERROR a\n    ERROR b\n"},
      {"carriage return and line feed", "a\r\nb\r\n", "a\n    b\n"},
      {"a rewritten progress line", "x\r 1 hashing\r 2 hashing", "x\n     1 hashing\n     2 hashing\n"},
      {"trailing line ends only", "done\n\n", "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = std::make_shared<Capture>();
    Logger l(cap, 0);
    l.Print(c.msg);
    EXPECT_EQ(cap->Text(), c.want);
  }
}

TEST(Logger, TheProcessIDFollowsTheTimeWhenAsked) {
  const std::string pid = std::to_string(ProcessID());
  struct Case {
    const char* name;
    int flags;
    // Held as a string because the process id in it is known only at run time.
    std::string want;  // a pattern for the whole line
  };
  // The order is fixed by Log and not by the flags: date, time, then process id, each followed by
  // one space.
  const Case cases[] = {
      {"date, time and process", Logger::kStdFlags | Logger::kPid,
       R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[)" + pid + R"(\] x\n)"},
      {"process alone", Logger::kPid, R"(\[)" + pid + R"(\] x\n)"},
      {"microseconds and process", Logger::kTime | Logger::kMicroseconds | Logger::kPid,
       R"(\d\d:\d\d:\d\d\.\d{6} \[)" + pid + R"(\] x\n)"},
      {"no process without the flag", Logger::kStdFlags, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = std::make_shared<Capture>();
    Logger l(cap, c.flags);
    l.Log(Level::kInfo, "x");
    EXPECT_TRUE(std::regex_match(cap->Text(), std::regex(c.want))) << cap->Text();
    auto entries = cap->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "x") << "the entry's own text has no prefix";
  }
}

TEST(Logger, TheProcessLoggerMarksEachLineWithThisProcess) {
  // Standard error and the log file can then be matched line for line.
  auto cap = std::make_shared<Capture>();
  auto saved = StdLogger().Output();
  StdLogger().SetOutput(cap);
  LogWarnf("Fernhollow: {} ready", "x");
  // Put back before the checks, because a failing ASSERT returns from the test and would leave the
  // shared logger writing to this capture.
  StdLogger().SetOutput(saved);
  EXPECT_TRUE(std::regex_match(cap->Text(), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[)" +
                                                       std::to_string(ProcessID()) + R"(\] Fernhollow: x ready\n)")))
      << cap->Text();
  auto entries = cap->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, Level::kWarning);
}

}  // namespace
}  // namespace fh
