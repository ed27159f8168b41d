// Running the agent under the operating system's service manager: the Windows service
// control manager, or systemd on Linux. One start path for both; the modes differ only in
// who asks the agent to stop and where the log goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"

namespace fh::winservice {

using AgentFunc = std::function<Result<>(const Context&)>;
using CloseFunc = std::function<void()>;

struct Outcome {
  bool ranAsService = false;
  // Success, or why asking the service manager failed (in a console) or why its dispatcher
  // failed (under a service).
  Result<> dispatched;
  // The service's exit code where the process's own status is how the manager learns it
  // (systemd); 0 on Windows, where the code goes to the service control manager instead.
  uint32_t exitCode = 0;
};

// Asks whether the service manager started this process. Not a service: returns at once with
// ranAsService false. A service: runs `f` under the handler below until the service stops.
Outcome Run(const std::string& name, AgentFunc f);
// Whether the service manager started this process (an error counts as "no" for callers).
Result<bool> IsService();

// What the service manager asked of the service.
struct ChangeRequest {
  enum class Cmd { kStop, kShutdown, kInterrogate, kOther };
  Cmd cmd = Cmd::kOther;
  uint32_t code = 0;  // the raw control number, for the log
};
// The agent function's own end.
struct AgentDone {
  Result<> result;
};
using ServiceEvent = std::variant<ChangeRequest, AgentDone>;

enum class State { kStartPending, kRunning, kStopPending, kStopped };

// Where the handler reports its status (the service manager, or systemd's notify socket).
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // `acceptsStop`: the service now accepts stop and shutdown (and nothing else). `exitCode`
  // goes with kStopped, the last report: the manager reads the service's exit code from it.
  virtual void Report(State s, bool acceptsStop, uint32_t exitCode = 0) = 0;
  // Answers an interrogate request with the current status, unchanged.
  virtual void Repeat() = 0;
};

// The service handler: reports start-pending, opens the event log, runs `f` on its own thread,
// reports running, then serves `events` until a stop request or `f`'s own end. Returns the
// service's exit code: 0 after a requested stop (whatever `f` returned), 1 when `f` ended by
// itself with an error. `events` receives the manager's requests from the platform code;
// Execute adds `f`'s end to it.
uint32_t Execute(const std::string& name, const AgentFunc& f, Channel<ServiceEvent>& events, StatusSink& status,
                 const std::function<CloseFunc(const std::string&)>& openEventLog);

// How a log line is filed: error, warning or information.
enum class EventType { kError, kWarning, kInfo };
// Judges a line by its words, for lines logged without a level (they come from packages that
// log plain text): "error", "failed" or "fatal" is an error, "warn" a warning.
EventType classifyEvent(std::string_view line);
// The type of a log entry: its own level when the caller gave one, else classifyEvent.
EventType eventTypeOf(Level level, std::string_view text);
// The event identifier of each type: 3, 2 and 1.
uint32_t eventID(EventType t);

// Registers and opens the event source (Windows Event Log; syslog elsewhere) and makes it the
// process logger's output with no time prefix. The returned function puts the logger back.
CloseFunc openEventLog(const std::string& name);

}  // namespace fh::winservice
