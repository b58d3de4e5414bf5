/*
 * Writes conversation messages to the call_msg table and rebuilds the threads from it. Saves go
 * through a unit of work, so a batch is stored whole or not at all, while loading and handing over
 * orphans use the database handle directly. The order of rows by seq is what later gives both the
 * order of threads and that of the messages in them. Failures come back with a prefix naming the
 * step that failed.
 */
#include "infrastructure/vorsa/messagesqlite/messagesqlite.hpp"

#include <map>
#include <utility>

namespace tovu::messagesqlite {
namespace {

const base::Context kBackground = base::Context::Background();

// The cause that sqlitedb's "begin" or "commit" error wraps.
const base::Error& Cause(const base::Error& err) { return err.Causes().empty() ? err : err.Causes().front(); }

}  // namespace

// db_ is declared before uow_ and so copies the pointer first; only then may uow_ move from the
// parameter.
Store::Store(std::shared_ptr<sqlitedb::Database> db, base::Logger log)
    : db_(db), uow_(sqlitedb::NewUnitOfWork(std::move(db))), log_(std::move(log)) {}

base::Status Store::SaveMessages(std::string_view accountID, std::string_view peer,
                                 const std::vector<messaging::Message>& messages) {
  if (messages.empty()) return {};
  // These flags tell afterwards where a failure arose: began still false means the transaction
  // never opened, saved true means the body finished and the commit failed. Otherwise the error
  // came from the body and already has its prefix.
  bool began = false, saved = false;
  auto st = uow_->WithinTx(kBackground, [&](const base::Context& ctx) -> base::Status {
    began = true;
    auto& ex = sqlitedb::From(ctx, *db_);
    for (const auto& m : messages) {
      // For a known id the last placeholder, bound to Pending, limits the update to rows still
      // pending. Saving Pending over a row stored as Sent changes nothing and is no error.
      auto r = ex.Exec(ctx,
                       "INSERT INTO call_msg (id, account_id, peer, direction, body, status, fail_code, at) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                       "ON CONFLICT (id) DO UPDATE SET status = excluded.status, fail_code = excluded.fail_code "
                       "WHERE call_msg.status = ?",
                       {m.ID(), accountID, peer, static_cast<int>(m.Direction()), m.Body(),
                        static_cast<int>(m.Status()), m.FailCode(), sqlitedb::UnixMillis(m.At()),
                        static_cast<int>(messaging::Status::Pending)});
      if (!r) return base::Fail(base::Errorf("messagesqlite: save: {}", r.error()));
    }
    saved = true;
    return {};
  });
  if (st) return {};
  if (!began) return base::Fail(base::Errorf("messagesqlite: begin: {}", Cause(st.error())));
  if (saved) return base::Fail(base::Errorf("messagesqlite: commit: {}", Cause(st.error())));
  return st;
}

base::Result<std::vector<vorsa::port::PeerThread>> Store::LoadAll() {
  auto rows = db_->Query(kBackground,
                         "SELECT id, account_id, peer, direction, body, status, fail_code, at FROM call_msg "
                         "ORDER BY seq");
  if (!rows) return base::Fail(base::Errorf("messagesqlite: load: {}", rows.error()));
  std::vector<vorsa::port::PeerThread> threads;
  // Holds positions and not pointers, because threads may reallocate as it grows.
  std::map<std::pair<std::string, std::string>, std::size_t> index;
  for (const auto& row : *rows) {
    std::string id, account, peer, body;
    int direction = 0, status = 0, fail_code = 0;
    std::int64_t at = 0;
    if (auto st = row.Scan(id, account, peer, direction, body, status, fail_code, at); !st) {
      // Read separately, since the failed Scan may not have filled id.
      const std::string row_id = row.TextAt(0);
      log_.Warn("messagesqlite: stored message skipped", {{"id", row_id}, {"err", st.error()}});
      continue;
    }
    // The size before the push is the new thread's position. Rows for A, B, A give positions 0, 1
    // and 0 again.
    auto [it, added] = index.try_emplace({account, peer}, threads.size());
    if (added) threads.push_back(vorsa::port::PeerThread{account, peer, {}});
    threads[it->second].Messages.push_back(messaging::RehydrateMessage(
        std::move(id), static_cast<messaging::Direction>(direction), std::move(body),
        static_cast<messaging::Status>(status), fail_code, sqlitedb::FromUnixMillis(at)));
  }
  return threads;
}

base::Result<std::int64_t> Store::AssignOrphans(std::string_view accountID) {
  // Without this check the update would set empty accounts to empty and still count them.
  if (accountID.empty()) return 0;
  auto n = db_->Exec(kBackground, "UPDATE call_msg SET account_id = ? WHERE account_id = ''", {accountID});
  if (!n) return base::Fail(base::Errorf("messagesqlite: assign orphans: {}", n.error()));
  return *n;
}

}  // namespace tovu::messagesqlite
