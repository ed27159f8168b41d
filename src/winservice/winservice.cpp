/*
 * Drives one service run from start to stop and sorts log lines into event types. Execute runs the
 * agent on a thread of its own, waits on a single queue and reports each change of state to the
 * sink, while the platform code supplies queue, sink and log opener. The filing functions keep no
 * state, and the platform log writers call them for each entry.
 */
#include "winservice/winservice.h"

#include <thread>

#include "base/logger.h"
#include "base/text.h"

namespace fh::winservice {

EventType classifyEvent(std::string_view line) {
  std::string lower = ToLower(line);
  // Errors are tested first, so a line with both "warn" and "failed" is filed as an error.
  if (Contains(lower, "error") || Contains(lower, "failed") || Contains(lower, "fatal")) return EventType::kError;
  if (Contains(lower, "warn")) return EventType::kWarning;
  return EventType::kInfo;
}

EventType eventTypeOf(Level level, std::string_view text) {
  switch (level) {
    case Level::kError: return EventType::kError;
    case Level::kWarning: return EventType::kWarning;
    case Level::kInfo: return EventType::kInfo;
    case Level::kUnset: break;
  }
  return classifyEvent(text);
}

uint32_t eventID(EventType t) {
  switch (t) {
    case EventType::kError: return 3;
    case EventType::kWarning: return 2;
    case EventType::kInfo: return 1;
  }
  return 1;
}

uint32_t Execute(const std::string& name, const AgentFunc& f, Channel<ServiceEvent>& events, StatusSink& status,
                 const std::function<CloseFunc(const std::string&)>& openEventLog) {
  status.Report(State::kStartPending, false);
  // Opened before the agent's thread starts, so that its first lines already reach the service's
  // log.
  CloseFunc closeLog = openEventLog(name);
  Context ctx = Context::Background().WithCancel();
  // The agent's end arrives on the same queue as the manager's requests, so one wait sees both.
  Channel<AgentDone> done(1);
  // The result is sent twice: `events` wakes the loop when the agent ends by itself, and `done`
  // lets the stop branch wait for the agent alone, past requests still queued. The copy for `done`
  // comes first, as the second send moves the result away.
  std::jthread agent([&f, &events, &done, ctx] {
    Result<> r = f(ctx);
    (void)done.TrySend(AgentDone{r});
    (void)events.TrySend(AgentDone{std::move(r)});
  });
  // Running is reported once the agent's thread exists, not after its start-up, so a slow
  // repository never holds the service in start-pending.
  status.Report(State::kRunning, true);

  uint32_t exitCode = 0;
  Context forever = Context::Background();
  for (bool serving = true; serving;) {
    auto ev = events.Recv(forever);
    if (!ev) break;
    if (auto* req = std::get_if<ChangeRequest>(&*ev)) {
      switch (req->cmd) {
        case ChangeRequest::Cmd::kStop:
        case ChangeRequest::Cmd::kShutdown:
          LogInfof("Fernhollow service: {} requested; stopping",
                   req->cmd == ChangeRequest::Cmd::kStop ? "stop" : "system shutdown");
          status.Report(State::kStopPending, false);
          // Has to come before the wait below, which would not end while the agent keeps running.
          ctx.Cancel();
          (void)done.Recv(forever);  // the agent's result is dropped after a requested stop
          status.Report(State::kStopped, false);
          exitCode = 0;
          serving = false;
          break;
        case ChangeRequest::Cmd::kInterrogate: status.Repeat(); break;
        case ChangeRequest::Cmd::kOther:
          LogWarnf("Fernhollow service: unexpected control request {}", req->code);
          break;
      }
    } else {
      auto& d = std::get<AgentDone>(*ev);
      status.Report(State::kStopPending, false);
      if (!d.result) {
        LogErrorf("Fernhollow service: {} exited: {}", name, d.result.error().message());
        exitCode = 1;
      }
      status.Report(State::kStopped, false, exitCode);
      serving = false;
    }
  }
  ctx.Cancel();
  // Joined before the log is closed, so the agent's last lines still go to it.
  agent.join();
  closeLog();
  return exitCode;
}

}  // namespace fh::winservice
