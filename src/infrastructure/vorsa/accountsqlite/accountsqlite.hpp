// The SIP accounts in the database's accounts table. Deleted accounts stay as
// soft-deleted rows whose identifiers can never be saved again; the database's
// partial unique index keeps at most one live default outbound account. Every
// statement goes through sqlitedb::From, so inside a unit of work the store
// joins the caller's transaction. Publishes no events.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/log.hpp"
#include "domain/vorsa/account/account.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::accountsqlite {

class Store final : public vorsa::port::AccountRepo {
 public:
  // clock gives the deletion times; log receives the rows skipped by the lists.
  Store(std::shared_ptr<sqlitedb::Database> db, std::shared_ptr<shared::port::Clock> clock, base::Logger log = {});

  // Inserts, or updates a live row. A deleted account wraps
  // shared::port::ErrNotFound; a second live default wraps account::ErrDefaultTaken.
  base::Status Save(const base::Context& ctx, const account::SipAccount& a) override;
  base::Result<account::SipAccount> ByID(const base::Context& ctx, const account::ID& id) override;
  // Live accounts, oldest first (creation time, then identifier). A row the
  // domain no longer accepts is left out and logged, so that one damaged
  // account cannot keep every other one from starting.
  base::Result<std::vector<account::SipAccount>> List(const base::Context& ctx) override;
  // The same, enabled ones only.
  base::Result<std::vector<account::SipAccount>> AllEnabled(const base::Context& ctx) override;
  // Soft delete; an unknown or already deleted account wraps ErrNotFound.
  base::Status Delete(const base::Context& ctx, const account::ID& id) override;

 private:
  base::Result<std::vector<account::SipAccount>> Query(const base::Context& ctx, bool enabled_only);

  std::shared_ptr<sqlitedb::Database> db_;
  std::shared_ptr<shared::port::Clock> clock_;
  base::Logger log_;
};

}  // namespace tovu::accountsqlite
