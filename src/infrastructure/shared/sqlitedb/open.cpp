#include <fcntl.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include "base/format.hpp"
#include "infrastructure/shared/sqlitedb/migrate.hpp"
#include "infrastructure/shared/sqlitedb/open_internal.hpp"

namespace tovu::sqlitedb {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA busy_timeout=5000",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA foreign_keys=ON",
    // 16 MiB of pages (the default is 2 MiB): a search of a large address
    // book touches full-text segments and contact rows spread over the file.
    "PRAGMA cache_size=-16384",
};

// Marks an integrity-check failure as damage, like SQLITE_CORRUPT.
struct QuickCheckFailed {};

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  p += std::string(suffix);
  return p;
}

std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

base::Error PosixError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::generic_category().message(err));
}

base::Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(PosixError(fmt::format("rename {} {}", from.string(), to.string()), errno));
  }
  return {};
}

void RemoveIgnoringErrors(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Flushes a finished file, then the folder entry that names it.
void SyncFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

std::string QuarantineStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  auto secs = static_cast<time_t>(ns / 1'000'000'000);
  auto frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

bool IsDamage(const base::Error& err) {
  if (base::As<QuickCheckFailed>(err) != nullptr) return true;
  const auto* e = base::As<SqliteError>(err);
  return e != nullptr && (e->code == SQLITE_CORRUPT || e->code == SQLITE_NOTADB);
}

base::Status QuickCheck(Conn& conn) {
  auto row = conn.QueryRow("PRAGMA quick_check(1)");
  std::string verdict;
  base::Status st = row ? row->Scan(verdict) : base::Status(base::Fail(row.error()));
  if (!st) return base::Fail(base::Errorf("sqlitedb: quick_check: {}", st.error()));
  if (verdict != "ok") {
    return base::Fail(base::Errorf("sqlitedb: quick_check: {}", verdict).WithPayload(QuickCheckFailed{}));
  }
  return {};
}

base::Result<bool> HoldsData(Conn& conn, std::string_view schema) {
  // Tables that stay filled in an empty database are no data of the user's:
  // the migration ledger, SQLite's own and the full-text index's shadow tables.
  const Value params[] = {std::string(schema)};
  auto tables = conn.Query(
      "SELECT name FROM pragma_table_list WHERE schema = ? AND type = 'table' "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' AND name <> 'schema_migrations'",
      params);
  if (!tables) return base::Fail(tables.error());
  for (const auto& t : *tables) {
    const std::string name = t.TextAt(0);
    auto row = conn.QueryRow(
        fmt::format("SELECT EXISTS (SELECT 1 FROM {}.{})", QuoteIdent(schema), QuoteIdent(name)));
    if (!row) return base::Fail(row.error());
    if ((*row)[0].kind() == Value::Kind::Integer && (*row)[0].Integer() != 0) return true;
  }
  return false;
}

base::Result<bool> BackupHoldsData(Conn& conn, const fs::path& bak) {
  std::error_code ec;
  if (!fs::exists(bak, ec)) return false;
  const Value params[] = {bak.string()};
  if (auto st = conn.Exec("ATTACH DATABASE ? AS backup_check", params); !st) return base::Fail(st.error());
  auto held = HoldsData(conn, "backup_check");
  (void)conn.ExecScript("DETACH DATABASE backup_check");
  return held;
}

base::Status BackupConn(Conn& conn, const fs::path& path) {
  const fs::path bak = BackupPath(path);
  const fs::path tmp = WithSuffix(bak, ".tmp");
  // VACUUM INTO writes the copy through a rollback journal of its own, which
  // a failed or killed backup leaves behind.
  const fs::path tmp_journal = WithSuffix(tmp, "-journal");
  RemoveIgnoringErrors(tmp);
  RemoveIgnoringErrors(tmp_journal);
  // After a start that had to recreate an empty database, the backup may be
  // the only copy of the user's data: a copy of nothing never replaces it.
  // A backup that cannot be read holds nothing worth keeping.
  if (auto ours = HoldsData(conn, "main"); ours && !*ours) {
    if (auto theirs = BackupHoldsData(conn, bak); theirs && *theirs) {
      return base::Fail(base::Errorf("{}: {}", ErrBackupKept, base::Quote(bak.string())));
    }
  }
  // VACUUM INTO takes an empty file as its target and keeps its mode.
  if (auto st = CreatePrivate(tmp); !st) {
    return base::Fail(base::Errorf("sqlitedb: backup: {}: {}", base::Quote(tmp.string()), st.error()));
  }
  const Value params[] = {tmp.string()};
  if (auto st = conn.Exec("VACUUM INTO ?", params); !st) {
    RemoveIgnoringErrors(tmp);
    RemoveIgnoringErrors(tmp_journal);
    return base::Fail(base::Errorf("sqlitedb: backup: {}", st.error()));
  }
  SyncFile(tmp);
  // rename() replaces the old backup in one step, so a failure here keeps it.
  if (auto st = Rename(tmp, bak); !st) {
    RemoveIgnoringErrors(tmp);
    return base::Fail(base::Errorf("sqlitedb: backup promote: {}", st.error()));
  }
  SyncFile(bak.parent_path().empty() ? fs::path(".") : bak.parent_path());
  return {};
}

void BackupBeforeMigrate(Conn& conn, const fs::path& path, const base::Logger& log) {
  auto version = UserVersion(conn);
  if (!version || *version <= 0) return;
  auto pending = PendingMigrations(conn, EmbeddedMigrations());
  if (!pending || *pending <= 0) return;
  if (auto st = BackupConn(conn, path); !st) {
    log.Warn("sqlitedb: pre-migration backup failed", {{"err", st.error()}});
  }
}

base::Result<std::unique_ptr<Conn>> OpenVerified(const fs::path& path, const NowFunc& now, const base::Logger& log) {
  auto conn = Conn::Open(path);
  if (!conn) return base::Fail(base::Errorf("sqlitedb: open {}: {}", base::Quote(path.string()), conn.error()));
  for (std::string_view pragma : kPragmas) {
    if (auto st = (*conn)->ExecScript(pragma); !st) {
      return base::Fail(base::Errorf("sqlitedb: {}: {}", pragma, st.error()));
    }
  }
  if (auto st = QuickCheck(**conn); !st) return base::Fail(st.error());
  BackupBeforeMigrate(**conn, path, log);
  if (auto st = ApplyMigrations(**conn, EmbeddedMigrations(), now); !st) return base::Fail(st.error());
  return conn;
}

base::Result<fs::path> Quarantine(const fs::path& path, std::chrono::system_clock::time_point now) {
  fs::path target = WithSuffix(path, ".bad-" + QuarantineStamp(now));
  // rename() would silently replace an earlier quarantined file of the same stamp.
  std::error_code ec;
  while (fs::exists(target, ec) || ec) {
    if (ec) return base::Fail(base::Errorf("sqlitedb: quarantine: {}", ec.message()));
    now += std::chrono::nanoseconds(1);
    target = WithSuffix(path, ".bad-" + QuarantineStamp(now));
  }
  if (auto st = Rename(path, target); !st) return base::Fail(st.error());
  for (std::string_view side : {"-wal", "-shm"}) {
    const fs::path from = WithSuffix(path, side);
    if (fs::exists(from, ec)) (void)Rename(from, WithSuffix(target, side));
  }
  return target;
}

bool PromoteBackup(const fs::path& path) {
  const fs::path bak = BackupPath(path);
  std::error_code ec;
  if (!fs::exists(bak, ec)) return false;
  // A stale log must never be replayed onto the backup.
  RemoveIgnoringErrors(WithSuffix(path, "-wal"));
  RemoveIgnoringErrors(WithSuffix(path, "-shm"));
  return ::rename(bak.c_str(), path.c_str()) == 0;
}

fs::path BackupPath(const fs::path& path) { return WithSuffix(path, ".bak"); }

base::Result<std::shared_ptr<Database>> Open(const fs::path& path, const OpenOptions& options) {
  const NowFunc now = options.now ? options.now : NowFunc([] { return std::chrono::system_clock::now(); });
  const base::Logger log = options.log.value_or(base::Logger());
  auto attempt = [&]() -> base::Result<std::shared_ptr<Database>> {
    auto conn = OpenVerified(path, now, log);
    if (!conn) return base::Fail(conn.error());
    return std::make_shared<Database>(std::move(*conn), path);
  };

  // A backup killed half-way leaves its copy and the copy's rollback journal;
  // nothing else writes them, so they go now rather than at the next backup.
  const fs::path backup_tmp = WithSuffix(BackupPath(path), ".tmp");
  RemoveIgnoringErrors(backup_tmp);
  RemoveIgnoringErrors(WithSuffix(backup_tmp, "-journal"));

  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  bool existed = !ec;
  const bool empty = existed && fs::is_regular_file(status) && fs::file_size(path, ec) == 0 && !ec;
  // A recovery killed between setting the file aside and promoting the
  // backup leaves no file (or an empty one) beside an intact backup; opening
  // a fresh database there would hide the backup and let the next backup
  // overwrite it.
  if ((!existed || empty) && PromoteBackup(path)) {
    log.Warn("sqlitedb: database missing or empty -- restored from backup", {{"path", path.string()}});
    existed = true;
  }

  auto db = attempt();
  if (db || !existed) return db;
  const base::Error err = db.error();
  if (base::Is(err, ErrMigrationChanged)) return db;
  // Only a file SQLite itself finds damaged is set aside. A busy, locked or
  // unreadable file, or a failure such as a full disk, is likely passing:
  // quarantining it would hide the user's data from every later start.
  if (!IsDamage(err)) return db;

  auto bad = Quarantine(path, now());
  if (!bad) {
    return base::Fail(base::Errorf("sqlitedb: quarantine {}: {} (open failed: {})", base::Quote(path.string()),
                                   bad.error(), err));
  }
  log.Warn("sqlitedb: unhealthy database quarantined", {{"quarantined", bad->string()}, {"err", err}});
  if (g_after_quarantine_hook != nullptr) g_after_quarantine_hook();

  if (PromoteBackup(path)) {
    db = attempt();
    if (db) {
      log.Warn("sqlitedb: restored from backup", {{"path", path.string()}});
      return db;
    }
    if (!IsDamage(db.error())) return db;  // the backup now at PATH is kept for the next start
    auto bad_backup = Quarantine(path, now());
    if (!bad_backup) {
      return base::Fail(base::Errorf("sqlitedb: quarantine {}: {} (restored backup failed: {})",
                                     base::Quote(path.string()), bad_backup.error(), db.error()));
    }
    log.Warn("sqlitedb: backup restore failed -- recreating", {{"quarantined", bad_backup->string()}});
  }

  db = attempt();
  if (!db) return db;
  log.Warn("sqlitedb: recreated an empty database", {{"path", path.string()}});
  return db;
}

base::Status Backup(Database& db, const fs::path& path) {
  return db.WithConn(base::Context::Background(), [&](Conn& conn) { return BackupConn(conn, path); });
}

bool ShouldVacuum(std::int64_t page_count, std::int64_t freelist_count) {
  return page_count >= 256 && 4 * freelist_count >= page_count;
}

base::Result<bool> MaintenanceVacuum(Database& db) {
  bool ran = false;
  auto st = db.WithConn(base::Context::Background(), [&](Conn& conn) -> base::Status {
    std::int64_t pages = 0, free_pages = 0;
    auto row = conn.QueryRow("PRAGMA page_count");
    base::Status rd = row ? row->Scan(pages) : base::Status(base::Fail(row.error()));
    if (!rd) return base::Fail(base::Errorf("sqlitedb: page_count: {}", rd.error()));
    row = conn.QueryRow("PRAGMA freelist_count");
    rd = row ? row->Scan(free_pages) : base::Status(base::Fail(row.error()));
    if (!rd) return base::Fail(base::Errorf("sqlitedb: freelist_count: {}", rd.error()));
    if (!ShouldVacuum(pages, free_pages)) return {};
    if (auto v = conn.ExecScript("VACUUM"); !v) return base::Fail(base::Errorf("sqlitedb: vacuum: {}", v.error()));
    ran = true;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return ran;
}

base::Status CheckpointTruncate(Database& db) {
  return db.WithConn(base::Context::Background(), [&](Conn& conn) -> base::Status {
    std::int64_t busy = 0, log_pages = 0, checkpointed = 0;
    auto row = conn.QueryRow("PRAGMA wal_checkpoint(TRUNCATE)");
    base::Status rd = row ? row->Scan(busy, log_pages, checkpointed) : base::Status(base::Fail(row.error()));
    if (!rd) return base::Fail(base::Errorf("sqlitedb: wal_checkpoint: {}", rd.error()));
    if (busy != 0) {
      return base::Fail(base::Errorf("sqlitedb: wal_checkpoint: busy (log={} checkpointed={})", log_pages, checkpointed));
    }
    return {};
  });
}

}  // namespace tovu::sqlitedb
