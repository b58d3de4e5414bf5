/*
 * Simulates a SIP layer in memory and plays the far end under test control. Calls from the
 * application are journaled and stored as requests, may take a scripted failure, and in many cases
 * must name a live dialog. Events started by the test go the other way, through the attached sink,
 * which has to be set before the first event. Both directions share the dialog table, whose live
 * flag decides whether later requests succeed. The mutex is released before the sink or the invite
 * hook runs, so they can call back in. A recording sink covers the receiving side, with preset
 * decisions.
 */
#include "testsupport/fake_sip.hpp"

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "testsupport/fake_media.hpp"

#include "testsupport/fake_internal.hpp"

namespace tovu::testsupport {

using detail::HandleText;
using detail::WaitOn;

// ---------------------------------------------------------------- FakeSip

base::Error FakeSip::FinalResponse(int code, std::string reason) {
  // The format call finishes before the payload is built, so moving reason there cannot empty the
  // text: 486 with "Busy" reads "sip: 486 Busy".
  return base::Error(fmt::format("sip: {} {}", code, reason)).WithPayload(vport::SipResult{code, std::move(reason)});
}

namespace {
std::string SipNote(const SipRequest& r) {
  std::string out = fmt::format("sip: {}", r.Method);
  if (!r.Dialog.empty()) out += " " + r.Dialog;
  // The account ID is used only when there is no dialog. Invite does not fill AccountID, so a
  // failed invite is noted by its method alone.
  if (!r.AccountID.empty() && r.Dialog.empty()) out += " " + r.AccountID;
  if (r.Method == FakeSip::kRespond || r.Method == FakeSip::kNotify) out += fmt::format(" {}", r.Code);
  if (r.Method == FakeSip::kInfo) {
    out += " ";
    base::AppendUtf8(out, r.Key);
  }
  return out;
}
}  // namespace

// Logs a request and takes a scripted failure for its method, if there is one. Failed requests are
// stored too, and callers that check dialogs return on the error before touching dialog state. It
// locks mu_ itself, so call it unlocked.
std::optional<base::Error> FakeSip::Record(SipRequest req) {
  Note(SipNote(req));
  std::optional<base::Error> err;
  {
    std::lock_guard lock(mu_);
    err = failures_.Take(req.Method);
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
  return err;
}

// Returns an error for an unknown or ended dialog and nothing when it is live, so an empty result
// is the good case. The caller must hold mu_.
std::optional<base::Error> FakeSip::Known(const vport::DialogHandle& h) const {
  auto it = dialogs_.find(h);
  if (it == dialogs_.end() || !it->second.live) return base::Error(fmt::format("sip: unknown dialog {}", h));
  return std::nullopt;
}

// Does not look the dialog up, so an ACK for an unknown handle succeeds unless a failure is
// scripted.
base::Status FakeSip::Ack(const base::Context&, const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kAck;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Bye(const base::Context&, const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kBye;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  // A second Bye for the same handle is still recorded but fails as an unknown dialog. A scripted
  // failure returns earlier and leaves the dialog live.
  dialogs_[dialog].live = false;
  return {};
}

base::Status FakeSip::Cancel(const base::Context&, const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kCancel;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  if (dialogs_[dialog].side == Side::Incoming) {
    return base::Fail(base::Error(fmt::format("sip: cancel: {} is an incoming dialog", dialog)));
  }
  // The dialog stays live here; it ends when the test reports a final outcome such as Canceled.
  return {};
}

// Does its own recording instead of using Record because the new handle has to be in the request
// before it is stored, all under one lock.
base::Result<vport::DialogHandle> FakeSip::Invite(const base::Context&, const vport::InviteRequest& req) {
  SipRequest r;
  r.Method = kInvite;
  r.Invite = req;
  r.SDP = req.SDP;
  r.Account = req.Account;
  r.Target = req.Target;
  std::optional<base::Error> err;
  vport::DialogHandle h;
  std::function<void(const vport::DialogHandle&)> hook;
  {
    std::lock_guard lock(mu_);
    err = failures_.Take(kInvite);
    if (!err) {
      // A failed invite uses no number: if the first attempt fails and the second succeeds, the
      // second gets out-1.
      h = fmt::format("out-{}", ++nextOut_);
      dialogs_[h] = Dialog{Side::Outgoing};
      r.Dialog = h;
    }
    Note(SipNote(r));
    requests_.push_back(std::move(r));
    // Copied so that it can run unlocked, which lets it report ringing or an answer. It runs
    // before Invite returns, so the caller does not have the handle yet when those events arrive.
    hook = onInvite_;
  }
  cv_.notify_all();
  if (err) return base::Fail(*err);
  if (hook) hook(h);
  return h;
}

base::Status FakeSip::ReInvite(const base::Context&, const vport::DialogHandle& dialog, const vport::SdpBody& sdp) {
  SipRequest r;
  r.Method = kReInvite;
  r.Dialog = dialog;
  r.SDP = sdp;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Register(const base::Context&, const vport::AccountSnapshot& account) {
  SipRequest r;
  r.Method = kRegister;
  r.Account = account;
  r.AccountID = account.AccountID;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Respond(const base::Context&, const vport::DialogHandle& dialog, int code,
                              std::string_view reason, const std::optional<vport::SdpBody>& sdp) {
  SipRequest r;
  r.Method = kRespond;
  r.Dialog = dialog;
  r.Code = code;
  r.Reason = std::string(reason);
  r.SDP = sdp;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  // A final refusal or redirect ends the dialog: after 486 it is dead, after 180 or 200 it stays
  // live.
  if (code >= 300) dialogs_[dialog].live = false;
  return {};
}

base::Status FakeSip::Unregister(const base::Context&, std::string_view accountID) {
  SipRequest r;
  r.Method = kUnregister;
  r.AccountID = std::string(accountID);
  // A failure scripted for this method is used up here but not passed on.
  Record(std::move(r));  // never fails
  return {};
}

base::Result<std::string> FakeSip::DialogReplaces(const vport::DialogHandle& dialog) {
  SipRequest r;
  r.Method = kReplaces;
  r.Dialog = dialog;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  // A scripted value wins even for an ended or unknown dialog, as the check comes after it.
  if (auto it = replaces_.find(dialog); it != replaces_.end()) return it->second;
  if (auto e = Known(dialog)) return base::Fail(*e);
  // For out-1 this gives out-1@fake;to-tag=rt-out-1;from-tag=lt-out-1.
  return fmt::format("{}@fake;to-tag=rt-{};from-tag=lt-{}", dialog, dialog, dialog);
}

// Like Ack, succeeds without checking that the dialog exists.
base::Status FakeSip::NotifyReferStatus(const base::Context&, const vport::DialogHandle& dialog, int code) {
  SipRequest r;
  r.Method = kNotify;
  r.Dialog = dialog;
  r.Code = code;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

base::Status FakeSip::Refer(const base::Context&, const vport::DialogHandle& dialog,
                            const vport::ReferTarget& target) {
  SipRequest r;
  r.Method = kRefer;
  r.Dialog = dialog;
  r.Refer = target;
  r.Target = target.Target;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  return {};
}

base::Status FakeSip::SendInfoDtmf(const base::Context&, const vport::DialogHandle& dialog, char32_t key,
                                   int durationMs) {
  SipRequest r;
  r.Method = kInfo;
  r.Dialog = dialog;
  r.Key = key;
  r.DurationMs = durationMs;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  if (auto e = Known(dialog)) return base::Fail(*e);
  return {};
}

base::Result<vport::SipResult> FakeSip::SendMessage(const base::Context&, const vport::AccountSnapshot& account,
                                                    std::string_view target, std::string_view body) {
  SipRequest r;
  r.Method = kMessage;
  r.Account = account;
  r.AccountID = account.AccountID;
  r.Target = std::string(target);
  r.Body = std::string(body);
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  std::lock_guard lock(mu_);
  // The preset result comes back as a success whatever its code; only a scripted failure gives an
  // error.
  return messageResult_;
}

base::Status FakeSip::SubscribeMWI(const base::Context&, const vport::AccountSnapshot& account) {
  SipRequest r;
  r.Method = kSubscribe;
  r.Account = account;
  r.AccountID = account.AccountID;
  if (auto e = Record(std::move(r))) return base::Fail(*e);
  return {};
}

void FakeSip::Fail(std::string_view method, base::Error err, int times) {
  std::lock_guard lock(mu_);
  failures_.Fail(method, std::move(err), times);
}

void FakeSip::FailAlways(std::string_view method, base::Error err) {
  std::lock_guard lock(mu_);
  failures_.FailAlways(method, std::move(err));
}

void FakeSip::ClearFailures() {
  std::lock_guard lock(mu_);
  failures_.ClearAll();
}

void FakeSip::SetReplaces(const vport::DialogHandle& dialog, std::string value) {
  std::lock_guard lock(mu_);
  replaces_[dialog] = std::move(value);
}

void FakeSip::OnInvite(std::function<void(const vport::DialogHandle&)> hook) {
  std::lock_guard lock(mu_);
  onInvite_ = std::move(hook);
}

void FakeSip::SetMessageResult(vport::SipResult result) {
  std::lock_guard lock(mu_);
  messageResult_ = std::move(result);
}

void FakeSip::Attach(vport::SipEventSink& sink) {
  std::lock_guard lock(mu_);
  // Not owned: the sink must outlive its use here, or be replaced by another Attach.
  sink_ = &sink;
  ownedSink_.reset();
}

void FakeSip::Attach(std::shared_ptr<vport::SipEventSink> sink) {
  std::lock_guard lock(mu_);
  // The pointer is read before the move empties sink. A null pointer counts as nothing attached,
  // so the next event aborts.
  sink_ = sink.get();
  ownedSink_ = std::move(sink);
}

// Ends the test process when nothing is attached. The lock is gone on return, so callers run the
// sink unlocked.
vport::SipEventSink* FakeSip::Sink() const {
  std::lock_guard lock(mu_);
  if (sink_ == nullptr) {
    std::fprintf(stderr, "FakeSip: no SipEventSink attached (call Attach first)\n");
    std::abort();
  }
  return sink_;
}

void FakeSip::Report(const vport::DialogStateChange& change) {
  vport::SipEventSink* sink = Sink();
  {
    std::lock_guard lock(mu_);
    // Final outcomes end the dialog as the real layer forgets it.
    using K = vport::DialogEventKind;
    // The flag changes before the sink is told, so a handler that answers one of these events with
    // Bye gets an unknown-dialog error, and Live already says false.
    if (change.Kind == K::Failed || change.Kind == K::Ended || change.Kind == K::Canceled) {
      if (auto it = dialogs_.find(change.Dialog); it != dialogs_.end()) it->second.live = false;
    }
  }
  sink->OnDialogStateChanged(base::Context::Background(), change);
}

void FakeSip::Change(const vport::DialogHandle& h, vport::DialogEventKind kind, int code, std::string reason,
                     std::optional<std::string> sdp) {
  vport::DialogStateChange c;
  c.Dialog = h;
  c.Kind = kind;
  c.Code = code;
  c.Reason = std::move(reason);
  if (sdp) c.SDP = vport::SdpOf(std::move(*sdp));
  Report(c);
}

void FakeSip::Trying(const vport::DialogHandle& h) { Change(h, vport::DialogTrying, 100, ""); }
void FakeSip::Ringing(const vport::DialogHandle& h) { Change(h, vport::DialogProceeding, 180, ""); }
void FakeSip::EarlyMedia(const vport::DialogHandle& h, std::optional<std::string> sdp) {
  Change(h, vport::DialogEarlyMedia, 183, "", std::move(sdp));
}
void FakeSip::Answer(const vport::DialogHandle& h, std::optional<std::string> sdp) {
  // An answer always carries SDP: without one from the test, AnswerSdp fills in. EarlyMedia passes
  // a missing one on as missing.
  Change(h, vport::DialogAnswered, 200, "", sdp ? std::move(sdp) : std::optional<std::string>(AnswerSdp()));
}
void FakeSip::FailDialog(const vport::DialogHandle& h, int code, std::string reason) {
  Change(h, vport::DialogFailed, code, std::move(reason));
}
void FakeSip::RingOut(const vport::DialogHandle& h) {
  // Reported as Failed, so the dialog is dead afterwards; the reason text, not the code, sets it
  // apart from a plain 486.
  Change(h, vport::DialogFailed, 486, std::string(vport::kReasonRingTimeout));
}
void FakeSip::PeerBye(const vport::DialogHandle& h) { Change(h, vport::DialogEnded, 200, ""); }
void FakeSip::SessionTimerExpired(const vport::DialogHandle& h) {
  Change(h, vport::DialogEnded, 408, std::string(vport::kReasonSessionTimerExpired));
}
void FakeSip::Canceled(const vport::DialogHandle& h) {
  // Only the side of the dialog decides the reason: outgoing ones, and unknown handles by default,
  // get the request-terminated text, incoming ones an empty reason.
  bool outgoing = true;
  {
    std::lock_guard lock(mu_);
    if (auto it = dialogs_.find(h); it != dialogs_.end()) outgoing = it->second.side == Side::Outgoing;
  }
  Change(h, vport::DialogCanceled, 487, outgoing ? std::string(vport::kReasonRequestTerminated) : "");
}
void FakeSip::RemoteHold(const vport::DialogHandle& h, std::string sdp) {
  Change(h, vport::DialogRemoteHold, 200, "", std::move(sdp));
}
void FakeSip::RemoteResume(const vport::DialogHandle& h, std::string sdp) {
  Change(h, vport::DialogRemoteResume, 200, "", std::move(sdp));
}
void FakeSip::ReferProgress(const vport::DialogHandle& h, int code) {
  Change(h, vport::DialogReferProgress, code, "");
}
void FakeSip::ConnectedLine(const vport::DialogHandle& h, std::string uri, std::string display) {
  // Built by hand since Change has no way to pass the peer's URI and display name; Code keeps its
  // default.
  vport::DialogStateChange c;
  c.Dialog = h;
  c.Kind = vport::DialogConnectedLine;
  c.PeerURI = std::move(uri);
  c.PeerDisplay = std::move(display);
  Report(c);
}
void FakeSip::InfoDtmf(const vport::DialogHandle& h, char32_t key) {
  // The key travels in the Code field as its code point, so '5' arrives as 53.
  Change(h, vport::DialogInfoDtmf, static_cast<int>(key), "");
}

vport::DialogHandle FakeSip::NewIncomingDialog() {
  std::lock_guard lock(mu_);
  // Incoming and outgoing handles have separate counters, so in-1 and out-1 can exist together.
  vport::DialogHandle h = fmt::format("in-{}", ++nextIn_);
  dialogs_[h] = Dialog{Side::Incoming};
  return h;
}

vport::InviteDecision FakeSip::Offer(vport::IncomingInvite invite) {
  if (invite.Dialog.empty()) {
    invite.Dialog = NewIncomingDialog();
  } else {
    std::lock_guard lock(mu_);
    // A handle that is already known keeps its side and live flag; offering it again does not
    // revive it. New ones are entered before the sink runs so that the handler can respond at
    // once.
    dialogs_.try_emplace(invite.Dialog, Dialog{Side::Incoming});
  }
  vport::SipEventSink* sink = Sink();
  vport::InviteDecision d = sink->OnIncomingInvite(base::Context::Background(), invite);
  std::lock_guard lock(mu_);
  decisions_.push_back(d);
  // A refusal or redirect ends the dialog in the SIP layer.
  if (d.Action == vport::ActionReject || d.Action == vport::ActionRedirect) dialogs_[invite.Dialog].live = false;
  return d;
}

bool FakeSip::OfferRefer(const vport::IncomingRefer& refer) {
  return Sink()->OnIncomingRefer(base::Context::Background(), refer);
}
void FakeSip::Mwi(const vport::MwiSummary& summary) { Sink()->OnMwiNotify(base::Context::Background(), summary); }
void FakeSip::Registration(const vport::RegStateChange& change) {
  Sink()->OnRegistrationStateChanged(base::Context::Background(), change);
}
void FakeSip::IncomingMessage(const vport::IncomingMessage& msg) {
  Sink()->OnIncomingMessage(base::Context::Background(), msg);
}
void FakeSip::Uc(const vport::UcEvent& event) { Sink()->OnUcNotify(base::Context::Background(), event); }

// Uses the media engine's own SDP writer in the not-held form, so both fakes produce the same
// layout.
std::string FakeSip::AnswerSdp() { return FakeMediaEngine::SdpFor(9000, "192.0.2.10", false); }

std::vector<SipRequest> FakeSip::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<SipRequest> FakeSip::RequestsOf(std::string_view method) const {
  std::lock_guard lock(mu_);
  std::vector<SipRequest> out;
  for (const auto& r : requests_) {
    if (r.Method == method) out.push_back(r);
  }
  return out;
}

std::size_t FakeSip::Count(std::string_view method) const { return RequestsOf(method).size(); }

std::optional<SipRequest> FakeSip::Last(std::string_view method) const {
  auto all = RequestsOf(method);
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::vector<SipRequest> FakeSip::Responses(const vport::DialogHandle& h) const {
  std::vector<SipRequest> out;
  for (auto& r : RequestsOf(kRespond)) {
    if (r.Dialog == h) out.push_back(std::move(r));
  }
  return out;
}

std::vector<vport::InviteDecision> FakeSip::Decisions() const {
  std::lock_guard lock(mu_);
  return decisions_;
}

bool FakeSip::Live(const vport::DialogHandle& h) const {
  std::lock_guard lock(mu_);
  auto it = dialogs_.find(h);
  // False both for an ended dialog and for a handle that was never seen.
  return it != dialogs_.end() && it->second.live;
}

bool FakeSip::WaitFor(std::string_view method, std::size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return WaitOn(lock, cv_, timeout, [&] {
    std::size_t n = 0;
    // Counts all stored requests, including ones made before the wait began, so a request that
    // came early is not missed.
    for (const auto& r : requests_) n += r.Method == method ? 1 : 0;
    return n >= count;
  });
}

void FakeSip::ClearRequests() {
  std::lock_guard lock(mu_);
  // Dialogs and handle counters stay, so after out-1 the next successful invite is still out-2.
  requests_.clear();
}

// ---------------------------------------------------------------- FakeSipEventSink

#define TOVU_SINK_RECORD(vec, value) \
  {                                  \
    std::lock_guard lock(mu_);       \
    vec.push_back(value);            \
  }                                  \
  cv_.notify_all();

void FakeSipEventSink::OnDialogStateChanged(const base::Context&, const vport::DialogStateChange& change) {
  TOVU_SINK_RECORD(changes_, change)
}
vport::InviteDecision FakeSipEventSink::OnIncomingInvite(const base::Context&, const vport::IncomingInvite& invite) {
  vport::InviteDecision d;
  {
    std::lock_guard lock(mu_);
    invites_.push_back(invite);
    // Copied under the same lock as the push, so a SetDecision on another thread applies to later
    // invites and cannot be seen half-written.
    d = decision_;
  }
  cv_.notify_all();
  return d;
}
void FakeSipEventSink::OnIncomingMessage(const base::Context&, const vport::IncomingMessage& msg) {
  TOVU_SINK_RECORD(messages_, msg)
}
bool FakeSipEventSink::OnIncomingRefer(const base::Context&, const vport::IncomingRefer& refer) {
  bool accept;
  {
    std::lock_guard lock(mu_);
    refers_.push_back(refer);
    accept = acceptRefer_;
  }
  cv_.notify_all();
  return accept;
}
void FakeSipEventSink::OnMwiNotify(const base::Context&, const vport::MwiSummary& summary) {
  TOVU_SINK_RECORD(mwi_, summary)
}
void FakeSipEventSink::OnRegistrationStateChanged(const base::Context&, const vport::RegStateChange& change) {
  TOVU_SINK_RECORD(regs_, change)
}
void FakeSipEventSink::OnUcNotify(const base::Context&, const vport::UcEvent& event) { TOVU_SINK_RECORD(uc_, event) }
void FakeSipEventSink::OnPresence(const base::Context&, const vport::PresenceReport& report) {
  TOVU_SINK_RECORD(presence_, report)
}
void FakeSipEventSink::OnPresencePublish(const base::Context&, const vport::PublishOutcome& outcome) {
  TOVU_SINK_RECORD(publishes_, outcome)
}

#undef TOVU_SINK_RECORD

void FakeSipEventSink::SetDecision(vport::InviteDecision decision) {
  std::lock_guard lock(mu_);
  // Stays in force until replaced; it is not a one-time answer.
  decision_ = std::move(decision);
}
void FakeSipEventSink::SetAcceptRefer(bool accept) {
  std::lock_guard lock(mu_);
  acceptRefer_ = accept;
}

#define TOVU_SINK_GETTER(type, name, vec) \
  std::vector<type> FakeSipEventSink::name() const { \
    std::lock_guard lock(mu_);            \
    return vec;                           \
  }
// Each getter returns a copy made under the lock, so a test can walk it while events keep coming.
TOVU_SINK_GETTER(vport::DialogStateChange, DialogChanges, changes_)
TOVU_SINK_GETTER(vport::IncomingInvite, Invites, invites_)
TOVU_SINK_GETTER(vport::IncomingMessage, Messages, messages_)
TOVU_SINK_GETTER(vport::IncomingRefer, Refers, refers_)
TOVU_SINK_GETTER(vport::MwiSummary, MwiSummaries, mwi_)
TOVU_SINK_GETTER(vport::RegStateChange, Registrations, regs_)
TOVU_SINK_GETTER(vport::UcEvent, UcEvents, uc_)
TOVU_SINK_GETTER(vport::PresenceReport, PresenceReports, presence_)
TOVU_SINK_GETTER(vport::PublishOutcome, PublishOutcomes, publishes_)
#undef TOVU_SINK_GETTER

bool FakeSipEventSink::WaitUntil(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) const {
  // pred may read this sink, so it runs unlocked; short waits cover a
  // notification that lands between the check and the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // The condition is tested first, so a zero timeout still checks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(mu_);
    // Waits at most about 10 ms a round, so the result can come slightly after the deadline: with
    // 25 ms and no notifications, a false condition is checked at about 0, 10, 20 and 30 ms.
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace tovu::testsupport
