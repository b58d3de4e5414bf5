// The call policies held in memory (do-not-disturb, automatic answer,
// intercom, blocked callers, forwarding, recording) and the use cases that
// change the incoming-call ones.
//
// The store's lock is a leaf: it is held only around its own fields, never
// while a port is called or an event is published. Every policy is replaced
// whole, never changed in place.
#pragma once

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/usecase/deps.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/vorsa/call/planner.hpp"
#include "domain/vorsa/call/policy.hpp"
#include "domain/vorsa/recording/recording.hpp"

namespace tovu::usecase {

// A consistent copy of the five incoming-call policies, in the planner's
// field order.
struct PolicySnapshot {
  call::DndPolicy Dnd;
  call::AutoAnswerPolicy AutoAnswer;
  call::IntercomPolicy Intercom;
  call::BlockedNumbers Blocked;
  call::ForwardRules Forward;

  call::CallPlanner Planner() const { return call::CallPlanner{Dnd, AutoAnswer, Intercom, Blocked, Forward}; }
};

class PolicyStore {
 public:
  using BlockedEdit = std::function<base::Result<call::BlockedNumbers>(const call::BlockedNumbers&)>;

  PolicyStore() = default;
  PolicyStore(const PolicyStore&) = delete;
  PolicyStore& operator=(const PolicyStore&) = delete;

  void SetDnd(call::DndPolicy p);
  void SetAutoAnswer(call::AutoAnswerPolicy p);
  void SetIntercom(call::IntercomPolicy p);
  void SetBlocked(call::BlockedNumbers p);
  void SetForward(call::ForwardRules p);
  // Also marks the recording policy as set.
  void SetRecording(recording::RecordingPolicy p);

  // Replaces the blocked list with edit(current) in one locked step, so two
  // concurrent edits cannot lose each other. edit must be a pure function;
  // when it fails nothing is stored. Gives the list stored.
  base::Result<call::BlockedNumbers> EditBlocked(const BlockedEdit& edit);

  PolicySnapshot Snapshot() const;
  // When never set: manual, beep on, a single beep, kept forever.
  recording::RecordingPolicy Recording() const;
  call::CallPlanner Planner() const { return Snapshot().Planner(); }

 private:
  mutable std::shared_mutex mu_;
  call::DndPolicy dnd_;
  call::AutoAnswerPolicy aa_;
  call::IntercomPolicy intercom_;
  call::BlockedNumbers blocked_;
  call::ForwardRules fwd_;
  recording::RecordingPolicy recpol_;
  bool recSet_ = false;
};

// Fills the store from the call section of the settings at start-up,
// publishing nothing. A value its domain constructor refuses is skipped and
// that policy keeps its zero value (the recording policy then stays unset);
// the refusals are returned so that the caller can log them. The line limits
// and the DTMF mode belong to Deps, not to the store.
std::vector<base::Error> SeedPolicies(PolicyStore& store, const shared::port::VorsaPrefs& prefs);

// ---------------------------------------------------------------- use cases
//
// Each validates its input with the domain constructors, stores the new value
// and publishes "call:policyChanged" with the whole set, also when nothing
// changed. Errors wrap ErrInvalidInput (and the domain's refusal); nothing is
// stored or published then. The context is not used.

struct SetDndInput {
  std::string Mode;  // exactly "off", "reject486" or "decline603"
};
struct SetDnd : Deps {
  base::Status Execute(const Context& ctx, const SetDndInput& in) const;
};

struct SetAutoAnswerInput {
  bool Enabled = false;
  int AfterSeconds = 0;  // 0..60, checked only when enabled
};
struct SetAutoAnswer : Deps {
  base::Status Execute(const Context& ctx, const SetAutoAnswerInput& in) const;
};

struct SetIntercomInput {
  bool Enabled = false;
  std::vector<std::string> TrustedDomains;  // ignored when not enabled
  bool MuteMic = false;                     // ignored when not enabled
};
struct SetIntercom : Deps {
  base::Status Execute(const Context& ctx, const SetIntercomInput& in) const;
};

struct SetForwardRulesInput {
  std::string Always;
  std::string Busy;
  std::string NoAnswer;
  int NoAnswerTimeoutS = 0;  // 0: 20 s; with a no-answer target 5..120
};
struct SetForwardRules : Deps {
  base::Status Execute(const Context& ctx, const SetForwardRulesInput& in) const;
};

struct BlockNumberInput {
  std::string Pattern;
};
struct BlockNumber : Deps {
  base::Status Execute(const Context& ctx, const BlockNumberInput& in) const;
};

struct UnblockNumberInput {
  std::string Pattern;
};
struct UnblockNumber : Deps {
  base::Status Execute(const Context& ctx, const UnblockNumberInput& in) const;
};

// Publishes "call:policyChanged" with a snapshot of the store (nothing when
// the store or the bus is not wired).
void publishPolicy(const Deps& d);

}  // namespace tovu::usecase
