// The metadata of finished recordings in the database's call_rec table: where
// each WAV file lies, its time span, size, digest and whether it failed.
// Rows are purged by their start time with the same retention as the WAV
// files, whose purge goes by modification time (the end of the recording).
// The start comes first, so a row goes no later than its file (bar the hour a
// daylight-saving change moves the files' calendar-day cut-off), and a file
// outlives its row by about the length of its call, until a later daily
// purge. Every statement runs on the database handle, never inside a unit of
// work.
#pragma once

#include <memory>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/log.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::recordingsqlite {

using Time = std::chrono::system_clock::time_point;

class Store final : public vorsa::port::RecordingRepo {
 public:
  // Runs Purge with `now`; its error fails New (the caller then runs without
  // stored recording metadata).
  static base::Result<std::unique_ptr<Store>> New(std::shared_ptr<sqlitedb::Database> db, int retentionDays, Time now,
                                                  base::Logger log = {});

  // Every stored recording in the order saved, rebuilt as stored. A row that
  // cannot be read is left out and logged.
  base::Result<std::vector<recording::Recording>> List(const base::Context& ctx) override;
  // A recording whose identifier is stored already leaves that row as it is.
  // One still running is stored with an end time of 0 (read back as none).
  base::Status Save(const base::Context& ctx, const recording::Recording& rec) override;
  // Removes recordings started more than the retention (24-hour days) before
  // now; 0 or less keeps everything.
  base::Status Purge(Time now);

 private:
  Store(std::shared_ptr<sqlitedb::Database> db, int retentionDays, base::Logger log);

  std::shared_ptr<sqlitedb::Database> db_;
  int retentionDays_;
  base::Logger log_;
};

}  // namespace tovu::recordingsqlite
