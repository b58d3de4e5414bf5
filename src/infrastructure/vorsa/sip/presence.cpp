// Presence watches and the account's own publication: for every watched
// target two subscriptions ("presence" and "dialog") while the account's
// line is up, and one publication loop while a publication is wanted.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"

namespace tovu::vorsa::sip {

using namespace std::chrono_literals;

namespace {

using domain::presence::Publication;

// Holds what one account wants to watch and publish, and turns it into running loops while the
// line is up. Watch and Publish record the wish and, with a snapshot present, act on it at once;
// LineUp takes a snapshot and starts everything anew, while LineDown and Stop end the loops but
// keep the wishes. Each loop is found by target and package, the pair that NOTIFY routing also
// hands back to RestartWatch. The adapter's own methods only find the account's state and pass the
// call on.
struct WatchKey {
  std::string target;  // as the caller gave it (trimmed)
  std::string event;   // "presence" or "dialog"
  friend auto operator<=>(const WatchKey&, const WatchKey&) = default;
};

constexpr std::string_view kPackages[] = {"presence", "dialog"};

std::string AcceptOf(std::string_view event) {
  return event == "dialog" ? "application/dialog-info+xml" : "application/pidf+xml";
}

bool HasSipScheme(std::string_view t) {
  std::string lower = base::ToLowerAscii(t.substr(0, std::min<std::size_t>(t.size(), 5)));
  return lower.starts_with("sip:") || lower.starts_with("sips:");
}

// The line is up exactly while acc_ holds a snapshot, and loops are started only then. Loops to be
// waited for are first taken out of the members under mu_ and ended after its release, so a slow
// peer does not block other calls.
class State final : public PresenceState {
 public:
  State(std::weak_ptr<Adapter> a, std::string account) : adapter_(std::move(a)), account_(std::move(account)) {}

  void Watch(const std::vector<std::string>& targets) override {
    std::vector<std::string> list;
    for (const std::string& t : targets) {
      std::string v(base::TrimSpace(t));
      // Keeps the first of equal entries, in the given order: {" 1001", "1001", ""} becomes
      // {"1001"}. The comparison is exact, so two spellings of one address are two watches.
      if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
    }
    std::vector<std::shared_ptr<SubscriptionLoop>> ended;
    {
      std::lock_guard lock(mu_);
      targets_ = std::move(list);
      // With the line down only the list is stored; the next LineUp starts it.
      if (acc_) ended = SyncLocked();
    }
    EndInBackground(std::move(ended));
  }

  void Publish(const std::optional<Publication>& pub) override {
    std::shared_ptr<Adapter> a = adapter_.lock();
    std::lock_guard lock(mu_);
    // Stored before any check, so a wish made with the line down is picked up by LineUp.
    pub_ = pub;
    if (!acc_ || !a) return;
    // A running loop is also told when nothing is wanted any more, since it may have a published
    // state to withdraw. Without a loop there is nothing to withdraw, so only a real publication
    // starts one.
    if (pub_loop_) {
      SetPublication(*pub_loop_, pub);
    } else if (pub) {
      pub_loop_ = StartPublish(*a, *acc_, *pub);
    }
  }

  void LineUp(const port::AccountSnapshot& snap) override {
    std::shared_ptr<Adapter> a = adapter_.lock();
    if (!a) return;
    std::map<WatchKey, std::shared_ptr<SubscriptionLoop>> old;
    std::shared_ptr<PubLoop> old_pub;
    {
      std::lock_guard lock(mu_);
      acc_ = snap;
      // Even unchanged targets get new loops, because the old ones were started from the earlier
      // snapshot. Emptying the map first makes SyncLocked see every watch as missing.
      old = std::exchange(watches_, {});
      old_pub = std::exchange(pub_loop_, nullptr);
      SyncLocked();  // the map is empty: nothing to end
      if (pub_) pub_loop_ = StartPublish(*a, snap, *pub_);
    }
    std::vector<std::shared_ptr<SubscriptionLoop>> ended;
    for (auto& [key, loop] : old) ended.push_back(loop);
    EndInBackground(std::move(ended));
    // No withdrawal is asked for here, unlike in LineDown: the account stays up, and a publication
    // still wanted already has its new loop.
    if (old_pub) StopPublish(a.get(), old_pub, false);
  }

  void LineDown() override {
    std::map<WatchKey, std::shared_ptr<SubscriptionLoop>> old;
    std::shared_ptr<PubLoop> old_pub;
    {
      std::lock_guard lock(mu_);
      // Cleared together with the loops, so a Watch or Publish arriving during the wait below only
      // stores its wish.
      acc_.reset();
      old = std::exchange(watches_, {});
      old_pub = std::exchange(pub_loop_, nullptr);
    }
    std::shared_ptr<Adapter> a = adapter_.lock();
    // With the adapter gone nothing can be sent, so the loops are merely cancelled.
    if (!a) {
      for (auto& [key, loop] : old) loop->cancel();
      if (old_pub) old_pub->cancel();
      return;
    }
    // One thread for each loop lets the waits overlap: three targets and a publication make seven
    // threads, and the call takes about as long as the slowest, not the sum. Each holds the
    // adapter until it is done.
    std::vector<std::thread> tasks;
    for (auto& [key, loop] : old) tasks.emplace_back([a, loop = loop] { EndSubscription(*a, loop); });
    if (old_pub) tasks.emplace_back([a, old_pub] { StopPublish(a.get(), old_pub, true); });
    for (auto& t : tasks) t.join();
  }

  void Stop() override {
    // Cancels without waiting, so the loops may still be finishing when this returns.
    std::lock_guard lock(mu_);
    for (auto& [key, loop] : watches_) loop->cancel();
    watches_.clear();
    if (pub_loop_) pub_loop_->cancel();
    pub_loop_.reset();
    acc_.reset();
  }

  void AddressMoved() override {
    std::lock_guard lock(mu_);
    for (auto& [key, loop] : watches_) {
      // The flag goes up before the kick, so the round that the kick starts already sees it.
      loop->reset_dialog.store(true);
      loop->kick.Signal();
    }
    if (pub_loop_) pub_loop_->kick.Signal();
  }

  void RestartWatch(std::string_view event, std::string_view watch, bool kick) override {
    std::lock_guard lock(mu_);
    // The key needs the target as the caller gave it, not the URI made from it. A watch dropped in
    // the meantime is simply not found.
    auto it = watches_.find(WatchKey{std::string(watch), std::string(event)});
    if (it == watches_.end()) return;
    // Without a kick the flag waits for the loop's next round.
    it->second->reset_dialog.store(true);
    if (kick) it->second->kick.Signal();
  }

 private:
  // Starts the wanted watches that are missing and gives back the loops no
  // longer wanted (taken out of the map). Under mu_ with the line up.
  std::vector<std::shared_ptr<SubscriptionLoop>> SyncLocked() {
    std::set<WatchKey> wanted;
    for (const std::string& target : targets_) {
      for (std::string_view event : kPackages) {
        // Each target gives two keys: "1001" is wanted as ("1001", "presence") and as ("1001",
        // "dialog").
        WatchKey key{target, std::string(event)};
        wanted.insert(key);
        // A running watch is left alone, so repeating the same list causes no new SUBSCRIBE.
        if (watches_.find(key) == watches_.end()) {
          // A null loop is not stored: the other methods use the map's pointers without testing
          // them.
          if (auto loop = StartWatch(key)) watches_.emplace(key, std::move(loop));
        }
      }
    }
    std::vector<std::shared_ptr<SubscriptionLoop>> unwanted;
    // Erasing gives the next position, so the iterator is advanced by hand only for the rows that
    // stay.
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (wanted.count(it->first)) {
        ++it;
      } else {
        unwanted.push_back(it->second);
        it = watches_.erase(it);
      }
    }
    return unwanted;
  }

  std::shared_ptr<SubscriptionLoop> StartWatch(const WatchKey& key) {
    std::shared_ptr<Adapter> a = adapter_.lock();
    if (!a) return nullptr;
    // Reads acc_ without a test, which is why SyncLocked may run only with the line up. A refused
    // watch rests at least 600 seconds before it asks again.
    SubscriptionSpec spec{.event = key.event,
                          .accept = AcceptOf(key.event),
                          .target = WatchURI(acc_->AOR, key.target),
                          .expires = 3600,
                          .refused_wait = 600s};
    // Holds copies and a weak adapter instead of this object, so it can run after the state is
    // gone and needs no lock. Acceptance is not reported, since the watched state itself comes by
    // NOTIFY.
    auto on_result = [wa = adapter_, account = account_, key](bool accepted, int code) {
      if (accepted) return;
      std::shared_ptr<Adapter> a = wa.lock();
      if (!a) return;
      a->Log().Info("sip: presence watch not served", {{"account", account}, {"package", key.event}, {"code", code}});
      if (a->deps().Presence) {
        a->deps().Presence->OnPresence(
            a->rootContext(), {.AccountID = account, .Target = key.target, .Package = key.event, .Served = false});
      }
    };
    // The target as given goes along beside the resolved URI, so that reports and restarts can
    // name the watch by its key.
    return StartSubscription(*a, *acc_, std::move(spec), key.target, std::move(on_result), {});
  }

  // Ends loops in tasks of their own, without waiting for them; a task
  // keeps no adapter alive while it waits. An adapter already going has
  // nothing to un-SUBSCRIBE with; its Stop waits for the loops themselves.
  void EndInBackground(std::vector<std::shared_ptr<SubscriptionLoop>> loops) {
    auto owner = adapter_.lock();
    for (auto& loop : loops) {
      // All loops are cancelled within this call, even without an adapter; only the waiting and
      // the un-SUBSCRIBE move to the tasks.
      loop->cancel();
      if (!owner) continue;
      owner->spawn([wa = adapter_, loop] {
        if (!loop->done.WaitFor(kLoopEndWait)) return;  // still busy: it sends nothing more
        if (auto a = wa.lock()) EndSubscription(*a, loop);
      });
    }
  }

  std::weak_ptr<Adapter> adapter_;
  const std::string account_;

  std::mutex mu_;  // guards what follows
  std::vector<std::string> targets_;
  std::optional<Publication> pub_;
  std::optional<port::AccountSnapshot> acc_;  // while the line is up
  std::map<WatchKey, std::shared_ptr<SubscriptionLoop>> watches_;
  std::shared_ptr<PubLoop> pub_loop_;
};

}  // namespace

std::string WatchURI(std::string_view aor, std::string_view target) {
  if (HasSipScheme(target)) return std::string(target);
  auto u = ParseStackURI(aor);
  if (!u) return "sip:" + std::string(target);
  psip::Uri w;
  w.scheme = "sip";
  w.user = std::string(target);
  w.host = u->host;
  w.port = u->port;
  return w.String();
}

std::shared_ptr<PresenceState> NewPresenceState(Adapter& a, std::string_view account) {
  // The state refers to its adapter weakly because the adapter's table owns the state; two strong
  // references would keep both alive for good. This needs an adapter that is itself owned by a
  // shared_ptr.
  return std::make_shared<State>(a.weak_from_this(), std::string(account));
}

base::Status Adapter::WatchPresence(const Context&, std::string_view accountID,
                                    const std::vector<std::string>& targets) {
  // Success says only that the list was passed on, or that there was no state to take it. Whether
  // a watch is served is told later through OnPresence.
  if (auto st = presenceOf(accountID)) st->Watch(targets);
  return {};
}

base::Status Adapter::PublishPresence(const Context&, std::string_view accountID,
                                      const std::optional<domain::presence::Publication>& pub) {
  if (auto st = presenceOf(accountID)) st->Publish(pub);
  return {};
}

}  // namespace tovu::vorsa::sip
