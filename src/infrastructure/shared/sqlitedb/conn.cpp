#include "infrastructure/shared/sqlitedb/conn.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace tovu::sqlitedb {

base::Error SqliteErrorFor(int rc, std::string_view message) {
  std::string text(message.empty() ? std::string_view(sqlite3_errstr(rc)) : message);
  return base::Error(std::move(text)).WithPayload(SqliteError{rc & 0xff, rc});
}

namespace {

// Every temporary b-tree a statement opens (a materialised subquery, the
// set behind IN (SELECT ...)) gets a page cache of its own, which by default
// starts with a bulk allocation of 20 pages. Freed at the end of each such
// statement, that block lands at the top of the heap and the allocator hands
// it back to the kernel, only to map it again for the next statement; each
// round costs page faults and a TLB flush across the cores, far more than a
// small query itself. Without the bulk start each cache takes
// the pages it uses one by one. Has to run before SQLite initialises; when
// something else initialised it first the setting is simply not applied.
void ConfigureOnce() {
  static const bool done = [] {
    (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    return true;
  }();
  (void)done;
}

}  // namespace

base::Status CreatePrivate(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return base::Fail(base::Errorf("create: {}", std::generic_category().message(errno)));
  }
  ::close(fd);
  return {};
}

base::Result<std::unique_ptr<Conn>> Conn::Open(const std::filesystem::path& path) {
  ConfigureOnce();
  if (auto st = CreatePrivate(path); !st) return base::Fail(st.error());
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = db ? SqliteErrorFor(sqlite3_extended_errcode(db), sqlite3_errmsg(db)) : SqliteErrorFor(rc, "");
    sqlite3_close_v2(db);
    return base::Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db, 1);
  // SQLite falls back to read-only when the file's permissions refuse
  // writing; every later write would then fail, so refuse the file now.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return base::Fail(base::Error(ErrReadOnly).WithPayload(SqliteError{SQLITE_READONLY, SQLITE_READONLY}));
  }
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::~Conn() {
  for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// Hands a cached statement back ready for its next use: reset, nothing bound.
class CachedStmt {
 public:
  explicit CachedStmt(sqlite3_stmt* stmt) : stmt(stmt) {}
  ~CachedStmt() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
  CachedStmt(const CachedStmt&) = delete;
  CachedStmt& operator=(const CachedStmt&) = delete;
  sqlite3_stmt* const stmt;
};

base::Error Conn::LastError(int rc) const {
  // The connection's own code is more precise (extended) when it matches.
  const int ext = sqlite3_extended_errcode(db_);
  if ((ext & 0xff) == (rc & 0xff)) return SqliteErrorFor(ext, sqlite3_errmsg(db_));
  return SqliteErrorFor(rc, "");
}

base::Status Conn::ExecScript(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec wants a terminated string
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  std::string message = msg ? msg : "";
  sqlite3_free(msg);
  return base::Fail(SqliteErrorFor(sqlite3_extended_errcode(db_), message));
}

namespace {

base::Status Bind(const Conn& conn, sqlite3_stmt* stmt, std::span<const Value> params) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(want) != params.size()) {
    return base::Fail(base::Errorf("sqlitedb: statement takes {} parameters, got {}", want, params.size()));
  }
  for (int i = 0; i < want; ++i) {
    const Value& v = params[static_cast<std::size_t>(i)];
    int rc = SQLITE_OK;
    switch (v.kind()) {
      case Value::Kind::Null:
        rc = sqlite3_bind_null(stmt, i + 1);
        break;
      case Value::Kind::Integer:
        rc = sqlite3_bind_int64(stmt, i + 1, v.Integer());
        break;
      case Value::Kind::Real:
        rc = sqlite3_bind_double(stmt, i + 1, v.Real());
        break;
      case Value::Kind::Text:
        rc = sqlite3_bind_text64(stmt, i + 1, v.Text().data(), v.Text().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      case Value::Kind::Blob:
        // A zero-length blob must not bind as NULL.
        rc = v.Bytes().empty() ? sqlite3_bind_zeroblob(stmt, i + 1, 0)
                               : sqlite3_bind_blob64(stmt, i + 1, v.Bytes().data(), v.Bytes().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return base::Fail(conn.LastError(rc));
  }
  return {};
}

Value ColumnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return Value(p ? Blob(p, p + n) : Blob{});
    }
    default:
      return Value();
  }
}

}  // namespace

// At most this many statements stay prepared; past it the cache starts over.
constexpr std::size_t kMaxCachedStatements = 64;

base::Result<sqlite3_stmt*> Conn::Prepared(std::string_view sql) {
  if (auto it = stmts_.find(std::string(sql)); it != stmts_.end()) return it->second;
  // Exactly one statement: an empty text or a second statement is a caller
  // error (a second statement would silently not run).
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Fail(base::Error("sqlitedb: statement too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return base::Fail(LastError(rc));
  if (stmt == nullptr) return base::Fail(base::Error("sqlitedb: empty statement"));
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!rest.empty()) {
    sqlite3_stmt* extra = nullptr;
    rc = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, nullptr);
    const bool more = rc != SQLITE_OK || extra != nullptr;
    sqlite3_finalize(extra);
    if (more) {
      sqlite3_finalize(stmt);
      return base::Fail(base::Error("sqlitedb: more than one statement in one call"));
    }
  }
  if (stmts_.size() >= kMaxCachedStatements) {
    for (auto& [text, old] : stmts_) sqlite3_finalize(old);
    stmts_.clear();
  }
  stmts_.emplace(std::string(sql), stmt);
  return stmt;
}

base::Result<std::int64_t> Conn::Exec(std::string_view sql, std::span<const Value> params) {
  auto prepared = Prepared(sql);
  if (!prepared) return base::Fail(prepared.error());
  CachedStmt s(*prepared);
  if (auto st = Bind(*this, s.stmt, params); !st) return base::Fail(st.error());
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(LastError(rc));
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

base::Result<Rows> Conn::Query(std::string_view sql, std::span<const Value> params) {
  Rows rows;
  auto st = QueryEach(sql, params, [&](const Row& row) -> base::Status {
    rows.push_back(row);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return rows;
}

base::Status Conn::QueryEach(std::string_view sql, std::span<const Value> params, const Execer::RowFunc& fn) {
  auto prepared = Prepared(sql);
  if (!prepared) return base::Fail(prepared.error());
  CachedStmt s(*prepared);
  if (auto st = Bind(*this, s.stmt, params); !st) return base::Fail(st.error());
  const int n = sqlite3_column_count(s.stmt);
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(s.stmt, i);
    names->emplace_back(name ? name : "");
  }
  Row row(std::move(names), std::vector<Value>(static_cast<std::size_t>(n)));
  int rc;
  while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
    for (int i = 0; i < n; ++i) {
      Value& v = row.values_[static_cast<std::size_t>(i)];
      // A text overwrites the text of the row before in place: no allocation
      // once the strings have grown to the column's usual length.
      auto* text = std::get_if<std::string>(&v.v_);
      if (text != nullptr && sqlite3_column_type(s.stmt, i) == SQLITE_TEXT) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s.stmt, i));
        text->assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s.stmt, i)));
      } else {
        v = ColumnValue(s.stmt, i);
      }
    }
    if (auto st = fn(row); !st) return st;
  }
  if (rc != SQLITE_DONE) return base::Fail(LastError(rc));
  return {};
}

base::Result<Row> Conn::QueryRow(std::string_view sql, std::span<const Value> params) {
  auto rows = Query(sql, params);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNoRows);
  return std::move(rows->front());
}

// ---- values ----

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Integer:
      return "integer";
    case Value::Kind::Real:
      return "real";
    case Value::Kind::Text:
      return "text";
    case Value::Kind::Blob:
      return "blob";
  }
  return "unknown";
}

namespace {
base::Status Mismatch(const Value& v, std::string_view into) {
  return base::Fail(base::Errorf("cannot read {} into {}", KindName(v.kind()), into));
}
}  // namespace

base::Status ScanValue(const Value& v, std::int64_t& out) {
  if (v.kind() != Value::Kind::Integer) return Mismatch(v, "int64");
  out = v.Integer();
  return {};
}

base::Status ScanValue(const Value& v, int& out) {
  if (v.kind() != Value::Kind::Integer) return Mismatch(v, "int");
  const auto i = v.Integer();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
    return base::Fail(base::Errorf("integer {} out of range for int", i));
  }
  out = static_cast<int>(i);
  return {};
}

base::Status ScanValue(const Value& v, bool& out) {
  if (v.kind() != Value::Kind::Integer) return Mismatch(v, "bool");
  if (v.Integer() != 0 && v.Integer() != 1) return base::Fail(base::Errorf("integer {} is not a flag", v.Integer()));
  out = v.Integer() == 1;
  return {};
}

base::Status ScanValue(const Value& v, double& out) {
  if (v.kind() == Value::Kind::Real) {
    out = v.Real();
  } else if (v.kind() == Value::Kind::Integer) {
    out = static_cast<double>(v.Integer());
  } else {
    return Mismatch(v, "double");
  }
  return {};
}

base::Status ScanValue(const Value& v, std::string& out) {
  if (v.kind() == Value::Kind::Text) {
    out = v.Text();
  } else if (v.kind() == Value::Kind::Blob) {
    out.assign(v.Bytes().begin(), v.Bytes().end());
  } else {
    return Mismatch(v, "string");
  }
  return {};
}

base::Status ScanValue(const Value& v, Blob& out) {
  if (v.kind() == Value::Kind::Blob) {
    out = v.Bytes();
  } else if (v.kind() == Value::Kind::Text) {
    out.assign(v.Text().begin(), v.Text().end());
  } else {
    return Mismatch(v, "blob");
  }
  return {};
}

const std::vector<std::string>& Row::Columns() const {
  static const std::vector<std::string> kNone;
  return columns_ ? *columns_ : kNone;
}

base::Status Row::ScanCountError(std::size_t wanted) const {
  return base::Fail(base::Errorf("sqlitedb: scan: {} destinations for {} columns", wanted, values_.size()));
}

base::Status Row::ScanError(std::size_t i, const base::Error& cause) const {
  const auto& cols = Columns();
  const std::string name = i < cols.size() ? cols[i] : std::string();
  return base::Fail(base::Errorf("sqlitedb: scan column {} ({}): {}", i, name, cause));
}

base::Status Execer::DoQueryEach(const base::Context& ctx, std::string_view sql, std::span<const Value> params,
                                 const RowFunc& fn) {
  auto rows = DoQuery(ctx, sql, params);
  if (!rows) return base::Fail(rows.error());
  for (const Row& row : *rows) {
    if (auto st = fn(row); !st) return st;
  }
  return {};
}

base::Result<Row> Execer::QueryRow(const base::Context& ctx, std::string_view sql, std::span<const Value> params) {
  auto rows = DoQuery(ctx, sql, params);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNoRows);
  return std::move(rows->front());
}

}  // namespace tovu::sqlitedb
