// The Kopia engine: a repository connection that runs the Kopia program once per operation.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "engine/engine.h"
#include "engine/kopia/bridge.h"
#include "process/process.h"

namespace fh::engine::kopia {

// Repository connection settings.
struct RepoConfig {
  std::string URL;  // WebDAV address of the storage; empty for a repository in a local folder
  std::string CACertPEM;
  std::string ClientCertPEM;
  std::string ClientKeyPEM;
  std::string WebdavUser;
  std::string WebdavPassword;
};

// The Kopia program's path: `bin` when given (a bare name is looked up on the search
// path, an absolute path must exist), else the copy beside this program, else "kopia" on
// the search path.
fh::Result<std::string> Available(const std::string& bin);

// A sentence for a person about a failure the engine recognises (a passphrase that does not
// match, storage without this machine's repository, an unreachable server); none otherwise.
std::optional<std::string> Explain(const Error* err);

// True when a connection failed because the storage holds no repository (gone, emptied, or
// never made), as opposed to a wrong passphrase or an unreachable server.
bool RepositoryMissing(const Error& err);

// The identity that explains a repository that could be neither opened (`connectErr`) nor
// created (`createErr`): storage that refuses the passphrase and is not empty holds another
// repository; otherwise the most telling identity of the two. None when neither has one.
const Sentinel* OpenOrCreateIdentity(const Error& createErr, const Error& connectErr);

// One repository connection, shared by every session made from it. Connect, InitRepository
// and Close must not overlap with each other or with running operations; everything else is
// thread-safe.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // `bin` empty: locate Kopia (see Available); `repoPath` empty: "repo" inside `baseDir`.
  // Creates nothing on disk.
  static std::shared_ptr<Engine> New(std::string bin, std::string baseDir, std::string repoPath);

  // Connects to the repository (reusing an existing connection file, after opening the
  // repository once to prove it is there and `passphrase` opens it) and returns a session
  // that gives every command `passphrase`.
  fh::Result<std::shared_ptr<Session>> Connect(const Context& ctx, const std::string& passphrase,
                                               const RepoConfig& cfg);
  // Creates a new repository; Kopia connects to it as it does so.
  fh::Result<> InitRepository(const Context& ctx, const std::string& passphrase, const RepoConfig& cfg);
  // Stops the TLS bridge of every session of this engine. Always succeeds.
  fh::Result<> Close();
  // Lines for the diagnostics bundle: where Kopia is and what version it reports.
  std::string Describe(const Context& ctx);

  // For tests: how the bridge is started and which clock stamps command starts.
  void SetBridgeStarter(BridgeStarter s) { startBridge_ = std::move(s); }
  void SetClock(Clock& c) { clock_ = &c; }

  const std::string& bin() const { return bin_; }
  const std::filesystem::path& baseDir() const { return baseDir_; }
  // Where Kopia writes its own logs (KOPIA_LOG_DIR of every command).
  const std::filesystem::path& logDir() const { return logDir_; }
  const std::filesystem::path& configPath() const { return configPath_; }
  const std::filesystem::path& repoPath() const { return repoPath_; }
  // True once connected to (or having created) a repository in a local folder.
  bool localRepository() const { return local_; }
  // How the engine's own requests reach WebDAV storage: the loopback port of the running TLS
  // bridge and the Authorization header value Kopia's requests carry (empty without a user).
  // None without a bridge (a local repository, or a URL that needs none).
  struct StorageAccess {
    int port = 0;
    std::string authorization;
  };
  std::optional<StorageAccess> storageAccess() const;
  // Whether the storage behind the bridge is failing every request now; false without one.
  bool storageFailing() const;

  // ---- Used by the package's operations. ----
  struct Output {
    std::string Stdout;
    std::string Stderr;
  };
  // Runs one command to its end. `progress`, when given, receives standard error as it
  // arrives. A failure is made by failure() and the outputs are still filled in.
  fh::Result<> runWith(const Context& ctx, const std::string& pass, bool lowPriority, const process::Sink& progress,
                       const std::vector<std::string>& args, Output& out,
                       const std::vector<std::string>& extraEnv = {});
  // Streams standard output line by line until `onLine` returns false (then Kopia is stopped
  // and the result is success whatever Kopia's exit).
  fh::Result<> lines(const Context& ctx, const std::string& pass, const std::function<bool(std::string_view)>& onLine,
                     const std::vector<std::string>& args);
  // The error for a command that failed: an unreachable upstream seen by the bridge since
  // `start`, a missing repository, or "kopia ARGS: ERR: STDERR".
  Error failure(Time start, const std::vector<std::string>& args, const Error& procErr, std::string_view stderrText);

  // What a policy command for a snapshot root has to do.
  enum class PolicyStep {
    kCurrent,        // the policy with this fingerprint was applied last: nothing
    kWrite,          // write the policy; the root has no ignore rules yet, so none need clearing
    kClearAndWrite,  // clear the root's ignore rules, then write the policy
  };
  // Compares `fingerprint` with the one last applied to `root`. Unless it is current, the root
  // counts as having a policy from here on: should the commands fail halfway, the next try
  // clears its rules.
  PolicyStep beginPolicy(const std::string& root, const std::string& fingerprint);
  // Records `fingerprint` as applied to `root`, also for the next start of the agent.
  void policyApplied(const std::string& root, const std::string& fingerprint);
  // Forgets what was applied to `root`: its next backup writes the policy again.
  void forgetPolicy(const std::string& root);
  // Sets Kopia's upload limit (0: none) unless it is known to be in force already. Calls are
  // serialised, so two backups never set it at the same time.
  fh::Result<> ensureUploadLimit(const Context& ctx, const std::string& pass, int64_t bytesPerSec);

 private:
  Engine() = default;
  process::Command command(const std::string& pass, bool lowPriority, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) const;
  fh::Result<> prepareBackend();
  struct Bridged {
    std::string url;
    bool portChanged = false;
  };
  fh::Result<Bridged> bridged(const RepoConfig& cfg);
  fh::Result<std::vector<std::string>> repoArgs(const char* verb, const RepoConfig& cfg, const std::string& url,
                                                std::vector<std::string>& env) const;
  void restrictConfig();
  std::filesystem::path appliedPoliciesPath() const { return baseDir_ / "applied-policies.json"; }
  // The upload limit the connection file holds (none set is 0); none when it cannot be read.
  std::optional<int64_t> uploadLimitInConfig() const;
  // Under policyMu_.
  void loadAppliedPolicies();
  // Writes appliedPolicy_ beside the connection file, so the next start of the agent keeps
  // trusting what this one applied. Under policyMu_.
  void saveAppliedPolicies();
  void forgetAppliedPolicies();

  std::string bin_;
  std::filesystem::path baseDir_;
  std::filesystem::path repoPath_;
  std::filesystem::path configPath_;
  std::filesystem::path cacheDir_;
  std::filesystem::path logDir_;
  std::shared_ptr<Bridge> bridge_;
  std::string storageAuthorization_;  // set with bridge_ by Connect and InitRepository
  bool local_ = false;
  BridgeStarter startBridge_ = StartBridge;
  Clock* clock_ = &SystemClock();

  // Policy fingerprints applied per snapshot root.
  std::mutex policyMu_;
  std::map<std::string, std::string> appliedPolicy_;  // under policyMu_
  // Present while the connection is to a repository this engine created: the roots a policy
  // command has been run for since. Any other root has no policy of its own yet, so there are
  // no ignore rules to clear before its first one is written. Under policyMu_.
  std::optional<std::set<std::string>> rootsSinceCreate_;
  // Held while the limit is set, so that the command and what is remembered of it stay together.
  std::mutex throttleMu_;
  // The upload limit last set. Unknown until this engine sets it once or writes the connection
  // file by creating the repository: Kopia keeps the limit in that file, which a disconnect
  // removes and another program may change. Under throttleMu_.
  std::optional<int64_t> lastUploadBps_;
};

}  // namespace fh::engine::kopia
