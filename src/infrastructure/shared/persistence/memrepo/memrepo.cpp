/*
 * Keeps accounts in a map under a shared mutex and records deletions in a separate set: the entry
 * itself stays in the map, so a lookup has to consult both. Save and Delete hold the lock
 * exclusively across check and change, while ByID and Live share it. List and AllEnabled differ
 * only in the flag they pass to Live.
 */
#include "infrastructure/shared/persistence/memrepo/memrepo.hpp"

#include <mutex>

namespace tovu::memrepo {

using shared::port::ErrNotFound;

base::Status Accounts::Save(const base::Context&, const account::SipAccount& a) {
  account::SipAccount copy = a;
  (void)copy.DrainEvents();  // the stored state, not the caller's pending announcements
  std::unique_lock lock(mu_);
  const account::ID& id = a.ID();
  if (deleted_.contains(id)) return base::Fail(base::Errorf("account {}: {}", id.String(), ErrNotFound));
  if (a.DefaultOutbound()) {
    // Deleted entries keep their default flag in the map, so they are skipped here, as is the
    // account itself: saving the current default again must pass.
    for (const auto& [other_id, other] : accounts_) {
      if (other_id != id && !deleted_.contains(other_id) && other.DefaultOutbound()) {
        return base::Fail(base::Errorf("account {}: {}", id.String(), account::ErrDefaultTaken));
      }
    }
  }
  accounts_.insert_or_assign(id, std::move(copy));
  return {};
}

base::Result<account::SipAccount> Accounts::ByID(const base::Context&, const account::ID& id) {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(id);
  if (it == accounts_.end() || deleted_.contains(id)) {
    return base::Fail(base::Errorf("account {}: {}", id.String(), ErrNotFound));
  }
  return it->second;
}

base::Result<std::vector<account::SipAccount>> Accounts::List(const base::Context&) { return Live(false); }

base::Result<std::vector<account::SipAccount>> Accounts::AllEnabled(const base::Context&) { return Live(true); }

base::Status Accounts::Delete(const base::Context&, const account::ID& id) {
  std::unique_lock lock(mu_);
  if (!accounts_.contains(id) || deleted_.contains(id)) {
    return base::Fail(base::Errorf("account {}: {}", id.String(), ErrNotFound));
  }
  // Marking instead of erasing is what lets Save refuse this identifier later.
  deleted_.insert(id);
  return {};
}

std::vector<account::SipAccount> Accounts::Live(bool enabled_only) const {
  std::vector<account::SipAccount> out;
  {
    std::shared_lock lock(mu_);
    // These pointers lead into the map, so the copies have to be made before the lock is released.
    std::vector<const account::SipAccount*> live;
    for (const auto& [id, a] : accounts_) {
      if (!deleted_.contains(id) && (!enabled_only || a.Enabled())) live.push_back(&a);
    }
    for (const auto* a : account::OldestFirst(live)) out.push_back(*a);
  }
  return out;
}

}  // namespace tovu::memrepo
