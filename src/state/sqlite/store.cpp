/*
 * Keeps backup sources, their runs and settings in one SQLite database. Open configures and
 * migrates the writer's connection before a Store exists; reading connections are added on demand.
 * An operation acquires a connection as a Conn, prepares or reuses a statement on it, binds values
 * by position, steps through the rows and scans them into core types. The Conn's destructor resets
 * those statements and gives the connection back. `mu` guards the busy flags, the list of readers
 * and the closed state, while the statements of a busy slot belong to its holder.
 */
#include "state/sqlite/store.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace fh::state::sqlite {
namespace {

// Tables and the index are created only when absent, so an existing database keeps its rows.
// `run` is created with its first 14 columns and `source` with its first 9; later columns are
// added by addColumns.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS source (
  id         TEXT PRIMARY KEY,
  name       TEXT NOT NULL,
  paths      TEXT NOT NULL,
  policy_id  TEXT NOT NULL,
  exclude    TEXT NOT NULL,
  last_usn   INTEGER NOT NULL DEFAULT 0,
  enabled    INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER,
  updated_at INTEGER
);
CREATE TABLE IF NOT EXISTS run (
  id             TEXT PRIMARY KEY,
  source_id      TEXT NOT NULL,
  state          TEXT NOT NULL,
  trigger        TEXT NOT NULL,
  attempt        INTEGER NOT NULL DEFAULT 0,
  snapshot_id    TEXT NOT NULL DEFAULT '',
  bytes_scanned  INTEGER NOT NULL DEFAULT 0,
  bytes_uploaded INTEGER NOT NULL DEFAULT 0,
  files_new      INTEGER NOT NULL DEFAULT 0,
  error_class    TEXT NOT NULL DEFAULT '',
  error_detail   TEXT NOT NULL DEFAULT '',
  started_at     INTEGER,
  updated_at     INTEGER,
  finished_at    INTEGER
);
CREATE INDEX IF NOT EXISTS ix_run_source_time ON run(source_id, started_at DESC);
)sql";

// The timeout comes first so that the switch to WAL already waits for a lock instead of failing at
// once. WAL lets readers continue while the writer commits, and it is stored in the database file,
// so reading connections need not set it. With NORMAL, a power loss may drop the latest commits
// but does not corrupt a WAL database.
constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout=5000",  // a writer waits up to 5 s for another connection's lock
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
};

// A reading connection: the writer's wait for locks, and a page cache of at most 512 KB instead
// of the library's 2 MB. The readers answer the console's few indexed lookups; each would
// otherwise keep every page it ever read of a large run history for the agent's whole life.
constexpr const char* kReaderPragmas = "PRAGMA busy_timeout=5000; PRAGMA cache_size=-512";

// The order is a contract: the INSERT, the SELECTs, bindRun and scanRun all go by position.
// files_skipped, for example, is the 15th parameter bound and column 14 when read, so a new column
// has to be placed alike in all of them, with one more question mark in kSaveRun.
#define FH_RUN_COLUMNS                                                                                           \
  "id, source_id, state, trigger, attempt, snapshot_id, bytes_scanned, bytes_uploaded, files_new, error_class, " \
  "error_detail, started_at, updated_at, finished_at, files_skipped, skipped_detail"
// Shared by position in the same way between UpsertSource, which binds ten values, and scanSource,
// which reads columns 0 to 9.
#define FH_SOURCE_COLUMNS "id, name, paths, policy_id, exclude, last_usn, enabled, created_at, updated_at, retention"

// On a known id the existing row is updated with all the new values; `excluded` is SQLite's name
// for the row that could not be inserted.
constexpr const char* kSaveRun = "INSERT INTO run(" FH_RUN_COLUMNS
                                 ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
                                 "ON CONFLICT(id) DO UPDATE SET source_id=excluded.source_id, state=excluded.state, "
                                 "trigger=excluded.trigger, attempt=excluded.attempt, "
                                 "snapshot_id=excluded.snapshot_id, bytes_scanned=excluded.bytes_scanned, "
                                 "bytes_uploaded=excluded.bytes_uploaded, files_new=excluded.files_new, "
                                 "error_class=excluded.error_class, error_detail=excluded.error_detail, "
                                 "started_at=excluded.started_at, updated_at=excluded.updated_at, "
                                 "finished_at=excluded.finished_at, files_skipped=excluded.files_skipped, "
                                 "skipped_detail=excluded.skipped_detail";
// Runs with the same start time are ordered by id, so the order does not vary between calls.
// SQLite sorts NULL lowest, so runs without a start time come last here.
constexpr const char* kListRuns =
    "SELECT " FH_RUN_COLUMNS " FROM run WHERE source_id=? ORDER BY started_at DESC, id DESC LIMIT ?";
constexpr const char* kGetRun = "SELECT " FH_RUN_COLUMNS " FROM run WHERE id=?";
// created_at is absent from the update list: saving a known source again keeps the creation time
// of its first insert, whatever the caller passes. The other columns take the new values.
constexpr const char* kUpsertSource = "INSERT INTO source(" FH_SOURCE_COLUMNS
                                      ") VALUES(?,?,?,?,?,?,?,?,?,?) "
                                      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, paths=excluded.paths, "
                                      "policy_id=excluded.policy_id, exclude=excluded.exclude, "
                                      "last_usn=excluded.last_usn, enabled=excluded.enabled, "
                                      "updated_at=excluded.updated_at, retention=excluded.retention";
constexpr const char* kGetSource = "SELECT " FH_SOURCE_COLUMNS " FROM source WHERE id=?";
constexpr const char* kListSources = "SELECT " FH_SOURCE_COLUMNS " FROM source ORDER BY id";
constexpr const char* kDeleteSource = "DELETE FROM source WHERE id=?";
// The newest run of each source in the JSON array ?1, each found through the index as ListRuns
// finds it, so the cost follows the number of sources and not the number of runs.
constexpr const char* kLatestRuns = "SELECT " FH_RUN_COLUMNS
                                    " FROM run WHERE id IN (SELECT (SELECT r.id FROM run r WHERE r.source_id=j.value "
                                    "ORDER BY r.started_at DESC, r.id DESC LIMIT 1) FROM json_each(?1) j)";
constexpr const char* kGetSetting = "SELECT value FROM meta WHERE key=?";
constexpr const char* kPutSetting =
    "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

#undef FH_RUN_COLUMNS
#undef FH_SOURCE_COLUMNS

// Time columns hold nanoseconds since the Unix epoch; the zero time is NULL.
std::optional<int64_t> timeColumn(const Time& t) {
  if (t.IsZero()) return std::nullopt;
  return t.UnixNanos();
}

// Read back in the machine's local zone: the instant is kept, the zone it was saved in is not.
Time timeFromColumn(const std::optional<int64_t>& ns) {
  if (!ns) return Time();
  return Time::FromUnixNanos(*ns, Zone::Local());
}

std::string encodeList(const std::vector<std::string>& list) {
  return json::Marshal(json::Encode(list, json::kEmptyAsArray));
}

// Empty text is not valid JSON, so it is taken as an empty list before the parser would refuse it.
Result<std::vector<std::string>> decodeList(const std::string& text) {
  if (text.empty()) return std::vector<std::string>();
  return json::Unmarshal<std::vector<std::string>>(text);
}

// Columns added after a table's first release, each added when a database lacks it (a new
// database too), so every database ends with the same column order.
struct AddedColumn {
  // `table` and `name` serve the check for the column and the error text; `alter` is the complete
  // statement that is run.
  const char* table;
  const char* name;
  const char* alter;
};
// SQLite accepts an added NOT NULL column only with a non-null default, and existing rows read as
// that default: an older run shows 0 skipped files and an empty detail.
constexpr AddedColumn kAddedColumns[] = {
    {"run", "files_skipped", "ALTER TABLE run ADD COLUMN files_skipped INTEGER NOT NULL DEFAULT 0"},
    {"run", "skipped_detail", "ALTER TABLE run ADD COLUMN skipped_detail TEXT NOT NULL DEFAULT ''"},
    // The source's retention as JSON; empty keeps Kopia's defaults. Kept with the source so
    // every reader of a stored source (the backup worker first) has the whole of it.
    {"source", "retention", "ALTER TABLE source ADD COLUMN retention TEXT NOT NULL DEFAULT ''"},
};

// The table name is put into the SQL as text, so it must be a constant without quotes, as the
// entries of kAddedColumns are. A table that does not exist gives an empty list and not an error.
Result<std::vector<std::string>> columnsOf(Database& db, std::string_view table) {
  std::vector<std::string> have;
  auto st = db.Prepare(fmt::format("SELECT name FROM pragma_table_info('{}')", table));
  if (!st) return std::move(st.error()).wrap(fmt::format("read {} columns", table));
  while (true) {
    auto row = st->Step();
    if (!row) return std::move(row.error()).wrap(fmt::format("read {} columns", table));
    if (!*row) return have;
    auto name = st->Text(0);
    if (!name) return std::move(name.error());
    have.push_back(std::move(*name));
  }
}

// Can be repeated on the same database, since a column already there is skipped. One that has
// files_skipped but lacks skipped_detail gets just the second. If an ALTER fails, the columns
// added before it stay, and the next Open goes on from there.
Result<> addColumns(Database& db) {
  for (const AddedColumn& c : kAddedColumns) {
    auto have = columnsOf(db, c.table);
    if (!have) return std::move(have.error());
    if (std::find(have->begin(), have->end(), c.name) != have->end()) continue;
    if (auto r = db.ExecScript(c.alter); !r) {
      return std::move(r.error()).wrap(fmt::format("add {}.{}", c.table, c.name));
    }
  }
  return Ok();
}

std::string encodeRetention(const core::RetentionPolicy& r) {
  // A policy with nothing set is stored as empty text, which decodeRetention turns back into a
  // default policy without parsing.
  if (!r.Any()) return {};
  return json::Marshal(json::Encode(r));
}

Result<core::RetentionPolicy> decodeRetention(const std::string& text) {
  if (text.empty()) return core::RetentionPolicy{};
  return json::Unmarshal<core::RetentionPolicy>(text);
}

// The tables must exist before columns can be added to them, and the version is recorded last, so
// a failed step leaves the previous version in place. What a database lacks is judged by its
// tables and columns; the recorded version is not consulted here.
Result<> migrate(Database& db) {
  if (auto r = db.ExecScript(kSchema); !r) return std::move(r.error()).wrap("migrate");
  if (auto r = addColumns(db); !r) return std::move(r.error()).wrap("migrate");
  auto st = db.Prepare(
      "INSERT INTO meta(key,value) VALUES('schema_version',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st) return std::move(st.error()).wrap("record schema version");
  if (auto r = st->Bind(std::string_view("3")).Exec(); !r) return std::move(r.error()).wrap("record schema version");
  return Ok();
}

// Reads the 16 run columns in their stored order.
Result<core::Run> scanRun(const Statement& st) {
  core::Run r;
  auto text = [&](int col, auto& out) -> Result<> {
    auto v = st.Text(col);
    if (!v) return std::move(v.error());
    out = std::move(*v);
    return Ok();
  };
  auto integer = [&](int col, int64_t& out) -> Result<> {
    auto v = st.Int(col);
    if (!v) return std::move(v.error());
    out = *v;
    return Ok();
  };
  // Time columns may be NULL, so they go through NullableInt; the plain integer reader would
  // report a scan error for a run that has not finished.
  auto time = [&](int col, Time& out) -> Result<> {
    auto v = st.NullableInt(col);
    if (!v) return std::move(v.error());
    out = timeFromColumn(*v);
    return Ok();
  };
  std::string state, trigger, errorClass;
  // Braced initialisers run from left to right, so the columns are read in order, and all are read
  // before a failure is looked at. The loop below then returns the error of the lowest failing
  // column.
  Result<> results[] = {
      text(0, r.ID),
      text(1, r.SourceID),
      text(2, state),
      text(3, trigger),
      integer(4, r.Attempt),
      text(5, r.SnapshotID),
      integer(6, r.BytesScanned),
      integer(7, r.BytesUploaded),
      integer(8, r.FilesNew),
      text(9, errorClass),
      text(10, r.ErrorDetail),
      time(11, r.StartedAt),
      time(12, r.UpdatedAt),
      time(13, r.FinishedAt),
      integer(14, r.FilesSkipped),
      text(15, r.SkippedDetail),
  };
  for (auto& res : results) {
    if (!res) return std::move(res.error());
  }
  // The three text-based types are built after the check, from strings known to have been read.
  r.State = core::RunState(std::move(state));
  r.Trigger = core::RunTrigger(std::move(trigger));
  r.ErrorClass = core::ErrorClass(std::move(errorClass));
  return r;
}

// Statement::Bind has SQLite copy text, so `r` need not outlive the call. A failed bind does not
// stop the chain: the statement keeps the first failure and the next step reports it. The
// statement must start at parameter 1, which holds because Conn resets what it used.
Statement& bindRun(Statement& st, const core::Run& r) {
  return st.Bind(r.ID)
      .Bind(r.SourceID)
      .Bind(r.State.str())
      .Bind(r.Trigger.str())
      .Bind(r.Attempt)
      .Bind(r.SnapshotID)
      .Bind(r.BytesScanned)
      .Bind(r.BytesUploaded)
      .Bind(r.FilesNew)
      .Bind(r.ErrorClass.str())
      .Bind(r.ErrorDetail)
      .Bind(timeColumn(r.StartedAt))
      .Bind(timeColumn(r.UpdatedAt))
      .Bind(timeColumn(r.FinishedAt))
      .Bind(r.FilesSkipped)
      .Bind(r.SkippedDetail);
}

Result<core::Source> scanSource(const Statement& st) {
  core::Source s;
  auto id = st.Text(0);
  auto name = st.Text(1);
  auto paths = st.Text(2);
  auto policy = st.Text(3);
  auto exclude = st.Text(4);
  auto usn = st.Int(5);
  auto enabled = st.Int(6);
  auto created = st.NullableInt(7);
  auto updated = st.NullableInt(8);
  auto retention = st.Text(9);
  // The column errors are checked before a value is used, in column order, so the first bad column
  // is the one reported.
  if (!id) return std::move(id.error());
  if (!name) return std::move(name.error());
  if (!paths) return std::move(paths.error());
  if (!policy) return std::move(policy.error());
  if (!exclude) return std::move(exclude.error());
  if (!usn) return std::move(usn.error());
  if (!enabled) return std::move(enabled.error());
  if (!created) return std::move(created.error());
  if (!updated) return std::move(updated.error());
  if (!retention) return std::move(retention.error());
  // Decoding errors name the field, since the JSON parser's message alone would not tell paths
  // from exclude or retention.
  auto pathList = decodeList(*paths);
  if (!pathList) return std::move(pathList.error()).wrap("decode paths");
  auto excludeList = decodeList(*exclude);
  if (!excludeList) return std::move(excludeList.error()).wrap("decode exclude");
  auto keep = decodeRetention(*retention);
  if (!keep) return std::move(keep.error()).wrap("decode retention");
  s.ID = std::move(*id);
  s.Name = std::move(*name);
  s.Paths = std::move(*pathList);
  s.PolicyID = std::move(*policy);
  s.Exclude = std::move(*excludeList);
  s.LastUSN = *usn;
  // Any number other than 0 counts as enabled; UpsertSource writes 0 or 1.
  s.Enabled = *enabled != 0;
  s.CreatedAt = timeFromColumn(*created);
  s.UpdatedAt = timeFromColumn(*updated);
  s.Retention = *keep;
  return s;
}

}  // namespace

// A connection, held by one operation. While held, the end of the operation's context
// interrupts whatever statement runs on it; the statements it used are reset when it goes,
// so none keeps a read transaction open.
class Store::Conn {
 public:
  // Keeps a plain pointer into the slot, so the slot must stay at its address while the callback
  // is registered. The writer's slot is part of the Store, and each reader's has its own heap
  // allocation.
  struct Interrupter {
    Database* db;
    void operator()() const { db->Interrupt(); }
  };

  // The slot must already be marked busy by acquire. The context is held by reference, so it has
  // to outlive the Conn.
  Conn(Store& s, Slot& slot, const Context& ctx) : store_(s), slot_(slot), ctx_(ctx) {
    stop_ = ctx.OnCancel(Interrupter{&slot.db});
  }
  // A copy would release the slot a second time, perhaps while another operation holds it.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    stop_.reset();  // no interrupt may reach the next holder's statement
    // Must come before the release: once the slot is free, another thread may be using the same
    // statements.
    for (Statement* st : used_) st->Reset();
    store_.release(slot_);
  }

  Database& db() { return slot_.db; }

  // The connection's statement for the constant `sql`, prepared on first use.
  Result<Statement*> prepare(const char* sql) {
    auto it = slot_.statements.find(sql);
    if (it == slot_.statements.end()) {
      auto st = slot_.db.Prepare(sql);
      // A statement that cannot be prepared is not stored, so the next operation tries again.
      if (!st) return fail(std::move(st.error()));
      it = slot_.statements.emplace(sql, std::move(*st)).first;
    }
    // Noted on every use, so a caller may return in the middle of a result, as GetRun does after
    // one row, and leave the reset to the destructor. The kept pointers require that stored
    // statements do not move when another is added.
    used_.push_back(&it->second);
    return &it->second;
  }

  // A statement that failed because the context ended reports the context's error.
  Error fail(Error e) const {
    // SQLite itself would just say that it was interrupted, whereas a caller needs to see the
    // cancellation or deadline. When the context is still live, the original error passes through.
    if (auto done = ctx_.Err(); !done) return std::move(done.error());
    return e;
  }

 private:
  Store& store_;
  Slot& slot_;
  const Context& ctx_;
  CancelCallback stop_;
  std::vector<Statement*> used_;
};

namespace {

// A database that lives only in its connection cannot be read through another one.
bool inMemory(const std::string& dsn) {
  // SQLite opens an empty name as a temporary database private to its connection, so a second
  // connection would find no tables. A shared-cache URI with mode=memory also counts as in memory
  // here and is read through the writer.
  return dsn.empty() || dsn == ":memory:" || dsn.find("mode=memory") != std::string::npos;
}

}  // namespace

// Expects a connection that is already configured and migrated. With `pooled` false, reads and
// writes take turns on it.
Store::Store(Database d, std::string dsn, bool pooled) : dsn_(std::move(dsn)), pooled_(pooled) {
  writer_.db = std::move(d);
}

// Any failure returns before the Store is built, and the local Database then closes the
// connection.
Result<std::unique_ptr<Store>> Store::Open(const std::string& dsn) {
  auto d = Database::Open(dsn);
  if (!d) return std::move(d.error()).wrap(fmt::format("open sqlite {}", Quote(dsn)));
  for (const char* pragma : kPragmas) {
    if (auto r = d->ExecScript(pragma); !r) return std::move(r.error()).wrap(fmt::format("apply {}", Quote(pragma)));
  }
  if (auto r = migrate(*d); !r) return std::move(r.error());
  return std::unique_ptr<Store>(new Store(std::move(*d), dsn, !inMemory(dsn)));
}

Store::~Store() {
  (void)Close();
}

// Waits for a suitable slot, marks it busy and wraps it in a Conn. A write needs the writer; a
// read takes an idle reader, or opens one while there are fewer than kReaders. An operation that
// holds the writer must not ask for it again: it would wait for itself until its context ends.
Result<std::unique_ptr<Store::Conn>> Store::acquire(const Context& ctx, Access access) {
  std::unique_lock lock(mu);
  // Evaluated anew at each wake-up, because pooled_ can turn false while a read is waiting, and
  // that read then needs the writer.
  auto reading = [&] { return access == Access::kRead && pooled_; };
  auto freeReader = [&]() -> Slot* {
    for (auto& r : readers_) {
      if (!r->busy) return r.get();
    }
    return nullptr;
  };
  auto ready = [&] {
    // A closed store counts as ready, so that waiting operations wake up and fail instead of
    // waiting on.
    if (closed_) return true;
    if (!reading()) return !writer_.busy;
    return freeReader() != nullptr || readers_.size() < kReaders;
  };
  if (!ctx.Wait(freed_, lock, ready)) return std::move(ctx.Err().error());
  // Asked again after the wait, so an operation whose context has ended takes no slot even if one
  // was free.
  if (auto done = ctx.Err(); !done) return std::move(done.error());
  if (closed_ || !writer_.db.IsOpen()) return Error("database is closed");
  Slot* slot = nullptr;
  if (reading()) {
    slot = freeReader();
    if (slot == nullptr) {
      // Opened under the lock: it happens at most kReaders times in the store's life.
      auto d = Database::Open(dsn_, false);
      // The file is opened without permission to create it: if it has gone missing, this fails
      // rather than reading from a new, empty database.
      if (d) {
        if (auto r = d->ExecScript(kReaderPragmas); r) {
          readers_.push_back(std::make_unique<Slot>());
          readers_.back()->db = std::move(*d);
          slot = readers_.back().get();
        }
      }
      if (slot == nullptr) {
        // Reading through the writer's connection still gives every answer, only one at a time.
        pooled_ = false;
        // The first wait was satisfied by room for a reader, which says nothing about the writer,
        // so its slot needs a wait of its own. The lock is given up during that wait, hence the
        // new check for a closed store. As pooled_ does not turn true again, later reads go
        // straight to the writer.
        if (!ctx.Wait(freed_, lock, [&] { return closed_ || !writer_.busy; })) return std::move(ctx.Err().error());
        if (closed_) return Error("database is closed");
        slot = &writer_;
      }
    }
  } else {
    slot = &writer_;
  }
  // Set before the lock is dropped, so two operations cannot pick the same slot. The Conn is built
  // afterwards, which keeps the registration with the context outside the lock.
  slot->busy = true;
  lock.unlock();
  return std::make_unique<Conn>(*this, *slot, ctx);
}

void Store::release(Slot& slot) {
  std::lock_guard lock(mu);
  slot.busy = false;
  freed_.notify_all();  // waiters want different connections
}

// Waits until no connection is in use, and takes no context that could end the wait. Calling it
// while the same thread holds a Conn would therefore hang. After it, acquire answers with an
// error, and a second Close returns success.
Result<> Store::Close() {
  std::unique_lock lock(mu);
  freed_.wait(lock, [&] {
    // Lets a Close that was waiting beside another one finish once the first has closed the store.
    return closed_ ||
           (!writer_.busy && std::none_of(readers_.begin(), readers_.end(), [](auto& r) { return r->busy; }));
  });
  if (closed_) return Ok();
  closed_ = true;
  freed_.notify_all();
  for (auto& r : readers_) {
    // Statements go first: SQLite keeps a connection alive behind the scenes until its last
    // statement is finalized.
    r->statements.clear();
    (void)r->db.Close();
  }
  readers_.clear();
  writer_.statements.clear();
  // The writer's result is the one reported; those of the readers are dropped.
  return writer_.db.Close();
}

// Errors carry the run's id. Those from the step pass through fail first, while prepare has
// already done that for its own.
Result<> Store::saveRun(const Context& ctx, const core::Run& run) {
  auto wrap = [&](Error e) { return std::move(e).wrap(fmt::format("save run {}", Quote(run.ID))); };
  auto c = acquire(ctx, Access::kWrite);
  if (!c) return wrap(std::move(c.error()));
  auto st = (*c)->prepare(kSaveRun);
  if (!st) return wrap(std::move(st.error()));
  if (auto r = bindRun(**st, run).Exec(); !r) return wrap((*c)->fail(std::move(r.error())));
  return Ok();
}

// Shares one upsert with UpdateRun, so creating a run under a known id overwrites it, and updating
// an unknown one inserts it.
Result<> Store::CreateRun(const Context& ctx, core::Run run) {
  return saveRun(ctx, run);
}

Result<> Store::UpdateRun(const Context& ctx, core::Run run) {
  return saveRun(ctx, run);
}

// Gives the newest runs first. A limit of 0 or below is bound as -1, which SQLite reads as no
// limit: 25 gives at most 25 runs, 0 gives all of them.
Result<std::vector<core::Run>> Store::ListRuns(const Context& ctx, std::string_view sourceID, int limit) {
  auto c = acquire(ctx, Access::kRead);
  if (!c) return std::move(c.error());
  auto st = (*c)->prepare(kListRuns);
  if (!st) return std::move(st.error());
  (*st)->Bind(sourceID).Bind(int64_t{limit > 0 ? limit : -1});
  std::vector<core::Run> out;
  while (true) {
    auto row = (*st)->Step();
    if (!row) return (*c)->fail(std::move(row.error()));
    if (!*row) return out;
    auto r = scanRun(**st);
    // One unreadable row fails the whole call; the runs gathered so far are not returned.
    if (!r) return std::move(r.error());
    out.push_back(std::move(*r));
  }
}

// Returns SQLite's plan for the query of ListRuns, so that the use of the index can be checked. No
// run is read.
Result<std::vector<std::string>> Store::ExplainListRuns(const Context& ctx) {
  auto c = acquire(ctx, Access::kRead);
  if (!c) return std::move(c.error());
  // Prepared outside the slot's stored statements. It is declared after the Conn and so finalized
  // before the connection is given back.
  auto st = (*c)->db().Prepare(std::string("EXPLAIN QUERY PLAN ") + kListRuns);
  if (!st) return (*c)->fail(std::move(st.error()));
  st->Bind(std::string_view("source")).Bind(int64_t{25});
  std::vector<std::string> out;
  while (true) {
    auto row = st->Step();
    if (!row) return (*c)->fail(std::move(row.error()));
    if (!*row) return out;
    auto detail = st->Text(3);  // columns: id, parent, notused, detail
    if (!detail) return std::move(detail.error());
    out.push_back(std::move(*detail));
  }
}

// Goes through ListRuns and so has its tie rule: of two runs started at the same instant, the one
// with the greater id wins. A source without runs gives an empty optional, not an error.
Result<std::optional<core::Run>> Store::LatestRun(const Context& ctx, std::string_view sourceID) {
  auto runs = ListRuns(ctx, sourceID, 1);
  if (!runs) return std::move(runs.error());
  if (runs->empty()) return std::optional<core::Run>();
  return std::optional<core::Run>(std::move(runs->front()));
}

// A source without runs is missing from the map, because its inner query gives NULL, which matches
// no id. An id listed twice still gives one entry.
Result<std::map<std::string, core::Run, std::less<>>> Store::LatestRuns(const Context& ctx,
                                                                        const std::vector<std::string>& sourceIDs) {
  std::map<std::string, core::Run, std::less<>> out;
  if (sourceIDs.empty()) return out;
  // Passing the ids as one JSON text lets a single prepared statement serve any number of them.
  std::string ids = encodeList(sourceIDs);
  auto c = acquire(ctx, Access::kRead);
  if (!c) return std::move(c.error());
  auto st = (*c)->prepare(kLatestRuns);
  if (!st) return std::move(st.error());
  (*st)->Bind(std::string_view(ids));
  while (true) {
    auto row = (*st)->Step();
    if (!row) return (*c)->fail(std::move(row.error()));
    if (!*row) return out;
    auto r = scanRun(**st);
    if (!r) return std::move(r.error());
    // The key is copied out first, because the call below moves the whole run into the map.
    std::string source = r->SourceID;
    out.insert_or_assign(std::move(source), std::move(*r));
  }
}

Result<core::Run> Store::GetRun(const Context& ctx, std::string_view id) {
  auto c = acquire(ctx, Access::kRead);
  if (!c) return std::move(c.error());
  auto st = (*c)->prepare(kGetRun);
  if (!st) return std::move(st.error());
  auto row = (*st)->Bind(id).Step();
  if (!row) return (*c)->fail(std::move(row.error()));
  // No row is told apart from a failed query by the kNotFound text. The id is the primary key, so
  // one step is enough.
  if (!*row) return Error(kNotFound);
  return scanRun(**st);
}

// Settings share the schema version's table under keys of their own ("setting:<key>"), so
// a setting can never overwrite the version.
Result<std::optional<std::string>> Store::GetSetting(const Context& ctx, std::string_view key) {
  auto c = acquire(ctx, Access::kRead);
  if (!c) return std::move(c.error());
  auto st = (*c)->prepare(kGetSetting);
  if (!st) return std::move(st.error());
  // The key "schema_version" becomes "setting:schema_version" and so misses the row that migrate
  // writes.
  std::string k = "setting:" + std::string(key);
  auto row = (*st)->Bind(std::string_view(k)).Step();
  if (!row) return (*c)->fail(std::move(row.error()));
  // A setting that was never stored gives an empty optional, while one stored as empty text gives
  // an empty string.
  if (!*row) return std::optional<std::string>();
  auto v = (*st)->Text(0);
  if (!v) return std::move(v.error());
  return std::optional<std::string>(std::move(*v));
}

// Inserts the setting or replaces its value. The prefix must match the one in GetSetting, or a
// stored value would not be found again.
Result<> Store::PutSetting(const Context& ctx, std::string_view key, std::string_view value) {
  auto c = acquire(ctx, Access::kWrite);
  if (!c) return std::move(c.error());
  auto st = (*c)->prepare(kPutSetting);
  if (!st) return std::move(st.error());
  std::string k = "setting:" + std::string(key);
  if (auto r = (*st)->Bind(std::string_view(k)).Bind(value).Exec(); !r) return (*c)->fail(std::move(r.error()));
  return Ok();
}

Result<> Store::UpsertSource(const Context& ctx, core::Source src) {
  auto wrap = [&](Error e) { return std::move(e).wrap(fmt::format("upsert source {}", Quote(src.ID))); };
  // The lists and the retention are encoded before the writer is acquired, so other operations do
  // not wait for that work.
  std::string paths = encodeList(src.Paths);
  std::string exclude = encodeList(src.Exclude);
  std::string retention = encodeRetention(src.Retention);
  auto c = acquire(ctx, Access::kWrite);
  if (!c) return wrap(std::move(c.error()));
  auto st = (*c)->prepare(kUpsertSource);
  if (!st) return wrap(std::move(st.error()));
  (*st)
      ->Bind(src.ID)
      .Bind(src.Name)
      .Bind(paths)
      .Bind(src.PolicyID)
      .Bind(exclude)
      .Bind(src.LastUSN)
      .Bind(int64_t{src.Enabled ? 1 : 0})
      .Bind(timeColumn(src.CreatedAt))
      .Bind(timeColumn(src.UpdatedAt))
      .Bind(retention);
  // A bind that failed in the chain above is reported here, by the first step.
  if (auto r = (*st)->Exec(); !r) return wrap((*c)->fail(std::move(r.error())));
  return Ok();
}

// Besides a missing row, undecodable JSON in paths, exclude or retention also fails the call.
Result<core::Source> Store::GetSource(const Context& ctx, std::string_view id) {
  auto c = acquire(ctx, Access::kRead);
  if (!c) return std::move(c.error());
  auto st = (*c)->prepare(kGetSource);
  if (!st) return std::move(st.error());
  auto row = (*st)->Bind(id).Step();
  if (!row) return (*c)->fail(std::move(row.error()));
  if (!*row) return Error(kNotFound);
  return scanSource(**st);
}

// Returns the sources in id order. As with the runs, one row that cannot be decoded fails the
// whole list.
Result<std::vector<core::Source>> Store::ListSources(const Context& ctx) {
  auto c = acquire(ctx, Access::kRead);
  if (!c) return std::move(c.error());
  auto st = (*c)->prepare(kListSources);
  if (!st) return std::move(st.error());
  std::vector<core::Source> out;
  while (true) {
    auto row = (*st)->Step();
    if (!row) return (*c)->fail(std::move(row.error()));
    if (!*row) return out;
    auto s = scanSource(**st);
    if (!s) return std::move(s.error());
    out.push_back(std::move(*s));
  }
}

// An unknown id deletes nothing and still succeeds, so the call can be repeated. The source's runs
// stay in the run table, as the schema ties no foreign key to them.
Result<> Store::DeleteSource(const Context& ctx, std::string_view id) {
  auto wrap = [&](Error e) { return std::move(e).wrap(fmt::format("delete source {}", Quote(id))); };
  auto c = acquire(ctx, Access::kWrite);
  if (!c) return wrap(std::move(c.error()));
  auto st = (*c)->prepare(kDeleteSource);
  if (!st) return wrap(std::move(st.error()));
  if (auto r = (*st)->Bind(id).Exec(); !r) return wrap((*c)->fail(std::move(r.error())));
  return Ok();
}

}  // namespace fh::state::sqlite
