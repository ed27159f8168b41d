// Backup: the folder's policy, the upload limit, the snapshot and its statistics.
#include <fmt/format.h>

#include <expected>
#include <future>

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "core/ranges.h"
#include "engine/kopia/davsize.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {
namespace {

constexpr std::string_view kErrorFlags[] = {"--ignore-file-errors=true", "--ignore-dir-errors=true"};

bool onlyMaintenanceFailed(const Error& e) {
  return e.is(kOnlyMaintenanceFailed);
}

// The outcome of a backup that failed: the error in a person's words, classed by what it
// says unless `cls` is given.
engine::Outcome failedBackup(Error e, std::optional<core::ErrorClass> cls = std::nullopt) {
  engine::Outcome r;
  r.ErrClass = cls ? *cls : classify(&e);
  r.Err = forPerson(std::move(e));
  return r;
}

}  // namespace

Error forPerson(Error e) {
  // The layer that carries the sentence; the steps wrapped around it ("set policy") tell a
  // person nothing the sentence does not.
  for (const Sentinel* s : {&kNoSpace, &kRepositoryReadOnly, &kSourceMissing, &kSourceUnreadable}) {
    for (const Error* layer = &e; layer != nullptr; layer = layer->cause()) {
      if (layer->is(*s) && (layer->cause() == nullptr || !layer->cause()->is(*s))) return *layer;
    }
  }
  return e;
}

std::vector<std::string> withSystemExcludes(const std::vector<std::string>& exclude) {
  std::vector<std::string> out;
  for (const auto& p : exclude) {
    if (!p.empty()) out.push_back(p);
  }
  for (const char* p : {"/pagefile.sys", "/swapfile.sys", "/hiberfil.sys", "/DumpStack.log", "/DumpStack.log.tmp",
                        "/System Volume Information", "/$Recycle.Bin", "/$RECYCLE.BIN", ".fh-restore-*"}) {
    out.emplace_back(p);
  }
  return out;
}

fh::Result<std::string> compressionName(const core::Compression& c) {
  std::string algo = ToLower(TrimSpace(c.Algo));
  std::string level = ToLower(TrimSpace(c.Level));
  if (algo == "off" || algo == "none") return std::string("none");
  if (algo.empty() || algo == "auto" || algo == "zstd") {
    // Kopia's zstd family: there is no "zstd-fast".
    if (level == "fast") return std::string("zstd-fastest");
    if (level == "best" || level == "high" || level == "max") return std::string("zstd-best-compression");
    return std::string("zstd");
  }
  // Kopia still parses lz4 but every write with it fails.
  if (algo == "lz4") return Errorf("compression {:?} is not supported by Kopia; choose zstd or off", algo);
  return algo;
}

void addRetentionArgs(std::vector<std::string>& args, const core::RetentionPolicy& r) {
  // A configured retention is the whole rule: counts it leaves at zero keep nothing, rather
  // than Kopia's defaults (10 latest, 48 hourly, ...) keeping far more than asked. Without
  // one, every count goes back to Kopia's defaults, so a retention removed from the
  // configuration stops applying.
  const std::pair<const char*, int64_t> flags[] = {{"--keep-latest", r.Latest},   {"--keep-hourly", r.Hourly},
                                                   {"--keep-daily", r.Daily},     {"--keep-weekly", r.Weekly},
                                                   {"--keep-monthly", r.Monthly}, {"--keep-annual", r.Yearly}};
  bool any = r.Any();
  for (const auto& [flag, n] : flags) {
    args.push_back(any ? fmt::format("{}={}", flag, std::max<int64_t>(n, 0)) : fmt::format("{}=inherit", flag));
  }
}

fh::Result<> checkSourceFolder(const std::string& root) {
  auto p = PathFromUtf8(root);
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  auto denied = [&](const std::error_code& e) { return e == std::errc::permission_denied; };
  if (ec && denied(ec)) return Error(kSourceUnreadable, fmt::format("cannot read {}: permission denied", root));
  if (st.type() == std::filesystem::file_type::not_found) {
    return Error(kSourceMissing, fmt::format("the folder {} does not exist", root));
  }
  if (ec) return Error(kSourceUnreadable, fmt::format("cannot read {}: {}", root, ec.message()));
  if (!std::filesystem::is_directory(st)) return Error(kSourceMissing, fmt::format("{} is not a folder", root));
  std::filesystem::directory_iterator it(p, ec);
  if (ec && denied(ec)) return Error(kSourceUnreadable, fmt::format("cannot read {}: permission denied", root));
  if (ec) return Error(kSourceUnreadable, fmt::format("cannot read {}: {}", root, ec.message()));
  return {};
}

std::string policyFingerprint(const std::vector<std::string>& patterns, const core::RetentionPolicy& r,
                              const std::string& compression) {
  std::string text = fmt::format("excludes:{}\n", patterns.size());
  for (const auto& p : patterns) text += fmt::format("{}:{}\n", p.size(), p);
  text += fmt::format("keep:{}/{}/{}/{}/{}/{}\n", r.Latest, r.Hourly, r.Daily, r.Weekly, r.Monthly, r.Yearly);
  text += fmt::format("compression:{}\n", compression);
  text += fmt::format("errors:{} {}\n", kErrorFlags[0], kErrorFlags[1]);
  return crypto::Sha256Hex(text);
}

int64_t uploadBytesPerSec(const core::Throttle& t) {
  // Held to its range, so that a huge limit cannot overflow into a negative one.
  return t.MaxMbps > 0 ? core::Clamp(t.MaxMbps, 0, core::kMaxMbps) * 125000 : 0;
}

std::string skipReason(std::string_view path, std::string_view errText) {
  std::string_view e = TrimSpace(errText);
  auto cut = path.find_last_of("/\\");
  std::string_view elem = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (!elem.empty()) {
    std::string needle = std::string(elem) + ": ";
    auto at = e.rfind(needle);
    if (at != std::string_view::npos) {
      auto rest = TrimSpace(e.substr(at + needle.size()));
      if (!rest.empty()) return std::string(rest);
    }
  }
  return std::string(e);
}

fh::Result<int64_t> localRepoSize(const std::filesystem::path& repo) {
  // A folder repository keeps each blob as "<id>.f" in shard folders; everything else in it
  // (the shard layout file, files still being written) is not a blob.
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(repo / "kopia.repository.f", ec)) return Error(kRepositoryMissing);
  int64_t sum = 0;
  fs::recursive_directory_iterator it(repo, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return Errorf("list repository {}: {}", PathToUtf8(repo), ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Errorf("list repository {}: {}", PathToUtf8(repo), ec.message());
    const auto& e = *it;
    std::error_code fe;
    if (!e.is_regular_file(fe) || e.path().extension() != ".f") continue;
    auto n = e.file_size(fe);
    if (fe) {
      if (fe == std::errc::no_such_file_or_directory) continue;  // removed by a compaction meanwhile
      return Errorf("size of {}: {}", PathToUtf8(e.path()), fe.message());
    }
    sum += static_cast<int64_t>(n);
  }
  if (ec) return Errorf("list repository {}: {}", PathToUtf8(repo), ec.message());
  return sum;
}

fh::Result<int64_t> session::repoSize(const Context& ctx) {
  // A folder repository is measured by walking it, and WebDAV storage behind the bridge by
  // listing its folders through the bridge: neither costs a repository open. Storage the
  // walk cannot measure is listed by Kopia, whose failures the classifier knows.
  if (e_->localRepository()) return localRepoSize(e_->repoPath());
  if (auto access = e_->storageAccess()) {
    auto tally = walkDavRepository(ctx, bridgePropfind(access->port, access->authorization));
    if (tally && tally->marker) return tally->bytes;
    if (auto done = ctx.Err(); !done) return done.error();
    LogWarnf("Fernhollow: could not measure the repository on the backup server by listing it ({}); asking Kopia",
             tally ? "its marker blob was not found" : tally.error().message());
  }
  Engine::Output out;
  if (auto r = e_->runWith(ctx, pass_, false, {}, {"blob", "list", "--json"}, out); !r) return r.error();
  return parseBlobList(out.Stdout);
}

fh::Result<int64_t> parseBlobList(std::string_view text) {
  auto blobs = json::Unmarshal<std::vector<WireBlob>>(text);
  if (!blobs) return std::move(blobs.error()).wrap("parse blob list");
  int64_t sum = 0;
  bool marker = false;
  for (const auto& b : *blobs) {
    if (b.Length < 0) return Errorf("parse blob list: blob {:?} has a negative length {}", b.ID, b.Length);
    // A total past what the counter holds is shown as the largest size rather than wrapping.
    sum = b.Length > INT64_MAX - sum ? INT64_MAX : sum + b.Length;
    marker = marker || b.ID == "kopia.repository";
  }
  if (!marker) return Error(kRepositoryMissing);
  return sum;
}

fh::Result<> session::applyPolicies(const Context& ctx, const BackupRequest& req) {
  auto compression = compressionName(req.Compression);
  if (!compression) return std::move(compression.error()).wrap("set policy");
  auto patterns = withSystemExcludes(req.Exclude);
  auto fp = policyFingerprint(patterns, req.Retention, *compression);
  const Engine::PolicyStep step = e_->beginPolicy(req.Root, fp);
  if (step == Engine::PolicyStep::kCurrent) return {};
  Engine::Output out;
  fh::Result<> r;
  if (step == Engine::PolicyStep::kClearAndWrite) {
    r = e_->runWith(ctx, pass_, false, {}, {"policy", "set", req.Root, "--clear-ignore"}, out);
    if (!r && !onlyMaintenanceFailed(r.error())) return std::move(r.error()).wrap("clear ignore rules");
  }
  // "--flag=value" throughout: Kopia's flag parser refuses a separate value starting with "-".
  std::vector<std::string> args{"policy", "set", req.Root};
  for (auto f : kErrorFlags) args.emplace_back(f);
  for (const auto& p : patterns) args.push_back("--add-ignore=" + p);
  addRetentionArgs(args, req.Retention);
  args.push_back("--compression=" + *compression);
  r = e_->runWith(ctx, pass_, false, {}, args, out);
  if (!r && !onlyMaintenanceFailed(r.error())) return std::move(r.error()).wrap("set policy");
  e_->policyApplied(req.Root, fp);
  return {};
}

Streams session::Backup(const Context& ctx, const BackupRequest& req) {
  return workers_.Launch([this, ctx, req](const auto& emit) { return doBackup(ctx, req, emit); });
}

engine::Outcome session::doBackup(const Context& ctx, const BackupRequest& req,
                                  const std::function<void(const Progress&)>& emit) {
  // A folder that is gone or closed to this account is named in words before any Kopia
  // command runs; waiting does not bring it back, so it is not retried.
  if (auto ok = checkSourceFolder(req.Root); !ok) {
    return failedBackup(std::move(ok.error()), core::ErrorClass(core::ErrorClass::kPermanent));
  }
  auto before = prepareBackup(ctx, req);
  if (!before) return std::move(before.error());
  emit(Progress{.Phase = core::RunState::kRunning});
  ProgressWriter pw(parseProgressLine, [&](const Progress& line) {
    Progress p = line;
    p.StorageFailing = e_->storageFailing();
    emit(p);
  });
  auto created = createSnapshot(ctx, req, pw);
  if (!created) return std::move(created.error());
  auto after = repoSize(ctx);
  if (!after) return failedBackup(after.error());
  engine::Outcome res = snapshotStats(ctx, *created, pw.Last());
  emit(Progress{.Phase = core::RunState::kFinalizing, .Percent = 100.0});
  res.BytesUploaded = std::max<int64_t>(0, *after - *before);
  return res;
}

std::expected<int64_t, engine::Outcome> session::prepareBackup(const Context& ctx, const BackupRequest& req) {
  // Independent Kopia commands run side by side: each start costs Kopia a repository open,
  // and in sequence those dominate a small or unchanged backup. The size before and the
  // upload limit go on one thread, the two policy commands (which must stay in order) on
  // this one; failures are still reported in the order the steps are listed.
  fh::Result<> bandwidth;
  auto beforeTask = std::async(std::launch::async, [&]() -> fh::Result<int64_t> {
    auto size = repoSize(ctx);
    if (size) bandwidth = e_->ensureUploadLimit(ctx, pass_, uploadBytesPerSec(req.Throttle));
    return size;
  });
  auto policies = applyPolicies(ctx, req);
  auto before = beforeTask.get();
  if (!before) return std::unexpected(failedBackup(before.error()));
  if (!policies) {
    e_->forgetPolicy(req.Root);
    // A compression Kopia cannot write is a setting to change, not a failure to retry.
    if (!compressionName(req.Compression)) {
      return std::unexpected(failedBackup(policies.error(), core::ErrorClass(core::ErrorClass::kPermanent)));
    }
    return std::unexpected(failedBackup(policies.error()));
  }
  if (!bandwidth) return std::unexpected(failedBackup(bandwidth.error()));
  return *before;
}

std::expected<WireSnapshot, engine::Outcome> session::createSnapshot(const Context& ctx, const BackupRequest& req,
                                                                     ProgressWriter& progress) {
  std::vector<std::string> args{"snapshot", "create", req.Root, "--json", "--progress"};
  if (req.Throttle.MaxWorkers > 0) args.push_back(fmt::format("--parallel={}", req.Throttle.MaxWorkers));
  if (!req.ClientID.empty()) args.push_back("--tags=fh-client:" + req.ClientID);
  if (!req.SourceName.empty()) args.push_back("--tags=fh-source:" + req.SourceName);
  if (!req.SourceID.empty()) args.push_back("--tags=fh-source-id:" + req.SourceID);
  Engine::Output out;
  bool low = EqualFold(req.Throttle.IOPriority, "low");
  auto r = e_->runWith(
      ctx, pass_, low, [&](std::string_view b) { progress.Write(b); }, args, out);
  auto created = json::Unmarshal<WireSnapshot>(out.Stdout);
  if (!r) {
    if (!onlyMaintenanceFailed(r.error()) || !created || created->ID.empty()) {
      return std::unexpected(failedBackup(r.error()));
    }
    // Kopia's lines joined, so the log keeps one line per event.
    std::string why = r.error().message();
    for (char& ch : why) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    LogWarnf("Fernhollow: snapshot {} saved; Kopia's automatic maintenance afterwards failed: {}", created->ID, why);
  }
  if (!created) {
    return std::unexpected(failedBackup(std::move(created.error()).wrap("parse snapshot create output"),
                                        core::ErrorClass(core::ErrorClass::kTransient)));
  }
  return std::move(*created);
}

engine::Outcome session::snapshotStats(const Context& ctx, const WireSnapshot& created,
                                       std::string_view lastProgressLine) {
  engine::Outcome res;
  res.SnapshotID = created.ID;
  // The snapshot's totals come from what Kopia printed: its summary holds the bytes it saw,
  // and its last progress line the files it had to read ("hashed") because they were new or
  // changed. That count includes symbolic links, which Kopia's own statistics leave out;
  // on a first snapshot every link is one of them. Without a progress line the snapshot's
  // own statistics are listed.
  const auto& summ = created.RootEntry.Summ;
  res.BytesScanned = summ.Size;
  if (auto counts = parseFileCounts(lastProgressLine)) {
    int64_t links = counts->Cached == 0 ? summ.Symlinks : 0;
    res.FilesNew = std::max<int64_t>(0, counts->Hashed - links);
  } else if (auto list = listSnapshots(ctx)) {
    for (const auto& s : *list) {
      if (s.ID == created.ID) {
        res.BytesScanned = s.Stats.TotalSize;
        res.FilesNew = s.Stats.NonCachedFiles;
        break;
      }
    }
  }
  if (summ.NumIgnoredErrors > 0) {
    res.SkippedCount = summ.NumIgnoredErrors;
    for (const auto& e : summ.Errors) res.Skipped.push_back({e.Path, skipReason(e.Path, e.Error)});
  }
  return res;
}

}  // namespace fh::engine::kopia
