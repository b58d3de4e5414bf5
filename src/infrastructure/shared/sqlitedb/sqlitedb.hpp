// The local database: one SQLite connection behind one lock, opened with a
// fixed configuration, checked, migrated and, when the file is damaged, set
// aside in favour of its backup or a fresh file. Stores run their statements
// through an Execer; a unit of work carries one transaction in the context so
// every store call made with that context joins it.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "application/shared/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

struct sqlite3;

namespace tovu::sqlitedb {

// Every ledger mismatch wraps this; the file was left untouched and must not be used.
inline const base::Sentinel ErrMigrationChanged{"sqlitedb: an applied migration changed"};
// QueryRow found nothing.
inline const base::Sentinel ErrNoRows{"sqlitedb: no rows in result set"};
// A statement on a transaction that has already committed or rolled back.
inline const base::Sentinel ErrTxDone{"sqlitedb: transaction has already been committed or rolled back"};
// A statement on a closed database.
inline const base::Sentinel ErrClosed{"sqlitedb: database is closed"};
// The file exists but may not be written (its permissions or its folder's).
inline const base::Sentinel ErrReadOnly{"sqlitedb: database file is read-only"};

// Payload of every error that SQLite itself reported, for callers that must
// tell e.g. a unique violation (extended SQLITE_CONSTRAINT_UNIQUE) apart:
//   if (auto* e = base::As<sqlitedb::SqliteError>(err); e && e->extended == SQLITE_CONSTRAINT_UNIQUE)
struct SqliteError {
  int code = 0;      // primary result code
  int extended = 0;  // extended result code
};

using Blob = std::vector<std::uint8_t>;

class Conn;

// One SQL value: NULL, integer, real, text or blob. Converts implicitly from
// the C++ types a store binds, so parameters read {id, 42, std::nullopt}.
class Value {
 public:
  enum class Kind { Null, Integer, Real, Text, Blob };

  Value() = default;
  Value(std::nullptr_t) {}             // NOLINT(google-explicit-constructor)
  Value(std::nullopt_t) {}             // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(std::int64_t{b}) {}  // NOLINT(google-explicit-constructor)
  template <std::integral T>
    requires(!std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Value(T i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                        // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}      // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}        // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(Blob b) : v_(std::move(b)) {}               // NOLINT(google-explicit-constructor)
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT(google-explicit-constructor)
    if (o) *this = Value(*o);
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  // The stored alternative; the caller checks kind() first.
  std::int64_t Integer() const { return std::get<std::int64_t>(v_); }
  double Real() const { return std::get<double>(v_); }
  const std::string& Text() const { return std::get<std::string>(v_); }
  const Blob& Bytes() const { return std::get<Blob>(v_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  friend class Conn;  // refills a value in place while streaming rows
  std::variant<std::monostate, std::int64_t, double, std::string, Blob> v_;
};

// Kind names for messages: "null", "integer", "real", "text", "blob".
std::string_view KindName(Value::Kind kind);

// Reads a value into a C++ variable. NULL fits only std::optional; an
// integer also fits double and bool (0/1); text and blob fit each other.
base::Status ScanValue(const Value& v, std::int64_t& out);
base::Status ScanValue(const Value& v, int& out);
base::Status ScanValue(const Value& v, bool& out);
base::Status ScanValue(const Value& v, double& out);
base::Status ScanValue(const Value& v, std::string& out);
base::Status ScanValue(const Value& v, Blob& out);
template <class T>
base::Status ScanValue(const Value& v, std::optional<T>& out) {
  if (v.IsNull()) {
    out.reset();
    return {};
  }
  T inner{};
  if (auto st = ScanValue(v, inner); !st) return st;
  out = std::move(inner);
  return {};
}

// One result row, with the names of its columns.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<Value> values)
      : columns_(std::move(columns)), values_(std::move(values)) {}

  std::size_t size() const { return values_.size(); }
  const Value& operator[](std::size_t i) const { return values_.at(i); }
  const std::vector<std::string>& Columns() const;
  // Column i as text, or "" when it is missing or holds no text: names a row
  // (by its identifier) that could not be read.
  std::string TextAt(std::size_t i) const {
    return i < values_.size() && values_[i].kind() == Value::Kind::Text ? values_[i].Text() : std::string();
  }

  // Reads the columns in order into `out...`; fails on a count or kind mismatch
  // ("sqlitedb: scan column 2 (name): ...").
  template <class... T>
  base::Status Scan(T&... out) const {
    if (sizeof...(T) != values_.size()) return ScanCountError(sizeof...(T));
    std::size_t i = 0;
    base::Status st;
    auto one = [&](auto& o) {
      if (st) st = ScanColumn(i++, o);
    };
    (one(out), ...);
    return st;
  }

 private:
  template <class T>
  base::Status ScanColumn(std::size_t i, T& out) const {
    if (auto st = ScanValue(values_[i], out); !st) return ScanError(i, st.error());
    return {};
  }
  base::Status ScanCountError(std::size_t wanted) const;
  base::Status ScanError(std::size_t i, const base::Error& cause) const;

  friend class Conn;  // refills one row in place while streaming rows

  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<Value> values_;
};

// A whole result set, read before the connection is released so that no
// cursor can keep the single connection busy.
using Rows = std::vector<Row>;

// ---- stored times ----
// The call-side tables keep integer Unix milliseconds; the account and
// address-book tables keep UTC text with exactly nine fraction digits and a
// literal "Z" (2026-03-01T09:05:07.120000000Z), whose text order is time order.

using TimePoint = std::chrono::system_clock::time_point;

// Whole milliseconds since the Unix epoch, rounded towards the past.
std::int64_t UnixMillis(TimePoint t);
TimePoint FromUnixMillis(std::int64_t ms);

std::string FormatTextTime(TimePoint t);
// Accepts only the form FormatTextTime writes.
base::Result<TimePoint> ParseTextTime(std::string_view text);

// The three statement operations that the database handle and a transaction
// share. Each runs exactly one statement; `?` parameters bind in order.
class Execer {
 public:
  virtual ~Execer() = default;

  // Rows changed by the statement.
  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  std::initializer_list<Value> params = {}) {
    return DoExec(ctx, sql, std::span<const Value>(params.begin(), params.size()));
  }
  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql, std::span<const Value> params) {
    return DoExec(ctx, sql, params);
  }
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, std::initializer_list<Value> params = {}) {
    return DoQuery(ctx, sql, std::span<const Value>(params.begin(), params.size()));
  }
  base::Result<Rows> Query(const base::Context& ctx, std::string_view sql, std::span<const Value> params) {
    return DoQuery(ctx, sql, params);
  }
  // Calls fn with each result row in turn, without collecting them: the row
  // is refilled in place for the next one, so fn copies what it keeps. fn
  // runs while the statement holds the connection and must not use the
  // database. Stops at fn's first error and returns it.
  using RowFunc = std::function<base::Status(const Row&)>;
  base::Status QueryEach(const base::Context& ctx, std::string_view sql, std::initializer_list<Value> params,
                         const RowFunc& fn) {
    return DoQueryEach(ctx, sql, std::span<const Value>(params.begin(), params.size()), fn);
  }
  base::Status QueryEach(const base::Context& ctx, std::string_view sql, std::span<const Value> params,
                         const RowFunc& fn) {
    return DoQueryEach(ctx, sql, params, fn);
  }
  // The first row; ErrNoRows when there is none.
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, std::initializer_list<Value> params = {}) {
    return QueryRow(ctx, sql, std::span<const Value>(params.begin(), params.size()));
  }
  base::Result<Row> QueryRow(const base::Context& ctx, std::string_view sql, std::span<const Value> params);

 protected:
  virtual base::Result<std::int64_t> DoExec(const base::Context& ctx, std::string_view sql,
                                            std::span<const Value> params) = 0;
  virtual base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view sql,
                                     std::span<const Value> params) = 0;
  // By default over DoQuery's collected rows.
  virtual base::Status DoQueryEach(const base::Context& ctx, std::string_view sql, std::span<const Value> params,
                                   const RowFunc& fn);
};

class Tx;
struct ConnLock;

// The database handle: one connection, used by one statement or one
// transaction at a time. A statement issued while a transaction runs waits
// for it to end (or for its own context to end).
class Database final : public Execer {
 public:
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Waits for the running statement or transaction, then closes the
  // connection; later statements fail with ErrClosed.
  base::Status Close();

  // Built by Open.
  Database(std::unique_ptr<Conn> conn, std::filesystem::path path);
  const std::filesystem::path& Path() const { return path_; }

 protected:
  base::Result<std::int64_t> DoExec(const base::Context& ctx, std::string_view sql,
                                    std::span<const Value> params) override;
  base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view sql, std::span<const Value> params) override;
  base::Status DoQueryEach(const base::Context& ctx, std::string_view sql, std::span<const Value> params,
                           const RowFunc& fn) override;

 private:
  friend class UnitOfWork;
  friend class Tx;
  friend base::Status Backup(Database& db, const std::filesystem::path& path);
  friend base::Result<bool> MaintenanceVacuum(Database& db);
  friend base::Status CheckpointTruncate(Database& db);

  // Runs fn on the connection with the connection lock held.
  base::Status WithConn(const base::Context& ctx, const std::function<base::Status(Conn&)>& fn);

  std::shared_ptr<ConnLock> lock_;
  std::unique_ptr<Conn> conn_;  // null once closed
  std::filesystem::path path_;
};

struct OpenOptions {
  // Where the recovery warnings go; the process default when unset.
  std::optional<base::Logger> log;
  // The current time (quarantine names, ledger times); the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Opens, configures, checks and migrates the database at `path`. A damaged
// existing file is quarantined (PATH.bad-STAMP) and replaced by its backup
// or a fresh database. An error wrapping ErrMigrationChanged means the file
// was left untouched and must not be used; any other error leaves the file
// where it is (it may be busy, locked or unreadable just now).
base::Result<std::shared_ptr<Database>> Open(const std::filesystem::path& path, const OpenOptions& options = {});

// Backup refused to replace a backup holding data with a copy of a
// database that holds none; the old backup stays in place.
inline const base::Sentinel ErrBackupKept{"sqlitedb: backup: kept the backup that holds data over a copy of an empty database"};

// PATH.bak: the one backup generation.
std::filesystem::path BackupPath(const std::filesystem::path& path);

// Writes a compacted copy to PATH.bak by way of PATH.bak.tmp. A database
// without data of the user's never replaces a backup with data
// (ErrBackupKept).
base::Status Backup(Database& db, const std::filesystem::path& path);

// VACUUMs when the file has at least 256 pages and a quarter of them free;
// returns whether it did.
base::Result<bool> MaintenanceVacuum(Database& db);
// The rule above.
bool ShouldVacuum(std::int64_t page_count, std::int64_t freelist_count);

// Empties the WAL; the caller closes the database afterwards in any case.
base::Status CheckpointTruncate(Database& db);

using TxFunc = shared::port::UnitOfWork::TxFunc;

// The services' unit of work: runs functions inside one transaction carried
// by their context.
class UnitOfWork final : public shared::port::UnitOfWork {
 public:
  explicit UnitOfWork(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  // A context that already carries a transaction joins it (no savepoint: the
  // outer function's result decides). Otherwise: begin, run fn with a context
  // carrying the transaction, roll back when fn fails (its error comes back
  // unchanged) or throws (rethrown), else commit.
  base::Status WithinTx(const base::Context& ctx, const TxFunc& fn) override;

 private:
  std::shared_ptr<Database> db_;
};

std::unique_ptr<UnitOfWork> NewUnitOfWork(std::shared_ptr<Database> db);

// The transaction of `db` carried by ctx, else db itself. Inside a WithinTx
// function every statement must go through here: the transaction holds the
// only connection, so using `db` directly there is a programming error
// (aborts in debug builds, fails in release builds, never hangs).
Execer& From(const base::Context& ctx, Database& db);

// Runs fn once the transaction of `db` carried by ctx has committed, after
// the connection is released, in the order queued; drops it when that
// transaction rolls back or has already ended. Without such a transaction fn
// runs at once. For announcing a change only once it is durable.
void AfterCommit(const base::Context& ctx, Database& db, std::function<void()> fn);

}  // namespace tovu::sqlitedb
