// The call ports: every interface through which the application core reaches
// SIP signalling, media and audio, storage and the optional calling-platform
// hooks, with the records that cross them. Adapters implement these; the core
// never names an adapter.
//
// Conventions: an operation that can block takes a base::Context first;
// handles are opaque texts minted by the side that owns the object; optional
// ports are held as null pointers by whoever wires them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/queue.hpp"
#include "domain/vorsa/account/account.hpp"
#include "domain/vorsa/call/call.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/history/history.hpp"
#include "domain/vorsa/messaging/messaging.hpp"
#include "domain/vorsa/presence/presence.hpp"
#include "domain/vorsa/recording/recording.hpp"

namespace tovu::vorsa::port {

using Time = std::chrono::system_clock::time_point;
using base::Context;

// The media refusals call control acts on. The media engine wraps the
// first in every refusal of an offer or answer (a 488 or a hang-up follows),
// returns the second unwrapped from SendDtmf (DTMF then goes by SIP INFO) and
// wraps the third when it will not make a session that requires SDES keys
// while the signalling that would carry them is not TLS (no INVITE goes out,
// an incoming call is refused with 488). They live here so that call control
// and the page's bridge can test them without the engine.
inline const base::Sentinel ErrIncompatibleSdp{"media: incompatible session description"};
inline const base::Sentinel ErrNoTelephoneEvent{"media: telephone-event not negotiated"};
inline const base::Sentinel ErrSdesNeedsTls{"media: sdes-required needs TLS signalling"};
// A sound device that would not open because the system has none of that
// kind (the tone player, the ringer, the microphone test, a call's audio).
inline const base::Sentinel ErrNoMicrophone{"audio: no microphone found"};
inline const base::Sentinel ErrNoSpeaker{"audio: no speaker found"};

// ======================================================================
// SIP records
// ======================================================================

// One SIP dialog (call leg) inside the SIP layer; minted there, passed back
// unchanged, never parsed outside it.
using DialogHandle = std::string;

// A text-only copy of one account for the SIP layer. It names the secret
// store entry of the password, never the password.
struct AccountSnapshot {
  std::string AccountID;
  std::string AOR;  // SIP URI text
  std::string AuthUsername;
  std::string SecretRef;
  std::string Registrar;      // SIP URI text
  std::string OutboundProxy;  // SIP URI text; empty when none
  std::string Transport;      // "udp", "tcp" or "tls"
  int ExpiresSeconds = 0;
  int KeepAliveSeconds = 0;
  std::string UserAgent;  // left empty here; the SIP layer uses its own

  friend bool operator==(const AccountSnapshot&, const AccountSnapshot&) = default;
};

// Cannot fail.
AccountSnapshot SnapshotOf(const account::SipAccount& a);

inline constexpr std::string_view kSdpContentType = "application/sdp";

struct SdpBody {
  std::string ContentType;
  std::string Body;

  friend bool operator==(const SdpBody&, const SdpBody&) = default;
};

// An "application/sdp" body.
inline SdpBody SdpOf(std::string body) { return SdpBody{std::string(kSdpContentType), std::move(body)}; }

using HeaderPair = std::pair<std::string, std::string>;  // name, value

// The order to place an outgoing call.
struct InviteRequest {
  AccountSnapshot Account;
  std::string Target;  // SIP URI text
  SdpBody SDP;         // the media engine's offer
  bool WithVideo = false;
  std::string Replaces;                 // Replaces header value, or empty
  std::vector<HeaderPair> CallHeaders;  // extra headers, in order
};

// The context headers a calling platform attaches to an INVITE, each value
// trimmed. Caller-controlled: never trust it for identity or access.
struct CallContext {
  std::string ContactID;
  std::string HistoryID;
  std::string ProtocolID;
  std::string QueueID;
  std::string QueueName;
  std::string GroupID;
  std::string GroupName;
  std::string Name;
  std::string Phone;
  std::string Email;
  std::string Document;
  std::string ExternalCode;
  std::string ExternalOrder;
  std::string DID;
  std::string TID;
  std::string RID;
  std::string MID;
  std::string WID;
  std::string NID;
  std::string IdentID;
  std::string Type;
  std::string Class;
  std::optional<std::map<std::string, std::string>> Metadata;  // "X-Call-Metadata"

  // All 22 texts empty and no metadata entry.
  bool Empty() const;

  friend bool operator==(const CallContext&, const CallContext&) = default;
};

// Which header fills which text field of a CallContext, in field order.
struct CallContextHeader {
  std::string_view Header;
  std::string CallContext::*Field;
};
inline constexpr std::array<CallContextHeader, 22> kCallContextHeaders{{
    {"X-Call-CID", &CallContext::ContactID},
    {"X-Call-HID", &CallContext::HistoryID},
    {"X-Call-PID", &CallContext::ProtocolID},
    {"X-Call-QID", &CallContext::QueueID},
    {"X-Call-QNM", &CallContext::QueueName},
    {"X-Call-GID", &CallContext::GroupID},
    {"X-Call-GNM", &CallContext::GroupName},
    {"X-Call-Name", &CallContext::Name},
    {"X-Call-Phone", &CallContext::Phone},
    {"X-Call-Email", &CallContext::Email},
    {"X-Call-Document", &CallContext::Document},
    {"X-Call-ExternalCode", &CallContext::ExternalCode},
    {"X-Call-ExternalOrder", &CallContext::ExternalOrder},
    {"X-Call-DID", &CallContext::DID},
    {"X-Call-TID", &CallContext::TID},
    {"X-Call-RID", &CallContext::RID},
    {"X-Call-MID", &CallContext::MID},
    {"X-Call-WID", &CallContext::WID},
    {"X-Call-NID", &CallContext::NID},
    {"X-Call-IdentID", &CallContext::IdentID},
    {"X-Call-Type", &CallContext::Type},
    {"X-Call-Class", &CallContext::Class},
}};
inline constexpr std::string_view kCallMetadataHeader = "X-Call-Metadata";
inline constexpr std::string_view kJourneyIDHeader = "X-Qiv-Journey-ID";

// What the SIP layer knows of a received INVITE while it waits for the
// decision. The intercom flag and the context come from caller-controlled
// headers.
struct IncomingInvite {
  std::string AccountID;  // may be empty when no account could be attributed
  DialogHandle Dialog;
  std::string From;  // caller URI
  std::string FromDisplay;
  std::string To;
  SdpBody SDP;            // both texts empty when the INVITE had no body
  std::string JourneyID;  // "X-Qiv-Journey-ID"
  // Call-Info with "answer-after", or Alert-Info with "alert-autoanswer",
  // "auto answer" or "auto-answer" (case-insensitive).
  bool IntercomRequest = false;
  int IntercomAfterMs = 0;  // answer-after seconds x 1000; 0 when absent or negative
  CallContext Context;
};

// Numbered like call::PlanKind.
enum class InviteAction : int {
  Ring = 0,        // 180, rings until answered, rejected, canceled or timed out
  Reject = 1,      // RejectCode (486 when 0) with its phrase
  Redirect = 2,    // 302 "Moved Temporarily" with a Contact of RedirectTo
  AutoAnswer = 3,  // treated exactly like Ring; call control never returns it
};
inline constexpr InviteAction ActionRing = InviteAction::Ring;
inline constexpr InviteAction ActionReject = InviteAction::Reject;
inline constexpr InviteAction ActionRedirect = InviteAction::Redirect;
inline constexpr InviteAction ActionAutoAnswer = InviteAction::AutoAnswer;

// "ring", "reject", "redirect", "autoAnswer"; "action(%d)" otherwise.
std::string String(InviteAction a);

inline constexpr std::string_view kRedirectPhrase = "Moved Temporarily";

// The reason phrase of a rejection: 480 "Temporarily Unavailable", 486 "Busy
// Here", 603 "Decline", any other code "Rejected".
std::string_view RejectPhrase(int code);

struct InviteDecision {
  InviteAction Action = InviteAction::Ring;
  int RejectCode = 0;      // 0 means 486
  std::string RedirectTo;  // SIP URI text
  int AnswerAfterMs = 0;   // not read by the SIP layer

  // The status sent for ActionReject: RejectCode, or 486 when it is 0.
  int EffectiveRejectCode() const { return RejectCode == 0 ? 486 : RejectCode; }
};

// One step of a dialog as the SIP layer reports it.
enum class DialogEventKind : int {
  Trying = 0,         // 100 to an outgoing INVITE
  Proceeding = 1,     // 180 to an outgoing INVITE (181 and 182 not reported)
  EarlyMedia = 2,     // 183; SDP when it had a body
  Answered = 3,       // 2xx to an outgoing INVITE, after the ACK; SDP the answer
  Failed = 4,         // final non-2xx, time-out, transport or ACK failure, ring-out
  Ended = 5,          // peer BYE (200) or session timer expired (408)
  Canceled = 6,       // 487
  RemoteHold = 7,     // peer re-offered sendonly/inactive (answered); SDP the offer
  RemoteResume = 8,   // peer re-offered another direction (answered); SDP the offer
  ReferProgress = 9,  // NOTIFY about a REFER sent here; Code its status
  ConnectedLine = 10, // peer identity changed; PeerURI and PeerDisplay set
  InfoDtmf = 11,      // a DTMF key in SIP INFO; Code the key's character code
};
inline constexpr DialogEventKind DialogTrying = DialogEventKind::Trying;
inline constexpr DialogEventKind DialogProceeding = DialogEventKind::Proceeding;
inline constexpr DialogEventKind DialogEarlyMedia = DialogEventKind::EarlyMedia;
inline constexpr DialogEventKind DialogAnswered = DialogEventKind::Answered;
inline constexpr DialogEventKind DialogFailed = DialogEventKind::Failed;
inline constexpr DialogEventKind DialogEnded = DialogEventKind::Ended;
inline constexpr DialogEventKind DialogCanceled = DialogEventKind::Canceled;
inline constexpr DialogEventKind DialogRemoteHold = DialogEventKind::RemoteHold;
inline constexpr DialogEventKind DialogRemoteResume = DialogEventKind::RemoteResume;
inline constexpr DialogEventKind DialogReferProgress = DialogEventKind::ReferProgress;
inline constexpr DialogEventKind DialogConnectedLine = DialogEventKind::ConnectedLine;
inline constexpr DialogEventKind DialogInfoDtmf = DialogEventKind::InfoDtmf;

// "trying", "proceeding", "earlyMedia", "answered", "failed", "ended",
// "canceled", "remoteHold", "remoteResume", "referProgress",
// "connectedLine", "infoDtmf"; "kind(%d)" otherwise.
std::string String(DialogEventKind k);

// The Code a kind always carries, or nullopt for the kinds whose code varies
// (failed, ended, referProgress, infoDtmf).
std::optional<int> FixedCode(DialogEventKind k);

// Reason texts and prefixes of the reports.
inline constexpr std::string_view kReasonRingTimeout = "ring timeout";                   // failed 486, incoming
inline constexpr std::string_view kReasonRequestTimeout = "Request Timeout";             // failed 408
inline constexpr std::string_view kReasonNetworkErrorPrefix = "network error: ";         // failed 0
inline constexpr std::string_view kReasonAckPrefix = "ack: ";                            // failed 0
inline constexpr std::string_view kReasonSessionTimerExpired = "session timer expired";  // ended 408
inline constexpr std::string_view kReasonRequestTerminated = "Request Terminated";       // canceled, outgoing

struct DialogStateChange {
  DialogHandle Dialog;
  DialogEventKind Kind = DialogEventKind::Trying;
  int Code = 0;
  std::string Reason;
  std::optional<SdpBody> SDP;  // absent when none
  std::string PeerURI;         // only with ConnectedLine
  std::string PeerDisplay;     // only with ConnectedLine
};

// One registration outcome of one account.
struct RegStateChange {
  std::string AccountID;
  bool Registered = false;
  int Code = 0;        // 200; the failed attempt's final status (0 when none); 0 when removed
  std::string Reason;  // "OK"; the failure; "unregistered"
  std::optional<Time> ExpiresAt;  // on success: now plus the granted expiry
  std::optional<Time> RetryAt;    // on failure: when the next attempt is due
  // The failure had no answer from the server: no final response in time,
  // the server unreachable or its port closed, a keep-alive unanswered.
  bool NoResponse = false;
};

inline constexpr std::string_view kReasonUnregistered = "unregistered";

struct IncomingMessage {
  std::string AccountID;
  std::string From;  // sender URI
  std::string Body;  // untrusted text: escape before showing
  Time At{};
};

struct IncomingRefer {
  std::string AccountID;
  DialogHandle Dialog;  // the dialog the REFER arrived in
  std::string TargetURI;
  std::string Replaces;  // from the Refer-To, or empty
  std::string ReferredBy;
};

struct ReferTarget {
  std::string Target;    // Refer-To URI
  std::string Replaces;  // dialog to replace; empty for a blind transfer

  friend bool operator==(const ReferTarget&, const ReferTarget&) = default;
};

// A final SIP status. Errors that stand for a non-2xx final response carry
// one as payload: base::As<SipResult>(err).
struct SipResult {
  int Code = 0;
  std::string Reason;

  friend bool operator==(const SipResult&, const SipResult&) = default;
};

// A message-waiting summary.
struct MwiSummary {
  std::string AccountID;
  bool Waiting = false;  // "messages-waiting: yes"
  int NewCount = 0;
  int OldCount = 0;
  int UrgentNew = 0;
  int UrgentOld = 0;
};

// The state of one watched target.
struct PresenceReport {
  std::string AccountID;
  std::string Target;   // as given to WatchPresence, trimmed
  std::string Package;  // "presence" or "dialog"
  bool Served = false;  // the subscription is active
  domain::presence::Basic Basic = domain::presence::Basic::Unknown;
  domain::presence::Call Call = domain::presence::Call::Unknown;
  domain::presence::Activity Activity = domain::presence::Activity::None;
};

struct PublishOutcome {
  std::string AccountID;
  bool Accepted = false;
  int Code = 0;  // final status of the PUBLISH
};

struct UcAction {
  std::string ID;
  std::string Label;
  std::string Target;

  friend bool operator==(const UcAction&, const UcAction&) = default;
};

// One "qiv-uc" notification.
struct UcEvent {
  std::string AccountID;
  std::string Type;
  std::string Message;
  std::string Level;
  std::map<std::string, std::string> Correlation;
  std::map<std::string, std::string> Payload;
  std::vector<UcAction> Actions;
};

// ======================================================================
// SIP ports
// ======================================================================

// Calls and registration.
class SipTransport {
 public:
  virtual ~SipTransport() = default;
  // Succeeds and does nothing: the SIP layer acknowledges every 2xx itself.
  virtual base::Status Ack(const Context& ctx, const DialogHandle& dialog) = 0;
  // BYE on an established dialog, either direction; the handle is forgotten.
  virtual base::Status Bye(const Context& ctx, const DialogHandle& dialog) = 0;
  // Cancels an outgoing INVITE without a final response; the outcome comes
  // as DialogCanceled. Unknown and incoming handles are errors. A 2xx that
  // arrives after (or crosses) the CANCEL is still reported as
  // DialogAnswered: call control answers it with Bye.
  virtual base::Status Cancel(const Context& ctx, const DialogHandle& dialog) = 0;
  // Returns as soon as the request is on its way; every later step arrives
  // through SipEventSink::OnDialogStateChanged under the returned handle.
  //
  // The adapter mints the handle before it sends the INVITE and may report
  // any step of the dialog, its final response included, from any thread
  // at any time after that, even before Invite has returned: it need not
  // hold reports back. Call control holds the reports of a handle it has
  // not bound yet while one of its Invite calls is in progress, and applies
  // them in the order they came once Invite has returned the handle. So:
  //   - the handle reported must be the one Invite returns (never reused for
  //     another dialog in the life of the process);
  //   - a failed Invite returns an error and the adapter reports nothing
  //     more for that handle (anything reported is dropped);
  //   - reports for one dialog come in order (one at a time).
  virtual base::Result<DialogHandle> Invite(const Context& ctx, const InviteRequest& req) = 0;
  // A re-INVITE with a new local offer; waits for the final response
  // (non-2xx: an error carrying a SipResult).
  virtual base::Status ReInvite(const Context& ctx, const DialogHandle& dialog, const SdpBody& sdp) = 0;
  // Starts (or replaces) the account's registration loop and returns at once.
  virtual base::Status Register(const Context& ctx, const AccountSnapshot& account) = 0;
  // Answers a ringing incoming dialog: 200 with a body accepts; 302 sends the
  // reason text as the redirect Contact; other codes use the reason as phrase
  // and a code of 300 or more ends the dialog.
  virtual base::Status Respond(const Context& ctx, const DialogHandle& dialog, int code, std::string_view reason,
                               const std::optional<SdpBody>& sdp) = 0;
  // Stops the loop, subscriptions and watches, removes the binding and
  // reports Code 0 "unregistered": the line is gone either way. Fails only
  // when a binding the registrar may hold could not be removed (it then
  // stays there until it expires).
  virtual base::Status Unregister(const Context& ctx, std::string_view accountID) = 0;
};

// Transfer, in-dialog DTMF, chat and voicemail subscription.
class SipRefer {
 public:
  virtual ~SipRefer() = default;
  // The Replaces value that lets a third party take over the dialog's peer;
  // fails for an unknown dialog or one not fully established.
  virtual base::Result<std::string> DialogReplaces(const DialogHandle& dialog) = 0;
  // NOTIFY about a REFER accepted here, with the status as message fragment.
  virtual base::Status NotifyReferStatus(const Context& ctx, const DialogHandle& dialog, int code) = 0;
  // REFER within the dialog; success means a 2xx. Progress comes as
  // DialogReferProgress.
  virtual base::Status Refer(const Context& ctx, const DialogHandle& dialog, const ReferTarget& target) = 0;
  virtual base::Status SendInfoDtmf(const Context& ctx, const DialogHandle& dialog, char32_t key,
                                    int durationMs) = 0;
  // One page-mode MESSAGE; waits for the final status.
  virtual base::Result<SipResult> SendMessage(const Context& ctx, const AccountSnapshot& account,
                                              std::string_view target, std::string_view body) = 0;
  // Starts the account's message-summary subscription loop; returns at once.
  virtual base::Status SubscribeMWI(const Context& ctx, const AccountSnapshot& account) = 0;
};

class SipPresence {
 public:
  virtual ~SipPresence() = default;
  // An absent publication withdraws the account's presence.
  virtual base::Status PublishPresence(const Context& ctx, std::string_view accountID,
                                       const std::optional<domain::presence::Publication>& pub) = 0;
  // Makes targets the account's complete watch list (blank and repeated
  // entries ignored; empty ends every watch).
  virtual base::Status WatchPresence(const Context& ctx, std::string_view accountID,
                                     const std::vector<std::string>& targets) = 0;
};

// Called synchronously by the SIP layer on the task that handles the message
// or dialog; the INVITE's response waits for OnIncomingInvite. The context is
// the adapter's root context.
class SipEventSink {
 public:
  virtual ~SipEventSink() = default;
  virtual void OnDialogStateChanged(const Context& ctx, const DialogStateChange& change) = 0;
  virtual InviteDecision OnIncomingInvite(const Context& ctx, const IncomingInvite& invite) = 0;
  virtual void OnIncomingMessage(const Context& ctx, const IncomingMessage& msg) = 0;
  // true: 202 "Accepted"; false: 603 "Decline".
  virtual bool OnIncomingRefer(const Context& ctx, const IncomingRefer& refer) = 0;
  virtual void OnMwiNotify(const Context& ctx, const MwiSummary& summary) = 0;
  virtual void OnRegistrationStateChanged(const Context& ctx, const RegStateChange& change) = 0;
  virtual void OnUcNotify(const Context& ctx, const UcEvent& event) = 0;
};

class PresenceSink {
 public:
  virtual ~PresenceSink() = default;
  virtual void OnPresence(const Context& ctx, const PresenceReport& report) = 0;
  virtual void OnPresencePublish(const Context& ctx, const PublishOutcome& outcome) = 0;
};

// ======================================================================
// Media and audio records
// ======================================================================

// One media session inside the engine; minted there, passed back unchanged.
using MediaSessionHandle = std::string;
using SdpFragment = std::string;
using TonePreset = std::string;

struct RemoteSdp {
  std::string SDP;
};

struct RtpAddr {
  std::string IP;
  int Port = 0;

  bool IsZero() const { return IP.empty() && Port == 0; }
  friend bool operator==(const RtpAddr&, const RtpAddr&) = default;
};

struct CodecInfo {
  std::string Name;
  std::uint8_t PayloadType = 0;
  std::uint32_t ClockRate = 0;  // Hz
  std::uint8_t Channels = 0;

  bool IsZero() const { return Name.empty() && ClockRate == 0; }
  friend bool operator==(const CodecInfo&, const CodecInfo&) = default;
};

// The request for a new session.
struct SessionSpec {
  std::string CallID;    // the engine reports received DTMF under it
  std::string SrtpMode;  // a call::SrtpMode text; empty: the engine's default
  bool WithVideo = false;
  std::string RemoteOffer;  // the peer's offer; empty when this side offers

  friend bool operator==(const SessionSpec&, const SessionSpec&) = default;
};

// The local description. From SetHold and Reanchor only SDP is set.
struct LocalSdp {
  std::string SDP;
  RtpAddr Addr;
  CodecInfo Codec;
  std::string SrtpMode;

  friend bool operator==(const LocalSdp&, const LocalSdp&) = default;
};

// What CreateSession gives.
struct CreatedSession {
  MediaSessionHandle Handle;
  LocalSdp Local;
};

// The outcome of applying the peer's description.
struct NegotiatedMedia {
  RtpAddr Remote;  // where to send RTP
  CodecInfo Codec;
  bool Secure = false;            // SRTP in force
  bool KeysConfidential = false;  // keys never travelled in the clear

  // The empty record a started session answers later descriptions with.
  bool IsZero() const { return Remote.IP.empty() && Remote.Port == 0; }
  friend bool operator==(const NegotiatedMedia&, const NegotiatedMedia&) = default;
};

// One quality snapshot; all zero before the first packet and for an unknown
// handle.
struct QualityStats {
  double RxJitterMs = 0;
  double TxJitterMs = 0;
  double LossPercent = 0;
  double RttMs = 0;
  double MosEstimate = 0;
  bool Secure = false;  // SRTP with confidential keys
  int TxLevel = 0;
  int RxLevel = 0;
  double SigClippingPct = 0;
  double SigSilenceRatio = 0;
  double SigSnrDb = 0;
  double SigSpeechDbfs = 0;
  double SigConcealPct = 0;
  double SigRxSpeechPct = 0;
  double SigTxSpeechPct = 0;

  friend bool operator==(const QualityStats&, const QualityStats&) = default;
};

enum class ToneKind : int {
  Ringback = 0,
  Busy = 1,
  Notice = 2,  // periodic beep for an intercom call answered automatically
  Test = 3,    // steady tone of the speaker test
};
inline constexpr ToneKind ToneRingback = ToneKind::Ringback;
inline constexpr ToneKind ToneBusy = ToneKind::Busy;
inline constexpr ToneKind ToneNotice = ToneKind::Notice;
inline constexpr ToneKind ToneTest = ToneKind::Test;

// "ringback", "busy", "notice", "test"; "tone(%d)" otherwise.
std::string String(ToneKind k);

// Empty fields mean the ringer's configured values.
struct RingProfile {
  std::string RingtonePath;  // empty: the built-in or configured ring
  std::string DeviceID;      // empty: the configured ring device
  bool AlsoDefaultDevice = false;

  friend bool operator==(const RingProfile&, const RingProfile&) = default;
};

struct AudioDevice {
  std::string ID;
  std::string Name;
  std::string Backend;
  bool IsDefault = false;
  bool IsCapture = false;  // false: playback

  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// The complete new device list.
struct DeviceChange {
  std::vector<AudioDevice> Devices;

  friend bool operator==(const DeviceChange&, const DeviceChange&) = default;
};

using DeviceChangeQueue = base::BoundedQueue<DeviceChange>;

// ======================================================================
// Media, audio and recording ports
// ======================================================================

class MediaEngine {
 public:
  virtual ~MediaEngine() = default;
  // Applies the peer's answer or early-media description. Refusals wrap
  // ErrIncompatibleSdp.
  virtual base::Result<NegotiatedMedia> ApplyRemoteSdp(const Context& ctx, const MediaSessionHandle& h,
                                                       const RemoteSdp& sdp) = 0;
  // Frees the session; an unknown handle is ignored.
  virtual void Close(const MediaSessionHandle& h) = 0;
  // An offer when spec.RemoteOffer is empty, else an answer to it.
  virtual base::Result<CreatedSession> CreateSession(const Context& ctx, const SessionSpec& spec) = 0;
  // Video is not supported: always fails.
  virtual base::Result<SdpFragment> EnableVideo(const Context& ctx, const MediaSessionHandle& h,
                                                std::string_view offer) = 0;
  // One key as a telephone event; ErrNoTelephoneEvent when not negotiated.
  virtual base::Status SendDtmf(const MediaSessionHandle& h, char32_t key) = 0;
  // The local SDP with direction "sendonly" (held) or "sendrecv".
  virtual base::Result<LocalSdp> SetHold(const MediaSessionHandle& h, bool hold) = 0;
  virtual base::Status SetMute(const MediaSessionHandle& h, bool mute) = 0;
  virtual QualityStats Stats(const MediaSessionHandle& h) = 0;
};

class MediaBridge {
 public:
  virtual ~MediaBridge() = default;
  // Both peers hear each other and this side; a session cannot join itself.
  virtual base::Status Join(const MediaSessionHandle& a, const MediaSessionHandle& b) = 0;
  virtual base::Status Unjoin(const MediaSessionHandle& a, const MediaSessionHandle& b) = 0;
};

class MediaReanchor {
 public:
  virtual ~MediaReanchor() = default;
  // The local SDP rewritten to the current local address ("sendonly" when
  // held); fails when the engine has no local address.
  virtual base::Result<LocalSdp> Reanchor(const MediaSessionHandle& h) = 0;
};

class MediaReoffer {
 public:
  virtual ~MediaReoffer() = default;
  // Answers the peer's new offer on a running session: the session takes up
  // the codec, address and direction agreed, its stored local SDP becomes
  // the answer (origin version raised when it changed) and the answer is
  // returned. Refusals (nothing in common, a session that cannot be
  // re-negotiated) leave the session as it was.
  virtual base::Result<LocalSdp> AnswerReoffer(const Context& ctx, const MediaSessionHandle& h,
                                               std::string_view offer) = 0;
};

// A writable, closable byte stream.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) = 0;
  virtual base::Status Close() = 0;
};

class AudioTap {
 public:
  virtual ~AudioTap() = default;
  virtual base::Status NoticeBeep(const MediaSessionHandle& h) = 0;
  // Copies the call's audio into sink until StopRecording.
  virtual base::Status StartRecording(const MediaSessionHandle& h, std::shared_ptr<WriteCloser> sink) = 0;
  // Stops writing; does not close the sink.
  virtual base::Status StopRecording(const MediaSessionHandle& h) = 0;
};

// Implemented by call control.
class MediaEventSink {
 public:
  virtual ~MediaEventSink() = default;
  virtual void OnDtmfReceived(std::string_view callID, char32_t key) = 0;
};

class TonePlayer {
 public:
  virtual ~TonePlayer() = default;
  // Dropped silently when busy or the handle is unknown.
  virtual void FeedbackDtmf(const MediaSessionHandle& h, char32_t key) = 0;
  // Switches tone when another one plays; fails when the device cannot open.
  virtual base::Status StartTone(ToneKind kind) = 0;
  virtual void StopTone() = 0;
};

class RingController {
 public:
  virtual ~RingController() = default;
  virtual base::Status StartRing(const Context& ctx, const RingProfile& profile) = 0;
  virtual void StopRing() = 0;
};

class MicMonitor {
 public:
  virtual ~MicMonitor() = default;
  // A second Start while running only changes the loopback switch.
  virtual base::Status Start(bool loopback) = 0;
  virtual int Level() = 0;  // 0..100
  virtual void Stop() = 0;
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // Capture devices first, then playback devices.
  virtual base::Result<std::vector<AudioDevice>> List(const Context& ctx) = 0;
  // Not supported: always fails.
  virtual base::Status PlayTone(const Context& ctx, std::string_view deviceID, const TonePreset& preset) = 0;
  // One DeviceChange per change of the list until ctx ends; then the queue
  // is closed.
  virtual base::Result<std::shared_ptr<DeviceChangeQueue>> Watch(const Context& ctx) = 0;
};

struct RecordingFileStats {
  std::int64_t SizeBytes = 0;
  std::string Sha256;  // lower-case hex of the content's SHA-256

  friend bool operator==(const RecordingFileStats&, const RecordingFileStats&) = default;
};

class RecordingSink : public WriteCloser {
 public:
  // The first write error, if any.
  virtual std::optional<base::Error> Err() = 0;
  virtual RecordingFileStats Stats() = 0;
};

struct CreatedRecordingFile {
  std::shared_ptr<RecordingSink> Sink;
  std::string Path;
};

class RecordingFiles {
 public:
  virtual ~RecordingFiles() = default;
  virtual base::Result<CreatedRecordingFile> Create(std::string_view recordingID) = 0;
};

// ======================================================================
// Storage, resolver, messaging and optional ports
// ======================================================================

struct ContactQuery {
  std::string Text;  // empty: all
  contact::GroupID Group;  // empty: all
  bool FavoritesOnly = false;
  int Limit = 0;  // 0 or less: all
};

struct ContactPage {
  std::vector<contact::Contact> Contacts;  // in the query's order
  int Total = 0;  // matches without the limit
};

struct ContactRef {
  std::string ID;
  std::string Name;

  friend bool operator==(const ContactRef&, const ContactRef&) = default;
};

struct PeerThread {
  std::string AccountID;
  std::string Peer;
  std::vector<messaging::Message> Messages;  // oldest first
};

// Identifiers a calling platform returns for an outgoing call; every
// non-empty one goes out as a header of the INVITE.
struct TrackIDs {
  std::string CtrlID;
  std::string HistID;
  std::string CtrlUUID;  // also sent as "X-Call-CID"
  std::string HistUUID;  // also sent as "X-Call-HID"

  friend bool operator==(const TrackIDs&, const TrackIDs&) = default;
};
inline constexpr std::string_view kHeaderAgentCtrlID = "X-Agent-CtrlID";
inline constexpr std::string_view kHeaderAgentHistID = "X-Agent-HistID";
inline constexpr std::string_view kHeaderAgentCtrlUUID = "X-Agent-CtrlUUID";
inline constexpr std::string_view kHeaderAgentHistUUID = "X-Agent-HistUUID";
inline constexpr std::string_view kHeaderCallCID = "X-Call-CID";
inline constexpr std::string_view kHeaderCallHID = "X-Call-HID";

// Missing or deleted records wrap shared::port::ErrNotFound.
class AccountRepo {
 public:
  virtual ~AccountRepo() = default;
  // Enabled, not deleted, oldest first (creation time, then ID).
  virtual base::Result<std::vector<account::SipAccount>> AllEnabled(const Context& ctx) = 0;
  virtual base::Result<account::SipAccount> ByID(const Context& ctx, const account::ID& id) = 0;
  virtual base::Status Delete(const Context& ctx, const account::ID& id) = 0;
  // Not deleted, oldest first.
  virtual base::Result<std::vector<account::SipAccount>> List(const Context& ctx) = 0;
  // Insert or update; a second live default outbound wraps account::ErrDefaultTaken.
  virtual base::Status Save(const Context& ctx, const account::SipAccount& a) = 0;
};

class ContactRepo {
 public:
  virtual ~ContactRepo() = default;
  virtual base::Result<contact::Contact> ByID(const Context& ctx, const contact::ID& id) = 0;
  virtual base::Status Delete(const Context& ctx, const contact::ID& id) = 0;
  // One entry per method of every live contact.
  virtual base::Result<std::vector<contact::Entry>> Entries(const Context& ctx) = 0;
  virtual base::Result<ContactPage> List(const Context& ctx, const ContactQuery& q) = 0;
  virtual base::Status Save(const Context& ctx, const contact::Contact& c) = 0;
};

class ContactGroupRepo {
 public:
  virtual ~ContactGroupRepo() = default;
  virtual base::Status DeleteGroup(const Context& ctx, const contact::GroupID& id) = 0;
  virtual base::Result<contact::Group> GroupByID(const Context& ctx, const contact::GroupID& id) = 0;
  virtual base::Result<std::vector<contact::Group>> Groups(const Context& ctx) = 0;
  // A name folding to another group's wraps contact::ErrGroupNameTaken.
  virtual base::Status SaveGroup(const Context& ctx, const contact::Group& g) = 0;
};

class AvatarStore {
 public:
  virtual ~AvatarStore() = default;
  // A missing file is success.
  virtual base::Status DeleteAvatar(const Context& ctx, const contact::Avatar& name) = 0;
  virtual base::Status PutAvatar(const Context& ctx, const contact::Avatar& name,
                                 std::span<const std::uint8_t> bytes) = 0;
};

inline constexpr int kHistoryDefaultLimit = 512;

class HistoryLog {
 public:
  virtual ~HistoryLog() = default;
  // An entry whose ID is already stored is ignored.
  virtual base::Status Append(const Context& ctx, const history::CallLogEntry& entry) = 0;
  // Deleting an absent ID is no error.
  virtual base::Status Delete(const Context& ctx, std::string_view entryID) = 0;
  // Newest first, at most limit (512 when limit <= 0). Never fails: a store
  // that cannot read gives an empty list.
  virtual std::vector<history::CallLogEntry> List(const Context& ctx, int limit) = 0;
};

class DtmfLog {
 public:
  virtual ~DtmfLog() = default;
  virtual base::Status Append(std::string_view callID, const call::DtmfSignal& signal) = 0;
  // In the order appended.
  virtual base::Result<std::vector<call::DtmfSignal>> ByCall(std::string_view callID) = 0;
};

class RecordingRepo {
 public:
  virtual ~RecordingRepo() = default;
  // In the order stored.
  virtual base::Result<std::vector<recording::Recording>> List(const Context& ctx) = 0;
  // A recording whose ID is already stored is ignored.
  virtual base::Status Save(const Context& ctx, const recording::Recording& rec) = 0;
};

class MessageRepo {
 public:
  virtual ~MessageRepo() = default;
  // Gives every message without an account to this one; how many.
  virtual base::Result<std::int64_t> AssignOrphans(std::string_view accountID) = 0;
  // Grouped by account and peer, each thread in stored order.
  virtual base::Result<std::vector<PeerThread>> LoadAll() = 0;
  // Updates status and failure code of messages already stored.
  virtual base::Status SaveMessages(std::string_view accountID, std::string_view peer,
                                    const std::vector<messaging::Message>& messages) = 0;
};

class ContactResolver {
 public:
  virtual ~ContactResolver() = default;
  // The contact behind a peer address or number; nullopt when none matched.
  // Never fails.
  virtual std::optional<ContactRef> ResolvePeer(const Context& ctx, std::string_view peer) = 0;
};

class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  // The final SIP status; fails for a disabled account without sending.
  virtual base::Result<int> Send(const Context& ctx, std::string_view accountID, std::string_view target,
                                 std::string_view body) = 0;
};

// Feature words call control asks ModuleAccess about.
inline constexpr std::string_view kPermDial = "dial";
inline constexpr std::string_view kPermPendulum = "pendulum";
inline constexpr std::string_view kPermTransferAttended = "transferAttended";
inline constexpr std::string_view kPermTransferBlind = "transferBlind";
inline constexpr std::string_view kPermRecord = "record";

// Optional: when absent every check passes.
class ModuleAccess {
 public:
  virtual ~ModuleAccess() = default;
  virtual bool VorsaAllowed(std::string_view permission) = 0;
  virtual bool VorsaEnabled() = 0;
  // Asked only when calling is enabled.
  virtual bool VorsaInboundAllowed() = 0;
  virtual bool VorsaOutboundAllowed() = 0;
};

// Optional: when absent no tracking headers are sent. Failures are warnings.
class CallTrack {
 public:
  virtual ~CallTrack() = default;
  // A consultation call belonging to the call whose CID is given.
  virtual base::Result<TrackIDs> RegisterMovement(const Context& ctx, std::string_view cid, std::string_view target,
                                                  std::string_view movementType) = 0;
  virtual base::Result<TrackIDs> RegisterOutbound(const Context& ctx, std::string_view target) = 0;
};

}  // namespace tovu::vorsa::port

template <>
struct fmt::formatter<tovu::vorsa::port::DialogEventKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::vorsa::port::DialogEventKind v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::vorsa::port::String(v), ctx);
  }
};
template <>
struct fmt::formatter<tovu::vorsa::port::InviteAction> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::vorsa::port::InviteAction v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::vorsa::port::String(v), ctx);
  }
};
template <>
struct fmt::formatter<tovu::vorsa::port::ToneKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::vorsa::port::ToneKind v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::vorsa::port::String(v), ctx);
  }
};
