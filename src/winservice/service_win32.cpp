// The Windows service host: the service control manager's dispatcher and handler, and the
// Event Log as the log's destination while running as a service.
#include <windows.h>
#include <tlhelp32.h>

#include <mutex>

#include "base/logger.h"
#include "base/text.h"
#include "base/unique_handle.h"
#include "base/utf16.h"
#include "winservice/winservice.h"

namespace fh::winservice {
namespace {

// The dispatcher calls serviceMain and handler as plain functions, so what they share lives in one
// global. Run fills `name` and `f` before the dispatcher starts, serviceMain sets `handle` and
// `events`, and `mu` guards `status` and `checkPoint` between reports.
struct ServiceGlobals {
  std::wstring name;
  AgentFunc f;
  SERVICE_STATUS_HANDLE handle = nullptr;
  std::mutex mu;
  SERVICE_STATUS status{};
  Channel<ServiceEvent>* events = nullptr;
  DWORD checkPoint = 0;
};
ServiceGlobals g;

class ScmStatus final : public StatusSink {
 public:
  void Report(State s, bool acceptsStop, uint32_t exitCode) override {
    std::lock_guard lock(g.mu);
    g.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (s) {
      case State::kStartPending: g.status.dwCurrentState = SERVICE_START_PENDING; break;
      case State::kRunning: g.status.dwCurrentState = SERVICE_RUNNING; break;
      case State::kStopPending: g.status.dwCurrentState = SERVICE_STOP_PENDING; break;
      case State::kStopped: g.status.dwCurrentState = SERVICE_STOPPED; break;
    }
    // With no accepted controls the manager sends neither stop nor shutdown, as during
    // start-pending and stop-pending. Interrogate needs no flag and can still arrive.
    g.status.dwControlsAccepted = acceptsStop ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
    bool pending = s == State::kStartPending || s == State::kStopPending;
    // The counter rises over the whole run and is shown only in pending states: start-pending
    // reports 1, running 0, stop-pending 2 and stopped 0.
    g.status.dwCheckPoint = pending ? ++g.checkPoint : 0;
    // The hint is in milliseconds: the manager may expect the next report within 30 seconds.
    g.status.dwWaitHint = pending ? 30000 : 0;
    // A service's own failure is reported as ERROR_SERVICE_SPECIFIC_ERROR with its code; the
    // stopped status is the last one the manager accepts, so the code travels with it.
    g.status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    // The manager reads this field only when dwWin32ExitCode is ERROR_SERVICE_SPECIFIC_ERROR, so a
    // 0 here has no effect.
    g.status.dwServiceSpecificExitCode = exitCode;
    ::SetServiceStatus(g.handle, &g.status);
  }
  void Repeat() override {
    // The stored status goes out again as it is; the check point must not advance, because an
    // interrogate is no sign of progress.
    std::lock_guard lock(g.mu);
    ::SetServiceStatus(g.handle, &g.status);
  }
};

// Runs on the dispatcher's thread, so it only translates the control and queues it. Execute does
// the slow part, such as waiting for the agent to end, on the service's own thread.
DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  ChangeRequest req;
  req.code = control;
  switch (control) {
    case SERVICE_CONTROL_STOP: req.cmd = ChangeRequest::Cmd::kStop; break;
    case SERVICE_CONTROL_SHUTDOWN: req.cmd = ChangeRequest::Cmd::kShutdown; break;
    case SERVICE_CONTROL_INTERROGATE: req.cmd = ChangeRequest::Cmd::kInterrogate; break;
    default: req.cmd = ChangeRequest::Cmd::kOther; break;
  }
  if (g.events != nullptr) (void)g.events->TrySend(req);
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // The handle has to exist before Execute, whose first act is to report start-pending through it.
  // Without a handle no status can be reported, so the function just returns.
  g.handle = ::RegisterServiceCtrlHandlerExW(g.name.c_str(), handler, nullptr);
  if (g.handle == nullptr) return;
  Channel<ServiceEvent> events(16);
  g.events = &events;
  // Execute's return value can be dropped below because this sink already sent the exit code with
  // the stopped report.
  ScmStatus status;
  (void)Execute(Narrow(g.name), g.f, events, status, openEventLog);
  g.events = nullptr;
}

// Borrows the event source handle and does not close it. The function returned by openEventLog
// does that, after the logger has moved to another writer.
class EventLogWriter final : public Writer {
 public:
  explicit EventLogWriter(HANDLE h) : h_(h) {}
  Result<size_t> Write(std::string_view bytes) override {
    std::string text = EntryText(bytes);
    if (auto r = report(eventTypeOf(Level::kUnset, text), text); !r) return r.error();
    return bytes.size();
  }
  Result<size_t> WriteEntry(const Entry& e) override {
    if (auto r = report(eventTypeOf(e.level, e.text), e.text); !r) return r.error();
    return e.line.size();
  }

 private:
  Result<> report(EventType t, std::string_view line) {
    WORD type = t == EventType::kError     ? EVENTLOG_ERROR_TYPE
                : t == EventType::kWarning ? EVENTLOG_WARNING_TYPE
                                           : EVENTLOG_INFORMATION_TYPE;
    // ReportEventW takes zero-terminated strings, which a view does not promise. The widened copy
    // has to stay alive until the call returns.
    std::wstring w = Widen(line);
    LPCWSTR strings[1] = {w.c_str()};
    if (!::ReportEventW(h_, type, 0, eventID(t), nullptr, 1, 0, strings, nullptr)) {
      return OsError("ReportEvent", LastError());
    }
    return {};
  }

  HANDLE h_;
};

// Registers the source under the Application log with EventCreate.exe as its message file.
Result<> registerSource(const std::wstring& name) {
  std::wstring key = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
  HKEY k = nullptr;
  DWORD disposition = 0;
  // Creating a key under HKEY_LOCAL_MACHINE normally needs administrator rights. A refusal is
  // returned as an error, which openEventLog only warns about.
  LONG rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, &disposition);
  if (rc != ERROR_SUCCESS) return OsError("create event source key", {static_cast<int>(rc), std::system_category()});
  // An existing key is left untouched. openEventLog recognises this case by the words "already
  // exists", so a change to the message text must be made there too, or each start would log a
  // warning.
  if (disposition == REG_OPENED_EXISTING_KEY) {
    ::RegCloseKey(k);
    return Error(fmt::format("event source {} already exists", Narrow(name)));
  }
  // EventCreate.exe holds messages for the identifiers 1 to 1000 that consist of the inserted
  // string, so the identifiers 1 to 3 from eventID show the log line as it is.
  std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // REG_EXPAND_SZ leaves %SystemRoot% for the reader to expand. The size is in bytes and includes
  // the terminating zero.
  rc = ::RegSetValueExW(k, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(k, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(k);
  // `rc` holds the first failure of the two writes, checked only now so that the key is closed on
  // either path.
  if (rc != ERROR_SUCCESS) return OsError("write event source", {static_cast<int>(rc), std::system_category()});
  return {};
}

}  // namespace

Result<bool> IsService() {
  // The service control manager starts services as children of services.exe; anything else
  // is a console run. Should the answer be wrong, the dispatcher's error 1063 still falls
  // back to the console (see Run).
  UniqueHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return OsError("CreateToolhelp32Snapshot", LastError());
  DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless the structure's size is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL ok = ::Process32FirstW(snap.get(), &pe); ok; ok = ::Process32NextW(snap.get(), &pe)) {
    if (pe.th32ProcessID == self) {
      parent = pe.th32ParentProcessID;
      break;
    }
  }
  // Still 0 when this process was not found in the snapshot; that counts as a console run.
  if (parent == 0) return false;
  UniqueHandle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent));
  if (!proc) return false;  // a parent we may not look at is not the service control manager
  wchar_t image[MAX_PATH];
  // Goes in as the buffer's capacity and comes back as the path's length without the zero, which
  // the comparison below relies on.
  DWORD size = MAX_PATH;
  if (!::QueryFullProcessImageNameW(proc.get(), 0, image, &size)) return false;
  wchar_t expected[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(expected, MAX_PATH);
  // A buffer that is too small makes GetSystemDirectoryW return the size it needs, so a value of
  // MAX_PATH or more is a failure as well as 0.
  if (n == 0 || n >= MAX_PATH) return OsError("GetSystemDirectory", LastError());
  std::wstring want = std::wstring(expected, n) + L"\\services.exe";
  // The full path is compared, so a services.exe in another folder does not match. TRUE ignores
  // case, as Windows paths may differ in it.
  return ::CompareStringOrdinal(image, static_cast<int>(size), want.c_str(), static_cast<int>(want.size()), TRUE) ==
         CSTR_EQUAL;
}

CloseFunc openEventLog(const std::string& name) {
  std::wstring wname = Widen(name);
  if (auto r = registerSource(wname); !r && !Contains(ToLower(r.error().message()), "already exists")) {
    LogWarnf("Fernhollow: event source registration skipped ({}); events may show a generic message",
             r.error().message());
  }
  HANDLE h = ::RegisterEventSourceW(nullptr, wname.c_str());
  if (h == nullptr) {
    LogWarnf("Fernhollow: Event Log unavailable ({}); logging to stderr",
             OsError("RegisterEventSource", LastError()).message());
    // An empty function instead of a null one lets Execute call it without a check.
    return [] {};
  }
  Logger& logger = StdLogger();
  auto previousOut = logger.Output();
  int previousFlags = logger.Flags();
  logger.SetFlags(0);  // the Event Log stamps each entry
  logger.SetOutput(std::make_shared<EventLogWriter>(h));
  // The logger leaves the writer before the handle is released; in the other order a line logged
  // in between would go to a closed handle.
  return [&logger, previousOut, previousFlags, h] {
    logger.SetOutput(previousOut);
    logger.SetFlags(previousFlags);
    ::DeregisterEventSource(h);
  };
}

Outcome Run(const std::string& name, AgentFunc f) {
  auto svc = IsService();
  if (!svc) return {false, svc.error(), 0};
  if (!*svc) return {false, {}, 0};
  // Both must be set before the dispatcher starts, because serviceMain reads them on another
  // thread.
  g.name = Widen(name);
  g.f = std::move(f);
  // The table takes a mutable name pointer, hence data() on the global string, and the null entry
  // marks its end.
  SERVICE_TABLE_ENTRYW table[] = {{g.name.data(), serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped, so success here means that the whole run is over.
  if (!::StartServiceCtrlDispatcherW(table)) {
    DWORD err = ::GetLastError();
    // Not started by the service control manager after all: a console run.
    if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return {false, {}, 0};
    return {true, OsError("StartServiceCtrlDispatcher", {static_cast<int>(err), std::system_category()}), 0};
  }
  return {true, {}, 0};
}

}  // namespace fh::winservice
