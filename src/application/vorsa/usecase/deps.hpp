// The dependency record of call control and the steps its use cases share.
//
// Every use case is a small value that embeds one copy of Deps and offers one
// operation, e.g.
//   struct HoldCall : Deps { base::Status Execute(const base::Context&, ...) const; };
//   HoldCall hold{deps};
// so every helper below is an operation of every use case too. The
// composition root fills one Deps and copies it into each use case.
//
// Threads: helpers run on the thread of their caller (an edge operation, a
// SIP task, a timer, the quality monitor). They follow the registry's lock
// rules: the aggregate is read or changed only inside Registry::With, the
// media-session record only inside WithSession, and no port is called and no
// event published under a call's lock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "application/shared/port/port.hpp"
#include "application/vorsa/callrec/callrec.hpp"
#include "application/vorsa/callreg/callreg.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/vorsa/account/account.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/call/planner.hpp"
#include "domain/vorsa/history/history.hpp"

namespace tovu::usecase {

namespace vport = vorsa::port;
namespace sport = shared::port;
using base::Context;

// SIP response codes that several use cases send or test.
inline constexpr int kBusyHere = 486;
inline constexpr int kNotAcceptableHere = 488;

// Tested with base::Is; the edges map them to their error codes.
inline const base::Sentinel ErrInvalidInput{"vorsa: invalid input"};
inline const base::Sentinel ErrAccountNotFound{"vorsa: account not found"};
inline const base::Sentinel ErrAccountDisabled{"vorsa: account disabled"};
inline const base::Sentinel ErrModuleDisabled{"vorsa: module disabled"};
inline const base::Sentinel ErrPermissionDenied{"vorsa: permission denied"};
// Wrapped by errUnknownCall, whose text names the call.
inline const base::Sentinel ErrCallNotFound{"call not found"};

// "call <id> not found", wrapping ErrCallNotFound.
base::Error errUnknownCall(const call::ID& id);

// The incoming-call and recording policies; defined with the policy use cases.
class PolicyStore;

// A one-shot timer hook: run the action once after the delay.
using ScheduleFunc = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

// Where the peer's dialog stands when its description is applied; decides how
// a call whose media security fails is ended.
enum class PeerLeg : int {
  IncomingOffer = 0,  // an incoming INVITE not answered yet: 488
  OutgoingEarly = 1,  // an outgoing INVITE with a provisional answer: CANCEL
  Confirmed = 2,      // the INVITE was answered: BYE
};

struct Deps {
  // ---- ports and shared state (null: absent)
  std::shared_ptr<sport::IDGenerator> IDs;     // required
  std::shared_ptr<sport::Clock> Clock;         // required
  std::shared_ptr<sport::EventBus> Bus;        // required; steps skip their event without it
  std::shared_ptr<vport::SipTransport> Sip;    // required
  std::shared_ptr<vport::MediaEngine> Media;   // required
  std::shared_ptr<vport::MediaReanchor> Reanchor;
  std::shared_ptr<vport::MediaReoffer> Reoffer;  // absent: re-offers answered from the last local offer
  std::shared_ptr<vport::AccountRepo> Accounts;  // required
  std::shared_ptr<callreg::Registry> Registry;   // required
  std::shared_ptr<vport::HistoryLog> History;    // absent: no call-log entry
  std::shared_ptr<sport::UnitOfWork> UoW;        // absent: appends run on their own
  std::shared_ptr<vport::AudioTap> Tap;
  std::shared_ptr<vport::RecordingFiles> RecFiles;
  std::shared_ptr<callrec::Store> Recordings;
  std::shared_ptr<vport::RingController> Ring;  // absent: nothing rings
  std::shared_ptr<vport::SipRefer> Refer;       // absent: transfers and INFO DTMF fail
  std::shared_ptr<vport::MediaBridge> Bridge;   // absent: joining fails
  std::shared_ptr<vport::CallTrack> Track;      // absent: no tracking headers
  std::shared_ptr<vport::TonePlayer> Tones;     // absent: no tones
  std::shared_ptr<PolicyStore> Policies;
  ScheduleFunc Schedule;                        // absent: Timers runs the action
  std::shared_ptr<base::Scheduler> Timers;      // absent: the process-wide timer service
  call::FocusPolicy Focus;                      // MaxConcurrent 0 reads as 4; negative: no limit
  std::string DtmfMode;                         // "info": SIP INFO; else RTP events first
  std::shared_ptr<vport::ModuleAccess> Access;  // absent: every gate passes
  base::Logger Log;                             // default: the process's logger

  // ---- basics

  const base::Logger& log() const { return Log; }
  // Clock's time (the system clock when Clock is absent).
  call::Time now() const;
  // Publishes when a bus is wired.
  void publish(shared::EventPtr event) const;
  // Runs action once after delay on a timer worker (never a thread of its
  // own). Not cancellable: the action re-checks the call when it runs.
  void schedule(std::chrono::nanoseconds delay, std::function<void()> action) const;
  // MaxConcurrent with 0 read as 4.
  call::FocusPolicy focus() const;

  // ---- visiting live calls (one call locked at a time; calls added or
  // removed meanwhile may be missed)

  int inboundCount() const;
  std::map<call::ID, call::State> stateSnapshot() const;
  // True when another inbound call is still ringing.
  bool otherInboundAlerting(const call::ID& id) const;
  // Holds every established call but keep, in ascending ID order; failures
  // are logged and the next call is handled.
  void holdOthers(const Context& ctx, const call::ID& keep) const;

  // ---- ringer and tones

  void startRing() const;
  void stopRing() const;
  void stopTone() const;
  // Stops the ringer unless another inbound call is still ringing: ending or
  // answering one call must not silence another that still rings.
  void stopRingFor(const call::ID& id) const;

  // ---- events

  // Drains the call's recorded events under its lock and publishes them
  // after; an unknown call publishes nothing.
  void publishDrained(const call::ID& id) const;

  // ---- outgoing calls

  // An explicit account ID, or (blank) the oldest enabled default account.
  base::Result<account::SipAccount> resolveAccount(const Context& ctx, std::string_view accountID) const;
  base::Result<call::ID> newCallID() const;

  // ---- gates

  base::Status requireVorsa() const;
  base::Status requireOutbound() const;
  bool inboundAllowed() const;
  base::Status requirePermission(std::string_view feature) const;

  // ---- the media-session record

  // Records the domain view of a new engine session; failures are logged and
  // the call goes on without a record.
  void openMediaSession(const call::ID& id, const vport::LocalSdp& local) const;
  // Records the negotiated media. When the call's SRTP mode requires secure
  // media and the engine accepted insecure media, the call is ended (488
  // response, CANCEL or BYE by leg; then terminate with failed(488)) and the
  // error returned wraps media::ErrSecureMediaRequired: the caller must stop.
  // Every other problem is logged and the call goes on (success).
  base::Status applyNegotiatedMedia(const Context& ctx, const call::ID& id, const vport::NegotiatedMedia& nm,
                                    PeerLeg leg) const;
  // Ends a call whose peer's description cannot be taken (no common codec,
  // a transport not offered, media the call's security forbids): 488,
  // CANCEL or BYE by leg, then terminate with failed(488), which the page
  // words as no common codec. The dialog is the call's (empty: looked up).
  void refuseMedia(const Context& ctx, const call::ID& id, PeerLeg leg, vport::DialogHandle dialog = {}) const;
  // Keeps a quality sample in the record; its own quality event is dropped.
  void foldQuality(const call::ID& id, const vport::QualityStats& stats) const;
  void closeMediaSession(const call::ID& id) const;
  // Closes the call's engine session (taken from the registry, so exactly
  // one teardown closes it) and its record.
  void closeMedia(const call::ID& id) const;

  // ---- in-call changes

  // Aggregate first (its refusal is returned as it is), then media direction
  // and re-INVITE (failures logged), then the events.
  base::Status applyHold(const Context& ctx, const call::ID& id, bool hold) const;

  // ---- teardown

  // The local teardown: ringer (unless another call rings) and tones, the
  // recording, media, the call (terminated with cause unless already), one
  // call-log entry, events, registry. Sends nothing to the peer and never
  // fails.
  void terminate(const call::ID& id, call::TerminationCause cause) const;
  // logTerminated for the first teardown path of the call only: every path
  // that ends a call writes its entry through this.
  // The entry carries the cause the call actually ended with: `cause` only
  // when the call was never terminated (an INVITE that could not be sent).
  void logTerminatedOnce(const call::ID& id, call::TerminationCause cause) const;

  // ---- reports that overtook their INVITE

  // Applies, in order, the dialog reports held while the INVITE that made
  // `dialog` was on its way (see SipEvents and Registry::HoldReport).
  void replayHeldReports(const vport::DialogHandle& dialog) const;

  // ---- defined with the call log (call_log.cpp)

  void logTerminated(const call::ID& id, call::TerminationCause cause) const;
  history::QualityDetail sealQualityDetail(const call::ID& id, const history::QualitySummary& q,
                                           call::CauseKind kind) const;
  void logRejectedOffer(history::Result result, const vport::IncomingInvite& invite) const;

  // ---- defined with recording control (recording.cpp)

  void stopRecordingIfActive(const call::ID& id) const;
  void autoRecordIfPolicy(const call::ID& id) const;
};

// The SIP address of an outgoing call: a full SIP URI with a user is kept as
// it is; anything else becomes "sip:<target>@<registrar host>[:port]", the
// port only when it is not the default (5061 for tls or sips, else 5060).
base::Result<sipuri::URI> resolveTarget(const account::SipAccount& acc, std::string_view target);

// Mute or unmute: the aggregate, then the media engine (failure logged),
// then the events.
base::Status applyMute(const Deps& d, std::string_view callID, bool mute);

}  // namespace tovu::usecase
