// The outbound guard and the event pump.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/format.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/media/media.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "infrastructure/presentation/agent/internal.hpp"

namespace tovu::agent {
namespace {

constexpr std::chrono::seconds kRateWindow{60};
// Used when the policy gives a rate of zero or less.
constexpr int kDefaultRate = 10;

template <class... Events>
std::optional<std::string> CallIDOf(const shared::DomainEvent& e) {
  // Stays empty when no listed type matches. An event that matches but carries an empty identifier
  // gives an empty string instead, so callers can tell the two apart.
  std::optional<std::string> out;
  // The first event type that matches gives the identifier.
  (void)((dynamic_cast<const Events*>(&e) != nullptr
              ? (out = static_cast<const Events&>(e).CallID.String(), true)
              : false) ||
         ...);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- guard

void Guard::Set(const GuardPolicy& policy) {
  // The list is built before the lock is taken, so a running Admit waits only for the assignments.
  // The recorded admissions are left alone: changing the policy does not hand out new slots.
  call::BlockedNumbers allow = call::NewBlockedNumbers(policy.AllowedTargets);
  std::lock_guard lock(mu_);
  confirm_ = policy.ConfirmOutbound;
  allow_ = std::move(allow);
  limit_ = policy.RatePerMin > 0 ? policy.RatePerMin : kDefaultRate;
}

// Checks the list, then the rate, and takes a slot only when both pass. The slot is spent whatever
// the command does afterwards. Warnings are written after the lock is released, so a slow log does
// not hold up other commands.
Outcome Guard::Admit(std::string_view target, const base::Logger& log) {
  if (!target.empty()) {
    bool allowed = true;
    {
      std::lock_guard lock(mu_);
      allowed = !confirm_ || allow_.Matches(target);
    }
    if (!allowed) {
      log.Warn("mcp: outbound refused by confirm-outbound", {{"target", target}});
      return CmdError{std::string(code::kConfirmRequired),
                      fmt::format("outbound to {} needs confirmation: add it to mcp.allowedTargets, or turn off "
                                  "mcp.confirmOutbound to delegate dialing to the agent",
                                  target)};
    }
  }
  int limit = 0;
  {
    std::lock_guard lock(mu_);
    // The time is read under the lock so that admissions are stored in the order they were made.
    // The pruning stops at the first entry still inside the window and relies on that order.
    const Time now = now_();
    while (!recent_.empty() && !(recent_.front() > now - kRateWindow)) recent_.pop_front();
    // Compares the unsigned size with the signed limit without a conversion. If a new policy
    // lowers the limit below the number stored, commands are refused until enough entries have
    // expired.
    if (std::cmp_less(recent_.size(), limit_)) {
      recent_.push_back(now);
      return std::nullopt;
    }
    limit = limit_;
  }
  log.Warn("mcp: outbound refused by rate limit", {{"target", target}});
  return CmdError{std::string(code::kRateLimited),
                  fmt::format("agent outbound rate limit reached ({}/min) -- slow down", limit)};
}

// ---------------------------------------------------------------- pump

std::optional<std::string> EventCallID(const shared::DomainEvent& e) {
  return CallIDOf<call::EventCallCreated, call::EventCallRinging, call::EventCallEarlyMedia, call::EventCallAnswered,
                  call::EventCallHeld, call::EventCallResumed, call::EventCallMuted, call::EventCallUnmuted,
                  call::EventCallRemoteHold, call::EventCallPeerChanged, call::EventCallTransferring,
                  call::EventCallTransferFailed, call::EventCallEnded, call::EventCallTransferProgress,
                  call::EventCallJoined, call::EventCallUnjoined, call::EventCallQualityStats,
                  call::EventCallQualityDetail, call::EventCallContext, call::EventDtmfSent, call::EventDtmfReceived,
                  media::EventQualityStatsUpdated, recording::EventRecordingStarted,
                  recording::EventRecordingStopped, recording::EventRecordingFailed>(e);
}

void Pump::Record(const shared::DomainEvent& event) {
  const std::string_view name = event.EventName();
  // Left out before a number is taken, so the skipped event leaves no hole in the sequence.
  if (name == "call:qualityStats") return;
  EventRec rec;
  rec.Name = std::string(name);
  rec.CallID = EventCallID(event).value_or("");
  rec.At = base::FormatRfc3339Nano(event.OccurredAt());
  std::lock_guard lock(mu_);
  // Numbering and appending share one lock, which keeps the ring sorted by number; the binary
  // search in Poll needs that.
  rec.Seq = ++seq_;
  ring_.push_back(std::move(rec));
  while (ring_.size() > kCapacity) ring_.pop_front();
  oldest_ = ring_.front().Seq;
}

void Pump::Lost() {
  std::lock_guard lock(mu_);
  // Uses up a number without storing a record. If the newest event was 5, the loss becomes 6 and
  // the next event 7: a reader at 5 is told to resync, one at 6 is not.
  lastGap_ = ++seq_;
}

PollOut Pump::Poll(std::uint64_t since) const {
  std::lock_guard lock(mu_);
  PollOut out;
  out.Cursor = seq_;
  if (seq_ == 0) return out;
  // Finds the first record numbered above the cursor. A cursor at or beyond the newest number
  // gives no events.
  auto first = std::ranges::upper_bound(ring_, since, {}, &EventRec::Seq);
  // A cursor of 0 marks a reader that is just starting, so it gets what the ring holds and no
  // resync. The subtraction below cannot wrap, because numbers start at 1 and it is reached only
  // when the ring has a record.
  out.Events.assign(first, ring_.end());
  // since + 1 < oldest, without overflowing for the largest cursor.
  out.Resync = since != 0 && ((!ring_.empty() && since < oldest_ - 1) || since < lastGap_);
  return out;
}

}  // namespace tovu::agent
