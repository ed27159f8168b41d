// The contract between the agent and a backup engine: the session's ports and the records they pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/string_enum.h"
#include "base/thread_group.h"
#include "base/time.h"
#include "core/types.h"

namespace fh::engine {

// Failures a person can act on. Each error carries a sentence naming the folder or disk; the
// identity lets callers choose a status or a class without reading the text.
inline constexpr Sentinel kSourceMissing{"the folder to back up does not exist"};
inline constexpr Sentinel kSourceUnreadable{"the folder to back up cannot be read"};
inline constexpr Sentinel kRepositoryReadOnly{"the repository cannot be written"};
inline constexpr Sentinel kNoSpace{"the disk is full"};

// Failures the engine recognises in what its backup program reports. The engine gives each
// failed operation at most one of these; each has its class (see the engine's classification):
// unreachable, repository-missing, capacity or permanent. A failure without one is transient.
//
// The backup server did not answer, and the error's words say which server
// ("cannot reach the backup server at nas:8443: dial tcp ...").
inline constexpr Sentinel kUnreachable{"cannot reach the backup server", ErrorKind::kUnavailable};
// The backup program's own connection to the server failed; its words name what it dialled,
// not the server as the user knows it.
inline constexpr Sentinel kConnectFailed{"the backup program could not connect to the backup server",
                                         ErrorKind::kUnavailable};
// The storage answers but holds no repository of this machine (emptied, replaced or moved).
inline constexpr Sentinel kRepositoryMissing{"the backup storage does not contain this machine's repository"};
// The storage holds no repository at all, as the backup program reports when connecting.
inline constexpr Sentinel kRepositoryNotInitialized{"the backup storage holds no repository"};
// The passphrase does not open the repository.
inline constexpr Sentinel kWrongPassphrase{"the passphrase does not open the repository"};
// A new repository was refused because the storage already holds other data.
inline constexpr Sentinel kStorageNotEmpty{"the backup storage already holds data"};
// The storage holds another repository, made with another passphrase: the pair of
// kStorageNotEmpty on creating and kWrongPassphrase on connecting.
inline constexpr Sentinel kOtherRepository{"the backup storage holds backups made with another passphrase"};
// The storage (a server, a quota) has no room; kNoSpace is a full local disk.
inline constexpr Sentinel kStorageFull{"the backup storage is full"};
// Refused for good: credentials, certificates, an unusable source. Retrying does not help.
inline constexpr Sentinel kRefused{"the operation was refused"};
// The work was saved; only the automatic maintenance the backup program runs afterwards
// failed. It comes on top of the identity of what failed, if any.
inline constexpr Sentinel kOnlyMaintenanceFailed{"only the automatic maintenance failed"};

// What a restore does with a file that already exists at the destination. Only "skip" and
// "keep-both" are acted on; every other value, the empty one included, overwrites.
class ConflictPolicy : public StringEnum<ConflictPolicy> {
 public:
  using StringEnum::StringEnum;
  static constexpr std::string_view kOverwrite = "overwrite";
  static constexpr std::string_view kSkip = "skip";
  static constexpr std::string_view kKeepBoth = "keep-both";
};

struct BackupRequest {
  std::string ClientID;
  std::string SourceName;
  std::string SourceID;
  std::string Root;                // the readable folder that is snapshotted
  std::vector<std::string> Paths;  // the source's configured paths; not read by the engine
  std::vector<std::string> Exclude;
  core::Compression Compression;
  core::RetentionPolicy Retention;
  core::Throttle Throttle;
};

struct RestoreRequest {
  std::string SnapshotID;
  std::vector<std::string> Select;  // paths inside the snapshot; empty = the whole snapshot
  std::string Target;
  ConflictPolicy Conflict;
};

// One progress update of a backup or a restore; unknown numbers are 0.
struct Progress {
  core::RunState Phase;
  double Percent = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  std::string CurrentPath;
  int64_t FilesDone = 0;
  int64_t FilesTotal = 0;
  int64_t BytesUploaded = 0;
  Duration Remaining{0};
  // Kopia printed this while every request to the storage failed: it goes on hashing files and
  // counting what it packs as uploaded, but nothing is stored, so the counts show no progress.
  bool StorageFailing = false;
  bool operator==(const Progress&) const = default;
};

struct SkippedFile {
  std::string Path;
  std::string Reason;
  bool operator==(const SkippedFile&) const = default;
};

// The one final outcome of a backup or a restore. Err is set exactly when the work failed,
// and ErrClass then names its class.
struct Outcome {
  std::string SnapshotID;
  int64_t BytesScanned = 0;
  int64_t BytesUploaded = 0;
  int64_t FilesNew = 0;
  int64_t SkippedCount = 0;
  std::vector<SkippedFile> Skipped;
  std::optional<Error> Err;
  core::ErrorClass ErrClass;
};

// An empty field matches every snapshot.
struct SourceFilter {
  std::string ClientID;
  std::string SourceName;
};

struct SearchRequest {
  std::string SnapshotID;
  std::string Query;
  int Limit = 0;  // see core::ClampSearchLimit
};

struct SearchResult {
  std::vector<core::DirEntry> Entries;
  bool Truncated = false;  // more entries matched than the limit
};

struct VerifyRequest {
  std::string SnapshotID;
  double Sample = 0;  // fraction of file contents read back, 0 to 1
};

struct VerifyReport {
  int64_t Checked = 0;
  std::vector<std::string> Corrupt;
  bool OK = false;
};

struct MaintenanceRequest {
  bool CompactIndexes = false;
  bool GarbageCollect = false;
};

struct PruneReport {
  int SnapshotsForgotten = 0;
  int64_t BytesReclaimed = 0;
};

// The owner of snapshots: the machine (or, without a client identifier, the source itself)
// and one of its sources.
struct SourceIdentity {
  std::string ClientID;
  std::string SourceID;
  std::string SourceName;

  bool Owns(const core::Snapshot& s) const;
};

// The two channels of a long operation. Progress holds at most 2 updates and the engine
// never waits on it (an update that finds it full is dropped); Result receives exactly one
// value. When the work ends the engine sends the result, closes Result, then closes
// Progress. A caller reads progress until it is closed and then takes the result; it never
// has to read progress for the work to finish.
struct Streams {
  std::shared_ptr<Channel<engine::Progress>> Progress;
  std::shared_ptr<Channel<engine::Outcome>> Result;
};

// The threads of one session's long operations (backups, restores). Launch starts `work` on a
// thread of its own with the channel contract of Streams: `work` gets a function that offers one
// progress update without waiting, and returns the one result. Join, and destruction, wait
// until every launched work has returned (see ThreadGroup). Thread-safe.
class Workers {
 public:
  using Work = std::function<engine::Outcome(const std::function<void(const engine::Progress&)>& emit)>;

  Streams Launch(Work work);
  void Join() { threads_.Join(); }

 private:
  ThreadGroup threads_;
};

// The engine is used through four narrow ports, one per kind of caller; each holds only the
// one it needs. Every operation takes a context first; ending it ends the running engine
// process. Operations of every port may run concurrently with each other.

// Making snapshots: what the orchestrator needs.
class BackupPort {
 public:
  virtual ~BackupPort() = default;
  // Snapshots req.Root. The streams follow the contract of Streams; ending ctx ends the backup,
  // whose result is then an error of class "transient". A failure sets Err and ErrClass and
  // leaves SnapshotID empty.
  virtual Streams Backup(const Context& ctx, const BackupRequest& req) = 0;
};

// Reading what the repository holds: its snapshots and the files inside them.
class CataloguePort {
 public:
  virtual ~CataloguePort() = default;
  // Complete snapshots that match the filter, newest first.
  virtual fh::Result<std::vector<core::Snapshot>> ListSnapshots(const Context& ctx, const SourceFilter& filter) = 0;
  // The entries directly inside `dir` ("" or "/" for the root) of a snapshot; paths relative to
  // the snapshot's root. An unknown snapshot is an error.
  virtual fh::Result<std::vector<core::DirEntry>> Browse(const Context& ctx, const std::string& snapshotID,
                                                         const std::string& dir) = 0;
  // The entries whose path the query matches (see Matcher), up to the clamped limit. A query
  // shorter than 2 bytes finds nothing without looking.
  virtual fh::Result<SearchResult> Search(const Context& ctx, const SearchRequest& req) = 0;
};

// Bringing files back out of a snapshot.
class RestorePort {
 public:
  virtual ~RestorePort() = default;
  // The streams follow the contract of Streams; a finished restore's result names the snapshot.
  virtual Streams Restore(const Context& ctx, const RestoreRequest& req) = 0;
};

// Keeping the repository sound: reading it back, maintenance, forgetting snapshots.
class UpkeepPort {
 public:
  virtual ~UpkeepPort() = default;
  virtual fh::Result<PruneReport> ApplyRetention(const Context& ctx, const core::RetentionPolicy& policy) = 0;
  virtual fh::Result<> DeleteSnapshots(const Context& ctx, const std::vector<std::string>& ids) = 0;
  virtual fh::Result<> Maintenance(const Context& ctx, const MaintenanceRequest& req) = 0;
  // Problems found are the report's (OK false), not an error.
  virtual fh::Result<VerifyReport> Verify(const Context& ctx, const VerifyRequest& req) = 0;
};

// One connected repository, offering every port. Close must not overlap with any other call;
// whoever connected the session closes it.
class Session : public BackupPort, public CataloguePort, public RestorePort, public UpkeepPort {
 public:
  virtual fh::Result<> Close() = 0;
};

// A predicate over snapshot paths (forward slashes, relative to the root) for a search
// query: a plain word matches by substring, a pattern with "*" or "?" matches the last path
// element as a shell pattern. Queries shorter than 2 bytes match nothing.
std::function<bool(std::string_view)> Matcher(std::string_view query);

// Shell-pattern match: "*" any run of characters other than "/", "?" one character other
// than "/", "\" takes the next character literally, "[" and "]" match themselves. False
// for a malformed pattern (a trailing lone backslash).
bool MatchPattern(std::string_view pattern, std::string_view name);

}  // namespace fh::engine
