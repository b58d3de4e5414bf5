// Basics shared by every use case: time, events, timers, visiting live calls,
// the ringer, account look-up and new call IDs.
#include <string>
#include <utility>
#include <vector>

#include "application/vorsa/usecase/deps.hpp"
#include "base/text.hpp"

namespace tovu::usecase {

namespace {

// Stands in only for a limit of exactly 0; focus() passes a negative limit through unchanged.
constexpr int kDefaultMaxConcurrent = 4;

using base::TrimSpace;

}  // namespace

// Wraps ErrCallNotFound, so base::Is still matches the sentinel although the text names only the
// call, as in "call 01ABC not found".
base::Error errUnknownCall(const call::ID& id) {
  return base::Error::Wrapping(fmt::format("call {} not found", id.String()), {base::Error(ErrCallNotFound)});
}

call::Time Deps::now() const { return Clock ? Clock->Now() : std::chrono::system_clock::now(); }

void Deps::publish(shared::EventPtr event) const {
  if (Bus && event) Bus->Publish(std::move(event));
}

void Deps::schedule(std::chrono::nanoseconds delay, std::function<void()> action) const {
  // The Schedule hook wins over Timers, and Timers over the shared scheduler, so an injected
  // scheduler has no effect while the hook is set.
  if (Schedule) {
    Schedule(delay, std::move(action));
    return;
  }
  // The handle is dropped on purpose: these timers are never cancelled.
  base::Scheduler& timers = Timers ? *Timers : base::ThreadScheduler::Shared();
  timers.AfterFunc(delay, std::move(action));
}

call::FocusPolicy Deps::focus() const {
  // The default goes into a copy; the Focus field itself keeps its 0.
  call::FocusPolicy f = Focus;
  if (f.MaxConcurrent == 0) f.MaxConcurrent = kDefaultMaxConcurrent;
  return f;
}

// ---------------------------------------------------------------- live calls

int Deps::inboundCount() const {
  int n = 0;
  for (const call::ID& id : Registry->IDs()) {
    (void)Registry->With(id, [&](call::Call& c) -> base::Status {
      if (c.Direction() == call::Direction::Inbound) ++n;
      return {};
    });
  }
  return n;
}

// Calls are visited one by one, so the states need not belong to one instant. A call that has left
// the registry since IDs() was read gets no entry.
std::map<call::ID, call::State> Deps::stateSnapshot() const {
  std::map<call::ID, call::State> out;
  for (const call::ID& id : Registry->IDs()) {
    (void)Registry->With(id, [&](call::Call& c) -> base::Status {
      out[id] = c.State();
      return {};
    });
  }
  return out;
}

bool Deps::otherInboundAlerting(const call::ID& id) const {
  for (const call::ID& other : Registry->IDs()) {
    if (other == id) continue;
    // Stays false when the visit fails, so a call that has just gone does not count as ringing.
    bool ringing = false;
    (void)Registry->With(other, [&](call::Call& c) -> base::Status {
      ringing = c.Direction() == call::Direction::Inbound && c.State() == call::State::IncomingRinging;
      return {};
    });
    if (ringing) return true;
  }
  return false;
}

void Deps::holdOthers(const Context& ctx, const call::ID& keep) const {
  // The list is worked out once, from states read before the first hold. A call that changes state
  // before its turn may refuse; that is logged and the loop goes on to the next one.
  for (const call::ID& id : focus().OthersToHold(keep, stateSnapshot())) {
    if (auto st = applyHold(ctx, id, true); !st) {
      log().Warn("focus: auto-hold failed", {{"call", id.String()}, {"err", st.error()}});
    }
  }
}

// ---------------------------------------------------------------- ringer and tones

void Deps::startRing() const {
  if (!Ring) return;
  if (auto st = Ring->StartRing(Context::Background(), vport::RingProfile{}); !st) {
    log().Warn("ring: start failed", {{"err", st.error()}});
  }
}

void Deps::stopRing() const {
  if (Ring) Ring->StopRing();
}

void Deps::stopTone() const {
  if (Tones) Tones->StopTone();
}

void Deps::stopRingFor(const call::ID& id) const {
  if (!Ring) return;
  // The ringer is shared by all calls: while another inbound call is still in IncomingRinging, it
  // has to go on for that one.
  if (otherInboundAlerting(id)) return;
  Ring->StopRing();
}

// ---------------------------------------------------------------- events

void Deps::publishDrained(const call::ID& id) const {
  std::vector<shared::EventPtr> events;
  (void)Registry->With(id, [&](call::Call& c) -> base::Status {
    // Events are only collected inside the visit and published after it, so a subscriber may visit
    // the same call again. For an unknown call the vector stays empty and nothing is published.
    events = c.DrainEvents();
    return {};
  });
  for (auto& e : events) publish(std::move(e));
}

// ---------------------------------------------------------------- outgoing calls

base::Result<account::SipAccount> Deps::resolveAccount(const Context& ctx, std::string_view accountID) const {
  const std::string_view text = TrimSpace(accountID);
  if (!text.empty()) {
    auto id = account::ParseID(text);
    if (!id) return base::Fail(base::Errorf("{}: account id", ErrInvalidInput));
    auto acc = Accounts->ByID(ctx, *id);
    // The store's own error is not kept: to the caller the account is just not there.
    if (!acc) return base::Fail(base::Errorf("{}: {}", ErrAccountNotFound, text));
    if (!acc->Enabled()) return base::Fail(base::Errorf("{}: account {} is disabled", ErrAccountDisabled, text));
    return std::move(*acc);
  }
  auto all = Accounts->List(ctx);
  if (!all) return base::Fail(base::Errorf("{}: {}", ErrAccountNotFound, all.error()));
  std::vector<const account::SipAccount*> ptrs;
  ptrs.reserve(all->size());
  for (const auto& a : *all) ptrs.push_back(&a);
  for (const account::SipAccount* a : account::OldestFirst(ptrs)) {
    // The pointers lead into the local list, so the account is returned as a copy.
    if (a->Enabled() && a->DefaultOutbound()) return *a;
  }
  return base::Fail(base::Errorf("{}: no default outbound account", ErrAccountNotFound));
}

base::Result<call::ID> Deps::newCallID() const {
  // The generator's text goes through the same parser as outside input, so a malformed ID ends
  // here and never names a call.
  auto id = call::ParseID(IDs->NewID());
  if (!id) return base::Fail(base::Errorf("usecase: bad generated id: {}", id.error()));
  return std::move(*id);
}

}  // namespace tovu::usecase
