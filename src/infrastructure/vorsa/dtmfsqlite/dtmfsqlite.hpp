// The DTMF timeline of every call in the database's call_dtmf table: one
// immutable row per key, sent or received, read back per call in the order
// keyed, purged with the call history's retention. Every statement runs on
// the database handle, never inside a unit of work.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/log.hpp"
#include "domain/vorsa/call/call.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::dtmfsqlite {

using Time = std::chrono::system_clock::time_point;

class Store final : public vorsa::port::DtmfLog {
 public:
  // Runs Purge once with the clock's time; its error fails New (the caller
  // then runs without a DTMF log).
  static base::Result<std::unique_ptr<Store>> New(std::shared_ptr<sqlitedb::Database> db,
                                                  std::shared_ptr<shared::port::Clock> clock, int retentionDays,
                                                  base::Logger log = {});

  base::Status Append(std::string_view callID, const call::DtmfSignal& signal) override;
  // In the order appended; a stored row that is no valid key is left out and logged.
  base::Result<std::vector<call::DtmfSignal>> ByCall(std::string_view callID) override;
  // Removes keys older than the retention (24-hour days); 0 or less keeps all.
  base::Status Purge(Time now);

 private:
  Store(std::shared_ptr<sqlitedb::Database> db, int retentionDays, base::Logger log);

  std::shared_ptr<sqlitedb::Database> db_;
  int retentionDays_;
  base::Logger log_;
};

}  // namespace tovu::dtmfsqlite
