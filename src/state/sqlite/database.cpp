#include "state/sqlite/database.h"

#include <sqlite3.h>

#include <cmath>
#include <utility>

#include "base/text.h"

namespace fh::state::sqlite {
namespace {

Error errorOf(sqlite3* db, int rc) {
  // The connection's message is more specific ("no such table: x") than the code's text,
  // but only while it still describes rc.
  if (db != nullptr && sqlite3_errcode(db) == rc) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

}  // namespace

Statement::Statement(Statement&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      st_(std::exchange(o.st_, nullptr)),
      next_(std::exchange(o.next_, 1)),
      bindRc_(std::exchange(o.bindRc_, 0)) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(st_);
    db_ = std::exchange(o.db_, nullptr);
    st_ = std::exchange(o.st_, nullptr);
    next_ = std::exchange(o.next_, 1);
    bindRc_ = std::exchange(o.bindRc_, 0);
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(st_);
}

void Statement::noteBind(int rc) {
  if (rc != SQLITE_OK && bindRc_ == SQLITE_OK) bindRc_ = rc;
  ++next_;
}

Statement& Statement::Bind(std::string_view text) {
  noteBind(sqlite3_bind_text64(st_, next_, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::Bind(int64_t n) {
  noteBind(sqlite3_bind_int64(st_, next_, n));
  return *this;
}

Statement& Statement::Bind(std::optional<int64_t> n) {
  noteBind(n ? sqlite3_bind_int64(st_, next_, *n) : sqlite3_bind_null(st_, next_));
  return *this;
}

Result<bool> Statement::Step() {
  if (bindRc_ != SQLITE_OK) return Errorf("bind: {}", sqlite3_errstr(bindRc_));
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return errorOf(db_, rc);
}

Result<> Statement::Exec() {
  while (true) {
    auto row = Step();
    if (!row) return std::move(row.error());
    if (!*row) return Ok();
  }
}

void Statement::Reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  next_ = 1;
  bindRc_ = SQLITE_OK;
}

Error Statement::scanError(int col, std::string_view why) const {
  const char* name = sqlite3_column_name(st_, col);
  return Errorf("scan column {} ({}): {}", col, Quote(name != nullptr ? name : ""), why);
}

Result<int64_t> Statement::Int(int col) const {
  switch (sqlite3_column_type(st_, col)) {
    case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(st_, col));
    case SQLITE_NULL: return scanError(col, "NULL where a number is required");
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st_, col);
      if (d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
      return scanError(col, fmt::format("{} is no whole number", d));
    }
    default: {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
      std::string_view s(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
      long long n = 0;
      if (ParseInt(s, n)) return static_cast<int64_t>(n);
      return scanError(col, fmt::format("{} is no number", Quote(s)));
    }
  }
}

Result<std::optional<int64_t>> Statement::NullableInt(int col) const {
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::optional<int64_t>();
  auto n = Int(col);
  if (!n) return std::move(n.error());
  return std::optional<int64_t>(*n);
}

Result<std::string> Statement::Text(int col) const {
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) return scanError(col, "NULL where a text is required");
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

bool Statement::IsNull(int col) const {
  return sqlite3_column_type(st_, col) == SQLITE_NULL;
}

int Statement::Columns() const {
  return sqlite3_column_count(st_);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  (void)Close();
}

namespace {

// Memory a connection holds for as long as it is open, kept small: the agent keeps its
// connections (a writer and a few readers) open through long idle hours. The allocator's
// lookaside slots and the page cache's first block are taken, and every page of them touched,
// when a connection opens: 120 KB and about 90 KB each with the library's defaults.
constexpr int kLookasideSlotSize = 128;
constexpr int kLookasideSlots = 64;

void configureLibraryOnce() {
  static const bool kConfigured = [] {
    // No page-cache block set aside in advance: pages are allocated as they are read. Only
    // possible before the library's first use; later it is refused and the default stays.
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)kConfigured;
}

}  // namespace

Result<Database> Database::Open(const std::string& dsn, bool create) {
  configureLibraryOnce();
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(dsn.c_str(), &db, flags, nullptr);
  Database owner(db);  // sqlite3_open_v2 hands out a handle to close even when it fails
  if (rc != SQLITE_OK) return errorOf(db, rc);
  (void)sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, kLookasideSlotSize, kLookasideSlots);
  return owner;
}

Result<> Database::ExecScript(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  Error err(msg != nullptr ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

Result<Statement> Database::Prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(st);
    return errorOf(db_, rc);
  }
  return Statement(db_, st);
}

void Database::Interrupt() {
  if (db_ != nullptr) sqlite3_interrupt(db_);
}

Result<> Database::Close() {
  if (db_ == nullptr) return Ok();
  sqlite3* db = std::exchange(db_, nullptr);
  // Every statement is owned and finalized by its Statement, so a plain close succeeds;
  // close_v2 still releases the handle if one was leaked.
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
  return Ok();
}

}  // namespace fh::state::sqlite
