// The agent's life from start-up to stop: the mode loop the entry point calls in both the
// service and the console mode, and the opening order of normal mode.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "agent/config.h"
#include "base/context.h"
#include "changedet/changedet.h"
#include "localapi/console.h"
#include "snapshot/snapshot.h"
#include "state/state.h"

namespace fh::agent {

// The configured console address could not be opened at start (usually: another program
// holds it); the agent does not start without its console.
inline constexpr Sentinel kConsoleUnavailable{"the console could not be opened"};
// The sentence for a console that could not be opened at `addr`.
std::string consoleFailureSentence(const std::string& addr, const Error& err);

// Runs the agent until `ctx` ends (then returns success), or until an error it cannot get
// past on its own. `passphrase` is FERNHOLLOW_PASSPHRASE, empty when the sealed one is used.
Result<> Run(const Context& ctx, const std::string& passphrase, const Config& cfg);

// Opens one Agent and runs it until ctx ends, a reopen is requested (kReopenRequested) or
// Start fails; closes everything it opened on every way out.
// `console` is the shared console (may be null).
Result<> serveAgent(const Context& ctx, const std::string& passphrase, localapi::Console* console,
                    std::shared_ptr<ReopenChannel> reopen, const Config& cfg);

// Set-up mode: the console offers to save folders and the connection form, and says the machine
// is not set up yet; returns as soon as a set-up through that form completes, or when ctx ends.
Result<> serveSetup(const Context& ctx, localapi::Console* console, const Config& cfg);
// Blocked mode: the console says why backups cannot run; returns after `retry` or when ctx ends.
Result<> serveBlocked(const Context& ctx, localapi::Console& console, const std::string& explanation, const Error& err,
                      const Config& cfg, Duration retry = 5min);

// The console endpoint file: the configured one, else consoleendpoint::DefaultPath, where the tray
// looks without being told.
std::string endpointFileFor(const Config& cfg);
// The shared console of a run, or none when the configuration has no console address.
Result<std::unique_ptr<localapi::Console>> openConsole(const Config& cfg);

struct Opened {
  std::shared_ptr<Agent> agent;
  std::function<Result<>()> close;  // the store's close error
};
// Opens, in order: the connection file, a pending reconnect, the passphrase, the repository
// (created when missing), the seal, the state store, the detector, the notifier, the snapshot
// provider, the orchestrator, the scheduler and the Agent. The Agent holds `reopen` (may be null:
// a set-up in its console then answers that a restart is needed) before its console is served.
Result<Opened> openOn(const Context& ctx, const std::string& passphrase, localapi::Console* console,
                      std::shared_ptr<ReopenChannel> reopen, const Config& cfg);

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
      : primary_(std::move(primary)), fallback_(std::move(fallback)) {}
  bool Available(const Context& ctx) override;
  Result<std::unique_ptr<snapshot::Snapshot>> Snapshot(const Context& ctx,
                                                       const std::vector<std::string>& paths) override;

 private:
  std::shared_ptr<snapshot::Provider> primary_;
  std::shared_ptr<snapshot::Provider> fallback_;
};
std::shared_ptr<snapshot::Provider> platformSnapshot();

// The volume's change journal where it keeps one (NTFS); elsewhere the fingerprint walk.
class JournalOrWalk final : public changedet::Detector {
 public:
  JournalOrWalk(std::shared_ptr<changedet::Detector> journal, std::shared_ptr<changedet::Detector> walk)
      : journal_(std::move(journal)), walk_(std::move(walk)) {}
  bool Available(const Context& ctx, std::string_view root) override;
  fh::Result<changedet::Result> Changes(const Context& ctx, std::string_view root, int64_t cursor) override;

 private:
  std::shared_ptr<changedet::Detector> journal_;
  std::shared_ptr<changedet::Detector> walk_;
};

}  // namespace fh::agent
