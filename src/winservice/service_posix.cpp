// Under systemd (Type=notify) the agent is a service: READY once its thread runs, STOPPING on
// a stop, SIGTERM as the stop request, and log lines to syslog with the same classifier.
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstring>

#include "base/environ.h"
#include "base/logger.h"
#include "base/signals.h"
#include "base/unique_fd.h"
#include "winservice/winservice.h"

namespace fh::winservice {
namespace {

// Sends one state line to systemd's notify socket; silently nothing outside systemd.
void sdNotify(const char* state) {
  auto sock = Getenv("NOTIFY_SOCKET");
  // A name must be shorter than sun_path; a longer one would overrun the copy below.
  if (!sock || sock->empty() || sock->size() >= sizeof(sockaddr_un{}.sun_path)) return;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock->data(), sock->size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // abstract socket
  // The length covers just the bytes of the name. For an abstract socket each byte within the
  // length is part of the name, so counting the zero padding would address a different socket.
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sock->size());
  (void)::sendto(fd.get(), state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
}

// Only two states produce a message. The exit code is ignored here because Run hands it back in
// its Outcome for the process's own status.
class SystemdStatus final : public StatusSink {
 public:
  void Report(State s, bool, uint32_t) override {
    if (s == State::kRunning) sdNotify("READY=1");
    if (s == State::kStopPending) sdNotify("STOPPING=1");
  }
  void Repeat() override {}
};

class SyslogWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::string text = EntryText(bytes);
    report(eventTypeOf(Level::kUnset, text), text);
    // The caller's byte count is returned, not that of the text EntryText gave, so the write
    // counts as complete.
    return bytes.size();
  }
  Result<size_t> WriteEntry(const Entry& e) override {
    report(eventTypeOf(e.level, e.text), e.text);
    return e.line.size();
  }

 private:
  // The "%.*s" format bounds the read, as a string_view need not end in a zero, and keeps percent
  // signs in the line from being taken as format directives.
  static void report(EventType t, std::string_view line) {
    int prio = LOG_INFO;
    switch (t) {
      case EventType::kError: prio = LOG_ERR; break;
      case EventType::kWarning: prio = LOG_WARNING; break;
      case EventType::kInfo: prio = LOG_INFO; break;
    }
    ::syslog(prio, "%.*s", static_cast<int>(line.size()), line.data());
  }
};

}  // namespace

Result<bool> IsService() {
  auto notify = Getenv("NOTIFY_SOCKET");
  auto invocation = Getenv("INVOCATION_ID");
  // Either variable is enough. With INVOCATION_ID alone the agent still runs as a service, and
  // sdNotify sends nothing.
  return (notify && !notify->empty()) || (invocation && !invocation->empty());
}

CloseFunc openEventLog(const std::string& name) {
  static std::string ident;  // openlog keeps the pointer
  ident = name;
  ::openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
  Logger& logger = StdLogger();
  auto previousOut = logger.Output();
  int previousFlags = logger.Flags();
  logger.SetFlags(0);  // the journal stamps each entry
  logger.SetOutput(std::make_shared<SyslogWriter>());
  return [&logger, previousOut, previousFlags] {
    logger.SetOutput(previousOut);
    logger.SetFlags(previousFlags);
    ::closelog();
  };
}

Outcome Run(const std::string& name, AgentFunc f) {
  auto svc = IsService();
  if (!svc) return {false, svc.error(), 0};
  if (!*svc) return {false, {}, 0};
  Channel<ServiceEvent> events(8);
  Context signals = Context::Background().WithCancel();
  SignalWatch watch(signals);
  // Cancelling `signals` becomes an ordinary stop event, so Execute handles it like a stop from
  // any other manager. The callback refers to `events` and is declared after it, so it is
  // destroyed first.
  CancelCallback onSignal = signals.OnCancel([&events] {
    (void)events.TrySend(ChangeRequest{ChangeRequest::Cmd::kStop, 0});
  });
  SystemdStatus status;
  uint32_t code = Execute(name, f, events, status, openEventLog);
  return {true, {}, code};
}

}  // namespace fh::winservice
