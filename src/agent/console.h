// The agent's side of the local console: saved console sources, the ports the console's
// handlers call, the connection summary, update notices and the diagnostics bundle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "localapi/console.h"
#include "localapi/records.h"
#include "localapi/server.h"
#include "selection/selection.h"

namespace fh::agent {

// "console:" and 16 lower-case hex digits: the first 8 bytes of SHA-256 of the root as given.
std::string consoleSourceID(std::string_view root);
// The root's last element: "C:\" gives "C:", "D:\Work\Docs\" gives "Docs".
std::string displayName(std::string_view root);
// Trimmed, without empty entries or repeats, in order.
std::vector<std::string> cleanPatterns(const std::vector<std::string>& list);
std::vector<localapi::SavedSource> toSavedSources(const std::vector<SourceConfig>& list);

// A backup the agent runs, with where it is managed.
struct ListedSource {
  SourceConfig source;
  localapi::SourceOrigin origin;
};
// Every source the agent has registered, as it runs it: the configuration file's in file order,
// then the console's in saved order, then the server's policy's by identifier. `console` is the
// saved console list; its entries are the only ones the console may change.
std::vector<ListedSource> listedSources(const Agent& ag, const std::vector<SourceConfig>& console);

// How many of Kopia's newest logs of each kind go into the diagnostics bundle.
inline constexpr size_t kKopiaLogsInBundle = 10;

inline constexpr std::string_view kDefaultConsoleCron = "0 2 * * *";
inline constexpr core::RetentionPolicy kDefaultConsoleRetention{0, 24, 45, 8, 12, 0};

// Reads, changes and rewrites console-sources.json under one lock per data folder, so
// concurrent saves never lose each other's changes; then reconciles the agent's sources.
// Without an agent (set-up mode) nothing is reconciled.
class ConsoleSources {
 public:
  ConsoleSources(Config cfg, Agent* agent) : cfg(std::move(cfg)), agent(agent) {}
  Result<std::vector<SourceConfig>> Save(const Context& ctx, const std::vector<selection::Source>& sources,
                                         const core::Schedule& schedule, const core::RetentionPolicy& retention);
  Result<std::vector<SourceConfig>> Update(const Context& ctx, const std::string& id, const core::Schedule& schedule,
                                           const core::RetentionPolicy& retention,
                                           const std::optional<std::vector<std::string>>& excludes);
  Result<std::vector<SourceConfig>> Delete(const Context& ctx, const std::string& id);
  // Set-up mode: writes exactly these sources, replacing what was saved.
  Result<std::vector<SourceConfig>> SaveOffline(const std::vector<selection::Source>& sources,
                                                const core::Schedule& schedule, const core::RetentionPolicy& retention);

 private:
  Result<> reconcile(const Context& ctx);
  const Config cfg;
  Agent* const agent;
};

// The console ports of a running agent.
// It shares ownership of the agent, so a request still running after a switch of the console
// never outlives it (the agent's store and session answer with errors once closed).
class consoleBackend final : public localapi::SourceSaver, public localapi::Operator {
 public:
  explicit consoleBackend(std::shared_ptr<Agent> agent)
      : keep(std::move(agent)), ag(*keep), sources(ag.config(), &ag) {}

  Result<std::vector<localapi::SavedSource>> SavedSources(const Context& ctx) override;
  Result<std::vector<localapi::SavedSource>> SaveSelection(const Context& ctx,
                                                           const std::vector<selection::Source>& sources,
                                                           const localapi::SaveOptions& opts) override;
  Result<std::vector<localapi::SavedSource>> UpdateSource(const Context& ctx, const std::string& id,
                                                          const localapi::SaveOptions& opts) override;
  Result<std::vector<localapi::SavedSource>> DeleteSource(const Context& ctx, const std::string& id) override;

  Result<std::vector<localapi::SourceStatus>> Statuses(const Context& ctx) override;
  Result<localapi::RunOutcome> RunNow(const Context& ctx, const std::string& sourceID) override;
  Result<std::vector<localapi::Run>> Runs(const Context& ctx, const std::string& sourceID, int limit) override;
  Result<std::vector<localapi::Snapshot>> Snapshots(const Context& ctx, const std::string& sourceID) override;
  Result<std::vector<localapi::BrowseEntry>> Browse(const Context& ctx, const std::string& snapshotID,
                                                    const std::string& path) override;
  Result<localapi::SearchResult> Search(const Context& ctx, const std::string& snapshotID, const std::string& query,
                                        int limit) override;
  Result<localapi::RestoreSummary> Restore(const Context& ctx, const localapi::RestoreRequest& req,
                                           const RestoreProgressFunc& progress) override;
  Result<Time> Pause(const Context& ctx, Duration length) override { return ag.Pause(ctx, length); }
  Result<> Resume(const Context& ctx) override { return ag.Resume(ctx); }
  std::optional<Time> PausedUntil(const Context&) override { return ag.PausedUntil(); }
  // Progress and runs that end show within a quarter of a second, and any number of pages and
  // trays polling at once share one answer instead of each reading the store.
  Duration StatusMaxAge() const override { return std::chrono::milliseconds(250); }

 private:
  std::shared_ptr<Agent> keep;
  Agent& ag;
  ConsoleSources sources;
};

// The saved-sources port of set-up mode: saving replaces the whole list; editing and removing
// wait until the machine is set up.
class setupBackend final : public localapi::SourceSaver {
 public:
  explicit setupBackend(const Config& cfg) : cfg(cfg), sources(cfg, nullptr) {}
  Result<std::vector<localapi::SavedSource>> SavedSources(const Context& ctx) override;
  Result<std::vector<localapi::SavedSource>> SaveSelection(const Context& ctx,
                                                           const std::vector<selection::Source>& sources,
                                                           const localapi::SaveOptions& opts) override;
  Result<std::vector<localapi::SavedSource>> UpdateSource(const Context& ctx, const std::string& id,
                                                          const localapi::SaveOptions& opts) override;
  Result<std::vector<localapi::SavedSource>> DeleteSource(const Context& ctx, const std::string& id) override;

 private:
  const Config cfg;
  ConsoleSources sources;
};

std::optional<localapi::ConnectionInfo> connectionInfo(const Config& cfg);
// Writes the diagnostics zip; `ag` is null in set-up mode.
localapi::DiagnoseFunc diagnosticsFunc(Agent* ag, const Config& cfg);
// The ports of the full console of a running agent.
localapi::Ports fullConsoleDeps(std::shared_ptr<Agent> ag);
// The ports of set-up and blocked mode: saving folders, diagnostics and the problem text.
localapi::Ports setupConsoleDeps(const Config& cfg, std::string problem);
// Logs the console's address without its token and prints it whole on standard output.
void announceConsole(const std::string& url);

}  // namespace fh::agent
