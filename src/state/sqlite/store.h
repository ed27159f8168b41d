// The state store kept in one SQLite database file: sources, runs and the store's own meta rows.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "state/sqlite/database.h"
#include "state/state.h"

namespace fh::state::sqlite {

// Store writes through one connection: writes run one after another, and a writer waits
// (bounded by its context) while another write holds it. Reads of a database file run on a
// small pool of reading connections, opened as needed, so they never queue behind a write (the
// database is in WAL mode) nor behind each other beyond the pool's size. Every connection keeps
// its prepared statements for reuse. No result set outlives its operation.
// Open on ":memory:" gives a private in-memory store for tests of other packages; it reads on
// its one connection.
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
  Result<std::map<std::string, core::Run, std::less<>>> LatestRuns(const Context& ctx,
                                                                   const std::vector<std::string>& sourceIDs) override;
  Result<std::vector<core::Run>> ListRuns(const Context& ctx, std::string_view sourceID, int limit) override;
  Result<std::vector<core::Source>> ListSources(const Context& ctx) override;
  Result<> UpdateRun(const Context& ctx, core::Run run) override;
  Result<> UpsertSource(const Context& ctx, core::Source src) override;
  Result<std::optional<std::string>> GetSetting(const Context& ctx, std::string_view key) override;
  Result<> PutSetting(const Context& ctx, std::string_view key, std::string_view value) override;

  // How SQLite runs the ListRuns query (EXPLAIN QUERY PLAN, one line per step), so that a
  // benchmark or a diagnosis can see whether the index serves it.
  Result<std::vector<std::string>> ExplainListRuns(const Context& ctx);

 private:
  class Conn;
  // A connection with its prepared statements, keyed by their constant SQL text.
  struct Slot {
    Database db;
    std::unordered_map<const char*, Statement> statements;
    bool busy = false;
  };
  enum class Access { kRead, kWrite };
  static constexpr size_t kReaders = 4;

  Store(Database d, std::string dsn, bool pooled);
  // Waits for a connection for `access`; while it is held, the end of ctx interrupts the
  // statement running on it.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx, Access access);
  void release(Slot& slot);
  Result<> saveRun(const Context& ctx, const core::Run& run);

  const std::string dsn_;
  bool pooled_;  // guarded by mu: false once a reading connection could not be opened
  Slot writer_;
  std::vector<std::unique_ptr<Slot>> readers_;  // guarded by mu
  bool closed_ = false;                         // guarded by mu
  std::mutex mu;
  std::condition_variable_any freed_;
};

}  // namespace fh::state::sqlite
