#include "agent/repo.h"

#include "base/files.h"
#include "base/logger.h"

namespace fh::agent {

std::filesystem::path sealPath(const Config& cfg) {
  return PathFromUtf8(cfg.RepoBaseDir) / "passphrase.seal";
}
std::filesystem::path reconnectPath(const Config& cfg) {
  return PathFromUtf8(cfg.RepoBaseDir) / "reconnect.pending";
}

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
  ResolvedPassphrase out{std::string(*plain), false};
  keystore::dpapi::Wipe(*plain);
  return out;
}

Result<> sealPassphrase(const Context& ctx, const std::string& passphrase, const Config& cfg,
                        const keystore::dpapi::Store& store) {
  auto path = sealPath(cfg);
  if (auto existing = ReadFile(path)) {
    if (auto plain = store.Unseal(ctx, kSealLabel, *existing)) {
      bool same = *plain == passphrase;
      keystore::dpapi::Wipe(*plain);
      if (same) return {};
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
  return {};
}

Result<engine::kopia::RepoConfig> repoConfigFrom(const Config& cfg) {
  engine::kopia::RepoConfig rc;
  if (!cfg.Server || cfg.Server->URL.empty()) return rc;
  rc.URL = cfg.Server->URL;
  if (!cfg.Server->CACertFile.empty()) {
    auto ca = ReadFile(PathFromUtf8(cfg.Server->CACertFile));
    if (!ca) return ca.error().wrap(fmt::format("read server CA {}", cfg.Server->CACertFile));
    rc.CACertPEM = *ca;
  }
  auto paths = controlCertPaths(cfg);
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
  if (!session && create) {
    Error connectErr = session.error();
    if (auto init = eng->InitRepository(ctx, passphrase, *rc); !init) {
      // Both failures matter to a person; the creation error comes first.
      return Errorf("connect repository: init repository: {} (connect first failed: {})", init.error().message(),
                    connectErr.message());
    }
    session = eng->Connect(ctx, passphrase, *rc);
  }
  if (!session) return session.error().wrap("connect repository");
  std::shared_ptr<engine::Session> s = *session;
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

void applyPendingReconnect(const Config& cfg) {
  std::error_code ec;
  auto marker = reconnectPath(cfg);
  if (!std::filesystem::exists(marker, ec)) return;
  auto base = PathFromUtf8(cfg.RepoBaseDir);
  for (const char* name : {"kopia.config", "bridge.port"}) {
    std::filesystem::remove(base / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      Logf("Fernhollow: could not clear the previous engine connection ({}): {}", name, ec.message());
    }
  }
  std::filesystem::remove_all(base / "cache", ec);
  if (ec) Logf("Fernhollow: could not clear the engine cache: {}", ec.message());
  std::filesystem::remove(marker, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    Logf("Fernhollow: could not clear {}: {}", PathToUtf8(marker), ec.message());
    return;
  }
  Logf("Fernhollow: this machine was connected to a server again; starting from a clean engine connection");
}

}  // namespace fh::agent
