// The agent's life from start-up to stop: the mode loop the entry point calls in both the
// service and the console mode, and the opening order of normal mode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/config.h"
#include "base/context.h"
#include "snapshot/snapshot.h"
#include "state/state.h"

namespace fh::agent {

// Runs the agent until `ctx` ends (then returns success), or until an error it cannot get
// past on its own. `passphrase` is FERNHOLLOW_PASSPHRASE, empty when the sealed one is used.
Result<> Run(const Context& ctx, const std::string& passphrase, const Config& cfg);

// Opens one Agent and runs it until ctx ends, a reopen is requested (kReopenRequested) or
// Start fails; closes everything it opened on every way out.
Result<> serveAgent(const Context& ctx, const std::string& passphrase, std::shared_ptr<ReopenChannel> reopen,
                    const Config& cfg);

struct Opened {
  std::unique_ptr<Agent> agent;
  std::function<Result<>()> close;  // the store's close error
};
// Opens, in order: the connection file, a pending reconnect, the passphrase, the repository
// (created when missing), the seal, the state store, the detector, the notifier, the snapshot
// provider, the orchestrator, the scheduler and the Agent.
Result<Opened> openOn(const Context& ctx, const std::string& passphrase, const Config& cfg);

// Logs where the backup engine is, or a warning that it is missing.
void logEngineAvailability();

// Ends runs that a process which died left under way: "FAILED", class "transient", with a
// detail saying the agent stopped. Called when normal mode opens the store, before anything
// runs, so every unfinished run it finds is an orphan.
void closeOrphanedRuns(const Context& ctx, state::StateStore& store, Time now);
inline constexpr std::string_view kOrphanDetail = "the agent stopped before this run finished";

// Shadow copies first; when they cannot be made, the live folder.
class vssWithFallback final : public snapshot::Provider {
 public:
  vssWithFallback(std::shared_ptr<snapshot::Provider> primary, std::shared_ptr<snapshot::Provider> fallback)
      : primary(std::move(primary)), fallback(std::move(fallback)) {}
  bool Available(const Context& ctx) override;
  Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context& ctx,
                                                       const std::vector<std::string>& paths) override;

 private:
  std::shared_ptr<snapshot::Provider> primary;
  std::shared_ptr<snapshot::Provider> fallback;
};
std::shared_ptr<snapshot::Provider> platformSnapshot();

}  // namespace fh::agent
