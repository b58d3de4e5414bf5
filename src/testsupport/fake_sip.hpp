// Fakes of the SIP ports: the SIP layer (which also plays the far end) and a
// recording event sink.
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
#include "testsupport/fake_common.hpp"

namespace tovu::testsupport {

namespace vport = vorsa::port;
namespace sport = shared::port;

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

}  // namespace tovu::testsupport
