// The persistence contract for backup sources and the record of their runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/types.h"

namespace fh::state {

// Returned exactly (not wrapped) when a source or run has no row; test with err.is(kNotFound).
inline constexpr Sentinel kNotFound{"state: record not found", ErrorKind::kNotFound};

// Sources and runs. Every operation may be called from any number of threads at once; each
// statement is atomic by itself and no transaction spans two. `ctx` bounds the wait for the
// database and the statement itself.
class StateStore {
 public:
  virtual ~StateStore() = default;

  // Closes the database; call once, after every other call has returned.
  virtual Result<> Close() = 0;
  // CreateRun and UpdateRun are the same upsert keyed by run.ID; either works whether or not
  // the row exists.
  virtual Result<> CreateRun(const Context& ctx, core::Run run) = 0;
  // Deleting an id without a row is no error; the source's runs stay.
  virtual Result<> DeleteSource(const Context& ctx, std::string_view id) = 0;
  virtual Result<core::Run> GetRun(const Context& ctx, std::string_view id) = 0;
  virtual Result<core::Source> GetSource(const Context& ctx, std::string_view id) = 0;
  // The newest run by start time; nullopt when the source has none.
  virtual Result<std::optional<core::Run>> LatestRun(const Context& ctx, std::string_view sourceID) = 0;
  // The newest run of each of these sources, as LatestRun picks it, by source id; a source
  // without runs has no entry. A store that can should answer in one query.
  virtual Result<std::map<std::string, core::Run, std::less<>>> LatestRuns(const Context& ctx,
                                                                           const std::vector<std::string>& sourceIDs) {
    std::map<std::string, core::Run, std::less<>> out;
    for (const auto& id : sourceIDs) {
      auto r = LatestRun(ctx, id);
      if (!r) return std::move(r.error());
      if (*r) out.insert_or_assign(id, std::move(**r));
    }
    return out;
  }
  // Newest start first (ties by descending id, runs without a start last); a limit of zero
  // or below lists every run.
  virtual Result<std::vector<core::Run>> ListRuns(const Context& ctx, std::string_view sourceID, int limit) = 0;
  // Every source, by id.
  virtual Result<std::vector<core::Source>> ListSources(const Context& ctx) = 0;
  virtual Result<> UpdateRun(const Context& ctx, core::Run run) = 0;
  // Inserts or replaces everything but the creation time of an existing row; also how a new
  // change-journal cursor (LastUSN) is saved.
  virtual Result<> UpsertSource(const Context& ctx, core::Source src) = 0;
  // Small values the agent keeps across restarts (when maintenance last ran, ...), by key.
  // A store that keeps none answers nullopt and forgets what it is given.
  virtual Result<std::optional<std::string>> GetSetting(const Context&, std::string_view) {
    return std::optional<std::string>();
  }
  virtual Result<> PutSetting(const Context&, std::string_view, std::string_view) { return {}; }
};

}  // namespace fh::state
