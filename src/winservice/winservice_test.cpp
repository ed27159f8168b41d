#include "winservice/winservice.h"

#include <mutex>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/logger.h"
#include "testing/capture.h"

namespace fh::winservice {
namespace {

TEST(ClassifyEvent, ErrorWarningOrInformation) {
  struct Case {
    const char* line;
    EventType want;
    uint32_t id;
  };
  // The warning row holds "fail" but not "failed", so it shows that the match is on the longer
  // word. The last row has none of the words and falls through to information.
  const Case cases[] = {
      {"Fernhollow: maintenance failed: repository busy", EventType::kError, 3},
      {"Fernhollow: FATAL thing", EventType::kError, 3},
      {"Fernhollow: error reading x", EventType::kError, 3},
      {"Fernhollow: WARNING: backup engine not found; backups will fail until it is installed", EventType::kWarning, 2},
      {"Fernhollow agent 0.4.14 starting: repo=/r state=/s sources=2", EventType::kInfo, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classifyEvent(c.line), c.want);
    EXPECT_EQ(eventID(classifyEvent(c.line)), c.id);
  }
}

TEST(EventTypeOf, TheCallersLevelWinsOverTheWords) {
  struct Case {
    const char* name;
    Level level;
    const char* text;
    EventType want;
  };
  // The first two rows set the level against the words: an error whose text has no matching word,
  // and an information entry containing "failed". Only the kUnset row reaches classifyEvent.
  const Case cases[] = {
      {"the service's own exit has no alarming word", Level::kError, "Fernhollow service: Fernhollow exited: agent: x",
       EventType::kError},
      {"a stop during maintenance is no error", Level::kInfo, "Fernhollow: maintenance failed: context canceled",
       EventType::kInfo},
      {"a warning", Level::kWarning, "Fernhollow service: unexpected control request 128", EventType::kWarning},
      {"no level: judged by the words", Level::kUnset, "Fernhollow: maintenance failed: busy", EventType::kError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(eventTypeOf(c.level, c.text), c.want);
  }
}

// Keeps the order of the reported states. `stoppedCode` stays empty until a stopped report
// arrives, so a missing report can be told from an exit code of 0.
class RecordingStatus final : public StatusSink {
 public:
  void Report(State s, bool accepts, uint32_t exitCode) override {
    std::lock_guard lock(mu);
    states.push_back(s);
    lastAccepts = accepts;
    if (s == State::kStopped) stoppedCode = exitCode;
  }
  void Repeat() override {
    std::lock_guard lock(mu);
    ++repeats;
  }
  std::mutex mu;
  std::vector<State> states;
  bool lastAccepts = false;
  int repeats = 0;
  std::optional<uint32_t> stoppedCode;
};

using Capture = testing::CaptureWriter;

// The logger belongs to the whole process, so its output and flags are saved and put back;
// otherwise later tests would write into this fixture's buffer. Flags of 0 leave out the time
// prefix that would break exact comparison.
struct Fixture : ::testing::Test {
  void SetUp() override {
    savedOut = StdLogger().Output();
    savedFlags = StdLogger().Flags();
    StdLogger().SetOutput(cap);
    StdLogger().SetFlags(0);
  }
  void TearDown() override {
    StdLogger().SetOutput(savedOut);
    StdLogger().SetFlags(savedFlags);
  }
  // Stands in for the event log: records that it was opened and closed.
  std::function<CloseFunc(const std::string&)> fakeLog() {
    return [this](const std::string& name) -> CloseFunc {
      opened = name;
      // `closed` turns true only if Execute calls the function it was handed, not merely by
      // opening the log.
      return [this] { closed = true; };
    };
  }
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<Writer> savedOut;
  int savedFlags = 0;
  std::string opened;
  bool closed = false;
  RecordingStatus status;
  Channel<ServiceEvent> events{8};
};

TEST_F(Fixture, StopWhileTheAgentIsStillStartingIsHonoured) {
  // The agent blocks until its context ends, as one still opening its repository would.
  AgentFunc agent = [](const Context& ctx) -> Result<> {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so only the cancelled context can end this wait. If Execute did
    // not cancel it on a stop, the test would hang.
    ctx.Wait(cv, lock, [] { return false; });
    return Error("opening repository: context canceled");
  };
  // All three are queued before Execute runs, so they are served in this order once running has
  // been reported, and the stop comes last.
  ASSERT_TRUE(events.TrySend(ChangeRequest{ChangeRequest::Cmd::kInterrogate, 4}));
  ASSERT_TRUE(events.TrySend(ChangeRequest{ChangeRequest::Cmd::kOther, 128}));
  ASSERT_TRUE(events.TrySend(ChangeRequest{ChangeRequest::Cmd::kStop, 1}));
  EXPECT_EQ(Execute("Fernhollow", agent, events, status, fakeLog()), 0u)
      << "a requested stop exits 0 whatever the agent said";
  EXPECT_EQ(status.states,
            (std::vector<State>{State::kStartPending, State::kRunning, State::kStopPending, State::kStopped}));
  // The interrogate is answered by Repeat alone and adds no entry to the states above.
  EXPECT_EQ(status.repeats, 1);
  EXPECT_EQ(status.stoppedCode, 0u);
  // The stop is logged, the agent's "context canceled" after it is not.
  EXPECT_EQ(cap->Text(),
            "Fernhollow service: unexpected control request 128\n"
            "Fernhollow service: stop requested; stopping\n");
  EXPECT_EQ(opened, "Fernhollow");
  EXPECT_TRUE(closed);
}

TEST_F(Fixture, AgentEndingByItselfSetsTheExitCode) {
  struct Case {
    const char* name;
    Result<> result;
    uint32_t code;
    const char* log;
  };
  const Case cases[] = {
      {"error", Error("agent: boom"), 1, "Fernhollow service: Fernhollow exited: agent: boom\n"},
      {"clean", Result<>{}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cap->Clear();
    // Both cases share the fixture's sink, so the states and the code of the previous run are
    // cleared before each.
    status.states.clear();
    // A new queue for each case keeps events of one run out of the next.
    Channel<ServiceEvent> ev(8);
    // Returns at once and ignores its context, so the run ends through the agent's own result and
    // not a stop request.
    AgentFunc agent = [&c](const Context&) { return c.result; };
    status.stoppedCode.reset();
    EXPECT_EQ(Execute("Fernhollow", agent, ev, status, fakeLog()), c.code);
    EXPECT_EQ(status.states.back(), State::kStopped);
    EXPECT_EQ(status.stoppedCode, c.code) << "the code goes with the stopped report, the last one the manager reads";
    // A clean end logs nothing; an error logs one line with the service's name and the message.
    EXPECT_EQ(cap->Text(), c.log);
  }
}

}  // namespace
}  // namespace fh::winservice
