/*
 * Stores finished calls as 45-column rows and rebuilds them as domain entries. RowValues lays an
 * entry out in the order of kColumns, and ScanEntry reads the same order back through Reader, so
 * the column list, the two field arrays and both functions have to change together. Append and
 * Delete go through the caller's context and can join its transaction, while List and Purge use
 * the database handle. Append also queues the announcement for after the commit.
 */
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace tovu::historysqlite {
namespace {

using sqlitedb::Row;
using sqlitedb::Value;

// Values are bound and read by position, so this order is the contract between RowValues and
// ScanEntry. A column added here needs its place in both and a new kColumnCount.
constexpr std::string_view kColumns =
    "id, call_id, account_id, direction, peer, peer_display, result, started_at, answered_at, duration_ms, "
    "mos_min, mos_avg, cid, hid, pid, qid, qnm, gid, gnm, name, phone, email, document, external_code, "
    "external_order, metadata, avg_rtt_ms, avg_jitter_ms, avg_loss_pct, did, tid, rid, mid, wid, nid, ident_id, "
    "call_type, call_class, quality_verdict, quality_score, det_packet_loss, det_robotization, det_one_way, "
    "det_clipping, det_call_drop";
// 12 call and score columns, 13 context texts, metadata, 3 network averages, 9 routing texts,
// verdict and score, 5 detections: 12 + 13 + 1 + 3 + 9 + 2 + 5 = 45.
constexpr std::size_t kColumnCount = 45;

// The context texts in column order, from cid to external_order and from did
// to call_class.
using TextField = std::string history::PlatformContext::*;
// RowValues and ScanEntry both walk this array, so writing and reading cannot drift apart; its
// order still has to match kColumns.
constexpr std::array<TextField, 13> kContextTexts = {
    &history::PlatformContext::ContactID,    &history::PlatformContext::HistoryID,
    &history::PlatformContext::ProtocolID,   &history::PlatformContext::QueueID,
    &history::PlatformContext::QueueName,    &history::PlatformContext::GroupID,
    &history::PlatformContext::GroupName,    &history::PlatformContext::Name,
    &history::PlatformContext::Phone,        &history::PlatformContext::Email,
    &history::PlatformContext::Document,     &history::PlatformContext::ExternalCode,
    &history::PlatformContext::ExternalOrder};
constexpr std::array<TextField, 9> kRoutingTexts = {
    &history::PlatformContext::DID, &history::PlatformContext::TID,     &history::PlatformContext::RID,
    &history::PlatformContext::MID, &history::PlatformContext::WID,     &history::PlatformContext::NID,
    &history::PlatformContext::IdentID, &history::PlatformContext::Type, &history::PlatformContext::Class};

// Placeholders(3) gives "?, ?, ?", and 0 gives an empty string.
std::string Placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// OR IGNORE turns an identifier already stored into zero added rows instead of an error, and
// Append relies on that count.
const std::string kInsert =
    fmt::format("INSERT OR IGNORE INTO call_log ({}) VALUES ({})", kColumns, Placeholders(kColumnCount));
// Newest means last appended: the order is by seq, not by started_at, so a call stored late comes
// first even if it began earlier.
const std::string kList = fmt::format("SELECT {} FROM call_log ORDER BY seq DESC LIMIT ?", kColumns);

// "{}" for no metadata or metadata that cannot be encoded.
std::string MetadataJSON(const std::optional<std::map<std::string, std::string>>& metadata) {
  if (!metadata || metadata->empty()) return "{}";
  try {
    // The replace handler swaps bytes that are not valid UTF-8 for the replacement character,
    // where the default handler would throw and lose the whole map.
    return nlohmann::json(*metadata).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "{}";
  }
}

// Whatever text pairs can be read; anything unreadable is ignored.
std::map<std::string, std::string> ParseMetadata(const std::string& text) {
  std::map<std::string, std::string> out;
  if (text.empty() || text == "{}") return out;
  // With exceptions off, broken text gives a discarded value, which is no object and so ends in an
  // empty map.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& [key, value] : j.items()) {
    // From {"a":"x","b":7} only a is kept.
    if (value.is_string()) out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::vector<Value> RowValues(const history::CallLogEntry& e) {
  const history::PlatformContext ctx = e.Context();
  const history::QualitySummary& q = e.Quality();
  const history::QualityDetail& d = e.Detail();
  std::vector<Value> v;
  v.reserve(kColumnCount);
  v.emplace_back(e.ID());
  v.emplace_back(e.CallID().String());
  v.emplace_back(e.AccountID().String());
  v.emplace_back(static_cast<int>(e.Direction()));
  v.emplace_back(e.Peer());
  v.emplace_back(e.PeerDisplay());
  v.emplace_back(static_cast<int>(e.Result()));
  v.emplace_back(sqlitedb::UnixMillis(e.StartTime()));
  // An unanswered call binds NULL, which ScanEntry tells apart from a stored time of 0.
  std::optional<std::int64_t> answered;
  if (e.AnsweredAt()) answered = sqlitedb::UnixMillis(*e.AnsweredAt());
  v.emplace_back(answered);
  // Cuts towards zero: 61.999999 s is stored as 61999 ms.
  v.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.Duration()).count());
  v.emplace_back(q.MosMin);
  v.emplace_back(q.MosAvg);
  for (TextField f : kContextTexts) v.emplace_back(ctx.*f);
  v.emplace_back(MetadataJSON(ctx.Metadata));
  v.emplace_back(q.AvgRttMs);
  v.emplace_back(q.AvgJitterMs);
  v.emplace_back(q.AvgLossPct);
  for (TextField f : kRoutingTexts) v.emplace_back(ctx.*f);
  // Derived from the detail. ScanEntry steps over both columns, so the copies in the row never
  // override the flags.
  v.emplace_back(static_cast<int>(d.Verdict()));
  v.emplace_back(d.Score());
  // The same order as the loop in ScanEntry; swapping two here alone would exchange their flags on
  // reading.
  for (const history::Detection* det : {&d.PacketLoss, &d.Robotization, &d.OneWay, &d.Clipping, &d.CallDrop}) {
    v.emplace_back(det->Hit);
  }
  return v;
}

// Reads the columns of one row in order; the first failure sticks.
class Reader {
 public:
  explicit Reader(const Row& row) : row_(row) {}
  // After a failure this returns a default value and leaves the row alone, so a caller can read
  // straight through and check Status once. If column 7 fails, the later calls give defaults and
  // the error still names column 7.
  template <class T>
  T Next() {
    T out{};
    if (st_ && i_ < row_.size()) {
      if (auto st = sqlitedb::ScanValue(row_[i_], out); !st) {
        st_ = base::Fail(base::Errorf("column {}: {}", i_, st.error()));
      }
    } else if (st_) {
      st_ = base::Fail(base::Errorf("column {}: missing", i_));
    }
    ++i_;
    return out;
  }
  const base::Status& Status() const { return st_; }

 private:
  // Held by reference: the row has to outlive the reader.
  const Row& row_;
  std::size_t i_ = 0;
  base::Status st_;
};

base::Result<history::CallLogEntry> ScanEntry(const Row& row) {
  Reader r(row);
  history::CallLogInput in;
  history::PlatformContext& ctx = in.Context;
  history::QualitySummary& q = in.Quality;
  in.ID = r.Next<std::string>();
  in.CallID = call::ID(r.Next<std::string>());
  in.AccountID = account::ID(r.Next<std::string>());
  in.Direction = static_cast<call::Direction>(r.Next<int>());
  in.Peer = r.Next<std::string>();
  in.PeerDisplay = r.Next<std::string>();
  // The cast accepts any integer; a value such as 9 is refused later by NewCallLogEntry.
  in.Result = static_cast<history::Result>(r.Next<int>());
  in.StartTime = sqlitedb::FromUnixMillis(r.Next<std::int64_t>());
  // The condition tests for presence, not for zero, so an answer at the epoch itself still counts.
  if (auto answered = r.Next<std::optional<std::int64_t>>()) in.AnsweredAt = sqlitedb::FromUnixMillis(*answered);
  in.Duration = std::chrono::milliseconds(r.Next<std::int64_t>());
  q.MosMin = r.Next<double>();
  q.MosAvg = r.Next<double>();
  for (TextField f : kContextTexts) ctx.*f = r.Next<std::string>();
  ctx.Metadata = ParseMetadata(r.Next<std::string>());
  q.AvgRttMs = r.Next<double>();
  q.AvgJitterMs = r.Next<double>();
  q.AvgLossPct = r.Next<double>();
  for (TextField f : kRoutingTexts) ctx.*f = r.Next<std::string>();
  (void)r.Next<std::int64_t>();  // verdict and score are recomputed from the detail
  (void)r.Next<std::int64_t>();
  history::QualityDetail& d = in.Detail;
  // Copied only now, because q is complete once the three averages above have been read.
  d.Summary = q;
  for (history::Detection* det : {&d.PacketLoss, &d.Robotization, &d.OneWay, &d.Clipping, &d.CallDrop}) {
    det->Hit = r.Next<std::int64_t>() != 0;
  }
  // Checked before building, or the defaults that follow a failed column could pass for a stored
  // entry.
  if (!r.Status()) return base::Fail(r.Status().error());
  return history::NewCallLogEntry(in);
}

}  // namespace

Store::Store(std::shared_ptr<sqlitedb::Database> db, std::shared_ptr<shared::port::EventBus> bus,
             std::shared_ptr<shared::port::Clock> clock, int retentionDays, base::Logger log)
    : db_(std::move(db)),
      bus_(std::move(bus)),
      clock_(std::move(clock)),
      retentionDays_(retentionDays),
      log_(std::move(log)) {}

base::Result<std::unique_ptr<Store>> Store::New(std::shared_ptr<sqlitedb::Database> db,
                                                std::shared_ptr<shared::port::EventBus> bus,
                                                std::shared_ptr<shared::port::Clock> clock, int retentionDays,
                                                base::Logger log) {
  std::unique_ptr<Store> s(new Store(std::move(db), std::move(bus), std::move(clock), retentionDays, std::move(log)));
  // Reads the clock through the store, as the clock parameter has been moved from.
  if (auto st = s->Purge(s->clock_->Now()); !st) return base::Fail(st.error());
  return s;
}

base::Status Store::Append(const base::Context& ctx, const history::CallLogEntry& entry) {
  const std::vector<Value> params = RowValues(entry);
  auto added = sqlitedb::From(ctx, *db_).Exec(ctx, kInsert, params);
  if (!added) return base::Fail(base::Errorf("historysqlite: append: {}", added.error()));
  if (*added == 0 || !bus_) return {};  // already stored: announced the first time
  // Carries the time of the append, which inside a transaction comes before the commit.
  auto event = std::make_shared<history::EventHistoryAppended>(entry, clock_->Now());
  // The callback owns the bus pointer and the event and does not capture the store, so it stays
  // valid if the store is gone by the commit.
  sqlitedb::AfterCommit(ctx, *db_, [bus = bus_, event = std::move(event)] { bus->Publish(event); });
  return {};
}

base::Status Store::Delete(const base::Context& ctx, std::string_view entryID) {
  auto r = sqlitedb::From(ctx, *db_).Exec(ctx, "DELETE FROM call_log WHERE id = ?", {entryID});
  if (!r) return base::Fail(base::Errorf("historysqlite: delete: {}", r.error()));
  return {};
}

std::vector<history::CallLogEntry> Store::List(const base::Context& ctx, int limit) {
  if (limit <= 0) limit = vorsa::port::kHistoryDefaultLimit;
  std::vector<history::CallLogEntry> out;
  // Capped, so a limit of a million reserves room for 512 entries and the vector grows only if
  // that many rows exist.
  out.reserve(static_cast<std::size_t>(std::min(limit, vorsa::port::kHistoryDefaultLimit)));
  std::vector<std::pair<std::string, base::Error>> skipped;
  // Streamed: no copy of the whole result is made before the entries.
  auto st = db_->QueryEach(ctx, kList, {limit}, [&](const Row& row) -> base::Status {
    auto e = ScanEntry(row);
    if (e) {
      out.push_back(std::move(*e));
    } else {
      // Column 0 is the id. It is taken from the raw row because no entry was built to ask.
      skipped.emplace_back(row.TextAt(0), e.error());
    }
    // A refused row also reports success, so the rows after it are still read.
    return {};
  });
  // Entries collected before the failure are dropped too: the caller gets an empty list, not a
  // partial one.
  if (!st) {
    log_.Warn("historysqlite: list failed", {{"err", st.error()}});
    return {};
  }
  // Logged once the connection is free again.
  for (const auto& [id, err] : skipped) log_.Warn("historysqlite: stored entry skipped", {{"id", id}, {"err", err}});
  return out;
}

base::Status Store::Purge(Time now) {
  if (retentionDays_ <= 0) return {};
  // With 90 days, a call that started exactly 90 days ago equals the cutoff and stays, as the
  // comparison is strict.
  const Time cutoff = now - std::chrono::hours(24) * retentionDays_;
  auto r = db_->Exec(base::Context::Background(), "DELETE FROM call_log WHERE started_at < ?",
                     {sqlitedb::UnixMillis(cutoff)});
  if (!r) return base::Fail(base::Errorf("historysqlite: retention purge: {}", r.error()));
  return {};
}

}  // namespace tovu::historysqlite
