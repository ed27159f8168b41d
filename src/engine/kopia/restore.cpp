// Restore: straight onto the target, planned around existing files, or staged and merged.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <regex>

#include "base/files.h"
#include "base/text.h"
#include "diskspace/diskspace.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxSeparateItems = 2000;
inline constexpr Sentinel kTooMany{"kopia: too many separate items to restore individually"};
// Skipped items listed one by one in the result; the count covers them all.
constexpr size_t kMaxListedSkips = 100;

constexpr std::string_view kExists = "already exists; the file that was there is kept";
constexpr std::string_view kLinkLeft =
    "a symbolic link or junction stands here; it was left as it is and nothing was written through it";
constexpr std::string_view kFileForFolder = "a file stands where this folder would go; it was left as it is";
constexpr std::string_view kFolderForFile = "a folder stands where this file would go; it was left as it is";

// What a restore did, for its result.
struct Tally {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t skipped = 0;
  std::vector<SkippedFile> listed;
  void skip(const fs::path& p, std::string_view reason, int64_t count = 1) {
    skipped += count;
    if (listed.size() < kMaxListedSkips) listed.push_back({PathToUtf8(p), std::string(reason)});
  }
};

struct restoreSource {
  std::string source;  // what Kopia is told to restore
  std::string rel;     // path inside the snapshot, forward slashes; empty for all of it
  std::string object;  // what is listed to plan around it
  int64_t size = 0;
};

struct restoreAction {
  std::string source;
  fs::path dst;
  int64_t size = 0;  // 0 or less: unknown
};

struct restorePlan {
  std::vector<restoreAction> actions;
  int64_t bytes = 0;
  size_t listed = 0;
};

int64_t sized(const std::vector<restoreAction>& actions) {
  int64_t sum = 0;
  for (const auto& a : actions) {
    if (a.size <= 0) return 0;
    sum += a.size;
  }
  return sum;
}

std::string cleanRel(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view v = p;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

bool isAbsentOrEmpty(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return true;
  return fs::is_directory(st) && fs::is_empty(p, ec) && !ec;
}

fh::Result<fs::file_status> lstat(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return OsError("stat " + PathToUtf8(p), ec);
  return st;
}

fs::path parentDir(const fs::path& target) {
  auto parent = target.lexically_normal().parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

Error withContextError(const Context& ctx) {
  return ctx.Err().error();
}

engine::Outcome failed(Error e, core::ErrorClass cls) {
  engine::Outcome r;
  r.Err = std::move(e);
  r.ErrClass = std::move(cls);
  return r;
}

// Moves a finished file to its name. Across volumes the bytes go to a temporary name beside
// it first, so the name only ever holds a whole file, and a link there is replaced, not followed.
fh::Result<> moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return {};
  auto tmp = to.parent_path() / PathFromUtf8(".fh-part-" + PathToUtf8(to.filename()));
  {
    std::ifstream in(from, std::ios::binary);
    if (!in) return Errorf("open {}", PathToUtf8(from));
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Errorf("create {}", PathToUtf8(tmp));
    out << in.rdbuf();
    out.close();
    if (!out) {
      fs::remove(tmp, ec);
      return Errorf("write {}", PathToUtf8(to));
    }
  }
  fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return OsError("rename " + PathToUtf8(to), ec);
  }
  fs::remove(from, ec);
  if (ec) return OsError("remove " + PathToUtf8(from), ec);
  return {};
}

// The first symbolic link or junction a restore into `target` could pass through: on the way
// from the target down to a destination, or anywhere inside a destination folder that exists.
// The target itself is the user's own choice and is not looked at.
std::optional<fs::path> linkInside(const fs::path& target, const std::vector<std::string>& rels) {
  for (const auto& rel : rels) {
    fs::path cur = target;
    bool present = true;
    for (const auto& part : PathFromUtf8(rel).lexically_normal()) {
      if (part.empty() || part == ".") continue;
      cur /= part;
      std::error_code ec;
      if (IsLinkOrReparsePoint(cur)) return cur;
      if (!fs::exists(fs::symlink_status(cur, ec))) {
        present = false;
        break;
      }
    }
    std::error_code ec;
    if (!present || !fs::is_directory(fs::symlink_status(cur, ec))) continue;
    // The iterator does not enter links; each entry is looked at for being one.
    for (fs::recursive_directory_iterator it(cur, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (IsLinkOrReparsePoint(it->path())) return it->path();
    }
  }
  return std::nullopt;
}

// The counts Kopia prints at the end of a restore: "Restored 2 files, 2 directories and 0
// symbolic links (10 B)."
std::optional<std::pair<int64_t, int64_t>> restoredCounts(std::string_view text) {
  static const std::regex kLine(R"(Restored (\d+) files?, \d+ director(?:y|ies) and \d+ symbolic links? \(([^)]+)\))");
  std::string t(text);
  std::smatch m;
  if (!std::regex_search(t, m, kLine)) return std::nullopt;
  long long files = 0;
  if (!ParseInt(m[1].str(), files)) return std::nullopt;
  return std::make_pair(static_cast<int64_t>(files), parseBytes(m[2].str()));
}

// Visits `dir` depth first with each folder's entries in lexical order, folders before
// their contents, as a tree walk does.
fh::Result<> lexicalWalk(const fs::path& root, const fs::path& dir,
                         const std::function<fh::Result<>(const fs::path& rel, bool isDir)>& visit) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return OsError("read " + PathToUtf8(dir), ec);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    bool isDir = e.is_directory(ec) && !e.is_symlink(ec);
    auto rel = e.path().lexically_relative(root);
    if (auto r = visit(rel, isDir); !r) return r;
    if (isDir) {
      if (auto r = lexicalWalk(root, e.path(), visit); !r) return r;
    }
  }
  return {};
}

}  // namespace

std::string humanSize(int64_t n) {
  if (n < 1000) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTPE";
  double div = 1000;
  int exp = 0;
  for (int64_t q = n / 1000; q >= 1000 && exp < 5; q /= 1000) {
    div *= 1000;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / div, kUnits[exp]);
}

fh::Result<fs::path> keepBothName(const fs::path& p) {
  std::string name = PathToUtf8(p.filename());
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1; i <= kMaxKeepBothTries; ++i) {
    std::string candidate = i == 1 ? stem + " (restored)" + ext : fmt::format("{} (restored {}){}", stem, i, ext);
    auto path = p.parent_path() / PathFromUtf8(candidate);
    std::error_code ec;
    auto st = fs::symlink_status(path, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && !fs::exists(st))) return path;
  }
  return Errorf("no free name beside {} after {} tries", PathToUtf8(p), kMaxKeepBothTries);
}

std::string snapshotPath(std::string_view object, std::string_view path) {
  std::string p = cleanRel(std::string(path));
  return p.empty() ? std::string(object) : std::string(object) + "/" + p;
}

fs::path destination(const fs::path& target, std::string_view rel) {
  fs::path out = target;
  if (!rel.empty()) out /= PathFromUtf8(rel);  // "/" is a separator on every platform
  out = out.lexically_normal();
  std::string s = PathToUtf8(out);
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\') && !(s.size() == 3 && s[1] == ':')) s.pop_back();
  return PathFromUtf8(s);
}

fh::Result<int64_t> freeBytes(const fs::path& p) {
  auto space = diskspace::OfNearest(PathToUtf8(p));
  if (!space) return space.error();
  return static_cast<int64_t>(std::min<uint64_t>(space->Available, INT64_MAX));
}

namespace {

struct Restorer {
  session& s;
  const Context& ctx;
  const std::function<void(const Progress&)>& emit;
  Tally t;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // The size of each selected item, read from its folder's listing (one per folder), so the
  // progress has a total; 0 where it cannot be read.
  void sizeSelection(const std::string& snapshotID, std::vector<restoreSource>& out) {
    std::map<std::string, std::vector<core::DirEntry>> listed;
    for (auto& src : out) {
      auto cut = src.rel.rfind('/');
      std::string parent = cut == std::string::npos ? "" : src.rel.substr(0, cut);
      auto it = listed.find(parent);
      if (it == listed.end()) {
        auto entries = s.Browse(ctx, snapshotID, parent);
        it = listed.emplace(parent, entries ? std::move(*entries) : std::vector<core::DirEntry>{}).first;
      }
      for (const auto& e : it->second) {
        if (cleanRel(e.Path) == src.rel) src.size = e.Size;
      }
    }
  }

  fh::Result<std::vector<restoreSource>> sources(const RestoreRequest& req) {
    auto snap = s.snapshotByID(ctx, req.SnapshotID);
    if (!snap) return snap.error();
    if (!*snap) return Errorf("kopia: snapshot {:?} not found", req.SnapshotID);
    // "<snapshot id>/<path>" instead of the root object: Kopia then loads one manifest.
    if (req.Select.empty())
      return std::vector<restoreSource>{{req.SnapshotID, "", req.SnapshotID, (*snap)->RootEntry.Summ.Size}};
    std::vector<restoreSource> out;
    for (const auto& sel : req.Select) {
      std::string rel = cleanRel(sel);
      if (rel.empty()) continue;
      // A selection comes from outside: it must not climb out of the target.
      for (auto part : Split(rel, "/")) {
        if (part == "..") return Errorf("kopia: selection path {:?} leaves the snapshot", sel);
      }
      std::string obj = snapshotPath(req.SnapshotID, rel);
      out.push_back({obj, rel, obj, 0});
    }
    if (out.empty()) return Errorf("kopia: selection contained no valid paths");
    sizeSelection(req.SnapshotID, out);
    return out;
  }

  fh::Result<> planInto(const fs::path& local, const std::string& object, bool keepBoth, restorePlan& plan) {
    std::string skipPrefix;
    std::optional<Error> remembered;
    auto r = s.walk(ctx, object, [&](const core::DirEntry& e) {
      ++plan.listed;
      if (!skipPrefix.empty() && e.Path.starts_with(skipPrefix)) return true;
      auto dst = destination(local, e.Path);
      auto st = lstat(dst);
      if (!st) {
        remembered = st.error();
        return false;
      }
      bool localDir = fs::is_directory(*st);
      if (!fs::exists(*st)) {
        plan.actions.push_back({snapshotPath(object, e.Path), dst, e.Size});
        if (e.IsDir) skipPrefix = e.Path + "/";
      } else if (e.IsDir && localDir) {
        std::error_code ec;
        if (fs::is_empty(dst, ec) && !ec) {
          plan.actions.push_back({snapshotPath(object, e.Path), dst, e.Size});
          skipPrefix = e.Path + "/";
        }
      } else if (!e.IsDir && !localDir) {
        if (keepBoth) {
          auto name = keepBothName(dst);
          if (!name) {
            remembered = name.error();
            return false;
          }
          plan.actions.push_back({snapshotPath(object, e.Path), *name, e.Size});
        } else {
          t.skip(dst, kExists);
        }
      } else if (e.IsDir) {
        skipPrefix = e.Path + "/";
        t.skip(dst, kFileForFolder);
      } else {
        t.skip(dst, kFolderForFile);
      }
      if (plan.actions.size() > kMaxSeparateItems) {
        remembered = Error(kTooMany);
        return false;
      }
      return true;
    });
    if (remembered) return *remembered;
    return r;
  }

  fh::Result<restorePlan> planAround(const std::vector<restoreSource>& srcs, const fs::path& target, bool keepBoth) {
    restorePlan plan;
    for (const auto& src : srcs) {
      auto dst = destination(target, src.rel);
      auto st = lstat(dst);
      if (!st) return st.error();
      if (!fs::exists(*st)) {
        plan.actions.push_back({src.source, dst, src.size});
      } else if (fs::is_directory(*st)) {
        std::error_code ec;
        if (fs::is_empty(dst, ec) && !ec) {
          plan.actions.push_back({src.source, dst, src.size});
        } else if (auto r = planInto(dst, src.object, keepBoth, plan); !r) {
          return r.error();
        }
      } else if (keepBoth) {
        auto name = keepBothName(dst);
        if (!name) return name.error();
        plan.actions.push_back({src.source, *name, src.size});
      } else {
        t.skip(dst, kExists);
      }
      if (plan.actions.size() > kMaxSeparateItems) return Error(kTooMany);
    }
    if (plan.listed > 0) {
      size_t allowance = std::min(kMaxSeparateItems, std::max<size_t>(20, plan.listed / 500));
      if (plan.actions.size() > allowance) return Error(kTooMany);
    }
    plan.bytes = sized(plan.actions);
    return plan;
  }

  fh::Result<> checkRoom(const fs::path& dir, int64_t bytes, bool wanted) {
    if (bytes <= 0 || !wanted) return {};
    auto free = freeBytes(dir);
    if (!free) return {};  // not knowing the room is no reason to refuse
    auto need = static_cast<int64_t>(static_cast<double>(bytes) * 1.02);
    if (*free < need) {
      return Errorf(
          "there is not enough room to restore into {}: this needs about {} and {} is free. Free some space, restore "
          "fewer folders, or choose a folder on another drive",
          PathToUtf8(dir), humanSize(bytes), humanSize(*free));
    }
    return {};
  }

  fh::Result<> restoreOne(const restoreAction& a, const std::function<void(const Progress&)>& onProgress,
                          Engine::Output& out) {
    ProgressWriter pw(parseRestoreLine, onProgress);
    // "--mode=local": otherwise Kopia writes an archive when the target ends in .zip or .tar.
    // Atomic writes: a file appears under its name only when whole, and a link standing at a
    // file's name is replaced instead of written through.
    std::vector<std::string> args{"restore",
                                  "--progress",
                                  "--progress-update-interval=1s",
                                  "--mode=local",
                                  "--write-files-atomically",
                                  a.source,
                                  PathToUtf8(fs::absolute(a.dst))};
    return s.engine().runWith(
        ctx, s.pass(), false, [&](std::string_view b) { pw.Write(b); }, args, out);
  }

  // `bytes` is the whole restore's size when known (0 otherwise): the progress then has a
  // total, a percent and the time left.
  fh::Result<> execute(const std::vector<restoreAction>& actions, int64_t bytes) {
    int64_t filesDone = 0, bytesDone = 0;
    auto aggregate = [&](const Progress& line) {
      Progress p = line;
      p.Phase = core::RunState::kRunning;
      p.BytesDone = line.BytesDone + bytesDone;
      p.FilesDone = line.FilesDone + filesDone;
      if (actions.size() > 1) {
        p.FilesTotal = 0;  // Kopia's count is of one item only
        p.Remaining = Duration::zero();
      }
      if (bytes > 0) {
        p.BytesTotal = bytes;
        double done = std::min(1.0, static_cast<double>(p.BytesDone) / static_cast<double>(bytes));
        p.Percent = 100.0 * done;
        if (p.BytesDone > 0 && p.Remaining == Duration::zero()) {
          auto elapsed = std::chrono::steady_clock::now() - started;
          p.Remaining = std::chrono::duration_cast<Duration>(elapsed * ((1.0 - done) / done));
        }
      }
      return p;
    };
    if (bytes > 0) emit(aggregate(Progress{}));  // the total is known before the first file
    for (const auto& a : actions) {
      std::error_code ec;
      fs::create_directories(a.dst.parent_path(), ec);
      if (ec) return OsError("mkdir " + PathToUtf8(a.dst.parent_path()), ec).wrap("prepare restore dir");
      std::optional<Progress> last;
      Engine::Output out;
      auto r = restoreOne(
          a,
          [&](const Progress& p) {
            last = p;
            emit(aggregate(p));
          },
          out);
      auto counts = restoredCounts(out.Stderr + "\n" + out.Stdout);
      if (!r) {
        // Atomic writes leave only whole files; those the last report counted stay.
        if (last) {
          t.files += last->FilesDone;
          t.bytes += last->BytesDone;
        }
        return r;
      }
      int64_t files = counts ? counts->first : (last ? last->FilesDone : 0);
      // The snapshot's own size is exact; Kopia's closing line rounds to three digits.
      int64_t size = a.size > 0 ? a.size : counts ? counts->second : (last ? last->BytesDone : 0);
      t.files += files;
      t.bytes += size;
      filesDone += files;
      bytesDone += size;
      emit(aggregate(Progress{}));
    }
    return {};
  }

  // Moves what was restored into the staging folder to the target, never through a link or
  // junction that stands in the target (those are left alone and reported as skipped).
  fh::Result<> mergeStaging(const fs::path& staging, const fs::path& target, ConflictPolicy policy) {
    std::vector<std::string> blocked;  // folders not entered, as "rel/"
    return lexicalWalk(staging, staging, [&](const fs::path& rel, bool isDir) -> fh::Result<> {
      std::string key = rel.generic_string();
      for (const auto& b : blocked) {
        if (key.starts_with(b)) {
          if (!isDir) t.skipped++;  // counted under the link or file that stopped its folder
          return {};
        }
      }
      auto dst = target / rel;
      auto st = lstat(dst);
      if (!st) return st.error();
      bool link = IsLinkOrReparsePoint(dst);
      std::error_code ec;
      if (isDir) {
        if (link || (fs::exists(*st) && !fs::is_directory(*st))) {
          blocked.push_back(key + "/");
          t.skip(dst, link ? kLinkLeft : kFileForFolder, 0);
          return {};
        }
        if (!fs::exists(*st)) {
          fs::create_directory(dst, ec);
          if (ec) return OsError("mkdir " + PathToUtf8(dst), ec);
        }
        return {};
      }
      auto from = staging / rel;
      int64_t size = static_cast<int64_t>(fs::file_size(from, ec));
      if (ec) size = 0;
      if (link) {
        t.skip(dst, kLinkLeft);
        return {};
      }
      if (fs::is_directory(*st)) {
        t.skip(dst, kFolderForFile);
        return {};
      }
      fs::path to = dst;
      if (fs::exists(*st)) {
        if (policy == ConflictPolicy::kSkip) {
          t.skip(dst, kExists);
          return {};
        }
        if (policy == ConflictPolicy::kKeepBoth) {
          auto name = keepBothName(dst);
          if (!name) return name.error();
          to = *name;
        }
      }
      if (auto r = moveFile(from, to); !r) return r;
      t.files++;
      t.bytes += size;
      return {};
    });
  }

  fh::Result<> staged(const std::vector<restoreSource>& srcs, const fs::path& target, ConflictPolicy policy) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return OsError("mkdir " + PathToUtf8(target), ec).wrap("prepare target");
    fs::path stagingDir;
    std::random_device rd;
    for (int i = 0; i < 100 && stagingDir.empty(); ++i) {
      auto candidate = parentDir(target) / fmt::format(".fh-restore-{:08x}{:08x}", rd(), rd());
      if (fs::create_directory(candidate, ec) && !ec) stagingDir = candidate;
    }
    if (stagingDir.empty()) {
      return OsError("mkdir in " + PathToUtf8(parentDir(target)), ec).wrap("create staging dir");
    }
    // The staging folder goes whatever happens below.
    struct Remover {
      fs::path p;
      ~Remover() {
        std::error_code e;
        fs::remove_all(p, e);
      }
    } cleanup{stagingDir};
    std::vector<restoreAction> actions;
    for (const auto& src : srcs) actions.push_back({src.source, destination(stagingDir, src.rel), src.size});
    int64_t bytes = sized(actions);
    if (auto r = checkRoom(stagingDir, bytes, true); !r) return r;
    if (auto r = execute(actions, bytes); !r) {
      t.files = t.bytes = 0;  // nothing of it reached the target
      return r;
    }
    t.files = t.bytes = 0;  // counted again as they are moved into place
    if (auto r = mergeStaging(stagingDir, target, policy); !r) return std::move(r.error()).wrap("merge restore");
    return {};
  }

  engine::Outcome finish(const std::string& id, fh::Result<> r, std::optional<core::ErrorClass> cls = std::nullopt) {
    engine::Outcome out{.SnapshotID = id};
    // For a restore: the files and bytes written, and what was left out with the reason.
    out.FilesNew = t.files;
    out.BytesScanned = t.bytes;
    out.SkippedCount = t.skipped;
    out.Skipped = std::move(t.listed);
    if (!r) {
      out.ErrClass = cls ? *cls : classify(&r.error());
      out.Err = std::move(r.error()).wrap(
          fmt::format("restored {} files ({}) before the restore stopped", t.files, humanSize(t.bytes)));
    }
    return out;
  }

  engine::Outcome run(const RestoreRequest& req) {
    auto srcs = sources(req);
    if (!srcs) return failed(srcs.error(), classify(&srcs.error()));
    emit(Progress{.Phase = core::RunState::kRunning});
    fs::path target = PathFromUtf8(req.Target);
    bool keepBoth = req.Conflict == ConflictPolicy::kKeepBoth;
    bool avoiding = keepBoth || req.Conflict == ConflictPolicy::kSkip;
    // A link or junction inside the target could lead the restore elsewhere: restore into a
    // fresh folder and move each item into place, leaving links alone.
    std::vector<std::string> rels;
    for (const auto& src : *srcs) rels.push_back(src.rel);
    if (linkInside(target, rels)) return finish(req.SnapshotID, staged(*srcs, target, req.Conflict));
    restorePlan plan;
    if (avoiding) {
      auto p = planAround(*srcs, target, keepBoth);
      if (ctx.Done()) return failed(withContextError(ctx), core::ErrorClass(core::ErrorClass::kTransient));
      if (!p) {
        t = Tally{};
        return finish(req.SnapshotID, staged(*srcs, target, req.Conflict));
      }
      plan = std::move(*p);
    } else {
      for (const auto& src : *srcs) plan.actions.push_back({src.source, destination(target, src.rel), src.size});
      plan.bytes = sized(plan.actions);
    }
    if (auto r = checkRoom(target, plan.bytes, avoiding || isAbsentOrEmpty(target)); !r) {
      return failed(r.error(), core::ErrorClass(core::ErrorClass::kCapacity));
    }
    return finish(req.SnapshotID, execute(plan.actions, plan.bytes));
  }
};

}  // namespace

Streams session::Restore(const Context& ctx, const RestoreRequest& req) {
  return workers_.Launch([this, ctx, req](const auto& emit) { return doRestore(ctx, req, emit); });
}

engine::Outcome session::doRestore(const Context& ctx, const RestoreRequest& req,
                                   const std::function<void(const Progress&)>& emit) {
  return Restorer{*this, ctx, emit}.run(req);
}

}  // namespace fh::engine::kopia
