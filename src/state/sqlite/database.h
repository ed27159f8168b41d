// A small owner layer over the SQLite C library: one connection, prepared statements and
// bound parameters. SQL text is always a constant of the caller; values go through Bind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fh::state::sqlite {

// A prepared statement; finalized when the owner goes away. Not thread-safe: it belongs to
// whoever holds the connection.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds the next parameter (the first call binds ?1). nullopt binds NULL.
  Statement& Bind(std::string_view text);
  Statement& Bind(int64_t n);
  Statement& Bind(std::optional<int64_t> n);

  // Runs one step: true with a row to read, false when the statement is done.
  Result<bool> Step();
  // Steps until done, for statements that return no rows.
  Result<> Exec();
  // Makes the statement ready to run again with new parameters (from ?1).
  void Reset();

  // Column readers for the current row. Conversions that would lose information (a text
  // that is no integer, a NULL where a value is required) fail as scan errors.
  Result<int64_t> Int(int col) const;
  Result<std::optional<int64_t>> NullableInt(int col) const;
  Result<std::string> Text(int col) const;
  bool IsNull(int col) const;
  int Columns() const;

 private:
  Error scanError(int col, std::string_view why) const;
  void noteBind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* st_ = nullptr;
  int next_ = 1;
  int bindRc_ = 0;  // the first failed bind, reported by the step that follows
};

// One open connection; closed when the owner goes away (or by Close).
class Database {
 public:
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens (creating when missing, unless `create` is false) the file or "file:" URI `dsn`.
  // The error is SQLite's text.
  static Result<Database> Open(const std::string& dsn, bool create = true);

  // Runs a script of one or more constant statements.
  Result<> ExecScript(const char* sql);
  Result<Statement> Prepare(std::string_view sql);
  // Ends the statement running on this connection; safe from any thread.
  void Interrupt();
  Result<> Close();
  bool IsOpen() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace fh::state::sqlite
