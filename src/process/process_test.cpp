/*
 * Runs a real helper program that carries out its argument pairs as steps, and compares the output
 * and errors that come back through Run. Whether some other process still lives is also asked of
 * the helper, whose exit status is the answer. The line splitter and the bounded buffer are tested
 * in memory, without a child.
 */
#include "process/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "testing/temp_dir.h"

namespace fh::process {
namespace {

struct Output {
  std::string out, err;
};

// Program and Args of `base` are overwritten; callers use it for the environment, folder or
// priority. The sinks need no lock even if the two streams are read on different threads, as each
// appends to its own string.
Result<> runHelper(const Context& ctx, std::vector<std::string> args, Output& o, Command base = {}) {
  base.Program = FH_PROCESS_HELPER;
  base.Args = std::move(args);
  return process::Run(
      ctx, base, [&](std::string_view b) { o.out.append(b); }, [&](std::string_view b) { o.err.append(b); });
}

// The helper exits with 0 for a living process and 3 for an ended one, so any failure of the run
// reads as "not alive".
bool helperSaysAlive(long pid) {
  Output o;
  return runHelper(Context::Background(), {"alive", std::to_string(pid)}, o).has_value();
}

// Waits for a process to end, up to `limit`; the process's own end is the event awaited.
bool endsWithin(long pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!helperSaysAlive(pid)) return true;
    std::this_thread::yield();
  }
  // One last look, for a process that ended between the last poll and the limit.
  return !helperSaysAlive(pid);
}

TEST(RunTest, ReportsOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out, err;
    int exit;  // 0: success
  };
  // The 300000 bytes exceed four reads of 64 KiB, so the sink gets them in at least five pieces
  // and must lose none.
  const Case cases[] = {
      {"both streams, success", {"out", "hello", "err", "oops"}, "hello", "oops", 0},
      {"non-zero exit keeps the output",
       {"out", "partial", "err", "bad thing", "exit", "3"},
       "partial",
       "bad thing",
       3},
      {"large output in one go", {"bytes", "300000"}, std::string(300000, 'x'), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output o;
    auto r = runHelper(Context::Background(), c.args, o);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    if (c.exit == 0) {
      // The message is evaluated only when the check fails, so r.error() is not touched on
      // success.
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(ExitCode(r.error()), c.exit);
      EXPECT_EQ(r.error().message(), "exit status " + std::to_string(c.exit));
    }
  }
}

TEST(RunTest, MissingProgramFailsToStart) {
  Command cmd{.Program = (std::filesystem::temp_directory_path() / "no-such-program-fh").string()};
  auto r = process::Run(Context::Background(), cmd, {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("start ")) << r.error().message();
  // The code here is the operating system's, not one of ExitCategory, hence -1.
  EXPECT_EQ(ExitCode(r.error()), -1);
}

TEST(RunTest, EnvironmentOverridesInheritedVariablesAndWorkingFolderApplies) {
  testing::TempDir dir;
  Output o;
  Command base{.Env = {"FH_PT_ONE=first", "PATH=/replaced", "FH_PT_ONE=second"}, .Dir = dir.path().string()};
  auto r = runHelper(Context::Background(), {"env", "FH_PT_ONE", "env", "PATH", "pwd", "-"}, o, base);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto lines = Split(TrimSpace(o.out), "\n");
  ASSERT_EQ(lines.size(), 3u) << o.out;
  EXPECT_EQ(TrimSpace(lines[0]), "second") << "the last of repeated entries wins";
  EXPECT_EQ(TrimSpace(lines[1]), "/replaced") << "an added entry replaces the inherited one";
  // Both sides are resolved first, as the temporary folder may be reached through a symbolic link.
  EXPECT_EQ(std::filesystem::weakly_canonical(std::string(TrimSpace(lines[2]))),
            std::filesystem::weakly_canonical(dir.path()));
}

// The run without the flag shows that the helper starts at normal priority, so "low" in the other
// run comes from the flag.
TEST(RunTest, LowPriorityLowersTheChildOnly) {
  for (bool low : {false, true}) {
    SCOPED_TRACE(low);
    Output o;
    auto r = runHelper(Context::Background(), {"priority", "-"}, o, Command{.LowPriority = low});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(TrimSpace(o.out), low ? "low" : "normal");
  }
}

TEST(RunTest, CancellingEndsTheChildAndEverythingItStarted) {
  auto ctx = Context::Background().WithCancel();
  std::string grandchild;
  std::mutex mu;
  std::condition_variable_any cv;
  Result<> r;
  // Run blocks until the child has ended, so it needs a thread of its own. The helper prints the
  // id of the process it started, then hangs, and only the kill can end it.
  std::jthread runner([&] {
    Command cmd{.Program = FH_PROCESS_HELPER, .Args = {"spawn", "-", "hang", "-"}};
    r = process::Run(ctx, cmd,
                     [&](std::string_view b) {
                       std::lock_guard lock(mu);
                       grandchild.append(b);
                       cv.notify_all();
                     },
                     {});
  });
  {
    std::unique_lock lock(mu);
    // The id may arrive in pieces; the line feed marks it complete. The helper writes nothing
    // after it, so the string can then be read without the lock.
    cv.wait(lock, [&] { return grandchild.find('\n') != std::string::npos; });
  }
  long pid = std::stol(grandchild);
  ASSERT_GT(pid, 0);
  // Without this, a grandchild that never ran would pass the final check.
  ASSERT_TRUE(helperSaysAlive(pid));
  auto start = std::chrono::steady_clock::now();
  ctx.Cancel();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // `r` is written on the runner's thread; the join above makes it readable here.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().message();
  // Run waits for the direct child only, so the grandchild may take a moment longer to disappear.
  EXPECT_TRUE(endsWithin(pid, std::chrono::seconds(2))) << "grandchild " << pid << " survived";
}

TEST(RunTest, EndedContextStartsNothing) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  Output o;
  auto r = runHelper(ctx, {"out", "x"}, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(kCanceled));
  // The helper would have written "x"; Run checks the context before it spawns.
  EXPECT_EQ(o.out, "");
}

TEST(LineSplitterTest, SplitsLinesAndEnforcesTheLimit) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    size_t max;
    std::vector<std::string> want;
    bool failed;
  };
  // In the first case "ab" is kept, joined with "c\r" and given as "abc", while "f" has no line
  // feed and comes from Finish. In the last, "ab" and "cde" make 5 bytes against a limit of 4,
  // which fails before any line feed is seen.
  const Case cases[] = {
      {"lines across chunks, CR before LF removed", {"ab", "c\r\nde\n", "f"}, 16, {"abc", "de", "f"}, false},
      {"empty lines are lines", {"\n\nx\n"}, 16, {"", "", "x"}, false},
      {"a lone CR stays inside the line", {"a\rb\n"}, 16, {"a\rb"}, false},
      {"line exactly at the limit passes", {"abcd\n"}, 4, {"abcd"}, false},
      {"longer line fails, nothing after it", {"ab", "cde", "\nnext\n"}, 4, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s(c.max);
    std::vector<std::string> got;
    auto take = [&](std::string_view l) {
      got.emplace_back(l);
      return true;
    };
    // The results are ignored on purpose: after a failure, further calls must give no lines.
    for (const auto& ch : c.chunks) s.Write(ch, take);
    s.Finish(take);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(s.failed(), c.failed);
  }
}

TEST(LineSplitterTest, StopsWhenTheReaderSaysSo) {
  LineSplitter s;
  int seen = 0;
  // The callback returns true for "a" and false for "b", so "c" is never given.
  EXPECT_FALSE(s.Write("a\nb\nc\n", [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

TEST(BoundedBufferTest, KeepsOnlyUpToItsLimit) {
  BoundedBuffer b(5);
  b.Write("abc");
  // Three of five bytes are taken, so only "de" fits, and "ij" then finds no room.
  b.Write("defgh");
  b.Write("ij");
  EXPECT_EQ(b.str(), "abcde");
}

}  // namespace
}  // namespace fh::process
