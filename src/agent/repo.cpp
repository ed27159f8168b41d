/*
 * Opens the backup repository and looks after the passphrase that goes with it. resolvePassphrase
 * takes the passphrase from the caller or from the sealed file; openRepository then decides
 * whether a new repository may be created, connects, and seals a caller's passphrase only once it
 * has opened the repository. Small files in the repository base folder carry state between runs:
 * the sealed passphrase, a marker for a pending reconnect and a request for a new repository. The
 * reconnect marker has to be applied before connecting, since that step deletes the engine's
 * connection files.
 */
#include "agent/repo.h"

#include "base/files.h"
#include "base/logger.h"
#include "state/sqlite/store.h"

namespace fh::agent {

std::filesystem::path sealPath(const Config& cfg) {
  return PathFromUtf8(cfg.RepoBaseDir) / "passphrase.seal";
}
std::filesystem::path reconnectPath(const Config& cfg) {
  return PathFromUtf8(cfg.RepoBaseDir) / "reconnect.pending";
}

std::filesystem::path newRepositoryPath(const Config& cfg) {
  return PathFromUtf8(cfg.RepoBaseDir) / "new-repository";
}

// Names the repository for messages: the server URL, else the local folder, made absolute so a
// person can find it whatever the working directory. If that fails, the path is shown as
// configured.
std::string repositoryPlace(const Config& cfg) {
  if (cfg.Server && !cfg.Server->URL.empty()) return cfg.Server->URL;
  std::error_code ec;
  auto folder = PathFromUtf8(cfg.RepoBaseDir) / "repo";
  auto abs = std::filesystem::absolute(folder, ec);
  return PathToUtf8(ec ? folder : abs);
}

// A sealed file counts by being there; whether it unseals shows only in resolvePassphrase.
bool passphraseAvailable(const std::string& passphrase, const Config& cfg) {
  std::error_code ec;
  return !passphrase.empty() || std::filesystem::exists(sealPath(cfg), ec);
}

Result<ResolvedPassphrase> resolvePassphrase(const Context& ctx, const std::string& passphrase, const Config& cfg,
                                             const keystore::dpapi::Store& store) {
  if (!passphrase.empty()) return ResolvedPassphrase{passphrase, true};
  auto path = sealPath(cfg);
  auto sealed = ReadFile(path);
  if (!sealed) {
    // A missing file means nothing was sealed yet and gets advice on what to set; other read
    // errors keep their own cause.
    if (sealed.error().code() == std::errc::no_such_file_or_directory) {
      return Errorf(
          "FERNHOLLOW_PASSPHRASE is not set and no sealed passphrase found at {}; set the environment variable once "
          "to seal it for future starts",
          PathToUtf8(path));
    }
    return sealed.error().wrap(fmt::format("read sealed passphrase {}", PathToUtf8(path)));
  }
  auto plain = store.Unseal(ctx, kSealLabel, *sealed);
  if (!plain) {
    return plain.error().wrap(
        fmt::format("unseal passphrase {} (wrong user/machine account or corrupt blob)", PathToUtf8(path)));
  }
  // Copied out before the unsealed buffer is wiped. The false marks it as not from the caller, so
  // openRepository neither retries with the sealed one nor seals it again.
  ResolvedPassphrase out{std::string(*plain), false};
  keystore::dpapi::Wipe(*plain);
  return out;
}

Result<bool> sealPassphrase(const Context& ctx, const std::string& passphrase, const Config& cfg,
                            const keystore::dpapi::Store& store) {
  auto path = sealPath(cfg);
  // Unsealing to compare avoids rewriting the file at each start with the same passphrase. A file
  // that cannot be read or unsealed falls through and is replaced. The result is false when
  // nothing was written, which openRepository uses to log only a real change.
  if (auto existing = ReadFile(path)) {
    if (auto plain = store.Unseal(ctx, kSealLabel, *existing)) {
      bool same = *plain == passphrase;
      keystore::dpapi::Wipe(*plain);
      if (same) return false;
    }
  }
  auto sealed = store.Seal(ctx, kSealLabel, passphrase);
  if (!sealed) return sealed.error().wrap("seal passphrase");
  if (auto r = MakeOwnerOnlyDirs(PathFromUtf8(cfg.RepoBaseDir)); !r) {
    return r.error().wrap(fmt::format("create repo base dir {}", cfg.RepoBaseDir));
  }
  if (auto r = WriteFile(path, *sealed, FileMode::kOwnerOnly); !r) {
    return r.error().wrap(fmt::format("write sealed passphrase {}", PathToUtf8(path)));
  }
  return true;
}

Result<engine::kopia::RepoConfig> repoConfigFrom(const Config& cfg) {
  engine::kopia::RepoConfig rc;
  // Without a server URL the config stays at its defaults, matching the local folder named by
  // repositoryPlace.
  if (!cfg.Server || cfg.Server->URL.empty()) return rc;
  rc.URL = cfg.Server->URL;
  if (!cfg.Server->CACertFile.empty()) {
    auto ca = ReadFile(PathFromUtf8(cfg.Server->CACertFile));
    if (!ca) return ca.error().wrap(fmt::format("read server CA {}", cfg.Server->CACertFile));
    rc.CACertPEM = *ca;
  }
  auto paths = controlCertPaths(cfg);
  // The client certificate pair is optional, so a missing file leaves an empty field, whereas a
  // configured CA that cannot be read is an error.
  rc.ClientCertPEM = ReadFile(paths.cert).value_or("");
  rc.ClientKeyPEM = ReadFile(paths.key).value_or("");
  rc.WebdavUser = cfg.Server->Username;
  rc.WebdavPassword = cfg.Server->Password;
  return rc;
}

Result<Connected> ConnectRepository(const Context& ctx, const std::string& passphrase, bool create, const Config& cfg,
                                    const std::string& bin) {
  auto rc = repoConfigFrom(cfg);
  if (!rc) return rc.error();
  auto eng = engine::kopia::Engine::New(bin, cfg.RepoBaseDir, "");
  auto session = eng->Connect(ctx, passphrase, *rc);
  // Creation is tried only after connecting failed, so an existing repository is opened rather
  // than made anew; the second connect then opens the one just created.
  if (!session && create) {
    Error connectErr = session.error();
    if (auto init = eng->InitRepository(ctx, passphrase, *rc); !init) {
      // Both failures matter to a person; the creation error comes first. The pair is known
      // by the identity that explains it.
      std::string text = fmt::format("connect repository: init repository: {} (connect first failed: {})",
                                     init.error().message(), connectErr.message());
      const Sentinel* id = engine::kopia::OpenOrCreateIdentity(init.error(), connectErr);
      return id ? Error(*id, std::move(text)) : Error(std::move(text));
    }
    LogInfof("Fernhollow: repository created at {}", repositoryPlace(cfg));
    session = eng->Connect(ctx, passphrase, *rc);
  }
  if (!session) return session.error().wrap("connect repository");
  std::shared_ptr<engine::Session> s = *session;
  // The session is closed before the engine it came from, and its result is the one returned.
  return Connected{s, [s, eng]() -> Result<> {
                     auto r = s->Close();
                     (void)eng->Close();
                     return r;
                   }};
}

Result<> markReconnectPending(const Config& cfg) {
  if (auto r = MakeOwnerOnlyDirs(PathFromUtf8(cfg.RepoBaseDir)); !r) return r;
  return WriteFile(reconnectPath(cfg), kReconnectText, FileMode::kOwnerOnly);
}

// Returns true when a reconnect was pending, even if some of the clearing failed. A marker that
// cannot be removed stays, and the next call clears again.
bool applyPendingReconnect(const Config& cfg) {
  std::error_code ec;
  auto marker = reconnectPath(cfg);
  if (!std::filesystem::exists(marker, ec)) return false;
  auto base = PathFromUtf8(cfg.RepoBaseDir);
  for (const char* name : {"kopia.config", "bridge.port"}) {
    std::filesystem::remove(base / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      LogWarnf("Fernhollow: could not clear the previous engine connection ({}): {}", name, ec.message());
    }
  }
  std::filesystem::remove_all(base / "cache", ec);
  if (ec) LogWarnf("Fernhollow: could not clear the engine cache: {}", ec.message());
  // Removed last, so a start interrupted during the clearing finds the marker and repeats it.
  std::filesystem::remove(marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    LogWarnf("Fernhollow: could not clear {}: {}", PathToUtf8(marker), ec.message());
    return true;
  }
  LogInfof("Fernhollow: this machine was connected to a server again; starting from a clean engine connection");
  return true;
}

bool hasRecordedBackups(const Context& ctx, const Config& cfg) {
  std::error_code ec;
  if (cfg.StateDB.empty() || !std::filesystem::exists(PathFromUtf8(cfg.StateDB), ec)) return false;
  auto opened = state::sqlite::Store::Open(cfg.StateDB);
  // A database that cannot be read says nothing either way; refusing to create would leave a
  // machine that cannot back up, so creating stays allowed and the store's own open reports it.
  if (!opened) return false;
  bool found = false;
  if (auto sources = (*opened)->ListSources(ctx)) {
    for (const core::Source& src : *sources) {
      auto runs = (*opened)->ListRuns(ctx, src.ID, 0);
      // A run counts only with a snapshot id; one is enough, so the search stops there.
      if (runs && std::any_of(runs->begin(), runs->end(), [](const core::Run& r) { return !r.SnapshotID.empty(); })) {
        found = true;
        break;
      }
    }
  }
  (void)(*opened)->Close();
  return found;
}

namespace {

// The sealed passphrase when one exists and unseals; none otherwise.
std::optional<std::string> sealedPassphrase(const Context& ctx, const Config& cfg, const keystore::dpapi::Store& keys) {
  auto sealed = ReadFile(sealPath(cfg));
  if (!sealed) return std::nullopt;
  auto plain = keys.Unseal(ctx, kSealLabel, *sealed);
  if (!plain) return std::nullopt;
  std::string out(*plain);
  keystore::dpapi::Wipe(*plain);
  return out;
}

}  // namespace

Result<OpenedRepository> openRepository(const Context& ctx, const ResolvedPassphrase& pass, const Config& cfg,
                                        const keystore::dpapi::Store& keys, bool reconnected, const std::string& bin) {
  std::error_code ec;
  bool asked = std::filesystem::exists(newRepositoryPath(cfg), ec);
  // A new empty repository may take the place of a missing one only if this machine was
  // reconnected, a person asked for it, or no snapshot is known to be recorded; otherwise the loss
  // must be reported.
  bool create = reconnected || asked || !hasRecordedBackups(ctx, cfg);
  OpenedRepository out;
  auto repo = ConnectRepository(ctx, pass.passphrase, create, cfg, bin);
  if (!repo && pass.fromCaller) {
    // The environment's passphrase did not open the repository. When the sealed one does,
    // the variable is wrong (a typo, an old value): it must not replace the one that works.
    if (auto sealed = sealedPassphrase(ctx, cfg, keys); sealed && *sealed != pass.passphrase) {
      // Creation is off here: the sealed passphrase is tried only to see whether an existing
      // repository opens with it.
      auto withSealed = ConnectRepository(ctx, *sealed, false, cfg, bin);
      keystore::dpapi::Wipe(*sealed);
      if (withSealed) {
        // The call succeeds with problem filled in, and returns before the sealing below, which
        // would overwrite the working passphrase.
        out.problem = fmt::format(
            "The passphrase in FERNHOLLOW_PASSPHRASE does not open the repository at {}, so it was not used and the "
            "sealed passphrase, which does, was kept. Remove the variable or correct it.",
            repositoryPlace(cfg));
        LogErrorf("Fernhollow: passphrase refused: {}", out.problem);
        out.repo = std::move(*withSealed);
        return out;
      }
    }
  }
  if (!repo) {
    if (!create && engine::kopia::RepositoryMissing(repo.error())) {
      return Error(kRepositoryVanished,
                   fmt::format("the repository at {} is missing, although this machine has backups recorded in it, so "
                               "no new empty one was made in its place. If it was moved, put it back. To start a new "
                               "repository on purpose, create an empty file named {}; the agent then creates one at "
                               "its next try",
                               repositoryPlace(cfg), PathToUtf8(newRepositoryPath(cfg))));
    }
    return repo.error();
  }
  // Removed only after a successful open, so a failed try keeps the request. Left in place, it
  // would let a later loss be covered by an empty repository.
  if (asked) std::filesystem::remove(newRepositoryPath(cfg), ec);
  out.repo = std::move(*repo);
  if (pass.fromCaller) {
    // Sealed only now that the repository has opened with it.
    auto sealed = sealPassphrase(ctx, pass.passphrase, cfg, keys);
    // A failed seal is only a warning, since the repository is open and this run can go on.
    if (!sealed) {
      LogWarnf("Fernhollow: could not seal passphrase for unattended restart: {}", sealed.error().message());
    } else if (*sealed) {
      LogInfof("Fernhollow: passphrase sealed at {} for unattended restarts", PathToUtf8(sealPath(cfg)));
    }
  }
  return out;
}

}  // namespace fh::agent
