/*
 * Maps dialled keys to rows of call_dtmf and back. New builds the store and purges once before
 * handing it out, Append writes one row, and ByCall rebuilds signals through the domain
 * constructor, so a damaged row costs one key and not the whole call. Statement failures come back
 * as errors with a dtmfsqlite prefix.
 */
#include "infrastructure/vorsa/dtmfsqlite/dtmfsqlite.hpp"

namespace tovu::dtmfsqlite {
namespace {
const base::Context kBackground = base::Context::Background();
}  // namespace

Store::Store(std::shared_ptr<sqlitedb::Database> db, int retentionDays, base::Logger log)
    : db_(std::move(db)), retentionDays_(retentionDays), log_(std::move(log)) {}

base::Result<std::unique_ptr<Store>> Store::New(std::shared_ptr<sqlitedb::Database> db,
                                                std::shared_ptr<shared::port::Clock> clock, int retentionDays,
                                                base::Logger log) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<Store> s(new Store(std::move(db), retentionDays, std::move(log)));
  if (auto st = s->Purge(clock->Now()); !st) return base::Fail(st.error());
  return s;
}

base::Status Store::Append(std::string_view callID, const call::DtmfSignal& signal) {
  // A valid key is one ASCII character.
  const std::string digit(1, static_cast<char>(signal.Digit()));
  auto r = db_->Exec(kBackground, "INSERT INTO call_dtmf (call_id, direction, digit, at) VALUES (?, ?, ?, ?)",
                     {callID, static_cast<int>(signal.Direction()), digit, sqlitedb::UnixMillis(signal.At())});
  if (!r) return base::Fail(base::Errorf("dtmfsqlite: append: {}", r.error()));
  return {};
}

base::Result<std::vector<call::DtmfSignal>> Store::ByCall(std::string_view callID) {
  auto rows = db_->Query(kBackground, "SELECT seq, direction, digit, at FROM call_dtmf WHERE call_id = ? ORDER BY seq",
                         {callID});
  if (!rows) return base::Fail(base::Errorf("dtmfsqlite: query: {}", rows.error()));
  std::vector<call::DtmfSignal> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    std::int64_t seq = 0, at = 0;
    int direction = 0;
    std::string digit;
    // Stands as the reason when the scan succeeds but the text is empty or longer than one byte.
    base::Result<call::DtmfSignal> signal = base::Fail(base::Error("not one character"));
    if (auto st = row.Scan(seq, direction, digit, at); !st) {
      signal = base::Fail(st.error());
    } else if (digit.size() == 1) {
      // Through unsigned char, since a plain char may be signed and a byte above 127 would turn
      // into a huge code point.
      signal = call::NewDtmfSignal(static_cast<unsigned char>(digit[0]), static_cast<call::DtmfDirection>(direction),
                                   sqlitedb::FromUnixMillis(at));
    }
    if (!signal) {
      log_.Warn("dtmfsqlite: stored key skipped", {{"call", callID}, {"seq", seq}, {"err", signal.error()}});
      continue;
    }
    out.push_back(*signal);
  }
  return out;
}

base::Status Store::Purge(Time now) {
  if (retentionDays_ <= 0) return {};
  // With 30 days, a key exactly 30 days old equals the cutoff and stays; one a millisecond older
  // goes.
  const Time cutoff = now - std::chrono::hours(24) * retentionDays_;
  auto r = db_->Exec(kBackground, "DELETE FROM call_dtmf WHERE at < ?", {sqlitedb::UnixMillis(cutoff)});
  if (!r) return base::Fail(base::Errorf("dtmfsqlite: retention purge: {}", r.error()));
  return {};
}

}  // namespace tovu::dtmfsqlite
