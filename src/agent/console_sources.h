// The backups saved from the console: their identifiers and names, and the store that reads,
// changes and rewrites console-sources.json.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "selection/selection.h"

namespace fh::agent {

// "console:" and 16 lower-case hex digits: the first 8 bytes of SHA-256 of the root as given.
std::string consoleSourceID(std::string_view root);
// The root's last element: "C:\" gives "C:", "D:\Work\Docs\" gives "Docs".
std::string displayName(std::string_view root);
// Trimmed, without empty entries or repeats, in order.
std::vector<std::string> cleanPatterns(const std::vector<std::string>& list);

inline constexpr std::string_view kDefaultConsoleCron = "0 2 * * *";
inline constexpr core::RetentionPolicy kDefaultConsoleRetention{0, 24, 45, 8, 12, 0};

// Reads, changes and rewrites console-sources.json one change at a time, so concurrent saves
// through this store never lose each other's changes; then reconciles the agent's sources.
// Without an agent (set-up mode) nothing is reconciled. Thread-safe. The lock is the store's
// own: each mode of the agent makes one store for its data folder and sends every change
// through it.
class ConsoleSources {
 public:
  ConsoleSources(Config cfg, Agent* agent) : cfg_(std::move(cfg)), agent_(agent) {}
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
  const Config cfg_;
  Agent* const agent_;
  // One read-change-write of the file at a time; reconciling runs after it is released.
  std::mutex mu_;
};

}  // namespace fh::agent
