// The repository commands: snapshots, browse and restore.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "agent/config.h"
#include "agent/repo.h"
#include "base/files.h"
#include "base/text.h"
#include "ctl/internal.h"

namespace fh::ctl {
namespace {

struct RepoFlags {
  std::string* config;
  std::string* repo;
};

RepoFlags repoFlags(FlagSet& flags) {
  return {flags.String("config", "fernhollow-agent.json", "agent config JSON (used only for repoBaseDir)"),
          flags.String("repo", "", "repository base directory (overrides -config)")};
}

// Connects the repository named by the flags; never creates one. The message of a failure
// is for the person at the terminal.
Result<agent::Connected> openRepo(Env& env, const RepoFlags& f) {
  std::string baseDir = *f.repo;
  if (baseDir.empty()) {
    auto loaded = agent::Load(*f.config);
    if (!loaded) return Errorf("{} (or pass -repo DIR)", loaded.error().message());
    baseDir = loaded->RepoBaseDir;
  }
  std::string pass = env.getenv("FERNHOLLOW_PASSPHRASE").value_or("");
  if (pass.empty()) return Errorf("FERNHOLLOW_PASSPHRASE is not set");
  // Connecting would create the folder it names; a mistyped one gets a clear refusal and
  // leaves nothing behind.
  std::error_code ec;
  if (!std::filesystem::is_directory(PathFromUtf8(baseDir), ec)) {
    return Errorf("connect repository: no repository base directory at {}", baseDir);
  }
  // Only the base folder: the repository in its "repo" folder, or the connection Kopia
  // already keeps there.
  agent::Config only;
  only.RepoBaseDir = baseDir;
  return agent::ConnectRepository(env.ctx, pass, false, only, env.kopia);
}

// Redraws one progress line in place on a terminal and clears it at the end.
class ProgressView {
 public:
  explicit ProgressView(Env& env) : env_(env), start_(std::chrono::steady_clock::now()) {}
  void Show(const engine::Progress& p) {
    if (!env_.errIsTerminal) return;
    std::string line = ProgressLine(p, std::chrono::steady_clock::now() - start_);
    // Spaces cover what a longer previous line left behind; no terminal escapes needed.
    size_t shown = line.size();
    if (line.size() < width_) line.append(width_ - line.size(), ' ');
    env_.err << '\r' << line << std::flush;
    width_ = std::max(width_, shown);
  }
  void Clear() {
    if (width_ == 0) return;
    env_.err << '\r' << std::string(width_, ' ') << '\r' << std::flush;
    width_ = 0;
  }

 private:
  Env& env_;
  std::chrono::steady_clock::time_point start_;
  size_t width_ = 0;
};

}  // namespace

int snapshotsCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("snapshots");
  auto repo = repoFlags(flags);
  auto* source = flags.String("source", "", "filter by source name");
  auto* client = flags.String("client", "", "filter by client id");
  if (auto rc = parseFlags(flags, args, env)) return *rc;

  auto conn = openRepo(env, repo);
  if (!conn) return fatal(env, conn.error().message());
  auto snaps = conn->session->ListSnapshots(env.ctx, {.ClientID = *client, .SourceName = *source});
  if (!snaps) return fatal(env, "list snapshots: " + snaps.error().message());
  if (snaps->empty()) {
    env.out << "no snapshots\n";
  } else {
    Table t(env.out);
    t.Row("SNAPSHOT ID\tCLIENT\tSOURCE\tCREATED\tSIZE\tFILES");
    for (const auto& s : *snaps) {
      t.Row(fmt::format("{}\t{}\t{}\t{}\t{}\t{}", s.ID, orDash(s.ClientID), orDash(s.SourceName),
                        FormatRFC3339(s.CreatedAt), HumanSize(s.SizeBytes), s.FileCount));
    }
    t.Flush();
  }
  (void)conn->close();
  return 0;
}

int browseCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("browse");
  auto repo = repoFlags(flags);
  auto* snapshot = flags.String("snapshot", "", "snapshot id (required)");
  auto* path = flags.String("path", "", "subpath within the snapshot");
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (snapshot->empty()) return fatal(env, "-snapshot is required");

  auto conn = openRepo(env, repo);
  if (!conn) return fatal(env, conn.error().message());
  auto entries = conn->session->Browse(env.ctx, *snapshot, *path);
  if (!entries) return fatal(env, "browse: " + entries.error().message());
  if (entries->empty()) {
    env.out << "(empty)\n";
  } else {
    Table t(env.out);
    t.Row("TYPE\tSIZE\tPATH");
    for (const auto& e : *entries) {
      t.Row(fmt::format("{}\t{}\t{}", e.IsDir ? "dir" : "file", HumanSize(e.Size), e.Path));
    }
    t.Flush();
  }
  (void)conn->close();
  return 0;
}

int restoreCmd(Env& env, const std::vector<std::string>& args) {
  FlagSet flags("restore");
  auto repo = repoFlags(flags);
  auto* snapshot = flags.String("snapshot", "", "snapshot id (required)");
  auto* target = flags.String("target", "", "restore destination directory (required)");
  auto* conflict = flags.String("conflict", "overwrite", "conflict policy: overwrite|skip|keep-both");
  auto* select = flags.String("select", "", "comma-separated sub-paths to restore (default: whole snapshot)");
  if (auto rc = parseFlags(flags, args, env)) return *rc;
  if (snapshot->empty() || target->empty()) return fatal(env, "-snapshot and -target are required");
  using engine::ConflictPolicy;
  if (*conflict != ConflictPolicy::kOverwrite && *conflict != ConflictPolicy::kSkip &&
      *conflict != ConflictPolicy::kKeepBoth) {
    return fatal(env, fmt::format("invalid -conflict {} (want overwrite|skip|keep-both)", Quote(*conflict)));
  }
  std::vector<std::string> selection;
  for (auto piece : Split(*select, ",")) {
    if (auto p = TrimSpace(piece); !p.empty()) selection.emplace_back(p);
  }

  // The engine is given an absolute target: a bare folder name has no parent to create.
  std::error_code ec;
  auto absTarget = std::filesystem::absolute(PathFromUtf8(*target), ec);
  if (ec) return fatal(env, fmt::format("target {}: {}", *target, ec.message()));

  auto conn = openRepo(env, repo);
  if (!conn) return fatal(env, conn.error().message());
  auto streams = conn->session->Restore(env.ctx, {.SnapshotID = *snapshot,
                                                  .Select = selection,
                                                  .Target = PathToUtf8(absTarget),
                                                  .Conflict = ConflictPolicy(*conflict)});
  // Read to the end even after Ctrl+C: the engine stops Kopia and removes its staging folder
  // before it closes the streams, and the program must not exit before that.
  ProgressView view(env);
  auto drain = Context::Background();
  while (auto p = streams.Progress->Recv(drain)) view.Show(*p);
  view.Clear();
  auto result = streams.Result->Recv(drain);
  if (!result) return fatal(env, "restore: the engine ended without a result");
  if (result->Err && env.ctx.Done()) {
    return fatal(env, "restore: cancelled (files already restored are left in place)");
  }
  if (result->Err) return fatal(env, "restore: " + result->Err->message());
  if (!selection.empty()) {
    env.out << fmt::format("restored {} path(s) from snapshot {} to {}\n", selection.size(), *snapshot, *target);
  } else {
    env.out << fmt::format("restored snapshot {} to {}\n", *snapshot, *target);
  }
  (void)conn->close();
  return 0;
}

}  // namespace fh::ctl
