// Watches the presence of the user's favourite contacts through the default
// account and folds each contact's watched addresses into one shown state,
// announced as "presence:changed".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/vorsa/presence/presence.hpp"

namespace tovu::application::presence {

namespace dp = domain::presence;

inline constexpr std::size_t kMaxWatched = 50;

struct Favourite {
  std::string ID;
  std::vector<std::string> SipAddresses;  // in the contact's order
};

// The favourite contacts, in the order the contact book lists them.
class FavouriteSource {
 public:
  virtual ~FavouriteSource() = default;
  virtual base::Result<std::vector<Favourite>> Favourites(const base::Context& ctx) = 0;
};

// The account watches go through; empty for none.
class DefaultAccount {
 public:
  virtual ~DefaultAccount() = default;
  virtual std::string DefaultID() const = 0;
};

struct Deps {
  std::shared_ptr<FavouriteSource> Contacts;   // may be null: nothing is watched
  std::shared_ptr<DefaultAccount> Accounts;    // may be null: no account
  std::shared_ptr<vorsa::port::SipPresence> Sip;
  std::shared_ptr<shared::port::EventBus> Bus;
  std::shared_ptr<shared::port::Clock> Clock;
  base::Logger Log;
};

class Service {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Rebuilds the watch list from the favourites (the first 50 distinct SIP
  // addresses) and the default account. The SIP layer is asked again only
  // when the account or the watched list changed, so frequent contact and
  // account events send no new subscriptions.
  void Refresh(const base::Context& ctx);
  // A report from the SIP layer; reports for another account or an address
  // no longer watched are dropped.
  void OnPresence(const base::Context& ctx, const vorsa::port::PresenceReport& report);
  // The contacts with a known state.
  std::map<std::string, dp::State> States() const;

 private:
  struct Change {
    std::string ContactID;
    dp::State State;
  };
  std::vector<Change> RecomputeLocked();
  void Publish(std::vector<Change> changes);

  Deps deps_;
  mutable std::mutex mu_;
  std::string account_;
  std::vector<std::string> order_;                          // watched addresses, first-seen order
  std::map<std::string, std::vector<std::string>> targets_;  // address -> contact ids
  std::map<std::string, dp::View> views_;
  std::map<std::string, dp::State> states_;
  bool watched_ = false;  // the SIP layer holds account_ and order_
};

}  // namespace tovu::application::presence
