/*
 * Builds calls, moves them through their lifecycle and queues an event for nearly each change. A
 * call starts in NewOutbound or NewIncoming, which validate the input and record the creation
 * event; the Mark, Hold, Transfer and Terminate methods then check the current state before they
 * touch a field. Refusals come back as error values and leave both the call and its queue
 * untouched. Events gather in pending_ in the order they happened until DrainEvents hands them
 * over. The value parsers and text helpers above the state machine supply its identifiers, names
 * and error texts.
 */
#include "domain/vorsa/call/call.hpp"

#include <array>
#include <initializer_list>

#include <fmt/ranges.h>

#include "base/format.hpp"
#include "domain/shared/ulid/ulid.hpp"

namespace tovu::call {
namespace {

// Indexed by the numeric value of State, so the order must match the enum: OnHold is 5 and finds
// "onHold". Inserting a state means changing both places at the same position.
constexpr std::array<std::string_view, 9> kStateNames = {
    "dialing",     "proceeding", "earlyMedia",   "incomingRinging", "established",
    "onHold",      "transferring", "terminating", "terminated",
};

constexpr std::array<std::string_view, 9> kCauseNames = {
    "normal", "busy", "declined", "noAnswer", "canceled", "failed", "networkError", "transferred", "forwarded",
};

// Read in both directions: String turns a mode into its text by index, and ParseSrtpMode casts the
// matching index back to a mode. A reordering here would therefore change which policy a text
// selects.
constexpr std::array<std::string_view, 4> kSrtpNames = {
    "disabled", "sdes-optional", "sdes-required", "dtls-required",
};

template <std::size_t N>
std::string NameOr(const std::array<std::string_view, N>& names, int v, std::string_view kind) {
  // The enums have int as their underlying type, so a cast can carry a value outside the table.
  // Such a value is printed instead of read out of bounds: State 9 gives "state(9)".
  if (v >= 0 && v < static_cast<int>(N)) return std::string(names[v]);
  return fmt::format("{}({})", kind, v);
}

bool In(State s, std::initializer_list<State> states) {
  for (State x : states) {
    if (x == s) return true;
  }
  return false;
}

base::Status ValidateCommon(const ID& id, const account::ID& accountID, const sipuri::URI& remote,
                            const std::optional<Time>& createdAt) {
  // An ID can hold any text, so it is parsed again here. ParseID already puts ErrValidation in its
  // message, which is why this error passes through unwrapped while the account error below gets
  // the prefix.
  if (auto ok = ParseID(id.String()); !ok) return base::Fail(ok.error());
  if (auto ok = account::ParseID(accountID.String()); !ok) {
    return base::Fail(base::Errorf("{}: {}", ErrValidation, ok.error()));
  }
  if (remote.IsZero()) return base::Fail(base::Errorf("{}: remote uri required", ErrValidation));
  // Only an absent time counts as zero; a present time point equal to the clock's epoch is
  // accepted.
  if (!createdAt) return base::Fail(base::Errorf("{}: zero creation time", ErrValidation));
  return {};
}

// The record of a call just built, taken from the call itself so that both
// directions report the same fields.
std::shared_ptr<EventCallCreated> CreatedEvent(const Call& c) {
  auto e = std::make_shared<EventCallCreated>();
  e->CallID = c.ID();
  e->AccountID = c.AccountID();
  e->Direction = c.Direction();
  e->Remote = c.Remote().String();
  e->RemoteDisplay = c.RemoteDisplay();
  e->At = c.CreationTime();
  return e;
}

}  // namespace

// ---- Value objects ----

base::Result<ID> ParseID(std::string_view text) {
  if (auto ok = ulid::ParseStrict(text); !ok) {
    return base::Fail(base::Errorf("{}: call id {}: {}", ErrValidation, base::Quote(text), ok.error()));
  }
  return ID(std::string(text));
}

std::string String(Direction d) { return d == Direction::Inbound ? "inbound" : "outbound"; }

std::string String(State s) { return NameOr(kStateNames, static_cast<int>(s), "state"); }

std::string String(CauseKind k) { return NameOr(kCauseNames, static_cast<int>(k), "cause"); }

std::string TerminationCause::String() const {
  // Only this kind shows its code: Failed with 486 gives "failed(486)", while Busy with any code
  // gives "busy".
  if (kind_ == CauseKind::Failed) return fmt::format("failed({})", code_);
  return call::String(kind_);
}

base::Result<DialogID> NewDialogID(std::string sipCallID, std::string localTag, std::string remoteTag) {
  // DialogID::IsZero looks at the Call-ID alone, so this check ensures that a successful result is
  // never zero.
  if (sipCallID.empty()) return base::Fail(base::Errorf("{}: empty sip call-id", ErrValidation));
  DialogID d;
  d.sipCallID_ = std::move(sipCallID);
  d.localTag_ = std::move(localTag);
  d.remoteTag_ = std::move(remoteTag);
  return d;
}

std::string String(DtmfDirection d) { return d == DtmfDirection::Received ? "received" : "sent"; }

base::Result<DtmfSignal> NewDtmfSignal(char32_t digit, DtmfDirection direction, Time at) {
  char32_t key = digit;
  // Lower-case letters are folded before the check, so both cases give equal signals: 'b' is 1
  // past 'a' and becomes 'A' + 1, 'B'.
  if (key >= U'a' && key <= U'd') key = key - U'a' + U'A';
  const bool ok = (key >= U'0' && key <= U'9') || key == U'*' || key == U'#' || (key >= U'A' && key <= U'D');
  if (!ok) return base::Fail(base::Errorf("{}: {}", ErrInvalidDtmfDigit, base::QuoteRune(digit)));
  DtmfSignal s;
  s.digit_ = key;
  s.direction_ = direction;
  s.at_ = at;
  return s;
}

std::string String(SrtpMode m) { return NameOr(kSrtpNames, static_cast<int>(m), "srtp"); }
// Relies on the enum order, with Disabled below the range; a number past DtlsRequired, such as 4,
// offers nothing.
bool Offers(SrtpMode m) { return m >= SrtpMode::SdesOptional && m <= SrtpMode::DtlsRequired; }
bool Requires(SrtpMode m) { return m == SrtpMode::SdesRequired || m == SrtpMode::DtlsRequired; }
bool SecureTransport(SrtpMode m) { return Requires(m); }
bool Dtls(SrtpMode m) { return m == SrtpMode::DtlsRequired; }

base::Result<SrtpMode> ParseSrtpMode(std::string_view text) {
  if (text.empty()) return SrtpMode::Disabled;
  for (std::size_t i = 0; i < kSrtpNames.size(); ++i) {
    if (text == kSrtpNames[i]) return static_cast<SrtpMode>(i);
  }
  // A typo must never quietly turn media security off: refuse it and say
  // what is accepted.
  return base::Fail(base::Error(fmt::format("srtp: unknown mode {} (want one of {})", base::Quote(text),
                                            fmt::join(kSrtpNames, ", "))));
}

base::Result<SrtpMode> EffectiveSrtpMode(std::string_view requested, std::string_view defaultMode) {
  // The default is used only when the request is empty, so a misspelt request fails even if the
  // default is valid. With both empty the result is Disabled.
  return ParseSrtpMode(requested.empty() ? defaultMode : requested);
}

// ---- Construction ----

base::Result<Call> NewOutbound(const call::ID& id, const account::ID& accountID, const sipuri::URI& remote,
                               std::string_view remoteDisplay, std::optional<Time> createdAt) {
  if (auto ok = ValidateCommon(id, accountID, remote, createdAt); !ok) return base::Fail(ok.error());
  Call c;
  c.id_ = id;
  c.accountID_ = accountID;
  c.direction_ = Direction::Outbound;
  c.remote_ = remote;
  c.remoteDisplay_ = std::string(remoteDisplay);
  c.state_ = State::Dialing;
  c.createdAt_ = *createdAt;
  // Must follow the assignments, because the event copies its fields from the call as it stands
  // now.
  c.Record(CreatedEvent(c));
  return c;
}

base::Result<Call> NewIncoming(const call::ID& id, const account::ID& accountID, const sipuri::URI& remote,
                               std::string_view remoteDisplay, const DialogID& dialog,
                               std::optional<Time> createdAt) {
  if (auto ok = ValidateCommon(id, accountID, remote, createdAt); !ok) return base::Fail(ok.error());
  // An inbound call must bring its dialog along, whereas an outbound one starts with a zero dialog
  // that AttachDialog can fill later.
  if (dialog.IsZero()) {
    return base::Fail(base::Errorf("{}: incoming call requires a dialog id", ErrValidation));
  }
  Call c;
  c.id_ = id;
  c.accountID_ = accountID;
  c.direction_ = Direction::Inbound;
  c.remote_ = remote;
  c.remoteDisplay_ = std::string(remoteDisplay);
  c.state_ = State::IncomingRinging;
  c.dialog_ = dialog;
  c.createdAt_ = *createdAt;
  c.Record(CreatedEvent(c));
  return c;
}

// ---- The state machine ----

std::chrono::nanoseconds Call::Duration() const {
  // A call that ended without being answered has an end time only, and so reports 0.
  if (!answeredAt_ || !endedAt_) return std::chrono::nanoseconds{0};
  // A wall clock stepped back between answer and end must not yield a
  // negative length in the call log.
  if (*endedAt_ < *answeredAt_) return std::chrono::nanoseconds{0};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*endedAt_ - *answeredAt_);
}

// Puts the current state_ in the message, so callers must use it before they change the state.
base::Error Call::Refuse(std::string_view label) const {
  return base::Errorf("call {}: {}: {} (state={})", id_.String(), label, ErrInvalidState, call::String(state_));
}

base::Status Call::MarkProceeding(Time now) {
  if (state_ != State::Dialing) return base::Fail(Refuse("proceeding"));
  state_ = State::Proceeding;
  Record(std::make_shared<EventCallRinging>(id_, now));
  return {};
}

base::Status Call::MarkEarlyMedia(Time now) {
  if (!In(state_, {State::Dialing, State::Proceeding})) return base::Fail(Refuse("early media"));
  state_ = State::EarlyMedia;
  Record(std::make_shared<EventCallEarlyMedia>(id_, now));
  return {};
}

base::Status Call::MarkAnswered(Time now) {
  // An inbound call goes straight from IncomingRinging to Established; an outbound one may skip
  // Proceeding or EarlyMedia.
  if (!In(state_, {State::Dialing, State::Proceeding, State::EarlyMedia, State::IncomingRinging})) {
    return base::Fail(Refuse("answer"));
  }
  state_ = State::Established;
  // Set at most once, since no transition leads back to a state that can be answered. Resume
  // leaves it alone, so time on hold counts towards Duration.
  answeredAt_ = now;
  Record(std::make_shared<EventCallAnswered>(id_, now));
  return {};
}

base::Status Call::Hold(Time now) {
  if (state_ != State::Established) return base::Fail(Refuse("hold"));
  state_ = State::OnHold;
  Record(std::make_shared<EventCallHeld>(id_, now));
  return {};
}

base::Status Call::Resume(Time now) {
  if (state_ != State::OnHold) return base::Fail(Refuse("resume"));
  state_ = State::Established;
  Record(std::make_shared<EventCallResumed>(id_, now));
  return {};
}

base::Status Call::Mute(Time now) {
  if (!In(state_, {State::Established, State::OnHold})) return base::Fail(Refuse("mute"));
  // Repeating a mute succeeds without an event, unlike a repeated Hold, which is refused. The
  // state check runs first, so muting a call still in Dialing fails either way.
  if (muted_) return {};
  muted_ = true;
  Record(std::make_shared<EventCallMuted>(id_, now));
  return {};
}

base::Status Call::Unmute(Time now) {
  if (!In(state_, {State::Established, State::OnHold})) return base::Fail(Refuse("unmute"));
  if (!muted_) return {};
  muted_ = false;
  Record(std::make_shared<EventCallUnmuted>(id_, now));
  return {};
}

base::Status Call::SetRemoteHeld(bool held, Time now) {
  if (!In(state_, {State::Established, State::OnHold})) return base::Fail(Refuse("remote hold"));
  // The far side's hold is a flag kept apart from state_, so both sides can hold at once and
  // Held() reports only the local one.
  if (remoteHeld_ == held) return {};
  remoteHeld_ = held;
  Record(std::make_shared<EventCallRemoteHold>(id_, held, now));
  return {};
}

base::Status Call::BeginTransfer(std::string_view target, Time now) {
  if (!In(state_, {State::Established, State::OnHold})) return base::Fail(Refuse("transfer"));
  if (target.empty()) return base::Fail(base::Errorf("{}: transfer target required", ErrValidation));
  // Saved before state_ is overwritten, so a failed transfer can return to it: a call on hold goes
  // OnHold, Transferring, then OnHold again.
  stateBeforeTransfer_ = state_;
  state_ = State::Transferring;
  auto e = std::make_shared<EventCallTransferring>();
  e->CallID = id_;
  e->Target = std::string(target);
  e->At = now;
  Record(std::move(e));
  return {};
}

base::Status Call::TransferFailed(int code, Time now) {
  if (state_ != State::Transferring) return base::Fail(Refuse("transfer failed"));
  // BeginTransfer is the only way into Transferring, so the guard above ensures the saved state is
  // Established or OnHold and never the initial Dialing.
  state_ = stateBeforeTransfer_;
  Record(std::make_shared<EventCallTransferFailed>(id_, code, now));
  return {};
}

// Takes no time and records no event; Terminate reports the end and is the only way out of
// Terminating. Calls not yet answered are refused here and go to Terminate directly.
base::Status Call::BeginHangup() {
  if (!In(state_, {State::Established, State::OnHold})) return base::Fail(Refuse("hangup"));
  state_ = State::Terminating;
  return {};
}

base::Status Call::Terminate(TerminationCause cause, Time now) {
  // Any other state may end. Refusing a second end keeps the first cause and end time, and limits
  // a call to one EventCallEnded.
  if (state_ == State::Terminated) return base::Fail(Refuse("terminate"));
  state_ = State::Terminated;
  cause_ = cause;
  // Has to be set before Duration() is called below, which would otherwise see no end time and put
  // 0 in the event.
  endedAt_ = now;
  auto e = std::make_shared<EventCallEnded>();
  e->CallID = id_;
  e->Cause = cause;
  e->Duration = Duration();
  e->Remote = remote_.String();
  e->Display = remoteDisplay_;
  e->At = now;
  Record(std::move(e));
  return {};
}

bool Call::UpdatePeer(const sipuri::URI& remote, std::string_view display, Time now) {
  // False covers both an ended call and an unchanged peer; neither records an event.
  if (state_ == State::Terminated) return false;
  std::string text = remote.String();
  if (text == remote_.String() && display == remoteDisplay_) return false;
  remote_ = remote;
  remoteDisplay_ = std::string(display);
  auto e = std::make_shared<EventCallPeerChanged>();
  e->CallID = id_;
  e->Remote = std::move(text);
  e->Display = remoteDisplay_;
  e->At = now;
  Record(std::move(e));
  return true;
}

base::Status Call::AttachDialog(const DialogID& dialog) {
  if (dialog.IsZero()) return base::Fail(base::Errorf("{}: zero dialog id", ErrValidation));
  // Only the Call-ID is compared. A dialog first attached with an empty remote tag can thus be
  // replaced by one with the same Call-ID and the tag filled in; the new tags overwrite the old
  // ones, even with empty text.
  if (!dialog_.IsZero() && dialog_.SipCallID() != dialog.SipCallID()) {
    return base::Fail(base::Errorf("{}: dialog already attached", ErrValidation));
  }
  dialog_ = dialog;
  return {};
}

std::vector<EventPtr> Call::DrainEvents() {
  std::vector<EventPtr> out;
  // Swapping with an empty vector moves the events out without copying them, so a second drain
  // returns nothing until something new is recorded.
  out.swap(pending_);
  return out;
}

}  // namespace tovu::call
