// The agent's life from start-up to stop: the mode loop the entry point calls in both the
// service and the console mode, and the opening order of normal mode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/config.h"
#include "base/context.h"
#include "localapi/console.h"
#include "snapshot/snapshot.h"
#include "state/state.h"

namespace fh::agent {

// Runs the agent until `ctx` ends (then returns success), or until an error it cannot get
// past on its own. `passphrase` is FERNHOLLOW_PASSPHRASE, empty when the sealed one is used.
Result<> Run(const Context& ctx, const std::string& passphrase, const Config& cfg);

// Opens one Agent and runs it until ctx ends, a reopen is requested (kReopenRequested) or
// Start fails; closes everything it opened on every way out.
// `console` is the shared console (may be null).
Result<> serveAgent(const Context& ctx, const std::string& passphrase, localapi::Console* console,
                    std::shared_ptr<ReopenChannel> reopen, const Config& cfg);

// Set-up mode: the console offers to save folders and says the machine is not set up yet;
// waits until ctx ends (the connection form that ends set-up arrives with enrolment).
Result<> serveSetup(const Context& ctx, localapi::Console* console, const Config& cfg);
// Blocked mode: the console says why backups cannot run; returns after `retry` or when ctx ends.
Result<> serveBlocked(const Context& ctx, localapi::Console& console, const std::string& explanation, const Error& err,
                      const Config& cfg, Duration retry = 5min);

// The console endpoint file: the configured one, else console.json in the data folder.
std::string endpointFileFor(const Config& cfg);
// The shared console of a run, or none when the configuration has no console address.
Result<std::unique_ptr<localapi::Console>> openConsole(const Config& cfg);

struct Opened {
  std::shared_ptr<Agent> agent;
  std::function<Result<>()> close;  // the store's close error
};
// Opens, in order: the connection file, a pending reconnect, the passphrase, the repository
// (created when missing), the seal, the state store, the detector, the notifier, the snapshot
// provider, the orchestrator, the scheduler and the Agent.
Result<Opened> openOn(const Context& ctx, const std::string& passphrase, localapi::Console* console, const Config& cfg);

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
