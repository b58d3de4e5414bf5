// Hand-written fakes of the call and shared ports, for call-control tests and
// anything else that sits on those ports. Each fake:
//   - records what it was asked, in order, for assertions;
//   - can be told to fail (Fail / FailAlways with the operation's name);
//   - is safe to call from several threads (timers, sinks), and never calls
//     back into the code under test while holding its own lock.
//
// A test usually builds every fake at once with PortFakes and copies the
// pointers into the dependency record of the code under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/vorsa/account/account.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/history/history.hpp"
#include "domain/vorsa/recording/recording.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::testsupport {

namespace vport = vorsa::port;
namespace sport = shared::port;
using shared::EventPtr;

inline constexpr std::chrono::seconds kWaitTimeout{5};

// ---------------------------------------------------------------- failures

// Scripted failures by operation name: Fail queues errors for the next calls,
// FailAlways makes every call fail until Clear. Not locked: the owning fake
// guards it.
class Failures {
 public:
  void Fail(std::string_view op, base::Error err, int times = 1);
  void FailAlways(std::string_view op, base::Error err);
  void Clear(std::string_view op);
  void ClearAll();
  // The error the next call of op must give, if any (consumes a queued one).
  std::optional<base::Error> Take(std::string_view op);

 private:
  std::map<std::string, std::deque<base::Error>, std::less<>> next_;
  std::map<std::string, base::Error, std::less<>> always_;
};

// ---------------------------------------------------------------- journal

// One ordered record of what several fakes were asked, for checking the
// order of steps that span ports:
//   EXPECT_LT(j->IndexOf("ring: stop"), j->IndexOf("sip: BYE out-1"));
// Entries are "<area>: <what>": "sip: BYE out-1", "sip: RESPOND in-1 486",
// "media: Close media-1", "tone: start busy", "tone: stop", "ring: start",
// "ring: stop", "bus: call:ended", "history: append <id>",
// "recfiles: create <id>", "recsink: close <path>", "recrepo: save <id>".
class Journal {
 public:
  void Note(std::string entry);
  std::vector<std::string> Entries() const;
  // The entries that start with prefix, in order.
  std::vector<std::string> With(std::string_view prefix) const;
  // The position of the first entry equal to entry, or -1.
  int IndexOf(std::string_view entry) const;
  void Clear();
  // Runs after every entry is noted, on the noting thread (possibly under
  // the noting fake's lock): a race test can stretch one step with it.
  void OnNote(std::function<void(const std::string&)> hook);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  std::function<void(const std::string&)> onNote_;
};

// A fake that writes to a Journal once one is set (before the test runs).
class Journaled {
 public:
  void SetJournal(std::shared_ptr<Journal> journal) { journal_ = std::move(journal); }

 protected:
  void Note(std::string entry) const {
    if (journal_) journal_->Note(std::move(entry));
  }
  const std::shared_ptr<Journal>& journal() const { return journal_; }

 private:
  std::shared_ptr<Journal> journal_;
};

// ---------------------------------------------------------------- identifiers

// A valid, strictly parseable ULID text; larger n sorts later.
std::string TestULID(std::uint64_t n);

// Hands out scripted identifiers first, then TestULID(1), TestULID(2), ...
class FakeIDs final : public sport::IDGenerator {
 public:
  std::string NewID() const override;

  // These come next, in order (they may be malformed on purpose).
  void Script(std::vector<std::string> ids);
  std::vector<std::string> Issued() const;

 private:
  mutable std::mutex mu_;
  mutable std::deque<std::string> script_;
  mutable std::vector<std::string> issued_;
  mutable std::uint64_t next_ = 0;
};

// ---------------------------------------------------------------- clock

// FakeClock behind the Clock port.
class TestClock final : public FakeClock, public sport::Clock {
 public:
  using FakeClock::FakeClock;
  sport::Time Now() const override { return FakeClock::Now(); }
};

// The one-shot timer hook of the call-control dependencies, run by a
// ManualScheduler: timers fire when the test advances it.
using ScheduleFunc = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;
ScheduleFunc ScheduleOn(ManualScheduler& scheduler);

// ---------------------------------------------------------------- event bus

// Delivers every event synchronously on the publishing thread (to
// subscribers of its name, then of "*") and keeps it for assertions.
class FakeEventBus final : public sport::EventBus, public Journaled {
 public:
  void Publish(EventPtr event) override;
  EndFunc Subscribe(std::string_view name, Handler handler) override;

  std::vector<EventPtr> Events() const;
  std::vector<std::string> Names() const;
  std::size_t Count(std::string_view name) const;
  // The published events of record type T, in order.
  template <class T>
  std::vector<std::shared_ptr<const T>> OfType() const {
    std::vector<std::shared_ptr<const T>> out;
    for (const EventPtr& e : Events()) {
      if (auto t = std::dynamic_pointer_cast<const T>(e)) out.push_back(std::move(t));
    }
    return out;
  }
  // The last event of type T, or null.
  template <class T>
  std::shared_ptr<const T> Last() const {
    auto all = OfType<T>();
    return all.empty() ? nullptr : all.back();
  }
  // Waits until `count` events named `name` have been published.
  bool WaitFor(std::string_view name, std::size_t count = 1, std::chrono::nanoseconds timeout = kWaitTimeout) const;
  void Clear();

 private:
  struct Sub {
    std::uint64_t id;
    std::string name;
    Handler handler;
  };
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<EventPtr> events_;
  std::vector<Sub> subs_;
  std::uint64_t nextSub_ = 0;
};

// ---------------------------------------------------------------- unit of work

// Runs the function with a context that carries a transaction marker; a call
// with such a context joins the transaction. Counts commits and rollbacks.
class FakeUnitOfWork final : public sport::UnitOfWork {
 public:
  base::Status WithinTx(const base::Context& ctx, const TxFunc& fn) override;

  // Whether ctx carries a transaction of some FakeUnitOfWork.
  static bool InTx(const base::Context& ctx);

  int Commits() const;
  int Rollbacks() const;
  // The next outermost transaction fails to begin with err.
  void FailBegin(base::Error err);

 private:
  mutable std::mutex mu_;
  int commits_ = 0;
  int rollbacks_ = 0;
  std::optional<base::Error> failBegin_;
};

// ---------------------------------------------------------------- SIP

// One request the code under test made of the SIP ports.
struct SipRequest {
  std::string Method;  // see FakeSip::k* below
  vport::DialogHandle Dialog;
  int Code = 0;                        // RESPOND status, NOTIFY status
  std::string Reason;                  // RESPOND reason (302: the target)
  std::optional<vport::SdpBody> SDP;   // INVITE offer, REINVITE body, RESPOND body
  vport::InviteRequest Invite;         // INVITE
  vport::AccountSnapshot Account;      // REGISTER, MESSAGE, SUBSCRIBE
  std::string AccountID;               // UNREGISTER
  vport::ReferTarget Refer;            // REFER
  char32_t Key = 0;                    // INFO
  int DurationMs = 0;                  // INFO
  std::string Target;                  // MESSAGE
  std::string Body;                    // MESSAGE
};

// A scriptable SIP layer: records every request; lets the test play the far
// end by reporting dialog steps and incoming requests to the attached sink.
//
//   FakeSip sip;  sip.Attach(events);
//   ... code under test places a call ...
//   auto h = sip.LastInvite()->Dialog;      // "out-1"
//   sip.Ringing(h);  sip.Answer(h);         // reported synchronously
//
// Dialog handles are "out-N" for INVITEs sent and "in-N" for INVITEs offered.
// BYE, CANCEL and RESPOND refuse a handle the fake never minted (as the real
// layer refuses unknown handles); CANCEL also refuses incoming handles.
class FakeSip final : public vport::SipTransport, public vport::SipRefer, public Journaled {
 public:
  static constexpr std::string_view kAck = "ACK";
  static constexpr std::string_view kBye = "BYE";
  static constexpr std::string_view kCancel = "CANCEL";
  static constexpr std::string_view kInvite = "INVITE";
  static constexpr std::string_view kReInvite = "REINVITE";
  static constexpr std::string_view kRegister = "REGISTER";
  static constexpr std::string_view kRespond = "RESPOND";
  static constexpr std::string_view kUnregister = "UNREGISTER";
  static constexpr std::string_view kReplaces = "REPLACES";  // DialogReplaces
  static constexpr std::string_view kNotify = "NOTIFY";      // NotifyReferStatus
  static constexpr std::string_view kRefer = "REFER";
  static constexpr std::string_view kInfo = "INFO";  // SendInfoDtmf
  static constexpr std::string_view kMessage = "MESSAGE";
  static constexpr std::string_view kSubscribe = "SUBSCRIBE";  // SubscribeMWI

  // An error standing for a non-2xx final response (carries a SipResult).
  static base::Error FinalResponse(int code, std::string reason);

  // ---- the ports
  base::Status Ack(const base::Context& ctx, const vport::DialogHandle& dialog) override;
  base::Status Bye(const base::Context& ctx, const vport::DialogHandle& dialog) override;
  base::Status Cancel(const base::Context& ctx, const vport::DialogHandle& dialog) override;
  base::Result<vport::DialogHandle> Invite(const base::Context& ctx, const vport::InviteRequest& req) override;
  base::Status ReInvite(const base::Context& ctx, const vport::DialogHandle& dialog,
                        const vport::SdpBody& sdp) override;
  base::Status Register(const base::Context& ctx, const vport::AccountSnapshot& account) override;
  base::Status Respond(const base::Context& ctx, const vport::DialogHandle& dialog, int code,
                       std::string_view reason, const std::optional<vport::SdpBody>& sdp) override;
  base::Status Unregister(const base::Context& ctx, std::string_view accountID) override;
  base::Result<std::string> DialogReplaces(const vport::DialogHandle& dialog) override;
  base::Status NotifyReferStatus(const base::Context& ctx, const vport::DialogHandle& dialog, int code) override;
  base::Status Refer(const base::Context& ctx, const vport::DialogHandle& dialog,
                     const vport::ReferTarget& target) override;
  base::Status SendInfoDtmf(const base::Context& ctx, const vport::DialogHandle& dialog, char32_t key,
                            int durationMs) override;
  base::Result<vport::SipResult> SendMessage(const base::Context& ctx, const vport::AccountSnapshot& account,
                                             std::string_view target, std::string_view body) override;
  base::Status SubscribeMWI(const base::Context& ctx, const vport::AccountSnapshot& account) override;

  // ---- scripting
  // The next `times` calls of method fail with err (recorded all the same).
  void Fail(std::string_view method, base::Error err, int times = 1);
  void FailAlways(std::string_view method, base::Error err);
  void ClearFailures();
  // What DialogReplaces gives for the dialog (default: a value built from
  // the handle, for any handle the fake minted).
  void SetReplaces(const vport::DialogHandle& dialog, std::string value);
  // What SendMessage gives (default 200 "OK").
  void SetMessageResult(vport::SipResult result);
  // Runs inside every successful Invite once its handle is minted, before
  // Invite returns (as a real layer may already hear from the far end then).
  void OnInvite(std::function<void(const vport::DialogHandle&)> hook);

  // ---- playing the far end (the sink is called on the calling thread)
  void Attach(vport::SipEventSink& sink);
  void Attach(std::shared_ptr<vport::SipEventSink> sink);

  void Report(const vport::DialogStateChange& change);
  void Trying(const vport::DialogHandle& h);
  void Ringing(const vport::DialogHandle& h);  // 180
  void EarlyMedia(const vport::DialogHandle& h, std::optional<std::string> sdp = std::nullopt);
  // 200 with AnswerSdp() unless another body is given.
  void Answer(const vport::DialogHandle& h, std::optional<std::string> sdp = std::nullopt);
  void FailDialog(const vport::DialogHandle& h, int code, std::string reason);
  void RingOut(const vport::DialogHandle& h);  // incoming call rang out: 486 "ring timeout"
  void PeerBye(const vport::DialogHandle& h);  // ended 200
  void SessionTimerExpired(const vport::DialogHandle& h);
  void Canceled(const vport::DialogHandle& h);  // 487; reason by direction
  void RemoteHold(const vport::DialogHandle& h, std::string sdp);
  void RemoteResume(const vport::DialogHandle& h, std::string sdp);
  void ReferProgress(const vport::DialogHandle& h, int code);
  void ConnectedLine(const vport::DialogHandle& h, std::string uri, std::string display);
  void InfoDtmf(const vport::DialogHandle& h, char32_t key);

  // A new incoming dialog handle ("in-N"), known to the fake.
  vport::DialogHandle NewIncomingDialog();
  // Offers an INVITE to the sink (minting its Dialog when empty) and returns
  // the decision, which is also kept.
  vport::InviteDecision Offer(vport::IncomingInvite invite);
  bool OfferRefer(const vport::IncomingRefer& refer);
  void Mwi(const vport::MwiSummary& summary);
  void Registration(const vport::RegStateChange& change);
  void IncomingMessage(const vport::IncomingMessage& msg);
  void Uc(const vport::UcEvent& event);

  // A plain SDP answer the far end uses by default.
  static std::string AnswerSdp();

  // ---- inspection
  std::vector<SipRequest> Requests() const;
  std::vector<SipRequest> RequestsOf(std::string_view method) const;
  std::size_t Count(std::string_view method) const;
  std::optional<SipRequest> Last(std::string_view method) const;
  // The last INVITE request made (with its Dialog set to the minted handle).
  std::optional<SipRequest> LastInvite() const { return Last(kInvite); }
  // The RESPONDs sent on one dialog, in order.
  std::vector<SipRequest> Responses(const vport::DialogHandle& h) const;
  std::vector<vport::InviteDecision> Decisions() const;
  // Whether the dialog is known and not yet ended by BYE or a final response.
  bool Live(const vport::DialogHandle& h) const;
  bool WaitFor(std::string_view method, std::size_t count = 1,
               std::chrono::nanoseconds timeout = kWaitTimeout) const;
  void ClearRequests();

 private:
  enum class Side { Outgoing, Incoming };
  struct Dialog {
    Side side;
    bool live = true;
  };
  // Records the request, then gives the scripted failure, if any.
  std::optional<base::Error> Record(SipRequest req);
  std::optional<base::Error> Known(const vport::DialogHandle& h) const;  // mu_ held
  vport::SipEventSink* Sink() const;
  void Change(const vport::DialogHandle& h, vport::DialogEventKind kind, int code, std::string reason,
              std::optional<std::string> sdp = std::nullopt);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<SipRequest> requests_;
  Failures failures_;
  std::map<vport::DialogHandle, Dialog> dialogs_;
  std::map<vport::DialogHandle, std::string> replaces_;
  std::vector<vport::InviteDecision> decisions_;
  vport::SipResult messageResult_{200, "OK"};
  std::function<void(const vport::DialogHandle&)> onInvite_;
  int nextOut_ = 0;
  int nextIn_ = 0;
  vport::SipEventSink* sink_ = nullptr;
  std::shared_ptr<vport::SipEventSink> ownedSink_;
};

// Records every report of the SIP layer; answers INVITEs and REFERs as told.
class FakeSipEventSink final : public vport::SipEventSink, public vport::PresenceSink {
 public:
  void OnDialogStateChanged(const base::Context& ctx, const vport::DialogStateChange& change) override;
  vport::InviteDecision OnIncomingInvite(const base::Context& ctx, const vport::IncomingInvite& invite) override;
  void OnIncomingMessage(const base::Context& ctx, const vport::IncomingMessage& msg) override;
  bool OnIncomingRefer(const base::Context& ctx, const vport::IncomingRefer& refer) override;
  void OnMwiNotify(const base::Context& ctx, const vport::MwiSummary& summary) override;
  void OnRegistrationStateChanged(const base::Context& ctx, const vport::RegStateChange& change) override;
  void OnUcNotify(const base::Context& ctx, const vport::UcEvent& event) override;
  void OnPresence(const base::Context& ctx, const vport::PresenceReport& report) override;
  void OnPresencePublish(const base::Context& ctx, const vport::PublishOutcome& outcome) override;

  void SetDecision(vport::InviteDecision decision);  // default: ring
  void SetAcceptRefer(bool accept);                  // default: decline

  std::vector<vport::DialogStateChange> DialogChanges() const;
  std::vector<vport::IncomingInvite> Invites() const;
  std::vector<vport::IncomingMessage> Messages() const;
  std::vector<vport::IncomingRefer> Refers() const;
  std::vector<vport::MwiSummary> MwiSummaries() const;
  std::vector<vport::RegStateChange> Registrations() const;
  std::vector<vport::UcEvent> UcEvents() const;
  std::vector<vport::PresenceReport> PresenceReports() const;
  std::vector<vport::PublishOutcome> PublishOutcomes() const;
  // Waits until pred() holds; pred runs under no lock of this sink.
  bool WaitUntil(const std::function<bool()>& pred, std::chrono::nanoseconds timeout = kWaitTimeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  vport::InviteDecision decision_;
  bool acceptRefer_ = false;
  std::vector<vport::DialogStateChange> changes_;
  std::vector<vport::IncomingInvite> invites_;
  std::vector<vport::IncomingMessage> messages_;
  std::vector<vport::IncomingRefer> refers_;
  std::vector<vport::MwiSummary> mwi_;
  std::vector<vport::RegStateChange> regs_;
  std::vector<vport::UcEvent> uc_;
  std::vector<vport::PresenceReport> presence_;
  std::vector<vport::PublishOutcome> publishes_;
};

// ---------------------------------------------------------------- media

// What the fake engine knows of one session.
struct FakeMediaSession {
  vport::MediaSessionHandle Handle;
  vport::SessionSpec Spec;
  vport::LocalSdp Local;
  std::vector<std::string> RemoteSdps;  // every ApplyRemoteSdp, in order
  bool Held = false;
  bool Muted = false;
  bool Closed = false;
  bool TelephoneEvent = true;  // false: SendDtmf gives ErrNoTelephoneEvent
  std::vector<char32_t> Dtmf;  // keys sent as telephone events
  vport::QualityStats Stats;
  std::set<vport::MediaSessionHandle> JoinedWith;
  std::shared_ptr<vport::WriteCloser> RecordingSink;  // set while recording
  int Beeps = 0;
  int Reanchors = 0;
};

// The media engine with its bridge, re-anchoring and audio tap. Sessions are
// "media-N"; every SDP is a small deterministic text whose direction
// attribute follows the hold state. Operations on an unknown or closed
// handle fail (Stats gives zeros, Close ignores it), as the real engine does.
class FakeMediaEngine final : public vport::MediaEngine,
                              public vport::MediaBridge,
                              public vport::MediaReanchor,
                              public vport::AudioTap,
                              public Journaled {
 public:
  // Operation names for Fail / FailAlways and Ops().
  static constexpr std::string_view kApplyRemoteSdp = "ApplyRemoteSdp";
  static constexpr std::string_view kClose = "Close";
  static constexpr std::string_view kCreateSession = "CreateSession";
  static constexpr std::string_view kSendDtmf = "SendDtmf";
  static constexpr std::string_view kSetHold = "SetHold";
  static constexpr std::string_view kSetMute = "SetMute";
  static constexpr std::string_view kJoin = "Join";
  static constexpr std::string_view kUnjoin = "Unjoin";
  static constexpr std::string_view kReanchor = "Reanchor";
  static constexpr std::string_view kNoticeBeep = "NoticeBeep";
  static constexpr std::string_view kStartRecording = "StartRecording";
  static constexpr std::string_view kStopRecording = "StopRecording";

  // A refusal as the engine words it: wraps ErrIncompatibleSdp.
  static base::Error Incompatible(std::string_view why = "no common codec");

  // ---- the ports
  base::Result<vport::NegotiatedMedia> ApplyRemoteSdp(const base::Context& ctx, const vport::MediaSessionHandle& h,
                                                      const vport::RemoteSdp& sdp) override;
  void Close(const vport::MediaSessionHandle& h) override;
  base::Result<vport::CreatedSession> CreateSession(const base::Context& ctx, const vport::SessionSpec& spec) override;
  base::Result<vport::SdpFragment> EnableVideo(const base::Context& ctx, const vport::MediaSessionHandle& h,
                                               std::string_view offer) override;
  base::Status SendDtmf(const vport::MediaSessionHandle& h, char32_t key) override;
  base::Result<vport::LocalSdp> SetHold(const vport::MediaSessionHandle& h, bool hold) override;
  base::Status SetMute(const vport::MediaSessionHandle& h, bool mute) override;
  vport::QualityStats Stats(const vport::MediaSessionHandle& h) override;
  base::Status Join(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) override;
  base::Status Unjoin(const vport::MediaSessionHandle& a, const vport::MediaSessionHandle& b) override;
  base::Result<vport::LocalSdp> Reanchor(const vport::MediaSessionHandle& h) override;
  base::Status NoticeBeep(const vport::MediaSessionHandle& h) override;
  base::Status StartRecording(const vport::MediaSessionHandle& h, std::shared_ptr<vport::WriteCloser> sink) override;
  base::Status StopRecording(const vport::MediaSessionHandle& h) override;

  // ---- scripting
  void Fail(std::string_view op, base::Error err, int times = 1);
  void FailAlways(std::string_view op, base::Error err);
  void ClearFailures();
  // What ApplyRemoteSdp gives (default: 127.0.0.1:40000, PCMU, not secure).
  void SetNegotiated(vport::NegotiatedMedia negotiated);
  void SetStats(const vport::MediaSessionHandle& h, vport::QualityStats stats);
  void SetTelephoneEvent(const vport::MediaSessionHandle& h, bool negotiated);
  // The IP of every SDP made from now on (a network change); empty makes
  // Reanchor fail as "no local address".
  void SetLocalIP(std::string ip);

  // ---- inspection
  std::optional<FakeMediaSession> Session(const vport::MediaSessionHandle& h) const;
  std::vector<FakeMediaSession> Sessions() const;
  // Sessions created and not closed.
  std::size_t OpenCount() const;
  // "Op handle[ handle]" for every port call, in order, e.g. "SetHold media-1".
  std::vector<std::string> Ops() const;

  // The SDP the fake writes for a session.
  static std::string SdpFor(int n, std::string_view ip, bool held);

 private:
  struct Entry {
    FakeMediaSession s;
    int n = 0;
  };
  Entry* Find(const vport::MediaSessionHandle& h);  // open sessions only; mu_ held
  base::Error Unknown(const vport::MediaSessionHandle& h) const;
  void Op(std::string text);  // mu_ held

  mutable std::mutex mu_;
  Failures failures_;
  std::map<vport::MediaSessionHandle, Entry> sessions_;
  std::vector<std::string> ops_;
  vport::NegotiatedMedia negotiated_{{"127.0.0.1", 40000}, {"PCMU", 0, 8000, 1}, false, false};
  std::string localIP_ = "127.0.0.1";
  int next_ = 0;
};

class FakeTonePlayer final : public vport::TonePlayer, public Journaled {
 public:
  void FeedbackDtmf(const vport::MediaSessionHandle& h, char32_t key) override;
  base::Status StartTone(vport::ToneKind kind) override;
  void StopTone() override;

  void FailStart(base::Error err, int times = 1);
  // The tone now playing.
  std::optional<vport::ToneKind> Playing() const;
  // "start ringback", "stop", "feedback media-1 5", in order.
  std::vector<std::string> Log() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::optional<vport::ToneKind> playing_;
  std::vector<std::string> log_;
};

class FakeRingController final : public vport::RingController, public Journaled {
 public:
  base::Status StartRing(const base::Context& ctx, const vport::RingProfile& profile) override;
  void StopRing() override;

  void FailStart(base::Error err, int times = 1);
  bool Ringing() const;
  int Starts() const;
  int Stops() const;
  std::optional<vport::RingProfile> LastProfile() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  bool ringing_ = false;
  int starts_ = 0;
  int stops_ = 0;
  std::optional<vport::RingProfile> last_;
};

// An in-memory recording file.
class FakeRecordingSink final : public vport::RecordingSink, public Journaled {
 public:
  explicit FakeRecordingSink(std::string path) : path_(std::move(path)) {}

  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override;
  base::Status Close() override;
  std::optional<base::Error> Err() override;
  vport::RecordingFileStats Stats() override;  // real SHA-256 of the bytes

  // Every later write fails with err (and Err gives it).
  void FailWrites(base::Error err);
  void FailClose(base::Error err);
  const std::string& Path() const { return path_; }
  std::vector<std::uint8_t> Bytes() const;
  bool Closed() const;
  int CloseCalls() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
  std::optional<base::Error> writeErr_;
  std::optional<base::Error> failWrites_;
  std::optional<base::Error> failClose_;
  bool closed_ = false;
  int closeCalls_ = 0;
};

// Creates FakeRecordingSinks at "/recordings/<id>.wav" (sharing its journal).
class FakeRecordingFiles final : public vport::RecordingFiles, public Journaled {
 public:
  base::Result<vport::CreatedRecordingFile> Create(std::string_view recordingID) override;

  void Fail(base::Error err, int times = 1);
  // The sinks made, by recording ID.
  std::shared_ptr<FakeRecordingSink> Sink(std::string_view recordingID) const;
  std::vector<std::string> Created() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::map<std::string, std::shared_ptr<FakeRecordingSink>, std::less<>> sinks_;
  std::vector<std::string> created_;
};

// ---------------------------------------------------------------- storage

// Accounts in memory, listed oldest first. Save refuses a second enabled
// default-outbound account (account::ErrDefaultTaken); a missing ID wraps
// shared::port::ErrNotFound. Operation names for Fail: "AllEnabled", "ByID",
// "Delete", "List", "Save".
class FakeAccountRepo final : public vport::AccountRepo {
 public:
  base::Result<std::vector<account::SipAccount>> AllEnabled(const base::Context& ctx) override;
  base::Result<account::SipAccount> ByID(const base::Context& ctx, const account::ID& id) override;
  base::Status Delete(const base::Context& ctx, const account::ID& id) override;
  base::Result<std::vector<account::SipAccount>> List(const base::Context& ctx) override;
  base::Status Save(const base::Context& ctx, const account::SipAccount& a) override;

  // Stores without the default-outbound check.
  void Put(const account::SipAccount& a);
  void Fail(std::string_view op, base::Error err, int times = 1);
  std::size_t Size() const;

 private:
  std::vector<account::SipAccount> Sorted() const;  // mu_ held

  mutable std::mutex mu_;
  Failures failures_;
  std::map<account::ID, account::SipAccount> accounts_;
};

// The call log in memory. Append ignores a known ID; List gives newest
// first, 512 when the limit is not above 0. Records whether each append ran
// inside a FakeUnitOfWork transaction.
class FakeHistoryLog final : public vport::HistoryLog, public Journaled {
 public:
  base::Status Append(const base::Context& ctx, const history::CallLogEntry& entry) override;
  base::Status Delete(const base::Context& ctx, std::string_view entryID) override;
  std::vector<history::CallLogEntry> List(const base::Context& ctx, int limit) override;

  void FailAppend(base::Error err, int times = 1);
  // Stored entries, oldest first.
  std::vector<history::CallLogEntry> Entries() const;
  std::vector<bool> AppendedInTx() const;
  bool WaitForEntries(std::size_t count, std::chrono::nanoseconds timeout = kWaitTimeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Failures failures_;
  std::vector<history::CallLogEntry> entries_;
  std::vector<bool> inTx_;
};

class FakeRecordingRepo final : public vport::RecordingRepo, public Journaled {
 public:
  base::Result<std::vector<recording::Recording>> List(const base::Context& ctx) override;
  // Ignores a known ID.
  base::Status Save(const base::Context& ctx, const recording::Recording& rec) override;

  // Operation names: "List", "Save".
  void Fail(std::string_view op, base::Error err, int times = 1);
  void FailAlways(std::string_view op, base::Error err);
  void Put(const recording::Recording& rec);
  std::vector<recording::Recording> Saved() const;
  int SaveCalls() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::vector<recording::Recording> recs_;
  int saveCalls_ = 0;
};

class FakeDtmfLog final : public vport::DtmfLog {
 public:
  base::Status Append(std::string_view callID, const call::DtmfSignal& signal) override;
  base::Result<std::vector<call::DtmfSignal>> ByCall(std::string_view callID) override;

  void FailAppend(base::Error err, int times = 1);

 private:
  mutable std::mutex mu_;
  Failures failures_;
  std::map<std::string, std::vector<call::DtmfSignal>, std::less<>> byCall_;
};

// ---------------------------------------------------------------- optional ports

// Every check passes until the test says otherwise.
class FakeModuleAccess final : public vport::ModuleAccess {
 public:
  bool VorsaAllowed(std::string_view permission) override;
  bool VorsaEnabled() override;
  bool VorsaInboundAllowed() override;
  bool VorsaOutboundAllowed() override;

  void SetEnabled(bool v);
  void SetInbound(bool v);
  void SetOutbound(bool v);
  void Deny(std::string_view permission);
  void Allow(std::string_view permission);
  // Permissions asked, in order.
  std::vector<std::string> Asked() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = true;
  bool inbound_ = true;
  bool outbound_ = true;
  std::set<std::string, std::less<>> denied_;
  std::vector<std::string> asked_;
};

class FakeCallTrack final : public vport::CallTrack {
 public:
  struct Registration {
    std::string Kind;  // "outbound" or "movement"
    std::string CID;
    std::string Target;
    std::string MovementType;
  };

  base::Result<vport::TrackIDs> RegisterMovement(const base::Context& ctx, std::string_view cid,
                                                 std::string_view target, std::string_view movementType) override;
  base::Result<vport::TrackIDs> RegisterOutbound(const base::Context& ctx, std::string_view target) override;

  void SetIDs(vport::TrackIDs ids);  // default: all empty
  void Fail(base::Error err, int times = 1);
  std::vector<Registration> Registrations() const;

 private:
  mutable std::mutex mu_;
  Failures failures_;
  vport::TrackIDs ids_;
  std::vector<Registration> regs_;
};

// ---------------------------------------------------------------- accounts

inline constexpr std::string_view kTestSecretRef = "sip/test-account";

struct TestAccountOptions {
  std::uint64_t N = 1;  // ID = TestULID(N); creation time = FakeClock start + N s
  std::string User = "alice";
  std::string Host = "pbx.example.com";
  int Port = 0;
  std::string Transport = "udp";
  bool Enabled = true;
  bool DefaultOutbound = true;
  std::string OutboundProxy;    // URI text, empty for none
  std::string VoicemailNumber;  // empty for none
};

// A valid account built through the aggregate's own checks (aborts the test
// binary with the error text when the options are invalid). A disabled
// account is never the default outbound.
account::SipAccount TestAccount(const TestAccountOptions& opts = {});
// The same with options edited in place:
//   TestAccount(2, [](auto& o) { o.User = "bob"; o.Transport = "tls"; })
account::SipAccount TestAccount(std::uint64_t n, const std::function<void(TestAccountOptions&)>& edit = {});

// ---------------------------------------------------------------- all of them

// One of every fake, ready to be copied into a dependency record.
struct PortFakes {
  std::shared_ptr<FakeIDs> IDs = std::make_shared<FakeIDs>();
  std::shared_ptr<TestClock> Clock = std::make_shared<TestClock>();
  std::shared_ptr<FakeEventBus> Bus = std::make_shared<FakeEventBus>();
  std::shared_ptr<FakeSip> Sip = std::make_shared<FakeSip>();
  std::shared_ptr<FakeMediaEngine> Media = std::make_shared<FakeMediaEngine>();
  std::shared_ptr<FakeAccountRepo> Accounts = std::make_shared<FakeAccountRepo>();
  std::shared_ptr<FakeHistoryLog> History = std::make_shared<FakeHistoryLog>();
  std::shared_ptr<FakeUnitOfWork> UoW = std::make_shared<FakeUnitOfWork>();
  std::shared_ptr<FakeRecordingFiles> RecFiles = std::make_shared<FakeRecordingFiles>();
  std::shared_ptr<FakeRecordingRepo> RecordingRepo = std::make_shared<FakeRecordingRepo>();
  std::shared_ptr<FakeDtmfLog> Dtmf = std::make_shared<FakeDtmfLog>();
  std::shared_ptr<FakeRingController> Ring = std::make_shared<FakeRingController>();
  std::shared_ptr<FakeTonePlayer> Tones = std::make_shared<FakeTonePlayer>();
  std::shared_ptr<FakeModuleAccess> Access = std::make_shared<FakeModuleAccess>();
  std::shared_ptr<FakeCallTrack> Track = std::make_shared<FakeCallTrack>();
  std::shared_ptr<ManualScheduler> Scheduler = std::make_shared<ManualScheduler>();
  RecordingHandler LogRecords;
  // Shared by every journaled fake above.
  std::shared_ptr<testsupport::Journal> Journal = std::make_shared<testsupport::Journal>();

  PortFakes();

  // The timer hook on Scheduler.
  ScheduleFunc Schedule() { return ScheduleOn(*Scheduler); }
  // A logger into LogRecords.
  base::Logger Log() const { return LogRecords.Logger(); }
};

}  // namespace tovu::testsupport
