// Watches the presence of the user's favourite contacts through the default
// account and folds each contact's watched addresses into one shown state,
// announced as "presence:changed".
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/presence/presence.hpp"

namespace tovu::application::presence {

namespace dp = domain::presence;

inline constexpr std::size_t kMaxWatched = 50;

struct Favourite {
  std::string ID;
  std::vector<std::string> SipAddresses;  // in the contact's order
};

// Where the favourites and the accounts come from; the composition root
// adapts the contact and account services to these.

// The favourite contacts, in the order the contact book lists them.
class FavouriteSource {
 public:
  virtual ~FavouriteSource() = default;
  virtual base::Result<std::vector<Favourite>> Favourites(const base::Context& ctx) = 0;
};

class AccountSource {
 public:
  virtual ~AccountSource() = default;
  // The account watches go through; empty for none.
  virtual std::string DefaultID() const = 0;
  // The enabled accounts, in listed order: where the own presence goes.
  virtual base::Result<std::vector<std::string>> EnabledIDs(const base::Context& ctx) = 0;
};

struct OwnStatus {
  std::string Availability;
  dp::State State;        // empty before the first document
  std::string Published;  // "", "pending", "accepted" or "refused"
  int Code = 0;
  friend bool operator==(const OwnStatus&, const OwnStatus&) = default;
};

struct Deps {
  std::shared_ptr<FavouriteSource> Contacts;   // may be null: nothing is watched
  std::shared_ptr<AccountSource> Accounts;     // may be null: no account
  std::shared_ptr<vorsa::port::SipPresence> Sip;
  std::shared_ptr<shared::port::EventBus> Bus;
  std::shared_ptr<shared::port::Clock> Clock;
  base::Logger Log;
  bool DoNotDisturb = false;
  std::string Availability;
};

class Service {
 public:
  explicit Service(Deps deps);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Follows contact, account and call events on the bus (handlers use ctx)
  // and runs both refreshes once; the function returned ends the
  // subscriptions.
  shared::port::EventBus::EndFunc Start(const base::Context& ctx);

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

  // Builds the own presence document and hands it to every enabled account
  // that lacks it, withdrawing it from accounts no longer enabled;
  // announces "presence:own" when anything moved.
  void RefreshOwn(const base::Context& ctx);
  void SetAvailability(const base::Context& ctx, std::string availability);
  void CallStarted(const base::Context& ctx, const std::string& callID);
  void CallEnded(const base::Context& ctx, const std::string& callID);
  void SetDoNotDisturb(const base::Context& ctx, bool on);
  // The server's verdict on a publication of any account.
  void OnPresencePublish(const base::Context& ctx, const vorsa::port::PublishOutcome& outcome);
  OwnStatus Own() const;

 private:
  struct Change {
    std::string ContactID;
    dp::State State;
  };
  std::vector<Change> RecomputeLocked();
  void Publish(std::vector<Change> changes);
  OwnStatus OwnLocked() const;
  void PublishOwn(OwnStatus st);

  Deps deps_;
  mutable std::mutex mu_;
  std::string account_;
  std::vector<std::string> order_;                          // watched addresses, first-seen order
  std::map<std::string, std::vector<std::string>> targets_;  // address -> contact ids
  std::map<std::string, dp::View> views_;
  std::map<std::string, dp::State> states_;
  bool watched_ = false;  // the SIP layer holds account_ and order_

  std::set<std::string> calls_;
  bool dnd_ = false;
  std::string avail_;
  std::optional<dp::Publication> own_;
  std::set<std::string> pubTo_;  // accounts holding the current document
  std::string outcome_;
  int code_ = 0;
};

}  // namespace tovu::application::presence
