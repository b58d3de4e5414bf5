// The call aggregate and its value objects: one outgoing or incoming call,
// its state machine, and the records of every "call:" event. Pure values: no
// I/O, no clock, no lock; the call registry serialises access to one call and
// every mutator takes the current time from its caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/vorsa/account/account.hpp"
#include "domain/shared/shared.hpp"

namespace tovu::call {

using Time = std::chrono::system_clock::time_point;
using DomainEvent = shared::DomainEvent;
using EventPtr = shared::EventPtr;

inline const base::Sentinel ErrValidation{"call: validation"};
inline const base::Sentinel ErrInvalidState{"call: invalid state"};
inline const base::Sentinel ErrInvalidDtmfDigit{"call: invalid dtmf digit"};
inline const base::Sentinel ErrLineLimit{"call: line limit reached"};

// A call identifier: a ULID text. Any text can be held; ParseID and the
// constructors validate it.
class ID {
 public:
  ID() = default;
  explicit ID(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  std::string text_;
};

// Error: "call: validation: call id %q: <reason>".
base::Result<ID> ParseID(std::string_view text);

enum class Direction : int { Outbound = 0, Inbound = 1 };
// "inbound" for 1, "outbound" for every other value.
std::string String(Direction d);

enum class State : int {
  Dialing = 0,
  Proceeding = 1,
  EarlyMedia = 2,
  IncomingRinging = 3,
  Established = 4,
  OnHold = 5,
  Transferring = 6,
  Terminating = 7,
  Terminated = 8,
};
// "dialing", ..., "terminated"; "state(%d)" outside the table.
std::string String(State s);

enum class CauseKind : int {
  Normal = 0,
  Busy = 1,
  Declined = 2,
  NoAnswer = 3,
  Canceled = 4,
  Failed = 5,
  NetworkError = 6,
  Transferred = 7,
  Forwarded = 8,
};
// "normal", ..., "forwarded"; "cause(%d)" outside the table.
std::string String(CauseKind k);

// Why a call ended. The code is the SIP status for kind failed, 0 otherwise.
class TerminationCause {
 public:
  TerminationCause() = default;
  TerminationCause(CauseKind kind, int code) : kind_(kind), code_(code) {}

  CauseKind Kind() const { return kind_; }
  int Code() const { return code_; }
  // "failed(<code>)" for kind failed, else the kind's text.
  std::string String() const;

  friend bool operator==(const TerminationCause&, const TerminationCause&) = default;

 private:
  CauseKind kind_ = CauseKind::Normal;
  int code_ = 0;
};

// The identity of the call's SIP dialog. Zero when the Call-ID is empty.
class DialogID {
 public:
  DialogID() = default;

  const std::string& SipCallID() const { return sipCallID_; }
  const std::string& LocalTag() const { return localTag_; }
  const std::string& RemoteTag() const { return remoteTag_; }
  bool IsZero() const { return sipCallID_.empty(); }

  friend bool operator==(const DialogID&, const DialogID&) = default;

 private:
  friend base::Result<DialogID> NewDialogID(std::string sipCallID, std::string localTag,
                                            std::string remoteTag);
  std::string sipCallID_;
  std::string localTag_;
  std::string remoteTag_;
};

// An empty Call-ID fails ("call: validation: empty sip call-id"); tags may be empty.
base::Result<DialogID> NewDialogID(std::string sipCallID, std::string localTag, std::string remoteTag);

enum class DtmfDirection : int { Sent = 0, Received = 1 };
// "received" for 1, "sent" for every other value.
std::string String(DtmfDirection d);

// One DTMF key press: 0-9, *, #, A-D.
class DtmfSignal {
 public:
  DtmfSignal() = default;

  char32_t Digit() const { return digit_; }
  DtmfDirection Direction() const { return direction_; }
  Time At() const { return at_; }

  friend bool operator==(const DtmfSignal&, const DtmfSignal&) = default;

 private:
  friend base::Result<DtmfSignal> NewDtmfSignal(char32_t digit, DtmfDirection direction, Time at);
  char32_t digit_ = 0;
  DtmfDirection direction_ = DtmfDirection::Sent;
  Time at_{};
};

// "a".."d" become "A".."D"; anything but the sixteen keys wraps ErrInvalidDtmfDigit.
base::Result<DtmfSignal> NewDtmfSignal(char32_t digit, DtmfDirection direction, Time at);

// The media security policy; carried as its text by settings and media.
enum class SrtpMode : int {
  Disabled = 0,
  SdesOptional = 1,
  SdesRequired = 2,
  DtlsRequired = 3,
};
// "disabled", "sdes-optional", "sdes-required", "dtls-required"; "srtp(%d)" outside.
std::string String(SrtpMode m);
bool Offers(SrtpMode m);           // offer SRTP at all
bool Requires(SrtpMode m);         // refuse plain RTP
bool SecureTransport(SrtpMode m);  // SDES keys need a secure signalling transport
bool Dtls(SrtpMode m);             // keys by DTLS-SRTP

// Exact texts (case matters); "" means disabled. Anything else is
// "srtp: unknown mode %q (want one of disabled, sdes-optional, ...)".
base::Result<SrtpMode> ParseSrtpMode(std::string_view text);
// The requested text when non-empty, else the default; an unknown text is
// refused, never taken as disabled.
base::Result<SrtpMode> EffectiveSrtpMode(std::string_view requested, std::string_view defaultMode);

// ---- Events recorded by the aggregate ----

#define TOVU_CALL_EVENT_NAME(name)                               \
  static constexpr std::string_view kName = name;                \
  std::string_view EventName() const override { return kName; } \
  Time OccurredAt() const override { return At; }

struct EventCallCreated final : DomainEvent {
  call::ID CallID;
  account::ID AccountID;
  call::Direction Direction = call::Direction::Outbound;
  std::string Remote;  // text of the remote URI
  std::string RemoteDisplay;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:created")
};

struct EventCallRinging final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallRinging() = default;
  EventCallRinging(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:ringing")
};

struct EventCallEarlyMedia final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallEarlyMedia() = default;
  EventCallEarlyMedia(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:earlyMedia")
};

struct EventCallAnswered final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallAnswered() = default;
  EventCallAnswered(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:answered")
};

struct EventCallHeld final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallHeld() = default;
  EventCallHeld(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:held")
};

struct EventCallResumed final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallResumed() = default;
  EventCallResumed(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:resumed")
};

struct EventCallMuted final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallMuted() = default;
  EventCallMuted(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:muted")
};

struct EventCallUnmuted final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallUnmuted() = default;
  EventCallUnmuted(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:unmuted")
};

struct EventCallRemoteHold final : DomainEvent {
  call::ID CallID;
  bool Held = false;
  Time At{};
  EventCallRemoteHold() = default;
  EventCallRemoteHold(call::ID id, bool held, Time at) : CallID(std::move(id)), Held(held), At(at) {}
  TOVU_CALL_EVENT_NAME("call:remoteHold")
};

struct EventCallPeerChanged final : DomainEvent {
  call::ID CallID;
  std::string Remote;  // text of the new URI, params included
  std::string Display;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:peerChanged")
};

struct EventCallTransferring final : DomainEvent {
  call::ID CallID;
  std::string Target;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:transferring")
};

struct EventCallTransferFailed final : DomainEvent {
  call::ID CallID;
  int Code = 0;
  Time At{};
  EventCallTransferFailed() = default;
  EventCallTransferFailed(call::ID id, int code, Time at) : CallID(std::move(id)), Code(code), At(at) {}
  TOVU_CALL_EVENT_NAME("call:transferFailed")
};

struct EventCallEnded final : DomainEvent {
  call::ID CallID;
  TerminationCause Cause;
  std::chrono::nanoseconds Duration{0};  // answer to end; 0 when never answered
  std::string Remote;
  std::string Display;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:ended")
};

// ---- Events built by call control ----

struct EventCallTransferProgress final : DomainEvent {
  call::ID CallID;
  int Code = 0;
  Time At{};
  EventCallTransferProgress() = default;
  EventCallTransferProgress(call::ID id, int code, Time at) : CallID(std::move(id)), Code(code), At(at) {}
  TOVU_CALL_EVENT_NAME("call:transferProgress")
};

struct EventCallJoined final : DomainEvent {
  call::ID CallID;
  call::ID With;  // the other leg
  Time At{};
  EventCallJoined() = default;
  EventCallJoined(call::ID id, call::ID with, Time at) : CallID(std::move(id)), With(std::move(with)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:joined")
};

struct EventCallUnjoined final : DomainEvent {
  call::ID CallID;
  Time At{};
  EventCallUnjoined() = default;
  EventCallUnjoined(call::ID id, Time at) : CallID(std::move(id)), At(at) {}
  TOVU_CALL_EVENT_NAME("call:unjoined")
};

struct EventCallPolicyChanged final : DomainEvent {
  std::string Dnd;  // mode text
  bool AutoAnswer = false;
  int AutoAnswerAfterSecs = 0;
  std::vector<std::string> Blocked;
  bool Intercom = false;
  std::vector<std::string> IntercomDomains;
  bool IntercomMuteMic = false;
  std::string FwdAlways;
  std::string FwdBusy;
  std::string FwdNoAnswer;
  int FwdNoAnswerSecs = 0;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:policyChanged")
};

struct EventCallRejectedByPolicy final : DomainEvent {
  std::string From;
  std::string FromDisplay;
  int Code = 0;
  std::string Why;
  std::string Target;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:rejectedByPolicy")
};

struct EventCallQualityStats final : DomainEvent {
  call::ID CallID;
  double JitterMs = 0;
  double LossPct = 0;
  double RttMs = 0;
  double Mos = 0;
  bool Secure = false;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:qualityStats")
};

struct EventCallQualityDetail final : DomainEvent {
  call::ID CallID;
  int Score = 0;
  int Verdict = 0;  // the call log's quality verdict, as its number
  bool PacketLoss = false;
  bool Robotization = false;
  bool OneWay = false;
  bool Clipping = false;
  bool CallDrop = false;
  double SnrDb = 0;
  double ClippingPct = 0;
  double SilenceRatio = 0;
  double SpeechDbfs = 0;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:qualityDetail")
};

struct EventCallContext final : DomainEvent {
  call::ID CallID;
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
  std::map<std::string, std::string> Metadata;
  Time At{};
  TOVU_CALL_EVENT_NAME("call:context")
};

struct EventDtmfSent final : DomainEvent {
  call::ID CallID;
  char32_t Digit = 0;
  Time At{};
  EventDtmfSent() = default;
  EventDtmfSent(call::ID id, char32_t digit, Time at) : CallID(std::move(id)), Digit(digit), At(at) {}
  TOVU_CALL_EVENT_NAME("call:dtmfSent")
};

struct EventDtmfReceived final : DomainEvent {
  call::ID CallID;
  char32_t Digit = 0;
  Time At{};
  EventDtmfReceived() = default;
  EventDtmfReceived(call::ID id, char32_t digit, Time at) : CallID(std::move(id)), Digit(digit), At(at) {}
  TOVU_CALL_EVENT_NAME("call:dtmfReceived")
};

#undef TOVU_CALL_EVENT_NAME

// ---- The aggregate ----

class Call {
 public:
  const call::ID& ID() const { return id_; }
  const account::ID& AccountID() const { return accountID_; }
  call::Direction Direction() const { return direction_; }
  const sipuri::URI& Remote() const { return remote_; }
  const std::string& RemoteDisplay() const { return remoteDisplay_; }
  call::State State() const { return state_; }
  const DialogID& Dialog() const { return dialog_; }
  Time CreationTime() const { return createdAt_; }
  std::optional<Time> AnsweredAt() const { return answeredAt_; }  // empty until answered
  std::optional<Time> EndedAt() const { return endedAt_; }        // empty until terminated
  bool Muted() const { return muted_; }
  bool RemoteHeld() const { return remoteHeld_; }
  TerminationCause Cause() const { return cause_; }
  bool Held() const { return state_ == call::State::OnHold; }
  bool IsActive() const { return state_ != call::State::Terminated; }
  // Answer to end when both are set, else 0.
  std::chrono::nanoseconds Duration() const;

  // State machine; a refusal changes nothing and reads
  // "call <id>: <label>: call: invalid state (state=<state>)".
  base::Status MarkProceeding(Time now);
  base::Status MarkEarlyMedia(Time now);
  base::Status MarkAnswered(Time now);
  base::Status Hold(Time now);
  base::Status Resume(Time now);
  base::Status Mute(Time now);
  base::Status Unmute(Time now);
  base::Status SetRemoteHeld(bool held, Time now);
  base::Status BeginTransfer(std::string_view target, Time now);
  base::Status TransferFailed(int code, Time now);
  base::Status BeginHangup();
  base::Status Terminate(TerminationCause cause, Time now);

  // Connected-line change; true when the address text or display changed.
  bool UpdatePeer(const sipuri::URI& remote, std::string_view display, Time now);
  // Sets the dialog once; the same Call-ID may refresh the tags.
  base::Status AttachDialog(const DialogID& dialog);

  // The recorded events in order; leaves the list empty.
  std::vector<EventPtr> DrainEvents();

 private:
  friend base::Result<Call> NewOutbound(const call::ID& id, const account::ID& accountID,
                                        const sipuri::URI& remote, std::string_view remoteDisplay,
                                        std::optional<Time> createdAt);
  friend base::Result<Call> NewIncoming(const call::ID& id, const account::ID& accountID,
                                        const sipuri::URI& remote, std::string_view remoteDisplay,
                                        const DialogID& dialog, std::optional<Time> createdAt);
  Call() = default;
  base::Error Refuse(std::string_view label) const;
  void Record(EventPtr e) { pending_.push_back(std::move(e)); }

  call::ID id_;
  account::ID accountID_;
  call::Direction direction_ = call::Direction::Outbound;
  sipuri::URI remote_;
  std::string remoteDisplay_;
  call::State state_ = call::State::Dialing;
  DialogID dialog_;
  Time createdAt_{};
  std::optional<Time> answeredAt_;
  std::optional<Time> endedAt_;
  bool muted_ = false;
  bool remoteHeld_ = false;
  call::State stateBeforeTransfer_ = call::State::Dialing;
  TerminationCause cause_;
  std::vector<EventPtr> pending_;
};

// An outgoing call in dialing; records EventCallCreated. An empty creation
// time is refused. Call control passes an empty display name.
base::Result<Call> NewOutbound(const call::ID& id, const account::ID& accountID, const sipuri::URI& remote,
                               std::string_view remoteDisplay, std::optional<Time> createdAt);
// An incoming call in incomingRinging with its dialog; records EventCallCreated.
base::Result<Call> NewIncoming(const call::ID& id, const account::ID& accountID, const sipuri::URI& remote,
                               std::string_view remoteDisplay, const DialogID& dialog,
                               std::optional<Time> createdAt);

}  // namespace tovu::call

template <>
struct fmt::formatter<tovu::call::State> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::call::State v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::call::String(v), ctx);
  }
};
template <>
struct fmt::formatter<tovu::call::CauseKind> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::call::CauseKind v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::call::String(v), ctx);
  }
};
template <>
struct fmt::formatter<tovu::call::Direction> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::call::Direction v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::call::String(v), ctx);
  }
};
template <>
struct fmt::formatter<tovu::call::SrtpMode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::call::SrtpMode v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::call::String(v), ctx);
  }
};
template <>
struct fmt::formatter<tovu::call::TerminationCause> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovu::call::TerminationCause& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
