/*
 * Turns folders picked in the console into backup configurations and keeps their saved list. Save,
 * Update and Delete share one pattern: under the lock they read the list, alter it in memory and
 * write it back whole, then have the agent, if there is one, bring its running sources in line.
 * The identifier derived from a root path ties this together, as entries are matched by it.
 * Changing or removing an identifier that is not in the list is refused with a reason that depends
 * on who manages it.
 */
#include "agent/console_sources.h"

#include <algorithm>

#include "base/text.h"
#include "crypto/sha256.h"

namespace fh::agent {
namespace {

SourceConfig sourceConfigFromSelection(const selection::Source& s, const core::Schedule& schedule,
                                       const core::RetentionPolicy& retention) {
  return SourceConfig{consoleSourceID(s.Root), displayName(s.Root), {s.Root}, s.Excludes, schedule, retention};
}

// One entry per identifier: a later duplicate's settings at the position of the first.
std::vector<SourceConfig> fromSelection(const std::vector<selection::Source>& sources, const core::Schedule& schedule,
                                        const core::RetentionPolicy& retention) {
  std::vector<SourceConfig> out;
  for (const auto& s : sources) {
    SourceConfig sc = sourceConfigFromSelection(s, schedule, retention);
    // Selecting /a, /b and then /a again with other exclusions gives two entries: /a with the
    // later exclusions, then /b. Save matches by identifier and relies on each being unique here.
    auto it = std::find_if(out.begin(), out.end(), [&](const SourceConfig& o) { return o.ID == sc.ID; });
    if (it != out.end()) {
      *it = sc;
    } else {
      out.push_back(sc);
    }
  }
  return out;
}

// Why a backup that is not among the console's cannot be changed here; none when the agent does
// not know it at all.
std::optional<Error> managedElsewhere(const Config& cfg, Agent* agent, const std::string& id) {
  auto byID = [&](const SourceConfig& s) { return s.ID == id; };
  // The file's sources are checked first because the agent runs them too; checked second, they
  // would be reported as the server's policy.
  if (std::any_of(cfg.Sources.begin(), cfg.Sources.end(), byID)) {
    return Error(kConflictError,
                 fmt::format("this backup is managed in the agent's configuration file (source {:?}); change it "
                             "there and restart the agent",
                             id));
  }
  // The callers have already searched the console's list, so a running source that is in neither
  // that list nor the file is the policy's. Without an agent there is nothing to ask, and the
  // identifier counts as unknown.
  if (agent != nullptr) {
    auto running = agent->currentSnapshot();
    if (std::any_of(running.begin(), running.end(), byID)) {
      return Error(kConflictError,
                   "this backup is managed by the backup server's policy; ask whoever looks after the server to "
                   "change it");
    }
  }
  return std::nullopt;
}

}  // namespace

// The root is hashed byte for byte, so another spelling of the same folder is another backup.
// Saved entries carry this value: if the derivation changed, saving a known folder would add a
// second entry instead of updating the first.
std::string consoleSourceID(std::string_view root) {
  return "console:" + crypto::Sha256Hex(root).substr(0, 16);
}

std::string displayName(std::string_view root) {
  std::string_view t = root;
  while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.remove_suffix(1);
  // A root made of separators alone, such as "/", has nothing left after trimming and is shown as
  // given.
  if (t.empty()) return std::string(root);
  auto sep = t.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? t : t.substr(sep + 1));
}

std::vector<std::string> cleanPatterns(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string p(TrimSpace(raw));
    if (p.empty() || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
  }
  return out;
}

Result<> ConsoleSources::reconcile(const Context& ctx) {
  if (agent_ == nullptr) return {};
  return agent_->reconcileNow(ctx);
}

Result<std::vector<SourceConfig>> ConsoleSources::Save(const Context& ctx,
                                                       const std::vector<selection::Source>& sources,
                                                       const core::Schedule& schedule,
                                                       const core::RetentionPolicy& retention) {
  std::vector<SourceConfig> result;
  {
    std::lock_guard lock(mu_);
    std::vector<SourceConfig> fresh = fromSelection(sources, schedule, retention);
    std::vector<SourceConfig> saved = loadConsoleSources(cfg_).value_or(std::vector<SourceConfig>{});
    // Saved entries keep their order and take the new settings where identifiers match; new
    // folders follow at the end. With A and B saved, saving B and C gives A, the new B, C.
    for (auto& s : saved) {
      auto it = std::find_if(fresh.begin(), fresh.end(), [&](const SourceConfig& f) { return f.ID == s.ID; });
      if (it != fresh.end()) s = *it;
      result.push_back(s);
    }
    for (const auto& f : fresh) {
      if (std::none_of(saved.begin(), saved.end(), [&](const SourceConfig& s) { return s.ID == f.ID; })) {
        result.push_back(f);
      }
    }
    if (auto r = saveConsoleSourcesFile(result, cfg_); !r) return r.error();
  }
  if (auto r = reconcile(ctx); !r) return r.error();
  return result;
}

Result<std::vector<SourceConfig>> ConsoleSources::Update(const Context& ctx, const std::string& id,
                                                         const core::Schedule& schedule,
                                                         const core::RetentionPolicy& retention,
                                                         const std::optional<std::vector<std::string>>& excludes) {
  std::vector<SourceConfig> list;
  {
    std::lock_guard lock(mu_);
    auto saved = loadConsoleSources(cfg_);
    // An unreadable list ends the call before anything is written, so the file stays as it was.
    if (!saved) return saved.error();
    list = std::move(*saved);
    auto it = std::find_if(list.begin(), list.end(), [&](const SourceConfig& s) { return s.ID == id; });
    if (it == list.end()) {
      if (auto why = managedElsewhere(cfg_, agent_, id)) return *why;
      return Error(kNotFoundError, fmt::format("backup {:?} not found", id));
    }
    it->Schedule = schedule;
    it->Retention = retention;
    if (excludes) it->Exclude = *excludes;
    if (auto r = saveConsoleSourcesFile(list, cfg_); !r) return r.error();
  }
  if (auto r = reconcile(ctx); !r) return r.error();
  return list;
}

Result<std::vector<SourceConfig>> ConsoleSources::Delete(const Context& ctx, const std::string& id) {
  std::vector<SourceConfig> list;
  {
    std::lock_guard lock(mu_);
    auto saved = loadConsoleSources(cfg_);
    if (!saved) return saved.error();
    list = std::move(*saved);
    size_t before = list.size();
    std::erase_if(list, [&](const SourceConfig& s) { return s.ID == id; });
    // An unchanged length means no entry had this identifier; the call then ends before the store
    // or the file is touched.
    if (list.size() == before) {
      if (auto why = managedElsewhere(cfg_, agent_, id)) return *why;
      return Error(kNotFoundError, fmt::format("backup {:?} not found", id));
    }
    if (agent_ != nullptr) (void)agent_->deps().Store->DeleteSource(ctx, id);  // its runs stay
    if (auto r = saveConsoleSourcesFile(list, cfg_); !r) return r.error();
  }
  if (auto r = reconcile(ctx); !r) return r.error();
  return list;
}

// Neither reads the old list nor reconciles, so an empty selection writes an empty list. Repeated
// roots still collapse into one entry.
Result<std::vector<SourceConfig>> ConsoleSources::SaveOffline(const std::vector<selection::Source>& sources,
                                                              const core::Schedule& schedule,
                                                              const core::RetentionPolicy& retention) {
  std::lock_guard lock(mu_);
  std::vector<SourceConfig> list = fromSelection(sources, schedule, retention);
  if (auto r = saveConsoleSourcesFile(list, cfg_); !r) return r.error();
  return list;
}

}  // namespace fh::agent
