// Opening what a backup needs from disk: the repository passphrase (from the environment or
// sealed on the machine), the repository session, and the reconnect marker.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/config.h"
#include "base/context.h"
#include "engine/engine.h"
#include "engine/kopia/kopia.h"
#include "keystore/dpapi/dpapi.h"

namespace fh::agent {

// A repository this machine has backed up into is gone; a new empty one is not made in its
// place without being asked for.
inline constexpr Sentinel kRepositoryVanished{"the repository this machine backs up into is missing"};

// The fixed label the passphrase is sealed under (26 ASCII bytes). Never change it: sealed
// files of earlier versions must stay readable.
inline constexpr std::string_view kSealLabel = "fernhollow-repo-passphrase";
static_assert(kSealLabel.size() == 26);

// The 75-byte content of reconnect.pending; only the file's existence matters.
inline constexpr std::string_view kReconnectText =
    "the server connection was replaced; the engine reconnects on the next open\n";

std::filesystem::path sealPath(const Config& cfg);
std::filesystem::path reconnectPath(const Config& cfg);
// The file a person creates to have a new, empty repository started in place of a missing one.
std::filesystem::path newRepositoryPath(const Config& cfg);
// Where the repository is, as a person would look for it: the server's address or the folder.
std::string repositoryPlace(const Config& cfg);

// True when the given passphrase is not empty or a sealed one exists.
bool passphraseAvailable(const std::string& passphrase, const Config& cfg);

struct ResolvedPassphrase {
  std::string passphrase;
  bool fromCaller = false;  // true: it came from the environment and should be sealed
};
Result<ResolvedPassphrase> resolvePassphrase(const Context& ctx, const std::string& passphrase, const Config& cfg,
                                             const keystore::dpapi::Store& store);
// Seals the passphrase into passphrase.seal; writes nothing when the same one is sealed
// already. True when it wrote the file.
Result<bool> sealPassphrase(const Context& ctx, const std::string& passphrase, const Config& cfg,
                            const keystore::dpapi::Store& store);

// The repository settings: a WebDAV server with its CA, the machine's client certificate and
// credentials, or (without a server URL) a repository in a local folder.
Result<engine::kopia::RepoConfig> repoConfigFrom(const Config& cfg);

struct Connected {
  std::shared_ptr<engine::Session> session;
  std::function<Result<>()> close;
};
// Connects the repository; with `create`, creates it when connecting fails. `bin` names the
// Kopia program (empty: beside this program, else on the search path).
Result<Connected> ConnectRepository(const Context& ctx, const std::string& passphrase, bool create, const Config& cfg,
                                    const std::string& bin = "");

Result<> markReconnectPending(const Config& cfg);
// Clears the engine's previous connection when a reconnect is pending; logs and goes on.
// True when a marker was found: the machine was just set up again.
bool applyPendingReconnect(const Config& cfg);

// True when the state database records a backup that made a snapshot: the repository it went
// into is this machine's, and its disappearance is not a first start.
bool hasRecordedBackups(const Context& ctx, const Config& cfg);

struct OpenedRepository {
  Connected repo;
  // A sentence for the console when the repository opened but something needs a person.
  std::string problem;
};
// Opens the repository for normal mode with the resolved passphrase:
// - a passphrase from the environment is sealed only after the repository opened with it; one
//   that does not open it while the sealed one does is refused (logged, and the problem) and
//   the sealed one is used and kept;
// - a repository is created only on a first start (no recorded backups), after a new set-up
//   (`reconnected`), or when a person asked for one with the new-repository file; otherwise
//   a missing repository fails with kRepositoryVanished and a sentence saying what to do.
Result<OpenedRepository> openRepository(const Context& ctx, const ResolvedPassphrase& pass, const Config& cfg,
                                        const keystore::dpapi::Store& keys, bool reconnected,
                                        const std::string& bin = "");

}  // namespace fh::agent
