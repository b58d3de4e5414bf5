// The services the presence service reads its favourites and accounts from.
#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "application/vorsa/presence/presence.hpp"

namespace tovu::application::presence {

base::Result<std::vector<Favourite>> ContactFavourites::Favourites(const base::Context& ctx) {
  vorsa::port::ContactQuery q;
  q.FavoritesOnly = true;  // no text, no group, no limit
  auto page = contacts_->List(ctx, q);
  if (!page) return base::Fail(page.error());
  std::vector<Favourite> out;
  out.reserve(page->Contacts.size());
  for (const auto& c : page->Contacts) {
    // A contact with no SIP method still yields a favourite, with an empty SipAddresses, so the
    // result has one entry for each contact on the page, in page order.
    Favourite f{c.ID().String(), {}};
    for (const auto& m : c.Methods()) {
      // Methods of other kinds are dropped, and the SIP ones keep their order within the contact.
      if (m.Kind() == contact::KindSip) f.SipAddresses.push_back(m.Value());
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string ServiceAccounts::DefaultID() const { return accounts_->DefaultID(); }

base::Result<std::vector<std::string>> ServiceAccounts::EnabledIDs(const base::Context& ctx) {
  auto all = accounts_->List(ctx);
  if (!all) return base::Fail(all.error());
  std::vector<std::string> out;
  for (const auto& a : *all) {
    // Disabled accounts are left out; if none is enabled the result is an empty list, not an
    // error.
    if (a.Enabled()) out.push_back(a.ID().String());
  }
  return out;
}

}  // namespace tovu::application::presence
