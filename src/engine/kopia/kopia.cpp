#include "engine/kopia/kopia.h"

#include <fmt/format.h>

#include <system_error>

#include "base/files.h"
#include "base/logger.h"
#include "base/text.h"
#include "engine/kopia/davsize.h"
#include "engine/kopia/internal.h"

namespace fh::engine::kopia {
namespace {

std::string locate() {
  if (auto self = selfPath(); self) {
    auto candidate = self->parent_path() / PathFromUtf8(programName());
    std::error_code ec;
    auto st = std::filesystem::status(candidate, ec);
    if (!ec && std::filesystem::exists(st) && !std::filesystem::is_directory(st)) return PathToUtf8(candidate);
  }
  return "kopia";
}

}  // namespace

std::string notFoundText(const std::string& bin) {
  if (PathFromUtf8(bin).is_absolute()) return bin + " does not exist";
  std::string beside = "this program's folder";
  if (auto self = selfPath(); self) beside = PathToUtf8(self->parent_path());
  std::string name = bin == "kopia" ? programName() : bin;
  return fmt::format("{} was not found beside this program (in {}) or on the search path (PATH)", name, beside);
}

fh::Result<std::string> Available(const std::string& bin) {
  std::string path = bin.empty() ? locate() : bin;
  if (!PathFromUtf8(path).is_absolute()) {
    auto found = lookPath(path);
    if (!found) return Error(notFoundText(path));
    return found;
  }
  std::error_code ec;
  auto st = std::filesystem::status(PathFromUtf8(path), ec);
  if (ec) return OsError("stat " + path, ec);
  if (!std::filesystem::exists(st))
    return OsError("stat " + path, std::make_error_code(std::errc::no_such_file_or_directory));
  return path;
}

std::shared_ptr<Engine> Engine::New(std::string bin, std::string baseDir, std::string repoPath) {
  std::shared_ptr<Engine> e(new Engine());
  e->bin_ = bin.empty() ? locate() : std::move(bin);
  e->baseDir_ = PathFromUtf8(baseDir);
  // Kopia refuses a relative repository path.
  std::error_code ec;
  auto repo = repoPath.empty() ? e->baseDir_ / "repo" : PathFromUtf8(repoPath);
  auto abs = std::filesystem::absolute(repo, ec);
  e->repoPath_ = ec ? repo : abs;
  e->configPath_ = e->baseDir_ / "kopia.config";
  e->cacheDir_ = e->baseDir_ / "cache";
  e->logDir_ = e->baseDir_ / "logs";
  return e;
}

int readBridgePort(const std::filesystem::path& file) {
  auto text = ReadFile(file);
  if (!text) return 0;
  long long n = 0;
  if (!ParseInt(TrimSpace(*text), n) || n < 0 || n >= 65536) return 0;
  return static_cast<int>(n);
}

bool needsBridge(const RepoConfig& cfg) {
  return !cfg.CACertPEM.empty() && ToLower(cfg.URL).starts_with("https://");
}

fh::Result<> Engine::prepareBackend() {
  // Owner-only: kopia.config in here holds the WebDAV password in clear text.
  for (const auto& dir : {baseDir_, cacheDir_, logDir_}) {
    if (auto r = MakeOwnerOnlyDirs(dir); !r) return std::move(r.error()).wrap("mkdir " + PathToUtf8(dir));
  }
  // A base folder that was already there keeps its mode (it may be shared); what is secret in
  // it, the connection file, the cache and the logs, is owner-only on its own.
  for (const auto& dir : {cacheDir_, logDir_}) {
    if (auto r = RestrictToOwner(dir, true); !r) return std::move(r.error()).wrap("restrict " + PathToUtf8(dir));
  }
  return {};
}

void Engine::restrictConfig() {
  std::error_code ec;
  if (std::filesystem::exists(configPath_, ec)) (void)RestrictToOwner(configPath_, false);
}

fh::Result<Engine::Bridged> Engine::bridged(const RepoConfig& cfg) {
  if (!needsBridge(cfg)) return Bridged{cfg.URL, false};
  if (bridge_) return Bridged{fmt::format("http://127.0.0.1:{}", bridge_->Port()), false};
  auto portFile = baseDir_ / "bridge.port";
  int remembered = readBridgePort(portFile);
  BridgeConfig bc{cfg.URL, cfg.CACertPEM, remembered, cfg.ClientCertPEM, cfg.ClientKeyPEM};
  auto b = startBridge_(bc);
  if (!b && remembered != 0) {
    bc.Port = 0;
    b = startBridge_(bc);
  }
  if (!b) return b.error();
  bridge_ = *b;
  Bridged out{fmt::format("http://127.0.0.1:{}", bridge_->Port()), false};
  if (bridge_->Port() != remembered) {
    (void)WriteFile(portFile, std::to_string(bridge_->Port()), FileMode::kOwnerOnly);
    out.portChanged = true;
  }
  return out;
}

fh::Result<std::vector<std::string>> Engine::repoArgs(const char* verb, const RepoConfig& cfg, const std::string& url,
                                                      std::vector<std::string>& env) const {
  if (url.empty()) {
    return std::vector<std::string>{"repository", verb, "filesystem", "--path=" + PathToUtf8(repoPath_),
                                    "--no-persist-credentials"};
  }
  // Credentials travel in the environment, never on the command line, and a user name
  // without a password would make Kopia ask for one on a terminal that a service lacks.
  if (!cfg.WebdavUser.empty() && cfg.WebdavPassword.empty()) {
    return Errorf("webdav user {:?} is configured without a password", cfg.WebdavUser);
  }
  if (!cfg.WebdavUser.empty()) env.push_back("KOPIA_WEBDAV_USERNAME=" + cfg.WebdavUser);
  if (!cfg.WebdavPassword.empty()) env.push_back("KOPIA_WEBDAV_PASSWORD=" + cfg.WebdavPassword);
  return std::vector<std::string>{"repository", verb, "webdav", "--url=" + url, "--no-persist-credentials"};
}

fh::Result<std::shared_ptr<Session>> Engine::Connect(const Context& ctx, const std::string& passphrase,
                                                     const RepoConfig& cfg) {
  if (auto r = prepareBackend(); !r) return r.error();
  auto b = bridged(cfg);
  if (!b) return b.error();
  std::error_code ec;
  bool connected = std::filesystem::exists(configPath_, ec);
  Output out;
  if (connected && b->portChanged) {
    (void)runWith(ctx, passphrase, false, {}, {"repository", "disconnect"}, out);
    connected = false;
  }
  if (!connected) {
    std::vector<std::string> env;
    auto args = repoArgs("connect", cfg, b->url, env);
    if (!args) return args.error();
    auto r = runWith(ctx, passphrase, false, {}, *args, out, env);
    restrictConfig();
    if (!r) return r.error();
    {
      std::lock_guard lock(throttleMu_);
      lastUploadBps_.reset();  // a new connection file holds no limit of ours
    }
    std::lock_guard lock(policyMu_);
    rootsSinceCreate_.reset();  // nothing is known about this repository's policies
    appliedPolicy_.clear();
    forgetAppliedPolicies();
  } else {
    // A connection file alone proves nothing: the repository may have gone since, and the
    // passphrase is not kept in it. Opening the repository once proves both, before anyone
    // relies on the session (the agent seals a passphrase only after this).
    if (auto r = runWith(ctx, passphrase, false, {}, {"repository", "status"}, out); !r) return r.error();
    // The policies applied through this same connection file are still in the repository.
    std::lock_guard lock(policyMu_);
    if (appliedPolicy_.empty()) loadAppliedPolicies();
  }
  local_ = b->url.empty();
  storageAuthorization_ = basicAuthorization(cfg.WebdavUser, cfg.WebdavPassword);
  restrictConfig();
  return std::shared_ptr<Session>(std::make_shared<session>(shared_from_this(), passphrase));
}

fh::Result<> Engine::InitRepository(const Context& ctx, const std::string& passphrase, const RepoConfig& cfg) {
  if (auto r = prepareBackend(); !r) return r.error();
  auto b = bridged(cfg);
  if (!b) return b.error();
  std::vector<std::string> env;
  auto args = repoArgs("create", cfg, b->url, env);
  if (!args) return args.error();
  Output out;
  auto r = runWith(ctx, passphrase, false, {}, *args, out, env);
  restrictConfig();
  if (!r) return r.error();
  {
    // Creating also connects, and the connection file it writes carries no upload limit
    // (Kopia stores none unless told): the limit in force is "none".
    std::lock_guard lock(throttleMu_);
    lastUploadBps_ = 0;
  }
  // A new repository has no policy for any folder; fingerprints remembered for another one
  // do not describe it.
  std::lock_guard lock(policyMu_);
  appliedPolicy_.clear();
  forgetAppliedPolicies();
  rootsSinceCreate_.emplace();
  local_ = b->url.empty();
  storageAuthorization_ = basicAuthorization(cfg.WebdavUser, cfg.WebdavPassword);
  return {};
}

std::optional<Engine::StorageAccess> Engine::storageAccess() const {
  if (local_ || !bridge_) return std::nullopt;
  return StorageAccess{bridge_->Port(), storageAuthorization_};
}

bool Engine::storageFailing() const {
  return bridge_ && bridge_->UpstreamFailing();
}

void Engine::loadAppliedPolicies() {
  auto text = ReadFile(appliedPoliciesPath());
  if (!text) return;
  auto m = json::Unmarshal<std::map<std::string, std::string>>(*text);
  if (m) appliedPolicy_ = std::move(*m);  // an unreadable file only costs the policy commands again
}

void Engine::saveAppliedPolicies() {
  if (auto r =
          WriteFileAtomic(appliedPoliciesPath(), json::Marshal(json::Encode(appliedPolicy_)), FileMode::kOwnerOnly);
      !r) {
    LogWarnf("Fernhollow: could not keep the applied backup policies: {}", r.error().message());
  }
}

void Engine::forgetAppliedPolicies() {
  std::error_code ec;
  std::filesystem::remove(appliedPoliciesPath(), ec);
}

Engine::PolicyStep Engine::beginPolicy(const std::string& root, const std::string& fingerprint) {
  std::lock_guard lock(policyMu_);
  auto it = appliedPolicy_.find(root);
  if (it != appliedPolicy_.end() && it->second == fingerprint) return PolicyStep::kCurrent;
  if (rootsSinceCreate_ && rootsSinceCreate_->insert(root).second) return PolicyStep::kWrite;
  return PolicyStep::kClearAndWrite;
}

void Engine::policyApplied(const std::string& root, const std::string& fingerprint) {
  std::lock_guard lock(policyMu_);
  appliedPolicy_[root] = fingerprint;
  saveAppliedPolicies();
}

void Engine::forgetPolicy(const std::string& root) {
  std::lock_guard lock(policyMu_);
  if (appliedPolicy_.erase(root) > 0) saveAppliedPolicies();
}

fh::Result<> Engine::ensureUploadLimit(const Context& ctx, const std::string& pass, int64_t bytesPerSec) {
  std::lock_guard lock(throttleMu_);
  // Kopia keeps the limit in the connection file: after a restart it is read there instead
  // of being set again.
  if (!lastUploadBps_) lastUploadBps_ = uploadLimitInConfig();
  if (lastUploadBps_ && *lastUploadBps_ == bytesPerSec) return {};
  Output out;
  auto r = runWith(ctx, pass, false, {},
                   {"repository", "throttle", "set", fmt::format("--upload-bytes-per-second={}", bytesPerSec)}, out);
  if (!r) return std::move(r.error()).wrap("apply upload throttle");
  lastUploadBps_ = bytesPerSec;
  return {};
}

std::optional<int64_t> Engine::uploadLimitInConfig() const {
  auto text = ReadFile(configPath_);
  if (!text) return std::nullopt;
  auto v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  auto limits = v->find("throttlingLimits");
  if (limits == v->end() || limits->is_null()) return 0;
  if (!limits->is_object()) return std::nullopt;
  auto up = limits->find("maxUploadSpeedBytesPerSecond");
  if (up == limits->end() || up->is_null()) return 0;
  if (!up->is_number()) return std::nullopt;
  return static_cast<int64_t>(up->get<double>());
}

fh::Result<> Engine::Close() {
  if (bridge_) bridge_->Close();
  bridge_.reset();
  return {};
}

std::string Engine::Describe(const Context& ctx) {
  auto path = Available("");
  if (!path) return "kopia: NOT FOUND (" + path.error().message() + ")\n";
  std::string both;
  auto sink = [&](std::string_view b) {
    if (both.size() < 65536) both.append(b);
  };
  auto r = process::Run(ctx.WithTimeout(10s), process::Command{.Program = *path, .Args = {"--version"}}, sink, sink);
  if (!r) return "kopia: " + *path + "\nversion: could not be read (" + r.error().message() + ")\n";
  return "kopia: " + *path + "\nversion: " + std::string(TrimSpace(both)) + "\n";
}

}  // namespace fh::engine::kopia
