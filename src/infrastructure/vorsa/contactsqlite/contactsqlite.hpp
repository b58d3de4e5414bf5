// The address book in the database: contacts with their methods, contact
// groups and the full-text index the search uses. Deleted contacts and groups
// stay as tombstone rows whose identifiers can never be saved again. Every
// statement goes through sqlitedb::From, so a caller's transaction is joined.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/log.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::contactsqlite {

class Store final : public vorsa::port::ContactRepo, public vorsa::port::ContactGroupRepo {
 public:
  // clock stamps deletions; log receives the stored contacts a read skips.
  Store(std::shared_ptr<sqlitedb::Database> db, std::shared_ptr<shared::port::Clock> clock, base::Logger log = {});

  // Inserts or updates one contact with its methods and full-text row in one
  // transaction. A missing group wraps contact::ErrGroupNotFound; a deleted
  // contact's id wraps shared::port::ErrNotFound.
  base::Status Save(const base::Context& ctx, const contact::Contact& c) override;
  base::Result<contact::Contact> ByID(const base::Context& ctx, const contact::ID& id) override;
  // Full-text hits first (most relevant first, then name order), then
  // contacts found by number only, in name order; every hit is ranked, and
  // Total counts every match. Relevance: where and how often the terms
  // occur (the name before the organisation before a method, the first word
  // of a field before a later one). A stored contact the
  // domain refuses is left out and logged.
  base::Result<vorsa::port::ContactPage> List(const base::Context& ctx, const vorsa::port::ContactQuery& q) override;
  // Turns a live contact into a tombstone.
  base::Status Delete(const base::Context& ctx, const contact::ID& id) override;
  // Every method of every live contact, by folded name, contact id and place.
  base::Result<std::vector<contact::Entry>> Entries(const base::Context& ctx) override;

  base::Status SaveGroup(const base::Context& ctx, const contact::Group& g) override;
  base::Result<contact::Group> GroupByID(const base::Context& ctx, const contact::GroupID& id) override;
  base::Result<std::vector<contact::Group>> Groups(const base::Context& ctx) override;
  // Marks the group deleted and takes its contacts out of it (their change
  // time stays).
  base::Status DeleteGroup(const base::Context& ctx, const contact::GroupID& id) override;

 private:
  struct Loaded;
  // Rows are kept in a deque: a page of hundreds of contacts grows without
  // moving the rows already read.
  base::Status attachMethods(const base::Context& ctx, std::deque<Loaded>& rows);
  // Each live contact's place in name order, by full-text row (see List).
  struct NameOrder {
    std::int64_t changes = -1, version = -1;  // the database when it was read
    std::vector<std::uint32_t> place;
  };
  base::Result<std::shared_ptr<const NameOrder>> nameOrder(const base::Context& ctx);

  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<sqlitedb::UnitOfWork> uow_;
  std::shared_ptr<shared::port::Clock> clock_;
  base::Logger log_;
  std::mutex orderMu_;
  std::shared_ptr<const NameOrder> order_;  // guarded by orderMu_
};

// The full-text query of a search text: each letter-and-digit term as a
// quoted prefix term, joined by " AND "; empty when the text has no term.
std::string FtsQuery(std::string_view text);

}  // namespace tovu::contactsqlite
