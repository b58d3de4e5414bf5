// The per-account state the adapter core keeps in its tables. The core
// needs only what is here (the snapshot, the line token, the NAT binding,
// cancellation and the kick); the registration, subscription and presence
// parts add their own state beside it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/task.hpp"
#include "domain/vorsa/presence/presence.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {

// One registration line.
// How a keep-alive sent without waiting tells its line that no answer came
// (from the stack's I/O thread): it wakes the line's task while that runs.
struct ProbeWake {
  std::mutex mu;
  base::Kick* kick = nullptr;  // the line's, while its task runs
  std::uint64_t epoch = 0;     // the wait the latest probe belongs to
  bool failed = false;         // that probe got no answer
};

struct RegLoop {
  port::AccountSnapshot snap;
  std::string line;  // a LineToken() of its own, kept while the binding is the same
  NatBinding nat;
  Context ctx = Context::Background();  // ends when the line is replaced, detached or the adapter stops
  base::CancelFunc cancel;
  base::Kick kick;  // a non-blocking offer: register now
  std::shared_ptr<ProbeWake> probe = std::make_shared<ProbeWake>();

  // The registration part's state (register.cpp).
  base::DoneSignal done;  // the line's task has ended
  // One Call-ID and From tag for the line's life, CSeq counting up (RFC
  // 3261 10.2.4): a registrar then updates one binding instead of piling up.
  std::string call_id;
  std::string from_tag;
  std::atomic<std::uint32_t> cseq{0};
  std::mutex sec_mu;
  std::string secret;  // the password, cached after a challenge answered 200
  std::mutex bind_mu;
  bool bound = false;   // the last 200 answered a REGISTER with an expiry above 0
  bool unsure = false;  // a REGISTER left and got no final response
};

// What a subscription asks for; fixed for a loop's life.
struct SubscriptionSpec {
  std::string event;   // the package
  std::string accept;  // the body type
  std::string target;  // the URI subscribed to; empty: the account's own AOR
  int expires = 3600;
  std::chrono::nanoseconds refused_wait{};  // the least wait after 403, 404 or 489
};

// A subscription's dialog; an empty call_id: none yet.
struct SubscriptionDialog {
  std::string call_id;
  std::string from_tag;
  std::string to_tag;
  std::uint32_t cseq = 0;
};

// One subscription loop (message-summary).
struct SubscriptionLoop {
  std::atomic<bool> reset_dialog{false};  // start a new subscription dialog on the next round
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  base::Kick kick;

  // The subscription part's state (subscribe.cpp).
  port::AccountSnapshot acc;
  SubscriptionSpec spec;
  std::string watch;  // the watched target as given; empty for message-waiting
  base::DoneSignal done;
  std::function<void(bool accepted, int code)> on_result;
  // Touched only by the loop's task (and by ending it after the task ended).
  int failures = 0;
  SubscriptionDialog dlg;
  std::string last_call_id;
  std::mutex sec_mu;
  std::string secret;  // cached after an authenticated SUBSCRIBE succeeded
};

// The publication of one account's own presence (publish.cpp).
struct PubLoop {
  port::AccountSnapshot acc;
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  base::Kick kick;
  base::DoneSignal done;

  std::mutex mu;  // guards want and version
  std::optional<domain::presence::Publication> want;
  std::int64_t version = 1;

  // Touched only by the loop's task (and by stopping it after it ended).
  std::string etag;  // of the published state; empty: nothing published
  std::int64_t sent = 0;
  std::int64_t refused = -1;
  std::int64_t told = 0;
  bool last_ok = false;
  int failures = 0;
  std::string secret;  // cached after an authenticated 2xx
};

// The presence watches and publication of one account.
class PresenceState {
 public:
  virtual ~PresenceState() = default;
  // Makes `targets` the watch list (trimmed; blanks and repeats dropped).
  virtual void Watch(const std::vector<std::string>& targets) = 0;
  // The publication wanted; none withdraws it.
  virtual void Publish(const std::optional<domain::presence::Publication>& pub) = 0;
  // The account's registration (re)started: every subscription and the
  // publication start anew for this snapshot.
  virtual void LineUp(const port::AccountSnapshot& snap) = 0;
  // The account was detached: un-SUBSCRIBE every watch and withdraw the
  // publication; returns when all are done or gave up. Wishes are kept.
  virtual void LineDown() = 0;
  // The local address changed: subscriptions must be renewed from it.
  virtual void AddressMoved() = 0;
  // Ends every watch and the publication; sends nothing.
  virtual void Stop() = 0;
  // A terminating NOTIFY ended the watch: its next SUBSCRIBE starts a new
  // dialog, at once when `kick`, else at its next refresh.
  virtual void RestartWatch(std::string_view event, std::string_view watch, bool kick) = 0;
};

// Where a subscription's NOTIFYs belong.
struct SubscriptionRoute {
  std::string account;
  std::string event;  // the package
  std::string watch;  // the watched target as given; empty for message-waiting
};

}  // namespace tovu::vorsa::sip
