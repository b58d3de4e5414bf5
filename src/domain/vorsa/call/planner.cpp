/*
 * Turns policies and snapshots of calls into decisions without changing a call: what to do with an
 * incoming INVITE, whether a line is free, which calls to hold, which call a shortcut key means,
 * and whether two calls may be paired. Results come back as values or statuses for the caller to
 * act on. The shortcut targets share one search over glances, and the pair checks share one error
 * format.
 */
#include "domain/vorsa/call/planner.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovu::call {

PlanDecision CallPlanner::Plan(const InboundOffer& offer) const {
  PlanDecision d;
  // Tested first, so a blocked caller gets 603 even while do-not-disturb is active with a code of
  // its own.
  if (Blocked.Matches(offer.From)) {
    d.Kind = PlanReject;
    d.Code = 603;
    d.Why = "blocked";
  } else if (Dnd.Active()) {
    d.Kind = PlanReject;
    d.Code = Dnd.RejectCode();
    d.Why = "dnd";
  } else if (!Forward.Always().empty()) {
    d.Kind = PlanForward;
    d.Target = Forward.Always();
    d.Why = "forward";
  } else if (offer.IntercomRequest && Intercom.Enabled() && Intercom.TrustsCaller(offer.From)) {
    // Needs the request, the enabled policy and a trusted caller together. If one is missing, the
    // offer can still reach ordinary automatic answer below.
    d.Kind = PlanAutoAnswer;
    d.After = std::chrono::milliseconds(offer.IntercomAfterMs);
    d.Why = "intercom";
    d.MuteMic = Intercom.MuteMic();
    d.Beep = true;
  } else if (AutoAnswer.Enabled()) {
    d.Kind = PlanAutoAnswer;
    // Why stays empty, and the microphone and beep flags keep their false defaults, unlike an
    // intercom answer.
    d.After = AutoAnswer.After();
  }
  return d;
}

base::Status FocusPolicy::CanAdmit(int live) const {
  // `live` leaves out the new call: with a limit of 2, a count of 1 is admitted and 2 is refused.
  if (MaxConcurrent <= 0 || live < MaxConcurrent) return {};
  return base::Fail(base::Errorf("{} (max={})", ErrLineLimit, MaxConcurrent));
}

base::Status FocusPolicy::CanAdmitInbound(int live, int liveInbound) const {
  // The overall limit comes first, so when both are reached the error names that one.
  if (auto ok = CanAdmit(live); !ok) return ok;
  if (MaxInbound <= 0 || liveInbound < MaxInbound) return {};
  return base::Fail(base::Errorf("{} (max inbound={})", ErrLineLimit, MaxInbound));
}

std::vector<call::ID> FocusPolicy::OthersToHold(
    const call::ID& keep, const std::map<call::ID, call::State>& states) const {
  std::vector<call::ID> out;
  for (const auto& [id, st] : states) {
    if (st == State::Established && id != keep) out.push_back(id);
  }
  // Sorted by text so the result doesn't depend on how the map orders its keys.
  std::sort(out.begin(), out.end(),
            [](const call::ID& a, const call::ID& b) { return a.String() < b.String(); });
  return out;
}

Glance GlanceOf(const Call& c) {
  return Glance{c.ID(), c.Direction(), c.State(), c.CreationTime()};
}

namespace {

// The glance created last among those that satisfy `ok`; the larger
// identifier text wins a tie.
template <class Pred>
std::optional<call::ID> Newest(const std::vector<Glance>& calls, Pred ok) {
  const Glance* best = nullptr;
  for (const auto& g : calls) {
    if (!ok(g)) continue;
    // The tie rule makes the choice independent of the order of the list.
    if (best == nullptr || g.Created > best->Created ||
        (g.Created == best->Created && g.ID.String() > best->ID.String())) {
      best = &g;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->ID;
}

base::Error StateError(const Call& c, std::string_view label) {
  return base::Errorf("call {}: {}: {} (state={})", c.ID().String(), label, ErrInvalidState,
                      String(c.State()));
}

// A call already in Transferring doesn't qualify, so it can't enter a second transfer.
bool Transferable(State s) { return s == State::Established || s == State::OnHold; }

}  // namespace

std::optional<call::ID> AnswerTarget(const std::vector<Glance>& calls) {
  return Newest(calls, [](const Glance& g) {
    return g.Direction == Direction::Inbound && g.State == State::IncomingRinging;
  });
}

std::optional<call::ID> HangupTarget(const std::vector<Glance>& calls) {
  // An established call wins even over an outbound one created later. Held and ringing inbound
  // calls match neither search, so with nothing else the result is empty.
  if (auto id = Newest(calls, [](const Glance& g) { return g.State == State::Established; })) {
    return id;
  }
  return Newest(calls, [](const Glance& g) {
    return g.Direction == Direction::Outbound &&
           (g.State == State::Dialing || g.State == State::Proceeding ||
            g.State == State::EarlyMedia);
  });
}

base::Status TransferCoordinator::ValidatePair(const Call* primary, const Call* consult) const {
  // Must come first, as the checks below dereference both pointers.
  if (primary == nullptr || consult == nullptr) {
    return base::Fail(base::Errorf("{}: attended transfer requires two calls", ErrValidation));
  }
  if (primary->ID() == consult->ID()) {
    return base::Fail(base::Errorf("{}: primary and consult are the same call", ErrValidation));
  }
  if (primary->AccountID() != consult->AccountID()) {
    return base::Fail(base::Errorf("{}: cross-account transfer", ErrValidation));
  }
  if (!Transferable(primary->State())) {
    return base::Fail(StateError(*primary, "attended transfer (primary)"));
  }
  if (!Transferable(consult->State())) {
    return base::Fail(StateError(*consult, "attended transfer (consult)"));
  }
  return {};
}

base::Status TransferCoordinator::ValidateJoin(const Call* a, const Call* b) const {
  return ValidatePair(a, b);
}

}  // namespace tovu::call
