// Pieces of the Kopia engine shared by its files: output parsers, classification, policy
// arguments and the session type. Not for use outside the package (its tests use it).
#pragma once

#include <cstdint>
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

// ---- Kopia's JSON, only the keys the engine reads. ----
struct kStats {
  int64_t TotalSize = 0, FileCount = 0, NonCachedFiles = 0, CachedFiles = 0;
};
template <class V>
void JsonFields(V& v, kStats& r) {
  v("totalSize", r.TotalSize);
  v("fileCount", r.FileCount);
  v("nonCachedFiles", r.NonCachedFiles);
  v("cachedFiles", r.CachedFiles);
}
struct kEntryError {
  std::string Path, Error;
};
template <class V>
void JsonFields(V& v, kEntryError& r) {
  v("path", r.Path);
  v("error", r.Error);
}
struct kSummary {
  int64_t Size = 0, Files = 0, NumIgnoredErrors = 0;
  std::vector<kEntryError> Errors;
};
template <class V>
void JsonFields(V& v, kSummary& r) {
  v("size", r.Size);
  v("files", r.Files);
  v("numIgnoredErrors", r.NumIgnoredErrors);
  v("errors", r.Errors);
}
struct kRootEntry {
  std::string Obj;
  kSummary Summ;
};
template <class V>
void JsonFields(V& v, kRootEntry& r) {
  v("obj", r.Obj);
  v("summ", r.Summ);
}
struct kSnapshot {
  std::string ID;
  Time StartTime;
  kStats Stats;
  kRootEntry RootEntry;
  std::map<std::string, std::string> Tags;
  std::string Incomplete;  // set on checkpoint manifests of a snapshot still being made
};
template <class V>
void JsonFields(V& v, kSnapshot& r) {
  v("id", r.ID);
  v("startTime", r.StartTime);
  v("stats", r.Stats);
  v("rootEntry", r.RootEntry);
  v("tags", r.Tags);
  v("incomplete", r.Incomplete);
}
struct kBlob {
  std::string ID;
  int64_t Length = 0;
};
template <class V>
void JsonFields(V& v, kBlob& r) {
  v("id", r.ID);
  v("length", r.Length);
}

// ---- Errors. ----
inline constexpr std::string_view kRepoMissing = "the backup storage does not contain this machine's repository";
// Arguments joined by spaces with WebDAV passwords hidden.
std::string sanitizeArgs(const std::vector<std::string>& args);
// Kopia's standard error without progress lines and blank lines, at most 50 lines.
std::string errorText(std::string_view stderrText);
bool isUnreachable(std::string_view lowered);
core::ErrorClass classify(const Error* err);
core::ErrorClass classifyRestore(const Error& err);

// ---- Output parsers. ----
int64_t parseBytes(std::string_view text);
Duration parseRemaining(std::string_view text);
std::optional<Progress> parseProgressLine(std::string_view line);
std::optional<Progress> parseRestoreLine(std::string_view line);
// One line of "ls -l" output; the name is taken from its column, so runs of spaces and
// leading dashes survive. `prefix` is put before the name with a "/".
std::optional<core::DirEntry> parseLsLine(std::string_view line, std::string_view prefix);
int64_t parseVerifyCount(std::string_view text);
int verifyPercent(double sample);

// Collects chunks into lines ended by "\r" or "\n" and hands recognised ones on.
class ProgressWriter {
 public:
  using Parse = std::optional<Progress> (*)(std::string_view);
  ProgressWriter(Parse parse, std::function<void(const Progress&)> emit) : parse_(parse), emit_(std::move(emit)) {}
  void Write(std::string_view chunk);

 private:
  std::string buf_;
  Parse parse_;
  std::function<void(const Progress&)> emit_;
};

// ---- Backup policy. ----
std::vector<std::string> withSystemExcludes(const std::vector<std::string>& exclude);
fh::Result<std::string> compressionName(const core::Compression& c);
void addRetentionArgs(std::vector<std::string>& args, const core::RetentionPolicy& r);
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

// The Session of one engine with one passphrase.
class session final : public Session, public std::enable_shared_from_this<session> {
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
  fh::Result<std::vector<kSnapshot>> listSnapshots(const Context& ctx);
  fh::Result<std::optional<kSnapshot>> snapshotByID(const Context& ctx, const std::string& id);
  // Walks the recursive listing of `object`; entry paths are relative to it.
  fh::Result<> walk(const Context& ctx, const std::string& object,
                    const std::function<bool(const core::DirEntry&)>& onEntry);

  Engine& engine() { return *e_; }
  const std::string& pass() const { return pass_; }

 private:
  engine::Result doBackup(const Context& ctx, const BackupRequest& req,
                          const std::function<void(const Progress&)>& emit);
  engine::Result doRestore(const Context& ctx, const RestoreRequest& req,
                           const std::function<void(const Progress&)>& emit);
  fh::Result<int64_t> repoSize(const Context& ctx);
  fh::Result<> applyPolicies(const Context& ctx, const BackupRequest& req);
  fh::Result<> ensureBandwidth(const Context& ctx, const core::Throttle& t);

  std::shared_ptr<Engine> e_;
  std::string pass_;
};

}  // namespace fh::engine::kopia
