/*
 * Empties a fixed list of tables in one transaction, then tidies the database file, the
 * write-ahead log and the backup beside it. A failed delete ends the call with an error before any
 * tidying starts.
 */
#include "infrastructure/vorsa/localdata/localdata.hpp"

#include <array>
#include <filesystem>
#include <system_error>

namespace tovu::localdata {

namespace {

constexpr std::array<Table, 9> kTables{{
    {"call_log", "DELETE FROM call_log"},
    {"call_rec", "DELETE FROM call_rec"},
    {"call_msg", "DELETE FROM call_msg"},
    {"call_dtmf", "DELETE FROM call_dtmf"},
    {"contacts_fts", "DELETE FROM contacts_fts"},
    {"contact_numbers", "DELETE FROM contact_numbers"},
    {"contact_methods", "DELETE FROM contact_methods"},
    {"contacts", "DELETE FROM contacts"},
    {"contact_groups", "DELETE FROM contact_groups"},
}};

}  // namespace

std::span<const Table> PersonalTables() { return kTables; }

base::Status ClearTables(const base::Context& ctx, const std::shared_ptr<sqlitedb::Database>& db,
                         const base::Logger& log) {
  sqlitedb::UnitOfWork uow(db);
  auto st = uow.WithinTx(ctx, [&](const base::Context& tx) -> base::Status {
    for (const Table& t : kTables) {
      // Runs on tx, the context handed to the callback, so that the delete belongs to the open
      // transaction.
      if (auto r = sqlitedb::From(tx, *db).Exec(tx, t.Empty); !r) {
        return base::Fail(base::Errorf("clear: {}: {}", t.Empty, r.error()));
      }
    }
    return {};
  });
  if (!st) return st;

  // SQLite refuses VACUUM inside a transaction, so it has to wait until WithinTx has returned.
  if (auto r = db->Exec(ctx, "VACUUM"); !r) log.Warn("clear: vacuum failed", {{"err", r.error()}});
  // After VACUUM, whose rewritten pages pass through the log too.
  if (auto r = sqlitedb::CheckpointTruncate(*db); !r) log.Warn("clear: checkpoint failed", {{"err", r.error()}});
  const std::filesystem::path backup = sqlitedb::BackupPath(db->Path());
  std::error_code ec;
  // Where no backup exists, none is made.
  if (std::filesystem::exists(backup, ec)) {
    if (auto r = sqlitedb::Backup(*db, db->Path()); !r) {
      log.Warn("clear: backup not replaced, removed", {{"err", r.error()}});
      std::filesystem::remove(backup, ec);
    }
  }
  return {};
}

}  // namespace tovu::localdata
