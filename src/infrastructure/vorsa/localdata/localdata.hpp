// Erasing the personal data the database holds: the call log, the recording
// records, the messages, the DTMF timelines and the address book with both
// of its search indexes. The SIP accounts, the settings (a file of their
// own) and the migration ledger stay.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::localdata {

// A table that holds personal data and the statement that empties it. The
// two contact search indexes are full-text tables that keep their own text,
// so an ordinary DELETE empties them (the "delete-all" command is for
// full-text tables whose text lives elsewhere).
struct Table {
  std::string_view Name;
  std::string_view Empty;
};

// In the order they are emptied: indexes and children before what they
// point at.
std::span<const Table> PersonalTables();

// Empties every personal table in one transaction: all of them or, on a
// failure ("clear: <statement>: <cause>"), none. Then, each failure only
// logged: compacts the file so the erased rows leave no free pages behind,
// empties the write-ahead log, and replaces the backup beside the database
// (PATH.bak) with a copy of the erased one, or removes it when that fails,
// so that no copy of the erased data stays.
base::Status ClearTables(const base::Context& ctx, const std::shared_ptr<sqlitedb::Database>& db,
                         const base::Logger& log);

}  // namespace tovu::localdata
