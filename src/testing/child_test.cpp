#include "testing/child.h"

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/eventually.h"
#include "testing/platform.h"
#include "testing/temp_dir.h"

namespace fh::testing {
namespace {

using namespace std::chrono_literals;

// What a started program is given and what it ends with, seen from inside it.
TEST(Child, ProgramGetsItsArgumentsFolderEnvironmentAndOutputFiles) {
  TempDir dir;
  std::filesystem::create_directories(dir / "work");
  SetEnv("FH_CHILD_TEST_GONE", "inherited");
  SetEnv("FH_CHILD_TEST_KEPT", "inherited");
  const std::string script =
      R"(echo "$1 $(pwd) ${FH_CHILD_TEST_GONE-none} ${FH_CHILD_TEST_KEPT-none} ${FH_CHILD_TEST_SET-none}"; )"
      R"(echo "to error" >&2; exit "$2")";
  struct Case {
    const char* name;
    const char* program;  // a path, or a bare name looked up on PATH
    bool inheritEnv;
    bool sharedFile;  // output and error into one file
    int status;
    const char* out;
    const char* err;
  };
  static constexpr Case kCases[] = {
      {"by path, own environment changed", "/bin/sh", true, false, 0, "first {work} none inherited set\n",
       "to error\n"},
      {"bare name found on PATH", "sh", true, false, 3, "first {work} none inherited set\n", "to error\n"},
      {"only the given environment", "/bin/sh", false, false, 0, "first {work} none none set\n", "to error\n"},
      {"output and error in one file", "/bin/sh", true, true, 5, "first {work} none inherited set\nto error\n",
       "first {work} none inherited set\nto error\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ChildOptions o;
    o.argv = {c.program, "-c", script, "sh", "first", std::to_string(c.status)};
    o.dir = dir / "work";
    o.out = dir / "out.txt";
    o.err = c.sharedFile ? o.out : dir / "err.txt";
    o.inheritEnv = c.inheritEnv;
    o.unset = {"FH_CHILD_TEST_GONE"};
    o.env = {"FH_CHILD_TEST_SET=set", "PATH=/usr/bin:/bin"};
    Child child(o);
    ASSERT_TRUE(child.Started()) << child.StartError();
    EXPECT_EQ(child.Wait(60s), c.status);
    auto expand = [&](std::string text) {
      const std::string work = std::filesystem::canonical(dir / "work").string();
      for (auto at = text.find("{work}"); at != std::string::npos; at = text.find("{work}")) text.replace(at, 6, work);
      return text;
    };
    EXPECT_EQ(child.Out(), expand(c.out));
    EXPECT_EQ(child.Err(), expand(c.err));
  }
}

// Output files are emptied at each start unless the options say to add to them.
TEST(Child, OutputIsEmptiedOrAddedTo) {
  TempDir dir;
  for (bool append : {false, true}) {
    SCOPED_TRACE(append ? "append" : "empty");
    dir.Write("out.txt", "before\n");
    ChildOptions o{.argv = {"/bin/echo", "after"}, .out = dir / "out.txt", .append = append};
    Child child(o);
    ASSERT_EQ(child.Wait(60s), 0) << child.StartError();
    EXPECT_EQ(child.Out(), append ? "before\nafter\n" : "after\n");
  }
}

// A program that cannot be run is reported at once with the reason, and waits as a shell's 127.
TEST(Child, ProgramThatCannotRunIsReportedWithTheReason) {
  TempDir dir;
  dir.Write("not-executable", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string program;
    std::filesystem::path folder;
    std::string said;
  };
  const Case cases[] = {
      {"bare name on no PATH folder", "fh-no-such-program", {}, "cannot run \"fh-no-such-program\": No such file"},
      {"path to nothing", (dir / "absent").string(), {}, "No such file or directory"},
      {"not executable", (dir / "not-executable").string(), {}, "Permission denied"},
      {"missing working folder", "/bin/true", dir / "nowhere", "cannot enter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(ChildOptions{.argv = {c.program}, .dir = c.folder});
    EXPECT_FALSE(child.Started());
    EXPECT_NE(child.StartError().find(c.said), std::string::npos) << child.StartError();
    EXPECT_NE(child.Wait(60s), 0);
  }
  Child absent(ChildOptions{.argv = {(dir / "absent").string()}});
  EXPECT_EQ(absent.Wait(60s), Child::kNotStarted);
}

// Stop asks with SIGTERM, which a program may handle; Kill ends one that ignores it.
TEST(Child, StopAsksAndKillEnds) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* onTerm;  // the shell's trap for SIGTERM
    int stopped;         // what Stop reports
    int killed;          // the status after Kill
  };
  static constexpr Case kCases[] = {
      {"handles SIGTERM", "exit 7", 7, 7},
      {"ignores SIGTERM", "", Child::kStillRunning, -SIGKILL},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string script = std::string("trap '") + c.onTerm + "' TERM; echo ready; while :; do sleep 0.05; done";
    Child child(ChildOptions{.argv = {"/bin/sh", "-c", script}, .out = dir / "out.txt"});
    ASSERT_TRUE(Eventually([&] { return child.Out() == "ready\n"; }, 60s)) << child.StartError();
    EXPECT_EQ(child.Stop(c.stopped == Child::kStillRunning ? 300ms : 60s), c.stopped);
    child.Kill();
    EXPECT_TRUE(child.Exited());
    EXPECT_EQ(child.Wait(0ms), c.killed);
  }
}

// The agent's console line, found only once it is whole and names the loopback address.
TEST(Child, ConsoleLineIsFoundWhenWhole) {
  struct Case {
    const char* name;
    const char* output;
    int port;  // 0: no console found
    const char* token;
  };
  static constexpr Case kCases[] = {
      {"whole line after others", "starting\nFernhollow console: http://127.0.0.1:43125/?token=0af9\nmore\n", 43125,
       "0af9"},
      {"line still being written", "Fernhollow console: http://127.0.0.1:43125/?token=0af9", 0, ""},
      {"not loopback", "Fernhollow console: http://10.0.0.1:43125/?token=0af9\n", 0, ""},
      {"no line", "Fernhollow: starting\n", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto console = ConsoleIn(c.output);
    ASSERT_EQ(console.has_value(), c.port != 0);
    if (!console) continue;
    EXPECT_EQ(console->port, c.port);
    EXPECT_EQ(console->token, c.token);
  }
}

}  // namespace
}  // namespace fh::testing
