// The MCP tool table: one thin tool per command.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "infrastructure/presentation/agent/internal.hpp"

namespace tovu::agent {
namespace {

using mcp::SchemaField;
using mcp::ToolFailure;
using mcp::ToolHint;
using Failure = std::optional<ToolFailure>;

// Short names keep the schema tables below readable. A third value of true in a field entry marks
// one that may be missing, such as sinceCursor, which the first poll omits.
constexpr std::string_view S = mcp::kStringSchema;
constexpr std::string_view B = mcp::kBooleanSchema;
constexpr std::string_view I = mcp::kIntegerSchema;
constexpr std::string_view U = mcp::kUnsignedSchema;

// ---- output schemas

const std::string& OkOut() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The other schema functions work the same way, and Add takes its own copy of the text.
  static const std::string s = mcp::ObjectSchema({{"ok", B}});
  return s;
}
const std::string& CallIDOut() {
  static const std::string s = mcp::ObjectSchema({{"callId", S}});
  return s;
}
const std::string& CallViewSchema() {
  // Serves vorsa_get_call as the whole reply and vorsa_list_calls as the array item, so a change
  // here reaches both tools and has to agree with the JSON made for a call.
  static const std::string s = mcp::ObjectSchema({{"callId", S},
                                                  {"direction", S},
                                                  {"state", S},
                                                  {"remote", S},
                                                  {"display", S},
                                                  {"muted", B},
                                                  {"held", B},
                                                  {"remoteHeld", B},
                                                  {"answeredAt", S, true}});
  return s;
}
const std::string& CallsOut() {
  // Calling CallViewSchema inside the initializer builds the inner schema first, whatever order
  // the tools are registered in.
  static const std::string s = mcp::ObjectSchema({{"calls", mcp::ArraySchema(CallViewSchema())}});
  return s;
}
const std::string& PollOutSchema() {
  // seq and cursor are unsigned to match the 64-bit cursor that vorsa_poll_events decodes. callId
  // is optional because registration events, for one, belong to no call.
  static const std::string rec = mcp::ObjectSchema({{"seq", U}, {"name", S}, {"callId", S, true}, {"at", S}});
  static const std::string s =
      mcp::ObjectSchema({{"cursor", U}, {"events", mcp::ArraySchema(rec)}, {"resync", B, true}});
  return s;
}
const std::string& MessageIDOut() {
  static const std::string s = mcp::ObjectSchema({{"messageId", S}});
  return s;
}
const std::string& ConvListOut() {
  // The item describes a thread without its messages; ConvOutSchema repeats these three fields and
  // adds the messages, so a change to the common fields belongs in both.
  static const std::string item = mcp::ObjectSchema({{"accountId", S}, {"peer", S}, {"unread", I}});
  static const std::string s = mcp::ObjectSchema({{"conversations", mcp::ArraySchema(item)}});
  return s;
}
const std::string& ConvOutSchema() {
  // failCode is optional, so a message that has no failure code can leave it out.
  static const std::string msg = mcp::ObjectSchema(
      {{"id", S}, {"direction", S}, {"body", S}, {"status", S}, {"failCode", I, true}, {"at", S}});
  static const std::string s = mcp::ObjectSchema(
      {{"accountId", S}, {"peer", S}, {"unread", I}, {"messages", mcp::ArraySchema(msg)}});
  return s;
}
const std::string& CallIDIn() {
  // Same content as CallIDOut, but used for arguments; a field added to one leaves the other
  // alone.
  static const std::string s = mcp::ObjectSchema({{"callId", S}});
  return s;
}

// ---- argument decoding (the schema already checked the types)

std::string Str(const Json& args, const char* key) {
  // A missing key reads as an empty string, so commands cannot tell the two apart; for accountId
  // both mean the default account. A value of another type would make get throw, which is why the
  // schema check has to come first.
  const auto it = args.find(key);
  return it == args.end() ? std::string() : it->get<std::string>();
}

bool Bool(const Json& args, const char* key) {
  // A missing flag counts as false, so withVideo has to be asked for.
  const auto it = args.find(key);
  return it != args.end() && it->get<bool>();
}

// Whole numbers written as 486.0 pass the schema and decode like 486.
template <class T>
std::expected<T, std::string> Whole(const Json& args, const char* key) {
  // Gives 0 for a missing key, the value's conversion to T when it is in range, and otherwise an
  // error text. Callers therefore see an omitted number and an explicit 0 as the same thing.
  const auto it = args.find(key);
  if (it == args.end()) return T{0};
  // Unsigned has to be tested first, because is_number_integer is true for unsigned values too and
  // reading a large one as int64_t would change it. For int, 3000000000 exceeds 2147483647 and
  // falls through to the error at the end.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (it->is_number_integer()) {
    // in_range compares by value across signedness, so -1 for an unsigned T is refused instead of
    // wrapping to 18446744073709551615.
    const auto v = it->get<std::int64_t>();
    if (std::in_range<T>(v)) return static_cast<T>(v);
  } else {
    // The upper bound is 2 to the power of digits, compared with a strict less-than. For uint64_t
    // the maximum itself would round up to 2^64 as a double, and converting that value is
    // undefined; for int the bound is 2147483648, so 2147483647.0 still passes. The cast would cut
    // 1.5 to 1, so it relies on the schema check letting only whole numbers through.
    const double d = it->get<double>();
    if (d >= static_cast<double>(std::numeric_limits<T>::min()) &&
        d < std::ldexp(1.0, std::numeric_limits<T>::digits)) {
      return static_cast<T>(d);
    }
  }
  // Dumping the key adds its quotes, so a negative cursor reads: decoding "arguments":
  // "sinceCursor": -1 does not fit.
  return std::unexpected(fmt::format("decoding \"arguments\": {}: {} does not fit", Json(key).dump(), it->dump()));
}

// A failed command becomes JSON text, whereas the decoding errors from Whole are handed out as
// plain text.
Failure Fail(const CmdError& e) { return ToolFailure{mcp::JsonText(ToJson(e))}; }

Failure Ok(const Outcome& o, Json& out) {
  // An Outcome holds a value when the command failed, the reverse of the Result in CallID below.
  // In the returned Failure, too, nullopt means success, and out is written only in that case.
  if (o) return Fail(*o);
  out = Json{{"ok", true}};
  return std::nullopt;
}

Failure CallID(const Result<std::string>& r, Json& out) {
  // Here a true value means success, so the test is negated compared with Ok.
  if (!r) return Fail(r.error());
  out = Json{{"callId", *r}};
  return std::nullopt;
}

using Toggle = Outcome (Commands::*)(const base::Context&, std::string_view);

// Binds each command method to a tool: the lambdas decode the arguments, call the command and turn
// its result into out or a Failure. They capture with [&c = c_], which refers to the Commands
// object itself and not to this helper, so they stay valid after the helper is gone.
class Registration {
 public:
  Registration(Commands& c, mcp::ToolServer& s) : c_(c), s_(s) {}

  // Also registers the transfer and policy groups at its end, so a caller must not run those two
  // again or their names would be added twice.
  void Control() {
    // An omitted accountId reaches PlaceCall as an empty string and an omitted withVideo as false.
    Add("vorsa_place_call",
        "Start an outbound voice call to an extension (e.g. \"6001\") or a full sip: URI, from accountId or, when it "
        "is empty, the default account. Returns the new call id.",
        mcp::ObjectSchema({{"accountId", S, true}, {"target", S}, {"withVideo", B, true}}), CallIDOut(),
        ToolHint::Destructive, [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return CallID(c.PlaceCall(ctx, Str(a, "accountId"), Str(a, "target"), Bool(a, "withVideo")), out);
        });
    Add("vorsa_answer_call", "Answer a ringing inbound call by its call id.", CallIDIn(), OkOut(), ToolHint::None,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.Answer(ctx, Str(a, "callId")), out);
        });
    Add("vorsa_hangup_call", "End (or, for a ringing inbound call, reject with 486) the call with the given id.",
        CallIDIn(), OkOut(), ToolHint::Destructive, [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.Hangup(ctx, Str(a, "callId")), out);
        });
    // The lambda names its return type because it returns a ToolFailure on one path and a Failure
    // on the other, which deduction would not accept. An omitted code is passed to Reject as 0,
    // which stands for the default of 486.
    Add("vorsa_reject_call", "Decline a ringing inbound call. code is 486 (busy, default) or 603 (decline).",
        mcp::ObjectSchema({{"callId", S}, {"code", I, true}}), OkOut(), ToolHint::Destructive,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) -> Failure {
          auto code = Whole<int>(a, "code");
          // Returns before the command runs, so a code that does not fit an int has no effect on
          // the call.
          if (!code) return ToolFailure{code.error()};
          return Ok(c.Reject(ctx, Str(a, "callId"), *code), out);
        });
    AddToggle("vorsa_hold_call", "Put an established call on hold.", &Commands::Hold);
    AddToggle("vorsa_resume_call",
              "Release hold on a call and bring it to the foreground (auto-holds the others).", &Commands::Resume);
    AddToggle("vorsa_mute_call", "Mute the microphone on a call.", &Commands::Mute);
    AddToggle("vorsa_unmute_call", "Restore the microphone on a call.", &Commands::Unmute);
    // The schema asks only for a string; the digits go on to SendDtmf as they stand, with no check
    // of the characters here.
    Add("vorsa_send_dtmf",
        "Send DTMF digits (0-9, *, #, A-D) into an established call, one tone per character in order.",
        mcp::ObjectSchema({{"callId", S}, {"digits", S}}), OkOut(), ToolHint::None,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.SendDtmf(ctx, Str(a, "callId"), Str(a, "digits")), out);
        });
    // Its only argument is optional, so an empty object is valid input and dials from the default
    // account.
    Add("vorsa_dial_voicemail",
        "Place a call to an account's voicemail box (accountId, or the default account when it is empty). Returns "
        "the new call id.",
        mcp::ObjectSchema({{"accountId", S, true}}), CallIDOut(), ToolHint::Destructive,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return CallID(c.DialVoicemail(ctx, Str(a, "accountId")), out);
        });
    Transfer();
    Policy();
  }

  void Transfer() {
    Add("vorsa_transfer_call",
        "Blind-transfer a call to a new target (extension or sip: URI): the call connects to the target and this "
        "endpoint drops out.",
        mcp::ObjectSchema({{"callId", S}, {"target", S}}), OkOut(), ToolHint::Destructive,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.BlindTransfer(ctx, Str(a, "callId"), Str(a, "target")), out);
        });
    // Both ids are plain strings, so swapping them would still compile: the primary call goes
    // first, the consult call second.
    Add("vorsa_attended_transfer",
        "Complete an attended transfer: hand the primary call over to the peer of the consult call (both calls "
        "must already exist -- place the consult call first with vorsa_place_call).",
        mcp::ObjectSchema({{"primaryCallId", S}, {"consultCallId", S}}), OkOut(), ToolHint::Destructive,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.AttendedTransfer(ctx, Str(a, "primaryCallId"), Str(a, "consultCallId")), out);
        });
    Add("vorsa_join_calls", "Bridge two existing calls into a local 3-way conference (everyone hears everyone).",
        mcp::ObjectSchema({{"callAId", S}, {"callBId", S}}), OkOut(), ToolHint::None,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.Join(ctx, Str(a, "callAId"), Str(a, "callBId")), out);
        });
    // Only the call to keep is named; the other leg follows from the conference it is in.
    Add("vorsa_split_conference",
        "Dissolve the conference, keeping the given call active while the other leg goes on hold.",
        mcp::ObjectSchema({{"keepCallId", S}}), OkOut(), ToolHint::None,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.Split(ctx, Str(a, "keepCallId")), out);
        });
    Add("vorsa_leave_conference", "Leave the conference, keeping the far legs connected to each other.", CallIDIn(),
        OkOut(), ToolHint::Destructive, [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.Leave(ctx, Str(a, "callId")), out);
        });
  }

  // These tools store a setting, so repeating one with the same arguments leaves the same state,
  // hence the Idempotent hint on all of them.
  void Policy() {
    // The schema does not list the modes, so a word such as "loud" passes it and is left for
    // SetDnd to judge.
    Add("vorsa_set_dnd", "Set do-not-disturb mode: \"off\", \"reject486\" (busy) or \"decline603\".",
        mcp::ObjectSchema({{"mode", S}}), OkOut(), ToolHint::Idempotent,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) { return Ok(c.SetDnd(ctx, Str(a, "mode")), out); });
    // enabled is required but the delay is not: {"enabled": true} decodes afterSeconds as 0 and
    // arms an immediate answer.
    Add("vorsa_set_auto_answer",
        "Arm or disarm timed auto-answer. afterSeconds is the delay before answering (0 = immediate).",
        mcp::ObjectSchema({{"enabled", B}, {"afterSeconds", I, true}}), OkOut(), ToolHint::Idempotent,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) -> Failure {
          auto after = Whole<int>(a, "afterSeconds");
          if (!after) return ToolFailure{after.error()};
          return Ok(c.SetAutoAnswer(ctx, Bool(a, "enabled"), *after), out);
        });
    Add("vorsa_block_number",
        "Add a deny-list pattern (exact number or a * glob, e.g. \"+5511*\"). Blocked callers are refused before "
        "ringing.",
        mcp::ObjectSchema({{"pattern", S}}), OkOut(), ToolHint::Idempotent,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.BlockNumber(ctx, Str(a, "pattern")), out);
        });
    Add("vorsa_unblock_number", "Remove a deny-list pattern.", mcp::ObjectSchema({{"pattern", S}}), OkOut(),
        ToolHint::Idempotent, [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.UnblockNumber(ctx, Str(a, "pattern")), out);
        });
    // Every call passes all three targets, and an omitted one arrives as an empty string, which
    // turns its rule off. So {"busy": "6001"} also clears the always and noAnswer rules; a client
    // that wants to keep them has to send them again.
    Add("vorsa_set_forwarding",
        "Configure call-forward rules. Each target is an extension or sip: URI; an empty string turns that rule "
        "off. timeoutSeconds applies to the no-answer rule.",
        mcp::ObjectSchema({{"always", S, true}, {"busy", S, true}, {"noAnswer", S, true}, {"timeoutSeconds", I, true}}),
        OkOut(), ToolHint::Idempotent, [&c = c_](const base::Context& ctx, const Json& a, Json& out) -> Failure {
          auto timeout = Whole<int>(a, "timeoutSeconds");
          if (!timeout) return ToolFailure{timeout.error()};
          return Ok(c.SetForwarding(ctx, Str(a, "always"), Str(a, "busy"), Str(a, "noAnswer"), *timeout), out);
        });
  }

  // Both tools only read, so their lambdas ignore the context.
  void Queries() {
    Add("vorsa_list_calls", "List all live calls with their direction, state, peer, and mute/hold flags.",
        mcp::ObjectSchema({}), CallsOut(), ToolHint::ReadOnly, [&c = c_](const base::Context&, const Json&, Json& out) {
          out = CallsJson(c.ListCalls());
          // Written as Failure{} because this lambda declares no return type and takes it from
          // here.
          return Failure{};
        });
    Add("vorsa_get_call", "Get one live call by its id.", CallIDIn(), CallViewSchema(), ToolHint::ReadOnly,
        [&c = c_](const base::Context&, const Json& a, Json& out) -> Failure {
          // Finds live calls only, so an id that was valid earlier can come back as a failure once
          // its call has ended.
          auto v = c.GetCall(Str(a, "callId"));
          if (!v) return Fail(v.error());
          out = ToJson(*v);
          return std::nullopt;
        });
  }

  void Events() {
    Add("vorsa_poll_events",
        "Poll for call, message, voicemail and registration events since a cursor. Pass the cursor returned by the "
        "previous poll (omit or 0 on the first poll). Returns the new cursor, the events since then (each with a "
        "name like \"call:answered\" and the call id when applicable), and resync=true if events were dropped from "
        "the buffer -- re-read current state with vorsa_list_calls when that happens.",
        mcp::ObjectSchema({{"sinceCursor", U, true}}), PollOutSchema(), ToolHint::ReadOnly,
        [&c = c_](const base::Context&, const Json& a, Json& out) -> Failure {
          // Decoded as 64-bit unsigned so that any cursor handed out fits. An omitted cursor
          // becomes 0, the value for a first poll, and a negative one is refused before any events
          // are read.
          auto since = Whole<std::uint64_t>(a, "sinceCursor");
          if (!since) return ToolFailure{since.error()};
          out = ToJson(c.PollEvents(*since));
          return std::nullopt;
        });
  }

  // These tools need the chat store, so Toolset calls this only when there is one.
  void Messaging() {
    Add("vorsa_send_message",
        "Send a text message (SIP MESSAGE) to a peer (extension or sip: URI), from accountId or, when it is empty, "
        "the default account. Returns the message id; check delivery via vorsa_get_conversation (status "
        "sent/failed).",
        mcp::ObjectSchema({{"accountId", S, true}, {"peer", S}, {"body", S}}), MessageIDOut(), ToolHint::Destructive,
        [&c = c_](const base::Context& ctx, const Json& a, Json& out) -> Failure {
          // Success means the message has an id, not that it was delivered; the client learns the
          // outcome from the status in the thread.
          auto id = c.SendMessage(ctx, Str(a, "accountId"), Str(a, "peer"), Str(a, "body"));
          if (!id) return Fail(id.error());
          out = Json{{"messageId", *id}};
          return std::nullopt;
        });
    Add("vorsa_list_conversations", "List message conversations (threads), each with its account and unread count.",
        mcp::ObjectSchema({}), ConvListOut(), ToolHint::ReadOnly, [&c = c_](const base::Context&, const Json&, Json& out) {
          out = ConversationsJson(c.ListConversations());
          return Failure{};
        });
    // One input schema for the two tools below. A plain local is enough, since Add receives a copy
    // each time.
    const std::string thread = mcp::ObjectSchema({{"accountId", S, true}, {"peer", S}});
    Add("vorsa_get_conversation",
        "Get an account's message thread with a peer (oldest first) and its unread count; an empty accountId means "
        "the default account.",
        thread, ConvOutSchema(), ToolHint::ReadOnly, [&c = c_](const base::Context&, const Json& a, Json& out) -> Failure {
          auto conv = c.GetConversation(Str(a, "accountId"), Str(a, "peer"));
          if (!conv) return Fail(conv.error());
          out = ToJson(*conv);
          return std::nullopt;
        });
    // Reading a thread and marking it read are separate tools, so a client that has shown the
    // messages calls this to clear the unread count.
    Add("vorsa_mark_read",
        "Mark an account's message thread with a peer as read (zeroes its unread count); an empty accountId means "
        "the default account.",
        thread, OkOut(), ToolHint::Idempotent, [&c = c_](const base::Context& ctx, const Json& a, Json& out) {
          return Ok(c.MarkRead(ctx, Str(a, "accountId"), Str(a, "peer")), out);
        });
  }

 private:
  void Add(std::string name, std::string description, std::string input, std::string output, ToolHint hint,
           mcp::ToolFunc run) {
    // The values fill ToolSpec by position. Name, description, input and output are all strings,
    // so a swapped pair would compile and mislabel the tool.
    s_.AddTool(mcp::ToolSpec{std::move(name), std::move(description), std::move(input), std::move(output), hint,
                             std::move(run)});
  }

  // The four on/off tools: a call id in, ok out, idempotent.
  void AddToggle(std::string name, std::string description, Toggle command) {
    // The member pointer is captured by value because the parameter ends with this function, while
    // the tool runs later. All four commands share one signature, so one lambda can call whichever
    // was passed.
    Add(std::move(name), std::move(description), CallIDIn(), OkOut(), ToolHint::Idempotent,
        [&c = c_, command](const base::Context& ctx, const Json& a, Json& out) {
          return Ok((c.*command)(ctx, Str(a, "callId")), out);
        });
  }

  // References only: the helper owns neither the commands nor the server.
  Commands& c_;
  mcp::ToolServer& s_;
};

}  // namespace

mcp::Registrar Commands::Toolset() {
  // The returned function keeps a pointer to this object, so it must not be run after the object
  // is destroyed. Nothing is registered until it is called with a server.
  return [this](mcp::ToolServer& server) {
    // The tools capture the object, which outlives the server; the
    // registration helper itself lives only for this call.
    Registration r(*this, server);
    r.Control();
    r.Queries();
    r.Events();
    // Asked when the registrar runs, not when Toolset is called. Without chat the messaging tools
    // are left out altogether, much as the REST routes for messages answer 404.
    if (HasChat()) r.Messaging();
  };
}

}  // namespace tovu::agent
