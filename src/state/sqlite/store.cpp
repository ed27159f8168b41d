#include "state/sqlite/store.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace fh::state::sqlite {
namespace {

// Tables and the index are created only when absent, so an existing database keeps its rows.
// `run` is created with its first 14 columns; the two skipped-file columns are added by
// addSkippedColumns, also in a new database, so every database ends with the same order.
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

constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout=5000",  // a writer waits up to 5 s for another connection's lock
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
};

#define FH_RUN_COLUMNS                                                                                           \
  "id, source_id, state, trigger, attempt, snapshot_id, bytes_scanned, bytes_uploaded, files_new, error_class, " \
  "error_detail, started_at, updated_at, finished_at, files_skipped, skipped_detail"
#define FH_SOURCE_COLUMNS "id, name, paths, policy_id, exclude, last_usn, enabled, created_at, updated_at"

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
constexpr const char* kListRuns =
    "SELECT " FH_RUN_COLUMNS " FROM run WHERE source_id=? ORDER BY started_at DESC, id DESC LIMIT ?";
constexpr const char* kGetRun = "SELECT " FH_RUN_COLUMNS " FROM run WHERE id=?";
constexpr const char* kUpsertSource = "INSERT INTO source(" FH_SOURCE_COLUMNS
                                      ") VALUES(?,?,?,?,?,?,?,?,?) "
                                      "ON CONFLICT(id) DO UPDATE SET name=excluded.name, paths=excluded.paths, "
                                      "policy_id=excluded.policy_id, exclude=excluded.exclude, "
                                      "last_usn=excluded.last_usn, enabled=excluded.enabled, "
                                      "updated_at=excluded.updated_at";
constexpr const char* kGetSource = "SELECT " FH_SOURCE_COLUMNS " FROM source WHERE id=?";
constexpr const char* kListSources = "SELECT " FH_SOURCE_COLUMNS " FROM source ORDER BY id";
constexpr const char* kDeleteSource = "DELETE FROM source WHERE id=?";

#undef FH_RUN_COLUMNS
#undef FH_SOURCE_COLUMNS

constexpr std::string_view kRunTable = "run";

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

Result<std::vector<std::string>> decodeList(const std::string& text) {
  if (text.empty()) return std::vector<std::string>();
  return json::Unmarshal<std::vector<std::string>>(text);
}

Result<> addSkippedColumns(Database& db) {
  std::vector<std::string> have;
  {
    auto st = db.Prepare("SELECT name FROM pragma_table_info('run')");
    if (!st) return std::move(st.error()).wrap(fmt::format("read {} columns", kRunTable));
    while (true) {
      auto row = st->Step();
      if (!row) return std::move(row.error()).wrap(fmt::format("read {} columns", kRunTable));
      if (!*row) break;
      auto name = st->Text(0);
      if (!name) return std::move(name.error());
      have.push_back(std::move(*name));
    }
  }
  struct Column {
    const char* name;
    const char* alter;
  };
  static constexpr Column kAdded[] = {
      {"files_skipped", "ALTER TABLE run ADD COLUMN files_skipped INTEGER NOT NULL DEFAULT 0"},
      {"skipped_detail", "ALTER TABLE run ADD COLUMN skipped_detail TEXT NOT NULL DEFAULT ''"},
  };
  for (const Column& c : kAdded) {
    if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
    if (auto r = db.ExecScript(c.alter); !r) return std::move(r.error()).wrap(fmt::format("add run.{}", c.name));
  }
  return Ok();
}

Result<> migrate(Database& db) {
  if (auto r = db.ExecScript(kSchema); !r) return std::move(r.error()).wrap("migrate");
  if (auto r = addSkippedColumns(db); !r) return std::move(r.error()).wrap("migrate");
  auto st = db.Prepare(
      "INSERT INTO meta(key,value) VALUES('schema_version',?) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!st) return std::move(st.error()).wrap("record schema version");
  if (auto r = st->Bind(std::string_view("2")).Exec(); !r) return std::move(r.error()).wrap("record schema version");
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
  auto time = [&](int col, Time& out) -> Result<> {
    auto v = st.NullableInt(col);
    if (!v) return std::move(v.error());
    out = timeFromColumn(*v);
    return Ok();
  };
  std::string state, trigger, errorClass;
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
  r.State = core::RunState(std::move(state));
  r.Trigger = core::RunTrigger(std::move(trigger));
  r.ErrorClass = core::ErrorClass(std::move(errorClass));
  return r;
}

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
  if (!id) return std::move(id.error());
  if (!name) return std::move(name.error());
  if (!paths) return std::move(paths.error());
  if (!policy) return std::move(policy.error());
  if (!exclude) return std::move(exclude.error());
  if (!usn) return std::move(usn.error());
  if (!enabled) return std::move(enabled.error());
  if (!created) return std::move(created.error());
  if (!updated) return std::move(updated.error());
  auto pathList = decodeList(*paths);
  if (!pathList) return std::move(pathList.error()).wrap("decode paths");
  auto excludeList = decodeList(*exclude);
  if (!excludeList) return std::move(excludeList.error()).wrap("decode exclude");
  s.ID = std::move(*id);
  s.Name = std::move(*name);
  s.Paths = std::move(*pathList);
  s.PolicyID = std::move(*policy);
  s.Exclude = std::move(*excludeList);
  s.LastUSN = *usn;
  s.Enabled = *enabled != 0;
  s.CreatedAt = timeFromColumn(*created);
  s.UpdatedAt = timeFromColumn(*updated);
  return s;
}

}  // namespace

// The connection, held by one operation. While held, the end of the operation's context
// interrupts whatever statement runs on it.
class Store::Conn {
 public:
  struct Interrupter {
    Database* db;
    void operator()() const { db->Interrupt(); }
  };

  Conn(Store& s, const Context& ctx) : store_(s), ctx_(ctx) { stop_ = ctx.OnCancel(Interrupter{&s.db}); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    stop_.reset();  // no interrupt may reach the next holder's statement
    std::lock_guard lock(store_.mu);
    store_.busy = false;
    store_.freed.notify_one();
  }

  Database& db() { return store_.db; }

  // A statement that failed because the context ended reports the context's error.
  Error fail(Error e) const {
    if (auto done = ctx_.Err(); !done) return std::move(done.error());
    return e;
  }

 private:
  Store& store_;
  const Context& ctx_;
  CancelCallback stop_;
};

Result<std::unique_ptr<Store>> Store::Open(const std::string& dsn) {
  auto d = Database::Open(dsn);
  if (!d) return std::move(d.error()).wrap(fmt::format("open sqlite {}", Quote(dsn)));
  for (const char* pragma : kPragmas) {
    if (auto r = d->ExecScript(pragma); !r) return std::move(r.error()).wrap(fmt::format("apply {}", Quote(pragma)));
  }
  if (auto r = migrate(*d); !r) return std::move(r.error());
  return std::unique_ptr<Store>(new Store(std::move(*d)));
}

Store::~Store() {
  (void)Close();
}

Result<std::unique_ptr<Store::Conn>> Store::acquire(const Context& ctx) {
  std::unique_lock lock(mu);
  if (!ctx.Wait(freed, lock, [&] { return !busy; })) return std::move(ctx.Err().error());
  if (auto done = ctx.Err(); !done) return std::move(done.error());
  if (!db.IsOpen()) return Error("database is closed");
  busy = true;
  lock.unlock();
  return std::make_unique<Conn>(*this, ctx);
}

Result<> Store::Close() {
  Context bg = Context::Background();
  auto c = acquire(bg);
  if (!c) return Ok();  // closed already
  return db.Close();
}

Result<> Store::saveRun(const Context& ctx, const core::Run& run) {
  auto wrap = [&](Error e) { return std::move(e).wrap(fmt::format("save run {}", Quote(run.ID))); };
  auto c = acquire(ctx);
  if (!c) return wrap(std::move(c.error()));
  auto st = (*c)->db().Prepare(kSaveRun);
  if (!st) return wrap((*c)->fail(std::move(st.error())));
  if (auto r = bindRun(*st, run).Exec(); !r) return wrap((*c)->fail(std::move(r.error())));
  return Ok();
}

Result<> Store::CreateRun(const Context& ctx, core::Run run) {
  return saveRun(ctx, run);
}

Result<> Store::UpdateRun(const Context& ctx, core::Run run) {
  return saveRun(ctx, run);
}

Result<std::vector<core::Run>> Store::ListRuns(const Context& ctx, std::string_view sourceID, int limit) {
  auto c = acquire(ctx);
  if (!c) return std::move(c.error());
  auto st = (*c)->db().Prepare(kListRuns);
  if (!st) return (*c)->fail(std::move(st.error()));
  st->Bind(sourceID).Bind(int64_t{limit > 0 ? limit : -1});
  std::vector<core::Run> out;
  while (true) {
    auto row = st->Step();
    if (!row) return (*c)->fail(std::move(row.error()));
    if (!*row) return out;
    auto r = scanRun(*st);
    if (!r) return std::move(r.error());
    out.push_back(std::move(*r));
  }
}

Result<std::vector<std::string>> Store::ExplainListRuns(const Context& ctx) {
  auto c = acquire(ctx);
  if (!c) return std::move(c.error());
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

Result<std::optional<core::Run>> Store::LatestRun(const Context& ctx, std::string_view sourceID) {
  auto runs = ListRuns(ctx, sourceID, 1);
  if (!runs) return std::move(runs.error());
  if (runs->empty()) return std::optional<core::Run>();
  return std::optional<core::Run>(std::move(runs->front()));
}

Result<core::Run> Store::GetRun(const Context& ctx, std::string_view id) {
  auto c = acquire(ctx);
  if (!c) return std::move(c.error());
  auto st = (*c)->db().Prepare(kGetRun);
  if (!st) return (*c)->fail(std::move(st.error()));
  auto row = st->Bind(id).Step();
  if (!row) return (*c)->fail(std::move(row.error()));
  if (!*row) return Error(kNotFound);
  return scanRun(*st);
}

Result<> Store::UpsertSource(const Context& ctx, core::Source src) {
  auto wrap = [&](Error e) { return std::move(e).wrap(fmt::format("upsert source {}", Quote(src.ID))); };
  std::string paths = encodeList(src.Paths);
  std::string exclude = encodeList(src.Exclude);
  auto c = acquire(ctx);
  if (!c) return wrap(std::move(c.error()));
  auto st = (*c)->db().Prepare(kUpsertSource);
  if (!st) return wrap((*c)->fail(std::move(st.error())));
  st->Bind(src.ID)
      .Bind(src.Name)
      .Bind(paths)
      .Bind(src.PolicyID)
      .Bind(exclude)
      .Bind(src.LastUSN)
      .Bind(int64_t{src.Enabled ? 1 : 0})
      .Bind(timeColumn(src.CreatedAt))
      .Bind(timeColumn(src.UpdatedAt));
  if (auto r = st->Exec(); !r) return wrap((*c)->fail(std::move(r.error())));
  return Ok();
}

Result<core::Source> Store::GetSource(const Context& ctx, std::string_view id) {
  auto c = acquire(ctx);
  if (!c) return std::move(c.error());
  auto st = (*c)->db().Prepare(kGetSource);
  if (!st) return (*c)->fail(std::move(st.error()));
  auto row = st->Bind(id).Step();
  if (!row) return (*c)->fail(std::move(row.error()));
  if (!*row) return Error(kNotFound);
  return scanSource(*st);
}

Result<std::vector<core::Source>> Store::ListSources(const Context& ctx) {
  auto c = acquire(ctx);
  if (!c) return std::move(c.error());
  auto st = (*c)->db().Prepare(kListSources);
  if (!st) return (*c)->fail(std::move(st.error()));
  std::vector<core::Source> out;
  while (true) {
    auto row = st->Step();
    if (!row) return (*c)->fail(std::move(row.error()));
    if (!*row) return out;
    auto s = scanSource(*st);
    if (!s) return std::move(s.error());
    out.push_back(std::move(*s));
  }
}

Result<> Store::DeleteSource(const Context& ctx, std::string_view id) {
  auto wrap = [&](Error e) { return std::move(e).wrap(fmt::format("delete source {}", Quote(id))); };
  auto c = acquire(ctx);
  if (!c) return wrap(std::move(c.error()));
  auto st = (*c)->db().Prepare(kDeleteSource);
  if (!st) return wrap((*c)->fail(std::move(st.error())));
  if (auto r = st->Bind(id).Exec(); !r) return wrap((*c)->fail(std::move(r.error())));
  return Ok();
}

}  // namespace fh::state::sqlite
