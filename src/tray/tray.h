// The tray's view of the agent: the endpoint, the one-line state of the backups and the two actions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace fh::tray {

// Live progress of a running backup, as far as the tray shows it.
struct ProgressSummary {
  double Percent = 0;
  int64_t RemainingSec = 0;  // 0 or less: no estimate yet
};
template <class V>
void JsonFields(V& v, ProgressSummary& r) {
  v("percent", r.Percent);
  v("remainingSec", r.RemainingSec);
}

// The part of the console's status of one backup that the tray reads.
struct sourceStatus {
  std::string ID;
  std::string Name;
  std::string Cron;  // the effective schedule; decides when a backup counts as overdue
  bool HasRun = false;
  std::string State;
  Time FinishedAt;  // the zero time when unset
  std::string Error;
  std::optional<ProgressSummary> Progress;  // absent when no run is in progress
};

// "just now", "5m ago", "3h ago", "2d ago" for the time from t to now.
std::string since(Time t, Time now);
// "45s", "12m", "2h05m".
std::string shortDuration(Duration d);
// "Backing up Documents…" or "Backing up Documents — 42% · 2m left".
std::string backingUp(std::string_view name, int64_t remainingSec, double percent);
// The menu's status line for a list of backups at `now`.
std::string summarize(const std::vector<sourceStatus>& sources, Time now);
// True when the last successful run of `s` lies more than two periods of its schedule before
// `now`. Backups that never ran, failed last, are running or have no readable schedule are not
// overdue.
bool overdue(const sourceStatus& s, Time now);

// The endpoint record as the tray reads it.
struct EndpointInfo {
  std::string url;  // carries the token: never logged
  std::string addr;
  std::string token;
  int64_t pid = 0;
  bool available = false;  // the file was read and names a url
};

// A log sink that takes one finished line (no final line feed).
using LogFunc = std::function<void(std::string_view)>;
// Opens a url for the person at the machine (the console window or the browser).
using LaunchFunc = std::function<Result<>(const std::string& url)>;

// What the tray asks of one console. Each request ends after 10 seconds at the latest.
class client {
 public:
  explicit client(EndpointInfo ep) : ep_(std::move(ep)) {}

  static constexpr Duration kRequestLimit = 10s;

  // GET /api/status. A reply other than 200 is the error "status: HTTP <code>".
  Result<std::vector<sourceStatus>> statuses(const Context& ctx) const;
  // POST /api/run for one backup; returns the reply's status code, the body is not read.
  Result<int> run(const Context& ctx, const std::string& id) const;

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  Result<Reply> exchange(const Context& ctx, std::string_view method, std::string_view target,
                         std::string_view body) const;
  EndpointInfo ep_;
};

struct Options {
  std::string endpointFile;    // empty: the endpoint file's default path
  LogFunc logf;                // absent: nothing is logged
  std::function<Time()> now;   // absent: the system clock
  LaunchFunc launch;           // absent: opening the console fails with an error
  Duration headerLimit = 3s;   // the menu waits no longer for the status line
  Duration backupLimit = 30s;  // for all requests of "Back up now"
};

// The outcome of "Back up now" when at least one backup started or nothing went wrong.
struct Started {
  std::string message;               // "Started 2 backups"
  std::optional<fh::Error> problem;  // the first problem of a partial start
};

// The balloon or notification text for the outcome of "Back up now": the message, or
// "Could not start backup: " with the error, or with the first problem of a partial start.
std::string backupNowText(const Result<Started>& r);

// What the tray knows about the agent. It keeps no state: every call reads the endpoint file
// afresh. Thread-safe as long as the functions given in Options are.
class app {
 public:
  explicit app(Options o);

  // One look at the agent: the status line, whether the actions can be offered, and the
  // statuses when the console answered.
  struct View {
    std::string header;
    bool available = false;
    std::optional<std::vector<sourceStatus>> sources;
  };

  EndpointInfo endpoint() const;
  bool available() const { return endpoint().available; }
  View look() const;
  std::string menuHeader() const { return look().header; }
  Result<> openConsole() const;
  Result<Started> backupNow() const;

  void logf(std::string_view line) const {
    if (o_.logf) o_.logf(line);
  }
  Time now() const { return o_.now(); }

 private:
  Options o_;
};

inline constexpr const char* kNotRunning = "the Fernhollow agent is not running";

// True for an address the tray may hand to a browser or a web view: "http://" followed only by
// the characters an address carries unescaped, so that no program that is given it can read it
// as an option, a second argument or a local file.
bool plainHttpURL(std::string_view url);

// Notices runs that fail while the tray watches. The first list it sees is the baseline: runs
// that had already failed then are not reported.
class FailureWatch {
 public:
  struct Failure {
    std::string name;
    std::string error;
  };
  // The backups whose latest run failed since the previous list.
  std::vector<Failure> observe(const std::vector<sourceStatus>& sources);

 private:
  bool primed_ = false;
  std::map<std::string, Time> lastFailed_;  // by backup id: finish time of the failure seen last
};

// Balloon and notification text for a failure.
std::string failureText(const FailureWatch::Failure& f);

}  // namespace fh::tray
