// Internal: the raw connection. Not thread-safe; Database and Tx serialise
// every use behind the connection lock.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

struct sqlite3_stmt;

namespace tovu::sqlitedb {

// Creates `path` empty with mode 0600 unless it exists. SQLite would create
// a missing database with mode 0644 (less the umask), and its -wal, -shm and
// -journal files take the mode of their database: made first, every file of
// a database stays its user's alone.
base::Status CreatePrivate(const std::filesystem::path& path);

class Conn {
 public:
  // Opens (creating when missing, mode 0600) the file at `path`.
  static base::Result<std::unique_ptr<Conn>> Open(const std::filesystem::path& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a whole script: several statements and comments, no parameters.
  base::Status ExecScript(std::string_view sql);
  base::Result<std::int64_t> Exec(std::string_view sql, std::span<const Value> params = {});
  base::Result<Rows> Query(std::string_view sql, std::span<const Value> params = {});
  // Streams the rows through fn, refilling one row in place.
  base::Status QueryEach(std::string_view sql, std::span<const Value> params, const Execer::RowFunc& fn);
  base::Result<Row> QueryRow(std::string_view sql, std::span<const Value> params = {});

  sqlite3* Raw() const { return db_; }
  // The connection's last error for result code rc, with its SqliteError payload.
  base::Error LastError(int rc) const;

 private:
  friend class CachedStmt;
  explicit Conn(sqlite3* db) : db_(db) {}
  // A prepared statement for exactly one statement text, reused across
  // calls (stores run the same few statements over and over).
  base::Result<sqlite3_stmt*> Prepared(std::string_view sql);

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// An Error with the text SQLite gives for rc and the SqliteError payload.
base::Error SqliteErrorFor(int rc, std::string_view message);

}  // namespace tovu::sqlitedb
