// The agent command layer: every operation an AI agent may run through the
// agent endpoint (calls, policies, queries, messages, events), once, over
// the same call-control use cases and messaging service as the desktop page.
// Both front ends are thin: the MCP tool table (Toolset) and the REST routes
// (RESTHandler) only decode arguments and encode results.
//
// What it adds for an unattended caller: one error record with a stable
// code; an outbound guard (allow list and per-minute rate) on every command
// that makes the phone reach somebody, whose policy can be replaced while
// the endpoint runs; an audit line for each command that places, ends,
// rejects or transfers a call or sends a message; and an event pump that
// keeps the newest 256 domain events for polling by cursor.
//
// Threads: commands run on the HTTP server's request threads, several at
// once; the pump records on the event bus's worker; SetGuardPolicy may come
// from any thread. No lock of this layer is held while a use case runs.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/usecase/deps.hpp"
#include "base/context.hpp"
#include "infrastructure/presentation/mcp/mcp.hpp"

namespace tovu::agent {

// Error codes of CmdError.
namespace code {
inline constexpr std::string_view kModuleDisabled = "MODULE_DISABLED";
inline constexpr std::string_view kPermissionDenied = "PERMISSION_DENIED";
inline constexpr std::string_view kInvalidInput = "INVALID_INPUT";
inline constexpr std::string_view kAccountNotFound = "ACCOUNT_NOT_FOUND";
inline constexpr std::string_view kAccountDisabled = "ACCOUNT_DISABLED";
inline constexpr std::string_view kCallNotFound = "CALL_NOT_FOUND";
inline constexpr std::string_view kConversationNotFound = "CONVERSATION_NOT_FOUND";
inline constexpr std::string_view kConfirmRequired = "CONFIRM_REQUIRED";
inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kPlaceFailed = "CALL_PLACE_FAILED";
inline constexpr std::string_view kAnswerFailed = "CALL_ANSWER_FAILED";
inline constexpr std::string_view kHangupFailed = "CALL_HANGUP_FAILED";
inline constexpr std::string_view kRejectFailed = "CALL_REJECT_FAILED";
inline constexpr std::string_view kHoldFailed = "CALL_HOLD_FAILED";
inline constexpr std::string_view kResumeFailed = "CALL_RESUME_FAILED";
inline constexpr std::string_view kMuteFailed = "CALL_MUTE_FAILED";
inline constexpr std::string_view kUnmuteFailed = "CALL_UNMUTE_FAILED";
inline constexpr std::string_view kDtmfFailed = "CALL_DTMF_FAILED";
inline constexpr std::string_view kTransferFailed = "CALL_TRANSFER_FAILED";
inline constexpr std::string_view kJoinFailed = "CALL_JOIN_FAILED";
inline constexpr std::string_view kUnjoinFailed = "CALL_UNJOIN_FAILED";
inline constexpr std::string_view kLeaveFailed = "CALL_LEAVE_FAILED";
inline constexpr std::string_view kPolicySetFailed = "POLICY_SET_FAILED";
inline constexpr std::string_view kMessageSendFailed = "MESSAGE_SEND_FAILED";
inline constexpr std::string_view kMarkReadFailed = "MESSAGE_MARK_READ_FAILED";
}  // namespace code

// A failed command: a stable upper-case code and the human-readable cause
// (for a use-case failure, the use case's whole error text).
struct CmdError {
  std::string Code;
  std::string Message;
  // "CODE: message".
  std::string Error() const;
  friend bool operator==(const CmdError&, const CmdError&) = default;
};

// No value means the command succeeded.
using Outcome = std::optional<CmdError>;
template <class T>
using Result = std::expected<T, CmdError>;

// ---------------------------------------------------------------- views

struct CallView {
  std::string CallID;
  std::string Direction;  // "inbound" or "outbound"
  std::string State;      // the call state's name
  std::string Remote;     // the remote SIP URI
  std::string Display;
  bool Muted = false;
  bool Held = false;
  bool RemoteHeld = false;
  std::string AnsweredAt;  // RFC 3339 UTC to the second; empty while unanswered
};

struct MessageView {
  std::string ID;
  std::string Direction;  // "out" or "in"
  std::string Body;
  std::string Status;  // "pending", "sent", "failed" or "received"
  int FailCode = 0;
  std::string At;  // RFC 3339 UTC to the second; empty for the zero time
};

struct ConvSummary {
  std::string AccountID;
  std::string Peer;  // canonical
  int Unread = 0;
};

struct ConvOut {
  std::string AccountID;
  std::string Peer;  // as asked, trimmed
  int Unread = 0;
  std::vector<MessageView> Messages;  // oldest first
};

struct EventRec {
  std::uint64_t Seq = 0;
  std::string Name;
  std::string CallID;  // empty when the event is about no call
  std::string At;      // RFC 3339 UTC with the fraction, trailing zeros dropped
};

struct PollOut {
  std::uint64_t Cursor = 0;
  std::vector<EventRec> Events;
  // Events after the caller's cursor were lost (the ring overflowed, or the
  // event bus dropped events before the pump saw them): re-read the state.
  bool Resync = false;
};

// ---------------------------------------------------------------- the layer

struct GuardPolicy {
  bool ConfirmOutbound = false;            // only allow-listed targets may be reached
  std::vector<std::string> AllowedTargets;  // exact numbers or "*" globs
  int RatePerMin = 0;                       // admitted per sliding minute; 0 or less: 10
};

struct CommandsDeps {
  usecase::Deps Calls;  // its Registry serves the call views; Clock, Bus and Log serve the layer
  chat::Deps Chat;      // Chats absent: no messaging commands
  GuardPolicy Guard;
};

class Commands {
 public:
  // Subscribes the pump to every event of Calls.Bus (when wired) at once;
  // the subscription ends with the object.
  explicit Commands(CommandsDeps deps);
  ~Commands();
  Commands(const Commands&) = delete;
  Commands& operator=(const Commands&) = delete;

  bool HasChat() const;
  // Replaces the guard's policy at once; the rate window's admissions stay.
  // Safe from any thread.
  void SetGuardPolicy(const GuardPolicy& policy);

  // Registers the command tools on an MCP server (the messaging ones only
  // with chat). The object must outlive the server.
  mcp::Registrar Toolset();
  // The REST routes under "/api/". The object must outlive the handler.
  mcp::HttpHandler RESTHandler();

  // ---- calls
  Result<std::string> PlaceCall(const base::Context& ctx, std::string_view accountID, std::string_view target,
                                bool withVideo);
  Outcome Answer(const base::Context& ctx, std::string_view callID);
  Outcome Hangup(const base::Context& ctx, std::string_view callID);
  Outcome Reject(const base::Context& ctx, std::string_view callID, int code);
  Outcome Hold(const base::Context& ctx, std::string_view callID);
  Outcome Resume(const base::Context& ctx, std::string_view callID);
  Outcome Mute(const base::Context& ctx, std::string_view callID);
  Outcome Unmute(const base::Context& ctx, std::string_view callID);
  Outcome SendDtmf(const base::Context& ctx, std::string_view callID, std::string_view digits);
  Result<std::string> DialVoicemail(const base::Context& ctx, std::string_view accountID);
  Outcome BlindTransfer(const base::Context& ctx, std::string_view callID, std::string_view target);
  Outcome AttendedTransfer(const base::Context& ctx, std::string_view primaryCallID, std::string_view consultCallID);
  Outcome Join(const base::Context& ctx, std::string_view callAID, std::string_view callBID);
  Outcome Split(const base::Context& ctx, std::string_view keepCallID);
  Outcome Leave(const base::Context& ctx, std::string_view callID);

  // ---- policies
  Outcome SetDnd(const base::Context& ctx, std::string_view mode);
  Outcome SetAutoAnswer(const base::Context& ctx, bool enabled, int afterSeconds);
  Outcome BlockNumber(const base::Context& ctx, std::string_view pattern);
  Outcome UnblockNumber(const base::Context& ctx, std::string_view pattern);
  Outcome SetForwarding(const base::Context& ctx, std::string_view always, std::string_view busy,
                        std::string_view noAnswer, int timeoutSeconds);

  // ---- queries (never fail but GetCall)
  std::vector<CallView> ListCalls() const;
  Result<CallView> GetCall(std::string_view callID) const;

  // ---- messages
  Result<std::string> SendMessage(const base::Context& ctx, std::string_view accountID, std::string_view peer,
                                  std::string_view body);
  std::vector<ConvSummary> ListConversations() const;
  Result<ConvOut> GetConversation(std::string_view accountID, std::string_view peer) const;
  Outcome MarkRead(const base::Context& ctx, std::string_view accountID, std::string_view peer);

  // ---- events
  PollOut PollEvents(std::uint64_t since) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovu::agent
