// Pieces of the Kopia engine shared by its files: output parsers, classification, policy
// arguments and the session type. Not for use outside the package (its tests use it).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/types.h"
#include "engine/engine.h"
#include "engine/kopia/kopia.h"

namespace fh::engine::kopia {

// ---- Kopia's JSON records (Wire…), only the keys the engine reads. ----
struct WireStats {
  int64_t TotalSize = 0, FileCount = 0, NonCachedFiles = 0, CachedFiles = 0;
};
template <class V>
void JsonFields(V& v, WireStats& r) {
  v("totalSize", r.TotalSize);
  v("fileCount", r.FileCount);
  v("nonCachedFiles", r.NonCachedFiles);
  v("cachedFiles", r.CachedFiles);
}
struct WireEntryError {
  std::string Path, Error;
};
template <class V>
void JsonFields(V& v, WireEntryError& r) {
  v("path", r.Path);
  v("error", r.Error);
}
struct WireSummary {
  int64_t Size = 0, Files = 0, Symlinks = 0, NumIgnoredErrors = 0;
  std::vector<WireEntryError> Errors;
};
template <class V>
void JsonFields(V& v, WireSummary& r) {
  v("size", r.Size);
  v("files", r.Files);
  v("symlinks", r.Symlinks);
  v("numIgnoredErrors", r.NumIgnoredErrors);
  v("errors", r.Errors);
}
struct WireRootEntry {
  std::string Obj;
  WireSummary Summ;
};
template <class V>
void JsonFields(V& v, WireRootEntry& r) {
  v("obj", r.Obj);
  v("summ", r.Summ);
}
struct WireSnapshot {
  std::string ID;
  Time StartTime;
  WireStats Stats;
  WireRootEntry RootEntry;
  std::map<std::string, std::string> Tags;
  std::string Incomplete;  // set on checkpoint manifests of a snapshot still being made
};
template <class V>
void JsonFields(V& v, WireSnapshot& r) {
  v("id", r.ID);
  v("startTime", r.StartTime);
  v("stats", r.Stats);
  v("rootEntry", r.RootEntry);
  v("tags", r.Tags);
  v("incomplete", r.Incomplete);
}
struct WireBlob {
  std::string ID;
  int64_t Length = 0;
};
template <class V>
void JsonFields(V& v, WireBlob& r) {
  v("id", r.ID);
  v("length", r.Length);
}

// ---- Errors. ----
inline constexpr std::string_view kRepoMissing = kRepositoryMissing.text;
// Arguments joined by spaces with WebDAV passwords hidden.
std::string sanitizeArgs(const std::vector<std::string>& args);
// Kopia's standard error without progress lines and blank lines, at most 50 lines.
std::string errorText(std::string_view stderrText);
// The identity of a failure from Kopia's standard error: one of engine.h's recognised failures,
// or none for a failure worth retrying (a dropped connection, a busy file, anything unknown).
const Sentinel* identify(std::string_view stderrText);
// True when Kopia reports that only its automatic maintenance failed after the work was saved.
bool maintenanceOnly(std::string_view stderrText);
// A sentence with kNoSpace or kRepositoryReadOnly for the failures a person can act on from
// Kopia's standard error alone; none for every other failure.
std::optional<Error> plainFailure(std::string_view stderrText, const std::filesystem::path& repoPath);
// The class of a failure, from its identity (or an OS code saying a disk is full); transient
// without one. Empty for no error.
core::ErrorClass classify(const Error* err);
// The error itself, or, when it wraps a sentence meant for a person (kNoSpace,
// kRepositoryReadOnly, kSourceMissing, kSourceUnreadable), that sentence alone.
Error forPerson(Error e);

// ---- Output parsers. ----
int64_t parseBytes(std::string_view text);
Duration parseRemaining(std::string_view text);
std::optional<Progress> parseProgressLine(std::string_view line);
std::optional<Progress> parseRestoreLine(std::string_view line);
// The file counts of a backup progress line: "N hashed (...)" and "N cached (...)".
struct FileCounts {
  int64_t Hashed = 0, Cached = 0;
};
std::optional<FileCounts> parseFileCounts(std::string_view line);
// One line of "ls -l" output; the name is taken from its column, so runs of spaces and
// leading dashes survive. `prefix` is put before the name with a "/".
std::optional<core::DirEntry> parseLsLine(std::string_view line, std::string_view prefix);
int64_t parseVerifyCount(std::string_view text);
// "snapshot list --json --all": the finished snapshots (checkpoints of one still being made
// are left out).
fh::Result<std::vector<WireSnapshot>> parseSnapshotList(std::string_view text);
// "blob list --json": the total length of the blobs; fails with kRepoMissing's text when the
// repository's marker blob is not among them.
fh::Result<int64_t> parseBlobList(std::string_view text);
// The output of "manifest show ID": none when it is not a finished snapshot.
fh::Result<std::optional<WireSnapshot>> parseManifest(const std::string& id, std::string_view text);
int verifyPercent(double sample);

// Collects chunks into lines ended by "\r" or "\n" and hands recognised ones on.
class ProgressWriter {
 public:
  using Parse = std::optional<Progress> (*)(std::string_view);
  ProgressWriter(Parse parse, std::function<void(const Progress&)> emit) : parse_(parse), emit_(std::move(emit)) {}
  void Write(std::string_view chunk);
  // The last line that was recognised; empty before the first.
  const std::string& Last() const { return last_; }

 private:
  std::string buf_;
  std::string last_;
  Parse parse_;
  std::function<void(const Progress&)> emit_;
};

// ---- Backup policy. ----
std::vector<std::string> withSystemExcludes(const std::vector<std::string>& exclude);
fh::Result<std::string> compressionName(const core::Compression& c);
// Every --keep-* flag: the configured counts, or "inherit" for all when none is configured.
void addRetentionArgs(std::vector<std::string>& args, const core::RetentionPolicy& r);
// Fails with kSourceMissing or kSourceUnreadable, in words naming `root`, when the folder is
// not there or cannot be listed.
fh::Result<> checkSourceFolder(const std::string& root);
// The total size of the blobs of a repository in a local folder; fails with kRepoMissing's
// text when its marker blob is not there.
fh::Result<int64_t> localRepoSize(const std::filesystem::path& repo);
std::string policyFingerprint(const std::vector<std::string>& patterns, const core::RetentionPolicy& r,
                              const std::string& compression);
int64_t uploadBytesPerSec(const core::Throttle& t);
std::string skipReason(std::string_view path, std::string_view errorText);

// ---- Restore helpers. ----
std::string humanSize(int64_t n);
// The first free name of "stem (restored).ext", "stem (restored 2).ext", ...; fails after
// kMaxKeepBothTries candidates (a path past the platform's length limit never frees up).
inline constexpr int kMaxKeepBothTries = 10000;
fh::Result<std::filesystem::path> keepBothName(const std::filesystem::path& p);
std::string snapshotPath(std::string_view object, std::string_view path);
std::filesystem::path destination(const std::filesystem::path& target, std::string_view rel);
// Free bytes of the volume holding `p` or its nearest existing ancestor.
fh::Result<int64_t> freeBytes(const std::filesystem::path& p);

// ---- Bridge port memory. ----
int readBridgePort(const std::filesystem::path& file);
bool needsBridge(const RepoConfig& cfg);

// ---- Platform. ----
// "kopia.exe" on Windows, "kopia" elsewhere.
std::string programName();
fh::Result<std::filesystem::path> selfPath();
fh::Result<std::string> lookPath(const std::string& name);
// Whether a failed start means the program file is not there.
bool isNotFound(const std::error_code& code);
// Whether an OS failure means the disk is full (on Linux also: the account's quota on it).
bool isDiskFull(const std::error_code& code);
// Where `bin` was looked for, as the end of a sentence: "kopia.exe was not found beside this
// program (in C:\Fernhollow) or on the search path (PATH)", or "C:\x\kopia.exe does not exist".
std::string notFoundText(const std::string& bin);

// The Session of one engine with one passphrase. Its backups and restores run on threads it
// owns: Close and destruction wait for them (their contexts end them early).
class session final : public Session {
 public:
  session(std::shared_ptr<Engine> e, std::string pass) : e_(std::move(e)), pass_(std::move(pass)) {}

  fh::Result<PruneReport> ApplyRetention(const Context& ctx, const core::RetentionPolicy& policy) override;
  Streams Backup(const Context& ctx, const BackupRequest& req) override;
  fh::Result<std::vector<core::DirEntry>> Browse(const Context& ctx, const std::string& snapshotID,
                                                 const std::string& dir) override;
  fh::Result<> Close() override;
  fh::Result<> DeleteSnapshots(const Context& ctx, const std::vector<std::string>& ids) override;
  fh::Result<std::vector<core::Snapshot>> ListSnapshots(const Context& ctx, const SourceFilter& filter) override;
  fh::Result<> Maintenance(const Context& ctx, const MaintenanceRequest& req) override;
  Streams Restore(const Context& ctx, const RestoreRequest& req) override;
  fh::Result<SearchResult> Search(const Context& ctx, const SearchRequest& req) override;
  fh::Result<VerifyReport> Verify(const Context& ctx, const VerifyRequest& req) override;

  // Checkpoints of unfinished snapshots are left out.
  fh::Result<std::vector<WireSnapshot>> listSnapshots(const Context& ctx);
  fh::Result<std::optional<WireSnapshot>> snapshotByID(const Context& ctx, const std::string& id);
  // Walks the recursive listing of `object`; entry paths are relative to it.
  fh::Result<> walk(const Context& ctx, const std::string& object,
                    const std::function<bool(const core::DirEntry&)>& onEntry);

  Engine& engine() { return *e_; }
  const std::string& pass() const { return pass_; }

 private:
  engine::Outcome doBackup(const Context& ctx, const BackupRequest& req,
                           const std::function<void(const Progress&)>& emit);
  engine::Outcome doRestore(const Context& ctx, const RestoreRequest& req,
                            const std::function<void(const Progress&)>& emit);
  // The steps of a backup; a step that fails gives the backup's failed outcome. prepareBackup
  // applies the policy and the upload limit and measures the repository before the snapshot.
  std::expected<int64_t, engine::Outcome> prepareBackup(const Context& ctx, const BackupRequest& req);
  std::expected<WireSnapshot, engine::Outcome> createSnapshot(const Context& ctx, const BackupRequest& req,
                                                              ProgressWriter& progress);
  // The snapshot's identifier, sizes, new files and skipped files.
  engine::Outcome snapshotStats(const Context& ctx, const WireSnapshot& created, std::string_view lastProgressLine);
  fh::Result<int64_t> repoSize(const Context& ctx);
  fh::Result<> applyPolicies(const Context& ctx, const BackupRequest& req);

  std::shared_ptr<Engine> e_;
  std::string pass_;
  Workers workers_;  // last: joined before the members its works use go
};

}  // namespace fh::engine::kopia
