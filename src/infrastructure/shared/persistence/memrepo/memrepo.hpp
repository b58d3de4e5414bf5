// Repositories held in memory, for running without a database: the same
// rules as the stored ones, nothing survives the process.
#pragma once

#include <map>
#include <set>
#include <shared_mutex>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "domain/vorsa/account/account.hpp"

namespace tovu::memrepo {

// The SIP accounts. Save keeps a copy and every read hands out copies, so a
// caller that changes an account it was given changes nothing until it saves
// it. A deleted account's identifier can never be saved again. Safe to use
// from any thread.
class Accounts final : public vorsa::port::AccountRepo {
 public:
  // A deleted identifier wraps shared::port::ErrNotFound; a second live
  // default outbound account wraps account::ErrDefaultTaken.
  base::Status Save(const base::Context& ctx, const account::SipAccount& a) override;
  base::Result<account::SipAccount> ByID(const base::Context& ctx, const account::ID& id) override;
  // Live accounts, oldest first (creation time, then identifier).
  base::Result<std::vector<account::SipAccount>> List(const base::Context& ctx) override;
  base::Result<std::vector<account::SipAccount>> AllEnabled(const base::Context& ctx) override;
  // An unknown or already deleted identifier wraps ErrNotFound.
  base::Status Delete(const base::Context& ctx, const account::ID& id) override;

 private:
  std::vector<account::SipAccount> Live(bool enabled_only) const;

  mutable std::shared_mutex mu_;
  std::map<account::ID, account::SipAccount> accounts_;
  std::set<account::ID> deleted_;
};

}  // namespace tovu::memrepo
