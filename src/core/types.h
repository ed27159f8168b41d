// The records and string enumerations that every package of the agent speaks in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/string_enum.h"
#include "base/time.h"

namespace fh::core {

// The phase of a run (also the phase of engine progress).
class RunState : public StringEnum<RunState> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kQueued = "QUEUED";
  static constexpr std::string_view kPreparing = "PREPARING";
  static constexpr std::string_view kRunning = "RUNNING";
  static constexpr std::string_view kFinalizing = "FINALIZING";
  static constexpr std::string_view kSucceeded = "SUCCEEDED";
  static constexpr std::string_view kFailed = "FAILED";
  static constexpr std::string_view kRetryWait = "RETRY_WAIT";
  // True for the two final states; nothing is written to a run after them.
  bool Terminal() const { return *this == kSucceeded || *this == kFailed; }
};

// What started a run. A deferred run keeps the trigger it was first queued with.
class RunTrigger : public StringEnum<RunTrigger> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kSchedule = "schedule";
  static constexpr std::string_view kCatchup = "catchup";
  static constexpr std::string_view kManual = "manual";
};

// Why a run or an engine operation failed; empty means no error.
class ErrorClass : public StringEnum<ErrorClass> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kTransient = "transient";
  static constexpr std::string_view kUnreachable = "unreachable";
  static constexpr std::string_view kRepositoryMissing = "repository-missing";
  static constexpr std::string_view kPermanent = "permanent";
  static constexpr std::string_view kCapacity = "capacity";
  // True for exactly transient, unreachable and repository-missing; false for any other
  // value, the empty class and unknown words included.
  bool Retryable() const { return *this == kTransient || *this == kUnreachable || *this == kRepositoryMissing; }
};

struct Schedule {
  std::string Cron;
  bool Catchup = false;
  int64_t JitterSec = 0;
  bool operator==(const Schedule&) const = default;
};
template <class V>
void JsonFields(V& v, Schedule& r) {
  v("cron", r.Cron);
  v("catchup", r.Catchup);
  v("jitterSec", r.JitterSec);
}

struct RetentionPolicy {
  int64_t Latest = 0;
  int64_t Hourly = 0;
  int64_t Daily = 0;
  int64_t Weekly = 0;
  int64_t Monthly = 0;
  int64_t Yearly = 0;
  // True when at least one count is above zero; a policy without any sets no keep rules.
  bool Any() const { return Latest > 0 || Hourly > 0 || Daily > 0 || Weekly > 0 || Monthly > 0 || Yearly > 0; }
  bool operator==(const RetentionPolicy&) const = default;
};
template <class V>
void JsonFields(V& v, RetentionPolicy& r) {
  v("latest", r.Latest);
  v("hourly", r.Hourly);
  v("daily", r.Daily);
  v("weekly", r.Weekly);
  v("monthly", r.Monthly);
  v("yearly", r.Yearly);
}

struct Compression {
  std::string Algo;
  std::string Level;
  bool operator==(const Compression&) const = default;
};
template <class V>
void JsonFields(V& v, Compression& r) {
  v("algo", r.Algo, json::kOmitEmpty);
  v("level", r.Level, json::kOmitEmpty);
}

struct Throttle {
  int64_t MaxMbps = 0;     // upload limit in megabits per second; 0 = none
  int64_t MaxWorkers = 0;  // parallel engine workers; 0 = engine default
  std::string IOPriority;  // "low" runs the engine at low priority
  bool operator==(const Throttle&) const = default;
};
template <class V>
void JsonFields(V& v, Throttle& r) {
  v("maxMbps", r.MaxMbps, json::kOmitEmpty);
  v("maxWorkers", r.MaxWorkers, json::kOmitEmpty);
  v("ioPriority", r.IOPriority, json::kOmitEmpty);
}

struct ResourceWindows {
  bool ACPowerOnly = false;
  std::vector<std::string> NotDuringHours;  // "HH:MM-HH:MM" on the local clock
  bool RequireServerReachable = false;
  bool NotOnMetered = false;  // no scheduled backup while the connection is metered
  bool operator==(const ResourceWindows&) const = default;
};
template <class V>
void JsonFields(V& v, ResourceWindows& r) {
  v("acPowerOnly", r.ACPowerOnly, json::kOmitEmpty);
  v("notDuringHours", r.NotDuringHours, json::kOmitEmpty);
  v("requireServerReachable", r.RequireServerReachable, json::kOmitEmpty);
  v("notOnMetered", r.NotOnMetered, json::kOmitEmpty);
}

struct VerifyPolicy {
  double AfterBackupSample = 0;  // fraction verified after each successful backup
  std::string FullVerifyCron;
  bool operator==(const VerifyPolicy&) const = default;
};
template <class V>
void JsonFields(V& v, VerifyPolicy& r) {
  v("afterBackupSample", r.AfterBackupSample, json::kOmitEmpty);
  v("fullVerifyCron", r.FullVerifyCron, json::kOmitEmpty);
}

struct Reliability {
  std::optional<core::Throttle> Throttle;
  std::optional<ResourceWindows> Windows;
  std::optional<VerifyPolicy> Verify;
  std::string StallTimeout;  // a duration such as "15m"; empty: the default
  std::string OverdueAfter;  // a duration; empty: twice each source's schedule period
  bool operator==(const Reliability&) const = default;
};
template <class V>
void JsonFields(V& v, Reliability& r) {
  v("throttle", r.Throttle, json::kOmitEmpty);
  v("windows", r.Windows, json::kOmitEmpty);
  v("verify", r.Verify, json::kOmitEmpty);
  v("stallTimeout", r.StallTimeout, json::kOmitEmpty);
  v("overdueAfter", r.OverdueAfter, json::kOmitEmpty);
}

// One backup source as the state store keeps it.
struct Source {
  std::string ID;
  std::string Name;
  std::vector<std::string> Paths;  // the backup takes the first as its root
  std::string PolicyID;
  std::vector<std::string> Exclude;
  RetentionPolicy Retention;
  int64_t LastUSN = 0;
  bool Enabled = false;
  Time CreatedAt;
  Time UpdatedAt;
  bool operator==(const Source&) const = default;
};

// One run of a backup.
struct Run {
  std::string ID;
  std::string SourceID;
  RunState State;
  RunTrigger Trigger;
  int64_t Attempt = 0;
  std::string SnapshotID;
  int64_t BytesScanned = 0;
  int64_t BytesUploaded = 0;
  int64_t FilesNew = 0;
  int64_t FilesSkipped = 0;
  std::string SkippedDetail;
  core::ErrorClass ErrorClass;
  std::string ErrorDetail;
  Time StartedAt;
  Time UpdatedAt;
  Time FinishedAt;  // zero while the run is under way
  bool operator==(const Run&) const = default;
};

// One snapshot as the engine lists it.
struct Snapshot {
  std::string ID;
  std::string ClientID;
  std::string SourceName;
  std::string SourceID;  // empty in snapshots that predate it
  Time CreatedAt;
  int64_t SizeBytes = 0;
  int64_t FileCount = 0;
  bool operator==(const Snapshot&) const = default;
};

// One entry of a snapshot's tree; Path uses forward slashes, relative to the root.
struct DirEntry {
  std::string Path;
  bool IsDir = false;
  int64_t Size = 0;
  Time ModTime;
  bool operator==(const DirEntry&) const = default;
};

// The number of search matches to return for a requested limit: 200 for n <= 0, at most 1000.
int ClampSearchLimit(long long n);

}  // namespace fh::core
