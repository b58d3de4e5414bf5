/*
 * Stores the metadata of recordings as rows and rebuilds them from those rows. New clears out
 * expired rows before it hands over a store; after that Save and List go straight to the shared
 * database handle, and the store keeps no copy of the rows. Times travel as Unix milliseconds,
 * with 0 standing for no end time in both directions.
 */
#include "infrastructure/vorsa/recordingsqlite/recordingsqlite.hpp"

namespace tovu::recordingsqlite {

Store::Store(std::shared_ptr<sqlitedb::Database> db, int retentionDays, base::Logger log)
    : db_(std::move(db)), retentionDays_(retentionDays), log_(std::move(log)) {}

base::Result<std::unique_ptr<Store>> Store::New(std::shared_ptr<sqlitedb::Database> db, int retentionDays, Time now,
                                                base::Logger log) {
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  std::unique_ptr<Store> s(new Store(std::move(db), retentionDays, std::move(log)));
  if (auto st = s->Purge(now); !st) return base::Fail(st.error());
  return s;
}

base::Status Store::Save(const base::Context& ctx, const recording::Recording& rec) {
  const auto ended = rec.EndedAt();
  // The values must stay in the order of the column list. A row skipped by OR IGNORE is no error,
  // so Save then reports success without having written anything.
  auto r = db_->Exec(ctx,
                     "INSERT OR IGNORE INTO call_rec (id, call_id, path, format, channel_mode, started_at, ended_at, "
                     "size_bytes, sha256, failed) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {rec.ID(), rec.CallID().String(), rec.Path(), recording::Recording::Format(),
                      recording::Recording::ChannelMode(), sqlitedb::UnixMillis(rec.StartTime()),
                      ended ? sqlitedb::UnixMillis(*ended) : std::int64_t{0}, rec.SizeBytes(), rec.Sha256(),
                      rec.Failed()});
  if (!r) return base::Fail(base::Errorf("recordingsqlite: save: {}", r.error()));
  return {};
}

base::Result<std::vector<recording::Recording>> Store::List(const base::Context& ctx) {
  auto rows = db_->Query(ctx,
                         "SELECT id, call_id, path, format, channel_mode, started_at, ended_at, size_bytes, sha256, "
                         "failed FROM call_rec ORDER BY seq");
  if (!rows) return base::Fail(base::Errorf("recordingsqlite: list: {}", rows.error()));
  std::vector<recording::Recording> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::string id, call_id, path, format, channel_mode, sha256;
    std::int64_t started = 0, ended = 0, size = 0, failed = 0;
    // Scan fills by position, so its arguments follow the SELECT. The format and channel mode are
    // read but not passed on, as Rehydrate takes neither.
    if (auto st = row.Scan(id, call_id, path, format, channel_mode, started, ended, size, sha256, failed); !st) {
      const std::string row_id = row.TextAt(0);
      log_.Warn("recordingsqlite: stored recording skipped", {{"id", row_id}, {"err", st.error()}});
      continue;
    }
    std::optional<Time> ended_at;
    if (ended != 0) ended_at = sqlitedb::FromUnixMillis(ended);
    out.push_back(recording::Recording::Rehydrate(std::move(id), call::ID(std::move(call_id)), std::move(path),
                                                  sqlitedb::FromUnixMillis(started), ended_at, size,
                                                  std::move(sha256), failed != 0));
  }
  return out;
}

base::Status Store::Purge(Time now) {
  // Without this return, a retention of 0 would put the cutoff at now and delete every earlier
  // recording.
  if (retentionDays_ <= 0) return {};
  // With 30 days and now at noon UTC on 31 March, the cutoff is noon UTC on 1 March. A recording
  // started exactly then stays, because the comparison is strict.
  const Time cutoff = now - std::chrono::hours(24) * retentionDays_;
  auto r = db_->Exec(base::Context::Background(), "DELETE FROM call_rec WHERE started_at < ?",
                     {sqlitedb::UnixMillis(cutoff)});
  if (!r) return base::Fail(base::Errorf("recordingsqlite: retention purge: {}", r.error()));
  return {};
}

}  // namespace tovu::recordingsqlite
