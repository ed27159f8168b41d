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

// The fixed label the passphrase is sealed under (26 ASCII bytes). Never change it: sealed
// files of earlier versions must stay readable.
inline constexpr std::string_view kSealLabel = "fernhollow-repo-passphrase";
static_assert(kSealLabel.size() == 26);

// The 75-byte content of reconnect.pending; only the file's existence matters.
inline constexpr std::string_view kReconnectText =
    "the server connection was replaced; the engine reconnects on the next open\n";

std::filesystem::path sealPath(const Config& cfg);
std::filesystem::path reconnectPath(const Config& cfg);

// True when the given passphrase is not empty or a sealed one exists.
bool passphraseAvailable(const std::string& passphrase, const Config& cfg);

struct ResolvedPassphrase {
  std::string passphrase;
  bool fromCaller = false;  // true: it came from the environment and should be sealed
};
Result<ResolvedPassphrase> resolvePassphrase(const Context& ctx, const std::string& passphrase, const Config& cfg,
                                             const keystore::dpapi::Store& store);
// Seals the passphrase into passphrase.seal; writes nothing when the same one is sealed already.
Result<> sealPassphrase(const Context& ctx, const std::string& passphrase, const Config& cfg,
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
void applyPendingReconnect(const Config& cfg);

}  // namespace fh::agent
