// Decisions call control takes around calls: the plan for an incoming
// INVITE, the line limits and the calls to hold, the targets of the global
// answer and hang-up keys, and the checks of a call pair before an attended
// transfer or a local join. Pure functions of their arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/call/policy.hpp"

namespace tovu::call {

// The facts of an incoming INVITE the planner looks at.
struct InboundOffer {
  std::string From;  // the caller's URI text
  std::string FromDisplay;
  bool IntercomRequest = false;
  std::int64_t IntercomAfterMs = 0;
};

// Numbered like the SIP port's invite actions.
enum PlanKind : int {
  PlanRing = 0,
  PlanReject = 1,
  PlanForward = 2,
  PlanAutoAnswer = 3,
};

struct PlanDecision {
  PlanKind Kind = PlanRing;
  int Code = 0;        // SIP status of a rejection
  std::string Target;  // forwarding target
  std::chrono::nanoseconds After{0};  // delay of an automatic answer
  std::string Why;                    // "blocked", "dnd", "forward", "intercom" or empty
  bool MuteMic = false;
  bool Beep = false;

  bool operator==(const PlanDecision&) const = default;
};

// The current policies. Busy and no-answer forwarding and the line limit are
// applied by call control after Plan.
struct CallPlanner {
  DndPolicy Dnd;
  AutoAnswerPolicy AutoAnswer;
  IntercomPolicy Intercom;
  BlockedNumbers Blocked;
  ForwardRules Forward;

  // First rule that applies: blocked, do-not-disturb, forward always,
  // trusted intercom, automatic answer, else ring.
  PlanDecision Plan(const InboundOffer& offer) const;
};

// Line limits; 0 or less means no limit.
struct FocusPolicy {
  int MaxConcurrent = 0;
  int MaxInbound = 0;

  base::Status CanAdmit(int live) const;
  base::Status CanAdmitInbound(int live, int liveInbound) const;
  // Every established call but `keep`, in ascending identifier order.
  std::vector<call::ID> OthersToHold(const call::ID& keep,
                                     const std::map<call::ID, call::State>& states) const;
};

// What the shortcut targets need of one live call.
struct Glance {
  call::ID ID;
  call::Direction Direction = call::Direction::Outbound;
  call::State State = call::State::Dialing;
  Time Created{};
};

Glance GlanceOf(const Call& c);

// The newest inbound call that is ringing.
std::optional<call::ID> AnswerTarget(const std::vector<Glance>& calls);
// The newest established call; else the newest outbound call still being set
// up (dialing, proceeding, earlyMedia).
std::optional<call::ID> HangupTarget(const std::vector<Glance>& calls);

// Checks of a call pair; either call may be absent (null).
struct TransferCoordinator {
  base::Status ValidatePair(const Call* primary, const Call* consult) const;
  // The same checks, with the legs as primary and consult in the order given.
  base::Status ValidateJoin(const Call* a, const Call* b) const;
};

}  // namespace tovu::call
