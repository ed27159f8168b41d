// The state store kept in one SQLite database file: sources, runs and the store's own meta rows.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/sqlite/database.h"
#include "state/state.h"

namespace fh::state::sqlite {

// Store uses one connection: statements run one after another, and a caller waits (bounded
// by its context) while another statement holds it. No result set outlives its operation.
// Open on ":memory:" gives a private in-memory store for tests of other packages.
class Store final : public StateStore {
 public:
  // Opens the database file or "file:" URI `dsn` (created when missing), applies the
  // pragmas and migrates the schema. On failure everything opened is closed again; a file
  // that is no database, or that cannot be written, is left as it was.
  static Result<std::unique_ptr<Store>> Open(const std::string& dsn);
  ~Store() override;

  Result<> Close() override;
  Result<> CreateRun(const Context& ctx, core::Run run) override;
  Result<> DeleteSource(const Context& ctx, std::string_view id) override;
  Result<core::Run> GetRun(const Context& ctx, std::string_view id) override;
  Result<core::Source> GetSource(const Context& ctx, std::string_view id) override;
  Result<std::optional<core::Run>> LatestRun(const Context& ctx, std::string_view sourceID) override;
  Result<std::vector<core::Run>> ListRuns(const Context& ctx, std::string_view sourceID, int limit) override;
  Result<std::vector<core::Source>> ListSources(const Context& ctx) override;
  Result<> UpdateRun(const Context& ctx, core::Run run) override;
  Result<> UpsertSource(const Context& ctx, core::Source src) override;

  // How SQLite runs the ListRuns query (EXPLAIN QUERY PLAN, one line per step), so that a
  // benchmark or a diagnosis can see whether the index serves it.
  Result<std::vector<std::string>> ExplainListRuns(const Context& ctx);

 private:
  class Conn;
  explicit Store(Database d) : db(std::move(d)) {}
  // Waits for the one connection; while it is held, the end of ctx interrupts the statement.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx);
  Result<> saveRun(const Context& ctx, const core::Run& run);

  Database db;
  std::mutex mu;
  std::condition_variable_any freed;
  bool busy = false;
};

}  // namespace fh::state::sqlite
