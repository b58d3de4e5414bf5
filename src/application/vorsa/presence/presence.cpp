/*
 * Keeps two independent presence pictures: what the favourite contacts are doing, and what this
 * user's own accounts tell others. Refresh and OnPresence feed the first, and both go through
 * RecomputeLocked, which compares new contact states with the stored ones and yields only the
 * differences. Calls, do-not-disturb and availability feed the second; their setters store the
 * input and then call RefreshOwn, which builds the document. One mutex guards all of this state,
 * but it is released before calls to the SIP layer or the bus, because a callback into the service
 * would otherwise lock it again.
 */
#include "application/vorsa/presence/presence.hpp"

#include <algorithm>
#include <utility>

namespace tovu::application::presence {

namespace {

// Orders states so that the highest wins when a contact has several addresses. An empty or
// unlisted state ranks 0 and loses to the four named ones.
int Rank(const dp::State& s) {
  if (s == dp::StateUnavailable) return 1;
  if (s == dp::StateIdle) return 2;
  if (s == dp::StateRinging) return 3;
  if (s == dp::StateBusy) return 4;
  return 0;
}

}  // namespace

// The last two members read deps_ because the parameter has already been moved from. This relies
// on deps_ being declared before them.
Service::Service(Deps deps) : deps_(std::move(deps)), dnd_(deps_.DoNotDisturb), avail_(deps_.Availability) {}

shared::port::EventBus::EndFunc Service::Start(const base::Context& ctx) {
  std::vector<shared::port::EventBus::EndFunc> ends;
  for (std::string_view name : {"contact:created", "contact:updated", "contact:deleted", "contact:imported",
                                "account:created", "account:updated", "account:registered",
                                "account:registrationFailed", "account:unregistered"}) {
    // The handlers hold a bare this pointer and a copy of ctx, so the returned end function has to
    // run before the service is destroyed.
    ends.push_back(deps_.Bus->Subscribe(name, [this, ctx](const shared::EventPtr&) {
      Refresh(ctx);
      RefreshOwn(ctx);
    }));
  }
  ends.push_back(deps_.Bus->Subscribe("call:created", [this, ctx](const shared::EventPtr& e) {
    if (auto c = std::dynamic_pointer_cast<const call::EventCallCreated>(e)) CallStarted(ctx, c->CallID.String());
  }));
  ends.push_back(deps_.Bus->Subscribe("call:ended", [this, ctx](const shared::EventPtr& e) {
    if (auto c = std::dynamic_pointer_cast<const call::EventCallEnded>(e)) CallEnded(ctx, c->CallID.String());
  }));
  ends.push_back(deps_.Bus->Subscribe("call:policyChanged", [this, ctx](const shared::EventPtr& e) {
    if (auto p = std::dynamic_pointer_cast<const call::EventCallPolicyChanged>(e)) {
      // An empty mode counts as off, just like "off" itself.
      SetDoNotDisturb(ctx, !p->Dnd.empty() && p->Dnd != "off");
    }
  }));
  // The first refresh follows the subscriptions, so a change arriving in between is not missed.
  Refresh(ctx);
  RefreshOwn(ctx);
  return [ends = std::move(ends)] {
    for (const auto& end : ends) end();
  };
}

void Service::Refresh(const base::Context& ctx) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> targets;
  if (deps_.Contacts) {
    auto favs = deps_.Contacts->Favourites(ctx);
    if (!favs) {
      deps_.Log.Warn("presence: the favorites could not be read", {{"err", favs.error()}});
      // A failed read leaves the current watches and states in place instead of treating the list
      // as empty.
      return;
    }
    for (const auto& fav : *favs) {
      for (const auto& addr : fav.SipAddresses) {
        auto it = targets.find(addr);
        if (it == targets.end()) {
          // Goes on rather than stopping at the limit: a later contact may share an address that
          // is already watched and must still be attached to it.
          if (order.size() >= kMaxWatched) continue;
          order.push_back(addr);
          it = targets.emplace(addr, std::vector<std::string>{}).first;
        }
        it->second.push_back(fav.ID);
      }
    }
  }
  const std::string account = deps_.Accounts ? deps_.Accounts->DefaultID() : std::string();

  std::string previous;
  bool endOld = false, watchNew = false;
  std::vector<Change> changes;
  {
    std::lock_guard lock(mu_);
    previous = account_;
    const bool accountChanged = previous != account;
    const bool listChanged = order != order_;
    account_ = account;
    // The views were learned through the previous account and say nothing about the new one.
    if (accountChanged) views_.clear();
    // Has to run before targets is moved from on the next line.
    std::erase_if(views_, [&](const auto& v) { return !targets.contains(v.first); });
    targets_ = std::move(targets);
    order_ = order;
    changes = RecomputeLocked();
    endOld = accountChanged && !previous.empty();
    // Unchanged watches stay as they are: asking again would send a new
    // SUBSCRIBE per address on every contact or account event.
    watchNew = !account.empty() && (accountChanged || listChanged || !watched_);
    if (account.empty()) watched_ = false;
  }
  // The old account's watches are ended with an empty target list before the new account is asked.
  if (endOld) {
    if (auto st = deps_.Sip->WatchPresence(ctx, previous, {}); !st) {
      deps_.Log.Warn("presence: ending the watches failed", {{"account", previous}, {"err", st.error()}});
    }
  }
  if (watchNew) {
    auto st = deps_.Sip->WatchPresence(ctx, account, order);
    if (!st) deps_.Log.Warn("presence: watching failed", {{"account", account}, {"err", st.error()}});
    std::lock_guard lock(mu_);
    // A failed watch is tried again on the next refresh.
    if (account_ == account && order_ == order) watched_ = st.has_value();
  }
  Publish(std::move(changes));
}

void Service::OnPresence(const base::Context&, const vorsa::port::PresenceReport& r) {
  std::vector<Change> changes;
  {
    std::lock_guard lock(mu_);
    if (r.AccountID != account_ || !targets_.contains(r.Target)) return;
    dp::View view = views_[r.Target];
    if (r.Package == "dialog") {
      // A dialog report touches only the call part and a presence report only the other two, so
      // neither wipes what the other delivered. An unserved package resets its own part to
      // unknown.
      view.Call = r.Served ? r.Call : dp::Call::Unknown;
    } else if (r.Package == "presence") {
      view.Basic = r.Served ? r.Basic : dp::Basic::Unknown;
      view.Activity = r.Served ? r.Activity : dp::Activity::None;
    } else {
      return;
    }
    views_[r.Target] = view;
    changes = RecomputeLocked();
  }
  Publish(std::move(changes));
}

std::map<std::string, dp::State> Service::States() const {
  std::lock_guard lock(mu_);
  std::map<std::string, dp::State> out;
  for (const auto& [id, s] : states_) {
    if (!s.empty()) out.emplace(id, s);
  }
  return out;
}

// The caller must hold mu_. Replaces states_ and returns what differs from before; a contact whose
// state becomes unknown or who is no longer watched is reported with an empty state.
std::vector<Service::Change> Service::RecomputeLocked() {
  std::map<std::string, dp::State> next;
  for (const auto& [addr, contacts] : targets_) {
    auto v = views_.find(addr);
    const dp::State s = v == views_.end() ? dp::State() : v->second.State();
    for (const auto& id : contacts) {
      auto [it, added] = next.emplace(id, s);
      // With one address idle (2) and another busy (4), the contact ends up busy whichever comes
      // first. Equal ranks keep the earlier value.
      if (!added && Rank(it->second) < Rank(s)) it->second = s;
    }
  }
  std::vector<Change> changes;  // map order: ascending identifiers
  for (const auto& [id, s] : next) {
    auto old = states_.find(id);
    // A contact without an old entry is compared with the empty state, so a newly watched contact
    // with nothing known causes no event.
    if ((old == states_.end() ? dp::State() : old->second) != s) changes.push_back({id, s});
  }
  for (const auto& [id, s] : states_) {
    if (!next.contains(id) && !s.empty()) changes.push_back({id, dp::State()});
  }
  // Removed contacts were appended after the changed ones, so the combined list needs sorting to
  // be ascending again.
  std::ranges::sort(changes, {}, &Change::ContactID);
  states_ = std::move(next);
  return changes;
}

void Service::Publish(std::vector<Change> changes) {
  if (changes.empty() || !deps_.Bus) return;
  const auto now = deps_.Clock->Now();
  for (auto& c : changes) {
    deps_.Bus->Publish(std::make_shared<dp::EventPresenceChanged>(std::move(c.ContactID), std::move(c.State), now));
  }
}

void Service::RefreshOwn(const base::Context& ctx) {
  std::vector<std::string> enabled;
  if (deps_.Accounts) {
    auto ids = deps_.Accounts->EnabledIDs(ctx);
    if (!ids) {
      deps_.Log.Warn("presence: the accounts could not be read", {{"err", ids.error()}});
      // Returns before own_ is touched, so the next successful refresh still sees the document as
      // changed and sends it.
      return;
    }
    enabled = std::move(*ids);
  }
  dp::Publication doc;
  std::vector<std::string> receive, leave;
  bool changed = false;
  OwnStatus event;
  {
    std::lock_guard lock(mu_);
    doc = dp::Own(!calls_.empty(), dnd_, avail_);
    changed = !own_ || *own_ != doc;
    own_ = doc;
    for (const auto& id : enabled) {
      // A changed document goes to each enabled account, an unchanged one only to accounts not yet
      // in pubTo_.
      if (changed || !pubTo_.contains(id)) {
        receive.push_back(id);
        pubTo_.insert(id);
      }
    }
    for (auto it = pubTo_.begin(); it != pubTo_.end();) {
      if (std::ranges::find(enabled, *it) == enabled.end()) {
        leave.push_back(*it);
        it = pubTo_.erase(it);
      } else {
        ++it;
      }
    }
    // An account that joins while the document stands keeps the last verdict; only a new document
    // goes back to pending.
    if (changed && !receive.empty()) {
      outcome_ = "pending";
      code_ = 0;
    }
    if (enabled.empty()) {
      outcome_.clear();
      code_ = 0;
    }
    // Taken under the lock so that the event matches the state just stored.
    event = OwnLocked();
  }
  for (const auto& id : receive) {
    if (auto st = deps_.Sip->PublishPresence(ctx, id, doc); !st) {
      deps_.Log.Warn("presence: publishing failed", {{"account", id}, {"err", st.error()}});
    }
  }
  for (const auto& id : leave) {
    // A missing document tells the SIP layer to withdraw.
    if (auto st = deps_.Sip->PublishPresence(ctx, id, std::nullopt); !st) {
      deps_.Log.Warn("presence: withdrawing failed", {{"account", id}, {"err", st.error()}});
    }
  }
  if (changed || !receive.empty() || !leave.empty()) PublishOwn(std::move(event));
}

void Service::SetAvailability(const base::Context& ctx, std::string availability) {
  {
    std::lock_guard lock(mu_);
    avail_ = std::move(availability);
  }
  RefreshOwn(ctx);
}

void Service::CallStarted(const base::Context& ctx, const std::string& callID) {
  {
    std::lock_guard lock(mu_);
    calls_.insert(callID);
  }
  RefreshOwn(ctx);
}

void Service::CallEnded(const base::Context& ctx, const std::string& callID) {
  {
    std::lock_guard lock(mu_);
    calls_.erase(callID);
  }
  RefreshOwn(ctx);
}

void Service::SetDoNotDisturb(const base::Context& ctx, bool on) {
  {
    std::lock_guard lock(mu_);
    dnd_ = on;
  }
  RefreshOwn(ctx);
}

void Service::OnPresencePublish(const base::Context&, const vorsa::port::PublishOutcome& o) {
  OwnStatus event;
  {
    std::lock_guard lock(mu_);
    std::string outcome = o.Accepted ? "accepted" : "refused";
    // Accounts are not told apart here: the same outcome and code from a second account is a
    // repeat and stays silent.
    if (outcome == outcome_ && o.Code == code_) return;
    outcome_ = std::move(outcome);
    code_ = o.Code;
    event = OwnLocked();
  }
  PublishOwn(std::move(event));
}

OwnStatus Service::Own() const {
  std::lock_guard lock(mu_);
  return OwnLocked();
}

OwnStatus Service::OwnLocked() const {
  return OwnStatus{avail_, own_ ? dp::StateOf(*own_) : dp::State(), outcome_, code_};
}

void Service::PublishOwn(OwnStatus st) {
  if (!deps_.Bus) return;
  deps_.Bus->Publish(std::make_shared<dp::EventOwnPresenceChanged>(std::move(st.Availability), std::move(st.State),
                                                                  std::move(st.Published), st.Code,
                                                                  deps_.Clock->Now()));
}

}  // namespace tovu::application::presence
