// The policy store and its start-up seeding from the settings.
#include <chrono>
#include <mutex>
#include <utility>

#include "application/vorsa/usecase/policy_store.hpp"

namespace tovu::usecase {

// The setters take the lock exclusively, so a reader holding it shared sees the old policy or the
// new one, never half of each.
void PolicyStore::SetDnd(call::DndPolicy p) {
  std::unique_lock lock(mu_);
  dnd_ = p;
}

void PolicyStore::SetAutoAnswer(call::AutoAnswerPolicy p) {
  std::unique_lock lock(mu_);
  aa_ = p;
}

void PolicyStore::SetIntercom(call::IntercomPolicy p) {
  std::unique_lock lock(mu_);
  intercom_ = std::move(p);
}

void PolicyStore::SetBlocked(call::BlockedNumbers p) {
  std::unique_lock lock(mu_);
  blocked_ = std::move(p);
}

void PolicyStore::SetForward(call::ForwardRules p) {
  std::unique_lock lock(mu_);
  fwd_ = std::move(p);
}

// Policy and flag change under one lock, so Recording() cannot find the flag raised before the
// policy is in place.
void PolicyStore::SetRecording(recording::RecordingPolicy p) {
  std::unique_lock lock(mu_);
  recpol_ = p;
  recSet_ = true;
}

base::Result<call::BlockedNumbers> PolicyStore::EditBlocked(const BlockedEdit& edit) {
  std::unique_lock lock(mu_);
  // edit runs with the lock held exclusively and the mutex is not recursive, so an edit that
  // called back into this store would deadlock. It gets the current list as const and builds a
  // separate one.
  auto next = edit(blocked_);
  if (!next) return next;
  blocked_ = *next;
  return next;
}

PolicySnapshot PolicyStore::Snapshot() const {
  std::shared_lock lock(mu_);
  // One shared lock covers all five copies, so no setter can slip in between two of them.
  return PolicySnapshot{dnd_, aa_, intercom_, blocked_, fwd_};
}

recording::RecordingPolicy PolicyStore::Recording() const {
  {
    std::shared_lock lock(mu_);
    // The flag is needed because a default-made recpol_ looks like any other value and could not
    // show that nobody set it.
    if (recSet_) return recpol_;
  }
  // Always valid: manual, beep, a single beep, kept forever.
  return recording::NewRecordingPolicy(recording::RecordingMode::Manual, true, 0, 0)
      .value_or(recording::RecordingPolicy{});
}

std::vector<base::Error> SeedPolicies(PolicyStore& store, const shared::port::VorsaPrefs& prefs) {
  std::vector<base::Error> skipped;
  auto skip = [&](std::string_view what, const base::Error& err) {
    skipped.push_back(base::Wrap(fmt::format("policy seed: {}", what), err));
  };

  if (auto mode = call::ParseDndMode(prefs.DndMode)) {
    store.SetDnd(call::DndPolicy(*mode));
  } else {
    skip("dnd", mode.error());
  }

  // When switched off the delay is not even parsed, so a bad one is not reported.
  if (prefs.AutoAnswer) {
    if (auto aa = call::NewAutoAnswerPolicy(std::chrono::seconds(prefs.AutoAnswerAfterSec))) {
      store.SetAutoAnswer(*aa);
    } else {
      skip("auto answer", aa.error());
    }
  }

  store.SetBlocked(call::NewBlockedNumbers(prefs.Blocked));

  if (prefs.Intercom) {
    if (auto ic = call::NewIntercomPolicy(prefs.IntercomDomains, prefs.IntercomMuteMic)) {
      store.SetIntercom(std::move(*ic));
    } else {
      skip("intercom", ic.error());
    }
  }

  if (auto fwd = call::NewForwardRules(prefs.FwdAlways, prefs.FwdBusy, prefs.FwdNoAnswer,
                                       std::chrono::seconds(prefs.FwdNoAnswerSec))) {
    store.SetForward(std::move(*fwd));
  } else {
    skip("forwarding", fwd.error());
  }

  // mode stays in scope through the whole chain. A bad mode and a refused beep or retention value
  // are both reported as "recording".
  if (auto mode = recording::ParseRecordingMode(prefs.RecordMode); !mode) {
    skip("recording", mode.error());
  } else if (auto pol = recording::NewRecordingPolicy(*mode, prefs.RecordBeep, prefs.RecordBeepIntervalSec,
                                                      prefs.RecordRetentionDays)) {
    store.SetRecording(*pol);
  } else {
    skip("recording", pol.error());
  }
  return skipped;
}

}  // namespace tovu::usecase
