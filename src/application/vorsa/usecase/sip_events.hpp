// The intake of call-related SIP events: the decision on an incoming INVITE
// (with its automatic-answer and no-answer forwarding timers), incoming
// REFERs and their progress reports, and every change of a call's dialog.
//
// The SIP layer calls these synchronously on its own tasks, one per INVITE
// (the INVITE waits for the decision) and others for dialog changes, so
// calls for different dialogs run in parallel. Timer actions run on timer
// workers and re-check the call before acting. Nothing here returns an error
// to the SIP layer: failures become decision codes or log lines.
//
// A dialog report may overtake the Invite that made its handle (see
// SipTransport::Invite): while an INVITE is on its way, reports for handles
// not bound yet are held by the registry and replayed by PlaceCall once it
// has bound the handle. The intake must therefore outlive every PlaceCall in
// progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "application/vorsa/port/port.hpp"
#include "application/vorsa/usecase/deps.hpp"
#include "base/context.hpp"

namespace tovu::usecase {

class SipEvents final : public Deps, public vport::SipEventSink {
 public:
  // Overrides the policy planner: a reject or redirect is returned as it is;
  // anything else lets the call ring with no policy timers or forwarding.
  using DecideFunc = std::function<vport::InviteDecision(const vport::IncomingInvite&)>;

  explicit SipEvents(Deps deps, DecideFunc decide = {}) : Deps(std::move(deps)), Decide(std::move(decide)) {}
  SipEvents(const SipEvents&) = delete;
  SipEvents& operator=(const SipEvents&) = delete;

  DecideFunc Decide;

  // ---- the sink
  vport::InviteDecision OnIncomingInvite(const Context& ctx, const vport::IncomingInvite& invite) override;
  bool OnIncomingRefer(const Context& ctx, const vport::IncomingRefer& refer) override;
  void OnDialogStateChanged(const Context& ctx, const vport::DialogStateChange& change) override;
  // Routed elsewhere by the composition root.
  void OnIncomingMessage(const Context&, const vport::IncomingMessage&) override {}
  void OnMwiNotify(const Context&, const vport::MwiSummary&) override {}
  void OnUcNotify(const Context&, const vport::UcEvent&) override {}
  void OnRegistrationStateChanged(const Context&, const vport::RegStateChange&) override {}

  // The forward target as a SIP URI text completed on the account's
  // registrar; the target unchanged when the account or target will not do.
  std::string resolveForward(std::string_view accountID, std::string_view target) const;

  // Number of REFER-started calls whose final progress is still to be told.
  std::size_t PendingReferJobs() const;

 private:
  struct AutoAnswerPlan {
    std::chrono::nanoseconds After{0};
    bool MuteMic = false;
    bool Beep = false;
  };

  // The dialog steps proper, for reports applied now or replayed.
  void applyDialogChange(const Context& ctx, const vport::DialogStateChange& change);
  void byeAnswered(const Context& ctx, const vport::DialogHandle& dialog, std::string_view callID) const;
  void armAutoAnswer(const call::ID& id, const AutoAnswerPlan& plan) const;
  void reportReferProgress(const Context& ctx, const call::ID& id, const vport::DialogStateChange& change);
  void applyConnectedLine(const call::ID& id, const vport::DialogStateChange& change) const;
  void progressTones(const call::ID& id, bool outgoing, call::State before, bool ended,
                     const vport::DialogStateChange& change) const;

  // Bumped by every tone this intake starts: a deferred StopTone (busy tone,
  // intercom beep) stops only the tone it was armed for, never a tone a later
  // call started meanwhile (the ringback of a redial).
  std::shared_ptr<std::atomic<std::uint64_t>> toneSeq_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  mutable std::mutex referMu_;  // leaf: guards referJobs_ only
  // A call placed for an accepted REFER -> the dialog the REFER came on.
  std::map<call::ID, vport::DialogHandle> referJobs_;
};

}  // namespace tovu::usecase
