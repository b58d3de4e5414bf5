// The commands: argument checks, audit, guard, use case, error mapping.
#include <utility>

#include "application/vorsa/usecase/usecase.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "domain/vorsa/call/call.hpp"
#include "infrastructure/presentation/agent/internal.hpp"

namespace tovu::agent {
namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

CmdError Invalid(std::string message) { return CmdError{std::string(code::kInvalidInput), std::move(message)}; }

// Runs a use case that answers a Status and maps its failure.
Outcome Run(std::string_view failCode, const base::Status& st) {
  // The two types read in opposite ways: a true Status is a success, while an Outcome that holds a
  // value is a failure. Hence success becomes nullopt here.
  if (st) return std::nullopt;
  return MapError(failCode, st.error());
}

std::string TimeText(const std::optional<Time>& t) {
  // An absent time and a zero time both become empty text; without the second test a zero time
  // would be formatted as if it were a real date.
  if (!t || *t == Time{}) return "";
  return base::FormatRfc3339(*t);
}

// Copies everything into plain strings and flags, so the view stays valid after the registry
// callback that lends the Call has returned.
CallView ViewOf(const call::Call& c) {
  CallView v;
  v.CallID = c.ID().String();
  v.Direction = call::String(c.Direction());
  v.State = call::String(c.State());
  v.Remote = c.Remote().String();
  v.Display = c.RemoteDisplay();
  v.Muted = c.Muted();
  v.Held = c.Held();
  v.RemoteHeld = c.RemoteHeld();
  v.AnsweredAt = TimeText(c.AnsweredAt());
  return v;
}

MessageView ViewOf(const messaging::Message& m) {
  MessageView v;
  v.ID = m.ID();
  v.Direction = messaging::String(m.Direction());
  v.Body = m.Body();
  v.Status = messaging::String(m.Status());
  v.FailCode = m.FailCode();
  v.At = TimeText(m.At());
  return v;
}

}  // namespace

std::string CmdError::Error() const { return Code + ": " + Message; }

// Picks the most telling code: a known use-case error replaces failCode, and anything else keeps
// it. A PlaceCall that fails with ErrAccountNotFound gives ACCOUNT_NOT_FOUND, not
// CALL_PLACE_FAILED. The first match wins, and the error text is kept whole in either case.
CmdError MapError(std::string_view failCode, const base::Error& err) {
  std::string_view c = failCode;
  if (base::Is(err, usecase::ErrModuleDisabled)) {
    c = code::kModuleDisabled;
  } else if (base::Is(err, usecase::ErrPermissionDenied)) {
    c = code::kPermissionDenied;
  } else if (base::Is(err, usecase::ErrInvalidInput)) {
    c = code::kInvalidInput;
  } else if (base::Is(err, usecase::ErrAccountNotFound)) {
    c = code::kAccountNotFound;
  } else if (base::Is(err, usecase::ErrAccountDisabled)) {
    c = code::kAccountDisabled;
  }
  return CmdError{std::string(c), err.Message()};
}

// log reads the member deps because d.Calls has already been moved from, so deps must be declared
// before log in Impl. The guard's clock captures this, which ties the guard to an Impl that stays
// at one address; Commands holds it by unique_ptr.
Commands::Impl::Impl(CommandsDeps d)
    : deps(std::move(d.Calls)), chat(std::move(d.Chat)), log(deps.Log), guard([this] { return deps.now(); }) {
  guard.Set(d.Guard);
  if (deps.Bus) {
    // Both callbacks hold their own copy of the pump pointer instead of this, so a delivery does
    // not reach through Impl. The number of dropped events is ignored: one lost event is enough to
    // tell the pump.
    endSubscription = deps.Bus->SubscribeWatchingDrops(
        shared::port::EventBus::kAllEvents, [p = pump](const shared::EventPtr& e) { p->Record(*e); },
        [p = pump](std::size_t) { p->Lost(); });
  }
}

// Callers write this line before they ask the guard, so a refused command leaves a trace too. The
// target is a number, a peer or a call ID depending on the command, and empty where the command
// names no number.
void Commands::Impl::Audit(std::string_view op, std::string_view target) const {
  log.Info("mcp: agent command invoked", {{"op", op}, {"target", target}});
}

// The default applies only when the trimmed ID is empty and a DefaultAccount function was
// supplied; otherwise the result can still be empty, and the caller must cope with that.
std::string Commands::Impl::AccountOrDefault(std::string_view accountID) const {
  std::string id = Trimmed(accountID);
  if (id.empty() && chat.DefaultAccount) id = chat.DefaultAccount();
  return id;
}

Commands::Commands(CommandsDeps deps) : impl_(std::make_unique<Impl>(std::move(deps))) {}

Commands::~Commands() {
  // Runs while impl_ is still alive, since members are destroyed after this body. endSubscription
  // is unset when no bus was wired, hence the test.
  if (impl_->endSubscription) impl_->endSubscription();
}

bool Commands::HasChat() const { return impl_->chat.Chats != nullptr; }

void Commands::SetGuardPolicy(const GuardPolicy& policy) { impl_->guard.Set(policy); }

// ---------------------------------------------------------------- calls

Result<std::string> Commands::PlaceCall(const base::Context& ctx, std::string_view accountID,
                                        std::string_view target, bool withVideo) {
  // The order matters: an empty target is turned away before it costs an audit line or reaches the
  // guard. The same trimmed text then goes to the audit, the guard and the use case, so the number
  // that was checked is the number that is dialled.
  const std::string t = Trimmed(target);
  if (t.empty()) return std::unexpected(Invalid("target is required"));
  impl_->Audit("place_call", t);
  if (auto refused = impl_->guard.Admit(t, impl_->log)) return std::unexpected(*refused);
  usecase::PlaceCallInput in;
  in.AccountID = Trimmed(accountID);
  in.Target = t;
  in.WithVideo = withVideo;
  // Set for every caller of this method, so calls placed through the REST routes carry the same
  // origin as those from the MCP tools.
  in.Origin = "mcp";
  auto r = usecase::PlaceCall{impl_->deps}.Execute(ctx, in);
  if (!r) return std::unexpected(MapError(code::kPlaceFailed, r.error()));
  return *r;
}

// Neither audited nor guarded: answering reaches out to nobody new and is not among the audited
// commands.
Outcome Commands::Answer(const base::Context& ctx, std::string_view callID) {
  return Run(code::kAnswerFailed, usecase::AnswerCall{impl_->deps}.Execute(ctx, callID, false));
}

// Audited but not guarded, so an exhausted rate or a strict allow list cannot keep an agent from
// ending a call.
Outcome Commands::Hangup(const base::Context& ctx, std::string_view callID) {
  impl_->Audit("hangup_call", callID);
  return Run(code::kHangupFailed, usecase::HangupCall{impl_->deps}.Execute(ctx, callID, 0));
}

Outcome Commands::Reject(const base::Context& ctx, std::string_view callID, int rejectCode) {
  impl_->Audit("reject_call", callID);
  return Run(code::kRejectFailed, usecase::RejectCall{impl_->deps}.Execute(ctx, callID, rejectCode));
}

// Like the other commands on a single call, this hands the ID on as text without parsing it, so a
// malformed ID is reported by the use case and mapped by MapError.
Outcome Commands::Hold(const base::Context& ctx, std::string_view callID) {
  return Run(code::kHoldFailed, usecase::HoldCall{impl_->deps}.Execute(ctx, {std::string(callID)}));
}

Outcome Commands::Resume(const base::Context& ctx, std::string_view callID) {
  return Run(code::kResumeFailed, usecase::ResumeCall{impl_->deps}.Execute(ctx, {std::string(callID)}));
}

Outcome Commands::Mute(const base::Context& ctx, std::string_view callID) {
  return Run(code::kMuteFailed, usecase::MuteCall{impl_->deps}.Execute(ctx, {std::string(callID)}));
}

Outcome Commands::Unmute(const base::Context& ctx, std::string_view callID) {
  return Run(code::kUnmuteFailed, usecase::UnmuteCall{impl_->deps}.Execute(ctx, {std::string(callID)}));
}

Outcome Commands::SendDtmf(const base::Context& ctx, std::string_view callID, std::string_view digits) {
  // Trimming serves only this test; the loop walks the text as given. "1 2" therefore makes three
  // requests: "1", a space and "2".
  if (base::TrimSpace(digits).empty()) return Invalid("digits is required");
  const usecase::SendDtmf uc{impl_->deps};
  // One tone per code point, in order; the first failure stops the rest.
  for (std::size_t i = 0; i < digits.size();) {
    // The minimum of 1 guarantees that i advances even if the decoder reports a width of 0, which
    // would otherwise loop forever. For "12#" i goes 0, 1, 2 and ends at 3; a two-byte character
    // is passed on as one piece.
    const std::size_t width = std::max<std::size_t>(1, base::DecodeRune(digits.substr(i)).width);
    usecase::SendDtmfInput in{std::string(callID), std::string(digits.substr(i, width))};
    // Tones already sent are not undone. If "1234" fails at "3", then "1" and "2" have gone out,
    // and sending the whole string again would repeat them.
    if (auto failed = Run(code::kDtmfFailed, uc.Execute(ctx, in))) return failed;
    i += width;
  }
  return std::nullopt;
}

Result<std::string> Commands::DialVoicemail(const base::Context& ctx, std::string_view accountID) {
  impl_->Audit("dial_voicemail", "");
  // The caller names an account and no number is known here, so the guard judges an empty target.
  if (auto refused = impl_->guard.Admit("", impl_->log)) return std::unexpected(*refused);
  auto r = usecase::DialVoicemail{impl_->deps}.Execute(ctx, {Trimmed(accountID)});
  if (!r) return std::unexpected(MapError(code::kPlaceFailed, r.error()));
  return *r;
}

Outcome Commands::BlindTransfer(const base::Context& ctx, std::string_view callID, std::string_view target) {
  const std::string t = Trimmed(target);
  if (t.empty()) return Invalid("target is required");
  impl_->Audit("transfer_call", t);
  // A refusal is already an Outcome and is returned as it is; commands that return a Result must
  // unwrap it into std::unexpected.
  if (auto refused = impl_->guard.Admit(t, impl_->log)) return refused;
  return Run(code::kTransferFailed, usecase::BlindTransfer{impl_->deps}.Execute(ctx, {std::string(callID), t}));
}

Outcome Commands::AttendedTransfer(const base::Context& ctx, std::string_view primaryCallID,
                                   std::string_view consultCallID) {
  impl_->Audit("attended_transfer", "");
  if (auto refused = impl_->guard.Admit("", impl_->log)) return refused;
  return Run(code::kTransferFailed, usecase::AttendedTransfer{impl_->deps}.Execute(
                                        ctx, {std::string(primaryCallID), std::string(consultCallID)}));
}

Outcome Commands::Join(const base::Context& ctx, std::string_view callAID, std::string_view callBID) {
  return Run(code::kJoinFailed,
             usecase::JoinLegs{impl_->deps}.Execute(ctx, {std::string(callAID), std::string(callBID)}));
}

Outcome Commands::Split(const base::Context& ctx, std::string_view keepCallID) {
  // The command is called Split, but its failure code is CALL_UNJOIN_FAILED, after the use case.
  return Run(code::kUnjoinFailed, usecase::UnjoinLegs{impl_->deps}.Execute(ctx, {std::string(keepCallID)}));
}

Outcome Commands::Leave(const base::Context& ctx, std::string_view callID) {
  return Run(code::kLeaveFailed, usecase::LeaveJoined{impl_->deps}.Execute(ctx, {std::string(callID)}));
}

// ---------------------------------------------------------------- policies

Outcome Commands::SetDnd(const base::Context& ctx, std::string_view mode) {
  // The mode is not checked here. A value the use case rejects with ErrInvalidInput comes back as
  // INVALID_INPUT, other unmapped failures as POLICY_SET_FAILED; the same holds for the other
  // policy commands.
  return Run(code::kPolicySetFailed, usecase::SetDnd{impl_->deps}.Execute(ctx, {std::string(mode)}));
}

Outcome Commands::SetAutoAnswer(const base::Context& ctx, bool enabled, int afterSeconds) {
  return Run(code::kPolicySetFailed, usecase::SetAutoAnswer{impl_->deps}.Execute(ctx, {enabled, afterSeconds}));
}

Outcome Commands::BlockNumber(const base::Context& ctx, std::string_view pattern) {
  return Run(code::kPolicySetFailed, usecase::BlockNumber{impl_->deps}.Execute(ctx, {std::string(pattern)}));
}

Outcome Commands::UnblockNumber(const base::Context& ctx, std::string_view pattern) {
  return Run(code::kPolicySetFailed, usecase::UnblockNumber{impl_->deps}.Execute(ctx, {std::string(pattern)}));
}

Outcome Commands::SetForwarding(const base::Context& ctx, std::string_view always, std::string_view busy,
                                std::string_view noAnswer, int timeoutSeconds) {
  // Filled by position, and the first three fields are all strings, so swapping two of them would
  // still compile.
  usecase::SetForwardRulesInput in{std::string(always), std::string(busy), std::string(noAnswer), timeoutSeconds};
  return Run(code::kPolicySetFailed, usecase::SetForwardRules{impl_->deps}.Execute(ctx, in));
}

// ---------------------------------------------------------------- queries

std::vector<CallView> Commands::ListCalls() const {
  std::vector<CallView> out;
  const auto& reg = impl_->deps.Registry;
  if (!reg) return out;
  for (const call::ID& id : reg->IDs()) {
    // A call that ended since the list was taken is not registered any more.
    (void)reg->With(id, [&](call::Call& c) -> base::Status {
      out.push_back(ViewOf(c));
      return {};
    });
  }
  return out;
}

Result<CallView> Commands::GetCall(std::string_view callID) const {
  // Parsing first separates the two errors: malformed text gives INVALID_INPUT, a well-formed ID
  // that is not registered gives CALL_NOT_FOUND.
  auto id = call::ParseID(callID);
  if (!id) return std::unexpected(Invalid("invalid call id"));
  std::optional<CallView> view;
  if (impl_->deps.Registry) {
    (void)impl_->deps.Registry->With(*id, [&](call::Call& c) -> base::Status {
      view = ViewOf(c);
      return {};
    });
  }
  // The status of With is ignored because a filled view already proves that the callback ran; a
  // missing registry ends here as well.
  if (!view) {
    return std::unexpected(CmdError{std::string(code::kCallNotFound), "no live call with id " + std::string(callID)});
  }
  return *view;
}

// ---------------------------------------------------------------- messages

Result<std::string> Commands::SendMessage(const base::Context& ctx, std::string_view accountID,
                                          std::string_view peer, std::string_view body) {
  const std::string p = Trimmed(peer);
  if (p.empty()) return std::unexpected(Invalid("peer is required"));
  if (base::TrimSpace(body).empty()) return std::unexpected(Invalid("body is required"));
  // Checked after the arguments but before the audit and the guard, so an attempt without
  // messaging is neither logged nor counted.
  if (!HasChat()) return std::unexpected(CmdError{std::string(code::kMessageSendFailed), "messaging is not available"});
  impl_->Audit("send_message", p);
  if (auto refused = impl_->guard.Admit(p, impl_->log)) return std::unexpected(*refused);
  // The account is only trimmed, not replaced by the default as in GetConversation and MarkRead;
  // an empty one goes to the use case. The body keeps its surrounding whitespace.
  auto r = chat::SendMessage(impl_->chat).Execute(ctx, Trimmed(accountID), p, body);
  if (!r) return std::unexpected(MapError(code::kMessageSendFailed, r.error()));
  return *r;
}

std::vector<ConvSummary> Commands::ListConversations() const {
  std::vector<ConvSummary> out;
  if (!HasChat()) return out;
  for (const chat::ThreadKey& key : impl_->chat.Chats->Threads()) {
    // Each thread is read separately after the keys were listed, so the unread counts need not all
    // belong to the same moment.
    const chat::ThreadView t = impl_->chat.Chats->Thread(key.AccountID, key.Peer);
    out.push_back(ConvSummary{key.AccountID, key.Peer, t.Unread});
  }
  return out;
}

Result<ConvOut> Commands::GetConversation(std::string_view accountID, std::string_view peer) const {
  const std::string p = Trimmed(peer);
  if (p.empty()) return std::unexpected(Invalid("peer is required"));
  const std::string account = impl_->AccountOrDefault(accountID);
  chat::ThreadView t;
  // Without chat the lookup is skipped and the default-constructed view meets the same Found test,
  // so this query has no separate error for absent messaging.
  if (HasChat()) t = impl_->chat.Chats->Thread(account, p);
  if (!t.Found) return std::unexpected(CmdError{std::string(code::kConversationNotFound), "no conversation with " + p});
  // Returns the resolved account, so a caller that left it blank learns which one was used.
  ConvOut out{account, p, t.Unread, {}};
  out.Messages.reserve(t.Messages.size());
  for (const messaging::Message& m : t.Messages) out.Messages.push_back(ViewOf(m));
  return out;
}

Outcome Commands::MarkRead(const base::Context& ctx, std::string_view accountID, std::string_view peer) {
  if (!HasChat()) return CmdError{std::string(code::kMarkReadFailed), "messaging is not available"};
  // The peer goes on exactly as given, neither trimmed nor checked for emptiness here.
  return Run(code::kMarkReadFailed, chat::MarkRead(impl_->chat).Execute(ctx, impl_->AccountOrDefault(accountID), peer));
}

// ---------------------------------------------------------------- events

PollOut Commands::PollEvents(std::uint64_t since) const { return impl_->pump->Poll(since); }

}  // namespace tovu::agent
