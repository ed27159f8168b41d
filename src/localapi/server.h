// The console's HTTP API: the Server of one console context, its route table and its guard.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "localapi/http.h"
#include "localapi/records.h"
#include "localapi/restore_jobs.h"
#include "selection/selection.h"

namespace fh::localapi {

// The folder selection being edited in the console, with the lock that guards it. Servers
// built one after another for the same console share it, lock included, so the ticked folders
// survive a rebuild and requests still running on the previous Server stay serialised.
struct SharedSelection {
  explicit SharedSelection(bool caseSensitive) : set(caseSensitive) {}
  std::mutex mu;  // guards set
  selection::Set set;
};

// What a console context can do. Absent ports make their endpoints answer "not available in
// this context".
struct Ports {
  bool caseSensitive = false;  // for a new selection; the agent passes false
  std::string token;           // empty: a fresh one is drawn
  std::shared_ptr<SourceSaver> saver;
  std::shared_ptr<Operator> oper;
  std::shared_ptr<Discoverer> discoverer;
  std::shared_ptr<Setuper> setuper;
  std::shared_ptr<SharedSelection> sel;  // absent: a new empty selection
  DiagnoseFunc diagnose;
  ProblemFunc problem;
  UpdateFunc update;
  std::optional<ConnectionInfo> connection;
  // The restore jobs of the agent behind `oper`, which closes them before it stops; absent: the
  // Server keeps its own over `oper`'s Restore, forgotten (cancelled and waited for) with it.
  std::shared_ptr<RestoreJobs> restores;
  // Stamps restore jobs, checks schedules and names the diagnostics file; null: the system clock.
  Clock* clock = nullptr;
  // This machine's name for the diagnostics file; empty: the system's.
  std::function<std::string()> hostname;
};

// One console context. Read-only after New except for the shared selection (under its lock)
// and the restore-job registry (with a lock of its own); safe for concurrent requests.
class Server {
 public:
  static std::shared_ptr<Server> New(Ports ports);

  const std::string& Token() const;
  // The console's handler: the route table behind the security guard. Built once; immutable.
  std::shared_ptr<const localapi::Handler> Handler() const { return handler_; }
  std::shared_ptr<SharedSelection> Selection() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<const localapi::Handler> handler_;
};

// 32 bytes from the system's cryptographic source as 64 lowercase hexadecimal characters.
std::string randToken();

// The longest pause of scheduled backups, in hours (30 days).
inline constexpr int kMaxPauseHours = 720;

// The most a request body may hold; a larger body is answered with 413 before it is read.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

}  // namespace fh::localapi
