// The agent's side of the local console: the ports the console's handlers call, the list of
// backups it shows, the connection summary and update notices.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/console_sources.h"
#include "localapi/console.h"
#include "localapi/records.h"
#include "localapi/server.h"
#include "selection/selection.h"

namespace fh::agent {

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

// The console ports of a running agent.
// It shares ownership of the agent, so a request still running after a switch of the console
// never outlives it (the agent's store and session answer with errors once closed).
class consoleBackend final : public localapi::SourceSaver, public localapi::Operator {
 public:
  explicit consoleBackend(std::shared_ptr<Agent> agent)
      : keep_(std::move(agent)), ag_(*keep_), sources_(ag_.config(), &ag_) {}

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
  Result<Time> Pause(const Context& ctx, Duration length) override { return ag_.Pause(ctx, length); }
  Result<> Resume(const Context& ctx) override { return ag_.Resume(ctx); }
  std::optional<Time> PausedUntil(const Context&) override { return ag_.PausedUntil(); }
  // Progress and runs that end show within a quarter of a second, and any number of pages and
  // trays polling at once share one answer instead of each reading the store.
  Duration StatusMaxAge() const override { return std::chrono::milliseconds(250); }

 private:
  std::shared_ptr<Agent> keep_;
  Agent& ag_;
  ConsoleSources sources_;
};

// The saved-sources port of set-up mode: saving replaces the whole list; editing and removing
// wait until the machine is set up.
class setupBackend final : public localapi::SourceSaver {
 public:
  explicit setupBackend(const Config& cfg) : cfg_(cfg), sources_(cfg, nullptr) {}
  Result<std::vector<localapi::SavedSource>> SavedSources(const Context& ctx) override;
  Result<std::vector<localapi::SavedSource>> SaveSelection(const Context& ctx,
                                                           const std::vector<selection::Source>& sources,
                                                           const localapi::SaveOptions& opts) override;
  Result<std::vector<localapi::SavedSource>> UpdateSource(const Context& ctx, const std::string& id,
                                                          const localapi::SaveOptions& opts) override;
  Result<std::vector<localapi::SavedSource>> DeleteSource(const Context& ctx, const std::string& id) override;

 private:
  const Config cfg_;
  ConsoleSources sources_;
};

std::optional<localapi::ConnectionInfo> connectionInfo(const Config& cfg);
// The ports of the full console of a running agent. The diagnostics bundle is not among them:
// it describes the backup engine, so whoever opens the agent adds it.
localapi::Ports fullConsoleDeps(std::shared_ptr<Agent> ag);
// The ports of set-up and blocked mode: saving folders and the problem text; the diagnostics
// bundle is added by whoever opens the mode, as for the full console.
localapi::Ports setupConsoleDeps(const Config& cfg, std::string problem);
// Logs the console's address without its token and prints it whole on standard output.
void announceConsole(const std::string& url);

}  // namespace fh::agent
