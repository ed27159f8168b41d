// The console API's wire records and the ports through which the console reaches the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/logger.h"
#include "base/string_enum.h"
#include "base/time.h"
#include "jobs/jobs.h"
#include "selection/selection.h"

namespace fh::localapi {

// Counts of snapshots to keep per class; 0 keeps nothing of that class.
struct Retention {
  int64_t Hourly = 0;
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  bool Any() const { return Hourly > 0 || Daily > 0 || Weekly > 0 || Monthly > 0; }
  bool operator==(const Retention&) const = default;
};
template <class V>
void JsonFields(V& v, Retention& r) {
  v("hourly", r.Hourly);
  v("daily", r.Daily);
  v("weekly", r.Weekly);
  v("monthly", r.Monthly);
}

// The body of saving and editing backups. Excludes is absent when the request did not carry
// the key (an edit then keeps the saved exclusions) and empty when it carried an empty list.
struct SaveOptions {
  std::string Cron;
  bool Catchup = false;
  int64_t JitterSec = 0;
  localapi::Retention Retention;
  std::optional<std::vector<std::string>> Excludes;
  bool operator==(const SaveOptions&) const = default;
};
template <class V>
void JsonFields(V& v, SaveOptions& r) {
  v("cron", r.Cron);
  v("catchup", r.Catchup);
  v("jitterSec", r.JitterSec);
  v("retention", r.Retention);
  v("excludes", r.Excludes);
}

struct SavedSource {
  std::string ID;
  std::string Name;
  std::string Root;
  std::vector<std::string> Excludes;
  std::string Cron;
  localapi::Retention Retention;
  bool operator==(const SavedSource&) const = default;
};
template <class V>
void JsonFields(V& v, SavedSource& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("root", r.Root);
  v("excludes", r.Excludes);
  v("cron", r.Cron);
  v("retention", r.Retention);
}

struct RunProgress {
  std::string Phase;
  double Percent = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int64_t BytesUploaded = 0;
  int64_t RemainingSec = 0;  // 0 or less: no estimate yet
  Time StartedAt;
};
template <class V>
void JsonFields(V& v, RunProgress& r) {
  v("phase", r.Phase);
  v("percent", r.Percent);
  v("bytesDone", r.BytesDone);
  v("bytesTotal", r.BytesTotal);
  v("bytesUploaded", r.BytesUploaded);
  v("remainingSec", r.RemainingSec);
  v("startedAt", r.StartedAt);
}

// One saved backup with its latest run.
// Where a backup is managed; only console backups can be changed from the console.
class SourceOrigin : public StringEnum<SourceOrigin> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kConsole = "console";
  static constexpr std::string_view kFile = "file";      // the agent's configuration file
  static constexpr std::string_view kPolicy = "policy";  // the backup server's policy
};

struct SourceStatus {
  std::string ID;
  std::string Name;
  std::string Root;
  std::string Cron;
  localapi::Retention Retention;
  std::vector<std::string> Excludes;
  bool HasRun = false;
  std::string State;
  Time StartedAt;
  Time FinishedAt;
  std::string SnapshotID;
  int64_t FilesNew = 0;
  int64_t BytesUploaded = 0;
  std::string Error;
  int64_t FilesSkipped = 0;
  std::string Skipped;
  std::optional<RunProgress> Progress;
  SourceOrigin Origin{SourceOrigin::kConsole};
  std::optional<Time> NextRun;  // the scheduler's next run; none when the schedule never fires
  bool Overdue = false;         // no successful backup for longer than the source's overdue limit
};
template <class V>
void JsonFields(V& v, SourceStatus& r) {
  v("id", r.ID);
  v("name", r.Name);
  v("root", r.Root);
  v("cron", r.Cron);
  v("retention", r.Retention);
  v("excludes", r.Excludes);
  v("hasRun", r.HasRun);
  v("state", r.State);
  v("startedAt", r.StartedAt);
  v("finishedAt", r.FinishedAt);
  v("snapshotId", r.SnapshotID);
  v("filesNew", r.FilesNew);
  v("bytesUploaded", r.BytesUploaded);
  v("error", r.Error);
  v("filesSkipped", r.FilesSkipped, json::kOmitEmpty);
  v("skipped", r.Skipped, json::kOmitEmpty);
  v("progress", r.Progress, json::kOmitEmpty);
  v("origin", r.Origin);
  v("nextRun", r.NextRun, json::kOmitEmpty);
  v("overdue", r.Overdue);
}

// One row of a backup's run history.
struct Run {
  std::string ID;
  std::string State;
  std::string Trigger;
  int64_t Attempt = 0;
  std::string SnapshotID;
  int64_t BytesUploaded = 0;
  int64_t FilesNew = 0;
  std::string ErrorClass;
  std::string Error;
  int64_t FilesSkipped = 0;
  std::string Skipped;
  Time StartedAt;
  Time FinishedAt;
};
template <class V>
void JsonFields(V& v, Run& r) {
  v("id", r.ID);
  v("state", r.State);
  v("trigger", r.Trigger);
  v("attempt", r.Attempt);
  v("snapshotId", r.SnapshotID, json::kOmitEmpty);
  v("bytesUploaded", r.BytesUploaded);
  v("filesNew", r.FilesNew);
  v("errorClass", r.ErrorClass, json::kOmitEmpty);
  v("error", r.Error, json::kOmitEmpty);
  v("filesSkipped", r.FilesSkipped, json::kOmitEmpty);
  v("skipped", r.Skipped, json::kOmitEmpty);
  v("startedAt", r.StartedAt);
  v("finishedAt", r.FinishedAt);
}

struct Snapshot {
  std::string ID;
  Time CreatedAt;
  int64_t SizeBytes = 0;
  int64_t FileCount = 0;
};
template <class V>
void JsonFields(V& v, Snapshot& r) {
  v("id", r.ID);
  v("createdAt", r.CreatedAt);
  v("sizeBytes", r.SizeBytes);
  v("fileCount", r.FileCount);
}

// An entry inside a snapshot; Path is "/"-separated.
struct BrowseEntry {
  std::string Path;
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
};
template <class V>
void JsonFields(V& v, BrowseEntry& r) {
  v("path", r.Path);
  v("name", r.Name);
  v("isDir", r.IsDir);
  v("size", r.Size);
}

struct SearchResult {
  std::vector<BrowseEntry> Entries;
  bool Truncated = false;  // the search stopped at the limit
};
template <class V>
void JsonFields(V& v, SearchResult& r) {
  v("entries", r.Entries, json::kEmptyAsArray);
  v("truncated", r.Truncated);
}

// What starting a backup did.
class RunOutcome : public StringEnum<RunOutcome> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kQueued = "queued";
  static constexpr std::string_view kAlreadyQueued = "already-queued";
  static constexpr std::string_view kBusy = "busy";
  static constexpr std::string_view kShuttingDown = "shutting-down";
  static constexpr std::string_view kUnknown = "unknown";
};

struct RestoreRequest {
  std::string SnapshotID;
  std::string Target;
  std::vector<std::string> Select;
  std::string Conflict;  // "skip", "keep-both" or "overwrite"; none or another is "skip"
};
template <class V>
void JsonFields(V& v, RestoreRequest& r) {
  v("snapshotId", r.SnapshotID);
  v("target", r.Target);
  v("select", r.Select);
  v("conflict", r.Conflict);
}

struct RestoreProgress {
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  double Percent = 0;
  int64_t RemainingSec = 0;
};
template <class V>
void JsonFields(V& v, RestoreProgress& r) {
  v("filesDone", r.FilesDone);
  v("filesTotal", r.FilesTotal);
  v("bytesDone", r.BytesDone);
  v("bytesTotal", r.BytesTotal);
  v("percent", r.Percent);
  v("remainingSec", r.RemainingSec);
}

struct RestoreSkip {
  std::string Path;
  std::string Reason;
  bool operator==(const RestoreSkip&) const = default;
};
template <class V>
void JsonFields(V& v, RestoreSkip& r) {
  v("path", r.Path);
  v("reason", r.Reason);
}

// What a finished restore did: the files written and those left out, each listed one with
// its reason (the first hundred; the count covers all).
struct RestoreSummary {
  int64_t FilesRestored = 0;
  int64_t BytesRestored = 0;
  int64_t FilesSkipped = 0;
  std::vector<RestoreSkip> Skipped;
  std::string Message;  // one sentence for the person, e.g. that nothing was restored and why
  bool operator==(const RestoreSummary&) const = default;
};
template <class V>
void JsonFields(V& v, RestoreSummary& r) {
  v("filesRestored", r.FilesRestored);
  v("bytesRestored", r.BytesRestored);
  v("filesSkipped", r.FilesSkipped);
  v("skipped", r.Skipped, json::kOmitEmpty);
  v("message", r.Message, json::kOmitEmpty);
}

struct RestoreJob {
  jobs::Lifecycle Life;
  std::string SnapshotID;
  std::string Target;
  std::string Conflict;                     // the choice in force, also when the request named none
  std::optional<RestoreProgress> Progress;  // absent until the first report
  std::optional<RestoreSummary> Result;     // absent until the restore succeeded
};
template <class V>
void JsonFields(V& v, RestoreJob& r) {
  JsonFields(v, r.Life);
  v("snapshotId", r.SnapshotID);
  v("target", r.Target);
  v("conflict", r.Conflict);
  v("progress", r.Progress, json::kOmitEmpty);
  v("result", r.Result, json::kOmitEmpty);
}

struct SetupRequest {
  std::string ControlURL;
  std::string StorageURL;
  std::string CAPath;
  std::string EnrollToken;
  std::string ClientID;
  std::string Passphrase;
  std::string WebdavUser;
  std::string WebdavPassword;
  std::string ServerHostname;
  std::string Code;
};
template <class V>
void JsonFields(V& v, SetupRequest& r) {
  v("controlUrl", r.ControlURL);
  v("storageUrl", r.StorageURL);
  v("caPath", r.CAPath);
  v("enrollToken", r.EnrollToken);
  v("clientId", r.ClientID);
  v("passphrase", r.Passphrase);
  v("webdavUser", r.WebdavUser);
  v("webdavPassword", r.WebdavPassword);
  v("serverHostname", r.ServerHostname);
  v("code", r.Code);
}

struct SetupResult {
  bool NeedsRestart = false;
  bool ManagedKeys = false;
};

struct DiscoveredServer {
  std::string Name;
  std::string Address;
  std::string Hostname;
};
template <class V>
void JsonFields(V& v, DiscoveredServer& r) {
  v("name", r.Name);
  v("address", r.Address);
  v("hostname", r.Hostname, json::kOmitEmpty);
}

// What the agent is connected to.
struct ConnectionInfo {
  std::string Server;
  std::string ClientID;
};
template <class V>
void JsonFields(V& v, ConnectionInfo& r) {
  v("server", r.Server);
  v("clientId", r.ClientID);
}

struct UpdateNotice {
  std::string Message;
  std::string URL;
};
template <class V>
void JsonFields(V& v, UpdateNotice& r) {
  v("message", r.Message);
  v("url", r.URL, json::kOmitEmpty);
}

// --- ports: the agent implements them; every call may come from many request threads at once ---

// The backups saved from the console. Each call returns the complete list after it.
class SourceSaver {
 public:
  virtual ~SourceSaver() = default;
  virtual Result<std::vector<SavedSource>> SavedSources(const Context& ctx) = 0;
  virtual Result<std::vector<SavedSource>> SaveSelection(const Context& ctx,
                                                         const std::vector<selection::Source>& sources,
                                                         const SaveOptions& opts) = 0;
  // An unknown id is a kNotFoundError; a backup managed elsewhere (the configuration file, the
  // server's policy) is a kConflictError saying where.
  virtual Result<std::vector<SavedSource>> UpdateSource(const Context& ctx, const std::string& id,
                                                        const SaveOptions& opts) = 0;
  virtual Result<std::vector<SavedSource>> DeleteSource(const Context& ctx, const std::string& id) = 0;
};

// Backup operations of a running agent.
class Operator {
 public:
  using RestoreProgressFunc = std::function<void(const RestoreProgress&)>;
  virtual ~Operator() = default;
  // Every backup the agent runs, whoever manages it.
  virtual Result<std::vector<SourceStatus>> Statuses(const Context& ctx) = 0;
  // Errors: an unknown source (kNotFoundError), busy or shutting down (ErrorKind::kUnavailable).
  virtual Result<RunOutcome> RunNow(const Context& ctx, const std::string& sourceID) = 0;
  virtual Result<std::vector<Run>> Runs(const Context& ctx, const std::string& sourceID, int limit) = 0;
  virtual Result<std::vector<Snapshot>> Snapshots(const Context& ctx, const std::string& sourceID) = 0;
  virtual Result<std::vector<BrowseEntry>> Browse(const Context& ctx, const std::string& snapshotID,
                                                  const std::string& path) = 0;
  virtual Result<SearchResult> Search(const Context& ctx, const std::string& snapshotID, const std::string& query,
                                      int limit) = 0;
  // Blocks until the restore ends; `progress` (which may be empty) is called on the calling
  // thread. Ending `ctx` ends the restore.
  virtual Result<RestoreSummary> Restore(const Context& ctx, const RestoreRequest& req,
                                         const RestoreProgressFunc& progress) = 0;
  // Holds scheduled backups back for `length` (manual ones still run); returns the pause's end.
  virtual Result<Time> Pause(const Context& ctx, Duration length) = 0;
  // Ends the pause; the backups it held back start. Without a pause it does nothing.
  virtual Result<> Resume(const Context& ctx) = 0;
  // The end of the pause in force; none when backups are not paused.
  virtual std::optional<Time> PausedUntil(const Context& ctx) = 0;
  // How long the console may answer GET /api/status with an answer it built before, for the
  // changes the agent makes on its own (progress, runs ending, the next run moving). Any call that
  // changes something through the console makes the next answer a fresh one. Zero: every answer
  // is built anew.
  virtual Duration StatusMaxAge() const { return Duration::zero(); }
};

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual Result<std::vector<DiscoveredServer>> Discover(const Context& ctx) = 0;
};

class Setuper {
 public:
  virtual ~Setuper() = default;
  // Every error is something the user can correct in the form (the console answers 400).
  virtual Result<SetupResult> Setup(const Context& ctx, const SetupRequest& req) = 0;
};

// Writes a diagnostics bundle into the writer.
using DiagnoseFunc = std::function<Result<>(Writer& out)>;
// Why backups cannot run at the moment, for a person; empty when there is no such reason.
using ProblemFunc = std::function<std::string()>;
using UpdateFunc = std::function<std::optional<UpdateNotice>()>;

}  // namespace fh::localapi
