// Internal: the steps of Open, exposed for the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "infrastructure/shared/sqlitedb/conn.hpp"
#include "infrastructure/shared/sqlitedb/migrate.hpp"

namespace tovu::sqlitedb {

// SQLite found the file corrupt or not a database, or the quick check failed.
bool IsDamage(const base::Error& err);
base::Status QuickCheck(Conn& conn);
// Whether a schema ("main", or an attached one) holds rows of the user's.
base::Result<bool> HoldsData(Conn& conn, std::string_view schema);
base::Status BackupConn(Conn& conn, const std::filesystem::path& path);
void BackupBeforeMigrate(Conn& conn, const std::filesystem::path& path, const base::Logger& log);
// One open attempt: open, configure, check, back up before an upgrade, migrate.
base::Result<std::unique_ptr<Conn>> OpenVerified(const std::filesystem::path& path, const NowFunc& now,
                                                 const base::Logger& log);
// Renames PATH (and its side files) to PATH.bad-STAMP; returns the new name.
base::Result<std::filesystem::path> Quarantine(const std::filesystem::path& path,
                                               std::chrono::system_clock::time_point now);
// Moves PATH.bak into PATH's place; whether it did.
bool PromoteBackup(const std::filesystem::path& path);

// Called by Open between setting a damaged file aside and promoting the
// backup, when set: lets a test kill the process at that very moment.
inline void (*g_after_quarantine_hook)() = nullptr;

}  // namespace tovu::sqlitedb
