// The call log in the database's call_log table: one row per finished call,
// listed newest first, purged by age. Each entry really added is announced as
// "history:appended" once the caller's transaction has committed (at once
// outside a transaction), so a rolled-back or repeated append never raises a
// second missed-call notice.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/log.hpp"
#include "domain/vorsa/history/history.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::historysqlite {

using Time = std::chrono::system_clock::time_point;

class Store final : public vorsa::port::HistoryLog {
 public:
  // bus may be null (nothing is announced). Runs Purge once with the clock's
  // time; its error fails New, and the caller then uses another history log.
  static base::Result<std::unique_ptr<Store>> New(std::shared_ptr<sqlitedb::Database> db,
                                                  std::shared_ptr<shared::port::EventBus> bus,
                                                  std::shared_ptr<shared::port::Clock> clock, int retentionDays,
                                                  base::Logger log = {});

  // Through sqlitedb::From: joins the caller's transaction. An identifier
  // already stored leaves its row as it is and announces nothing.
  base::Status Append(const base::Context& ctx, const history::CallLogEntry& entry) override;
  // Through sqlitedb::From. An unknown identifier is no error.
  base::Status Delete(const base::Context& ctx, std::string_view entryID) override;
  // Newest first, at most limit (512 when limit <= 0), on the database handle:
  // never inside a unit of work. A row the domain refuses is left out and
  // logged; a failed query gives an empty list.
  std::vector<history::CallLogEntry> List(const base::Context& ctx, int limit) override;
  // Removes entries started more than the retention (in 24-hour days) before
  // now; a retention of 0 or less keeps everything. On the database handle.
  base::Status Purge(Time now);

 private:
  Store(std::shared_ptr<sqlitedb::Database> db, std::shared_ptr<shared::port::EventBus> bus,
        std::shared_ptr<shared::port::Clock> clock, int retentionDays, base::Logger log);

  std::shared_ptr<sqlitedb::Database> db_;
  std::shared_ptr<shared::port::EventBus> bus_;
  std::shared_ptr<shared::port::Clock> clock_;
  int retentionDays_;
  base::Logger log_;
};

}  // namespace tovu::historysqlite
