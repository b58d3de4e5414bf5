// Internal: the migration runner. Scripts are applied in name order, each in
// its own transaction with its ledger row and the user_version bump.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infrastructure/shared/sqlitedb/conn.hpp"

namespace tovu::sqlitedb {

// A compiled-in script: file name and bytes as stored.
struct MigrationScript {
  std::string_view name;
  std::string_view body;
};

// The scripts of migrations/, generated at build time.
std::span<const MigrationScript> EmbeddedMigrations();

struct MigrationFile {
  std::int64_t version = 0;  // 1-based place in name order
  std::string name;
  std::string body;
  std::string checksum;  // 64 lower-case hex
};

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// Lower-case hex SHA-256 of `body` with every CR LF read as LF.
std::string Checksum(std::string_view body);
// UTC with six fractional digits and "Z": 2026-03-01T09:05:07.123456Z.
std::string FormatLedgerTime(std::chrono::system_clock::time_point t);

std::vector<MigrationFile> LoadMigrations(std::span<const MigrationScript> folder);
base::Result<std::int64_t> UserVersion(Conn& conn);
// Compiled-in migrations not yet applied, never below 0.
base::Result<std::int64_t> PendingMigrations(Conn& conn, std::span<const MigrationScript> folder);
base::Status EnsureLedger(Conn& conn, const std::vector<MigrationFile>& files, std::int64_t user_version);
base::Status VerifyLedger(Conn& conn, const std::vector<MigrationFile>& files, std::int64_t user_version);
base::Status ApplyOne(Conn& conn, const MigrationFile& file, std::chrono::system_clock::time_point at);
base::Status ApplyMigrations(Conn& conn, std::span<const MigrationScript> folder, const NowFunc& now);

}  // namespace tovu::sqlitedb
