// The text conversations in the database's call_msg table: one row per
// message, written once and afterwards changed only in its status and
// failure code, so its sequence number stays its place in the thread. Every
// statement runs on the database handle, never inside a unit of work.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "base/log.hpp"
#include "domain/vorsa/messaging/messaging.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::messagesqlite {

class Store final : public vorsa::port::MessageRepo {
 public:
  explicit Store(std::shared_ptr<sqlitedb::Database> db, base::Logger log = {});

  // Gives every message stored without an account to this one (an empty
  // identifier changes nothing); how many.
  base::Result<std::int64_t> AssignOrphans(std::string_view accountID) override;
  // Threads by (account, peer) in the order of their first stored message,
  // each with its messages in stored order. A row that cannot be read is left
  // out and logged.
  base::Result<std::vector<vorsa::port::PeerThread>> LoadAll() override;
  // In one transaction: inserts new messages; a stored one takes the saved
  // status and failure code only while it is still pending, so a late save of
  // an older copy of the thread never takes a sent, failed or received
  // message back. Its body never changes. Any failure leaves every row as it was.
  base::Status SaveMessages(std::string_view accountID, std::string_view peer,
                            const std::vector<messaging::Message>& messages) override;

 private:
  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<sqlitedb::UnitOfWork> uow_;
  base::Logger log_;
};

}  // namespace tovu::messagesqlite
