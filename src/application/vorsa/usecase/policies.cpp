// The policy use cases: validate, store, announce the whole set, log.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "application/vorsa/usecase/policy_store.hpp"
#include "base/text.hpp"

namespace tovu::usecase {

namespace {

// Checked first by each use case here, so without a store the input is not even looked at.
base::Status NotWired() { return base::Fail(base::Errorf("{}: policy store not wired", ErrInvalidInput)); }

// Keeps the domain's text behind ErrInvalidInput, so callers can test for the sentinel and still
// show the reason.
base::Status Invalid(const base::Error& domainErr) {
  return base::Fail(base::Errorf("{}: {}", ErrInvalidInput, domainErr));
}

// The cast cuts fractions off toward zero: 1.9 s becomes 1.
int WholeSeconds(std::chrono::nanoseconds d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

using base::TrimSpace;

}  // namespace

void publishPolicy(const Deps& d) {
  if (!d.Policies) return;
  // One snapshot feeds the whole event, so its fields belong to the same moment. The event carries
  // the full set, and a receiver need not merge it with earlier ones.
  const PolicySnapshot snap = d.Policies->Snapshot();
  auto ev = std::make_shared<call::EventCallPolicyChanged>();
  ev->Dnd = call::String(snap.Dnd.Mode());
  ev->AutoAnswer = snap.AutoAnswer.Enabled();
  ev->AutoAnswerAfterSecs = WholeSeconds(snap.AutoAnswer.After());
  ev->Blocked = snap.Blocked.Patterns();
  ev->Intercom = snap.Intercom.Enabled();
  ev->IntercomDomains = snap.Intercom.TrustedDomains();
  ev->IntercomMuteMic = snap.Intercom.MuteMic();
  ev->FwdAlways = snap.Forward.Always();
  ev->FwdBusy = snap.Forward.Busy();
  ev->FwdNoAnswer = snap.Forward.NoAnswer();
  ev->FwdNoAnswerSecs = WholeSeconds(snap.Forward.NoAnswerTimeout());
  ev->At = d.now();
  d.publish(std::move(ev));
}

base::Status SetDnd::Execute(const Context& /*ctx*/, const SetDndInput& in) const {
  if (!Policies) return NotWired();
  auto mode = call::ParseDndMode(in.Mode);
  // A refused mode returns before the store is touched, so nothing changes and nothing is
  // announced. The other setters keep the same order.
  if (!mode) return Invalid(mode.error());
  Policies->SetDnd(call::DndPolicy(*mode));
  publishPolicy(*this);
  log().Info("dnd policy set", {{"mode", call::String(*mode)}});
  return {};
}

base::Status SetAutoAnswer::Execute(const Context& /*ctx*/, const SetAutoAnswerInput& in) const {
  if (!Policies) return NotWired();
  call::AutoAnswerPolicy policy;  // off, no delay
  // The delay is checked only when the policy is switched on. Off with 500 seconds is accepted and
  // stored as off with no delay; on with 61 is refused, as 60 is the upper end.
  if (in.Enabled) {
    auto p = call::NewAutoAnswerPolicy(std::chrono::seconds(in.AfterSeconds));
    if (!p) return Invalid(p.error());
    policy = *p;
  }
  Policies->SetAutoAnswer(policy);
  publishPolicy(*this);
  log().Info("auto-answer policy set", {{"enabled", in.Enabled}, {"afterSeconds", in.AfterSeconds}});
  return {};
}

base::Status SetIntercom::Execute(const Context& /*ctx*/, const SetIntercomInput& in) const {
  if (!Policies) return NotWired();
  call::IntercomPolicy policy;  // off, no domains, no muting
  // Switching off also forgets the domains and the muting, so they must be given again when it is
  // switched back on.
  if (in.Enabled) {
    auto p = call::NewIntercomPolicy(in.TrustedDomains, in.MuteMic);
    if (!p) return Invalid(p.error());
    policy = std::move(*p);
  }
  Policies->SetIntercom(std::move(policy));
  publishPolicy(*this);
  log().Info("intercom policy set", {{"enabled", in.Enabled},
                                     {"domains", static_cast<std::int64_t>(in.TrustedDomains.size())},
                                     {"muteMic", in.MuteMic}});
  return {};
}

base::Status SetForwardRules::Execute(const Context& /*ctx*/, const SetForwardRulesInput& in) const {
  if (!Policies) return NotWired();
  // A timeout of 0 is stored as 20 s. With a no-answer target, 4 s is refused because the range
  // starts at 5 s; without a target it passes.
  auto rules = call::NewForwardRules(in.Always, in.Busy, in.NoAnswer, std::chrono::seconds(in.NoAnswerTimeoutS));
  if (!rules) return Invalid(rules.error());
  // A copy for the log line, because the rules themselves are moved into the store.
  const call::ForwardRules stored = *rules;
  Policies->SetForward(std::move(*rules));
  publishPolicy(*this);
  log().Info("forward rules set", {{"always", stored.Always()},
                                   {"busy", stored.Busy()},
                                   {"noAnswer", stored.NoAnswer()},
                                   {"timeout", stored.NoAnswerTimeout()}});
  return {};
}

base::Status BlockNumber::Execute(const Context& /*ctx*/, const BlockNumberInput& in) const {
  if (!Policies) return NotWired();
  // Read and write in one locked step: a concurrent block or unblock is
  // never lost.
  auto stored = Policies->EditBlocked([&](const call::BlockedNumbers& cur) { return cur.With(in.Pattern); });
  // With refuses a blank pattern; a pattern that is already blocked is no error and is announced
  // again.
  if (!stored) return Invalid(stored.error());
  publishPolicy(*this);
  // Trimmed as in the stored list, so "  1234 " is logged as "1234".
  log().Info("number blocked", {{"pattern", TrimSpace(in.Pattern)}});
  return {};
}

base::Status UnblockNumber::Execute(const Context& /*ctx*/, const UnblockNumberInput& in) const {
  if (!Policies) return NotWired();
  (void)Policies->EditBlocked(
      [&](const call::BlockedNumbers& cur) -> base::Result<call::BlockedNumbers> { return cur.Without(in.Pattern); });
  // The edit step cannot be refused, as its lambda passes on no error. An absent pattern leaves
  // the list as it was, but the set is still announced.
  publishPolicy(*this);
  log().Info("number unblocked", {{"pattern", TrimSpace(in.Pattern)}});
  return {};
}

}  // namespace tovu::usecase
