/*
 * Checks a call from construction to termination, along with the small values and parsers it
 * relies on. The builders make calls with fixed identifiers and a fixed start time, and CallIn
 * drives one into a wanted state and empties its event queue, so a test that starts there sees
 * just the events of its own steps. Times are passed in as arguments, which lets durations and
 * event stamps be compared exactly. The usual path is to apply an operation, look at the returned
 * status and the state, then drain the events and cast one to its concrete type to read its
 * fields.
 */
#include "domain/vorsa/call/call.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovu::call {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// Base time for the tests; the other instants are offsets from it, so an expected duration is the
// difference of two offsets.
const Time kT0 = Time{} + 1'772'359'200s;  // 2026-03-01T10:00:00Z
constexpr const char* kCallID = "01JNK0000000000000000000C1";
constexpr const char* kAccountID = "01JNK0000000000000000000A1";

// Parses a literal that the test expects to be valid. A parse failure is recorded with the
// offending text, and the zero URI is returned so that the test can run on to its own checks.
sipuri::URI Uri(std::string_view text) {
  auto u = sipuri::Parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u.value_or(sipuri::URI{});
}

// The tags may stay empty, but the call-id may not: NewDialogID refuses an empty one, as the
// AttachDialog test shows.
DialogID Dialog(const char* callID, const char* local = "", const char* remote = "") {
  auto d = NewDialogID(callID, local, remote);
  EXPECT_TRUE(d.has_value());
  return d.value_or(DialogID{});
}

// The creation event is still queued in the returned call. A test that counts events has to drain
// it first or go through CallIn.
Call Outbound() {
  auto c = NewOutbound(ID(kCallID), account::ID(kAccountID), Uri("sip:200@pbx.example"), "", kT0);
  // The message is picked conditionally because a successful result holds no error to read.
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return std::move(c).value();
}

// Unlike an outbound call, an incoming one needs its dialog at construction, so a non-zero one is
// supplied here.
Call Incoming() {
  auto c = NewIncoming(ID(kCallID), account::ID(kAccountID), Uri("sip:300@pbx.example"), "Carol",
                       Dialog("in-1"), kT0);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return std::move(c).value();
}

// Reduces events to their names in recording order, so one comparison checks which events
// occurred, how many there were and their sequence.
std::vector<std::string> Names(const std::vector<EventPtr>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e->EventName());
  return out;
}

// A call brought into `s` the way call control would, events drained.
Call CallIn(State s) {
  // IncomingRinging can't be reached from an outbound call, so it needs the other constructor;
  // every other state here is reached from Dialing.
  Call c = s == State::IncomingRinging ? Incoming() : Outbound();
  const Time t = kT0 + 1s;
  // Each path takes the fewest steps: the answered states go straight from Dialing to Established,
  // skipping Proceeding and EarlyMedia. They are therefore answered at kT0 + 1s, which the
  // duration checks count from.
  switch (s) {
    case State::Dialing:
    case State::IncomingRinging: break;
    case State::Proceeding: (void)c.MarkProceeding(t); break;
    case State::EarlyMedia: (void)c.MarkEarlyMedia(t); break;
    case State::Established: (void)c.MarkAnswered(t); break;
    case State::OnHold: (void)c.MarkAnswered(t), (void)c.Hold(t); break;
    case State::Transferring: (void)c.MarkAnswered(t), (void)c.BeginTransfer("sip:400@pbx", t); break;
    case State::Terminating: (void)c.MarkAnswered(t), (void)c.BeginHangup(); break;
    case State::Terminated: (void)c.Terminate(TerminationCause(CauseKind::Normal, 0), t); break;
  }
  // The statuses above are discarded, so this check is what reveals a setup step that was refused.
  EXPECT_EQ(c.State(), s);
  // Drops the creation event and those of the setup steps; without this the exact event
  // comparisons in the tests would fail.
  c.DrainEvents();
  return c;
}

// The table test crosses every operation with this list. A state left out here would have neither
// its legal nor its refused transitions checked.
const std::vector<State> kAllStates = {
    State::Dialing,     State::Proceeding, State::EarlyMedia,   State::IncomingRinging, State::Established,
    State::OnHold,      State::Transferring, State::Terminating, State::Terminated,
};

// ---- The state machine ----

TEST(CallStateMachine, TransitionTable) {
  using S = State;
  // Operations that need an answered call share this list. Transferring and Terminating are not in
  // it, so muting, for example, must be refused there.
  const std::vector<S> answeredStates = {S::Established, S::OnHold};
  struct Row {
    // Also the operation name expected in the refusal text, so it must match the wording the call
    // uses, not just describe the row.
    const char* label;
    std::function<base::Status(Call&, Time)> apply;
    // States in which the operation must succeed; in the remaining entries of kAllStates it must
    // be refused.
    std::vector<S> legal;
    std::optional<S> next;  // empty: state unchanged
    const char* event;      // "" when none is recorded
  };
  // Two rows depend on how CallIn prepares the call. Unmute records nothing because the call was
  // never muted, and a failed transfer leads to Established because CallIn starts the transfer
  // from there; the Transfer test covers the return to OnHold.
  const std::vector<Row> rows = {
      {"proceeding", [](Call& c, Time t) { return c.MarkProceeding(t); }, {S::Dialing}, S::Proceeding,
       "call:ringing"},
      {"early media", [](Call& c, Time t) { return c.MarkEarlyMedia(t); }, {S::Dialing, S::Proceeding},
       S::EarlyMedia, "call:earlyMedia"},
      {"answer", [](Call& c, Time t) { return c.MarkAnswered(t); },
       {S::Dialing, S::Proceeding, S::EarlyMedia, S::IncomingRinging}, S::Established, "call:answered"},
      {"hold", [](Call& c, Time t) { return c.Hold(t); }, {S::Established}, S::OnHold, "call:held"},
      {"resume", [](Call& c, Time t) { return c.Resume(t); }, {S::OnHold}, S::Established, "call:resumed"},
      {"mute", [](Call& c, Time t) { return c.Mute(t); }, answeredStates, std::nullopt, "call:muted"},
      {"unmute", [](Call& c, Time t) { return c.Unmute(t); }, answeredStates, std::nullopt, ""},
      {"remote hold", [](Call& c, Time t) { return c.SetRemoteHeld(true, t); }, answeredStates, std::nullopt,
       "call:remoteHold"},
      {"transfer", [](Call& c, Time t) { return c.BeginTransfer("sip:500@pbx", t); }, answeredStates,
       S::Transferring, "call:transferring"},
      {"transfer failed", [](Call& c, Time t) { return c.TransferFailed(486, t); }, {S::Transferring},
       S::Established, "call:transferFailed"},
      {"hangup", [](Call& c, Time) { return c.BeginHangup(); }, answeredStates, S::Terminating, ""},
      {"terminate", [](Call& c, Time t) { return c.Terminate(TerminationCause(CauseKind::Busy, 0), t); },
       {S::Dialing, S::Proceeding, S::EarlyMedia, S::IncomingRinging, S::Established, S::OnHold,
        S::Transferring, S::Terminating},
       S::Terminated, "call:ended"},
  };
  // Differs from the kT0 + 1s used by CallIn, so an event stamped with a setup time instead of the
  // operation's own time would be noticed.
  const Time now = kT0 + 10s;
  for (const Row& row : rows) {
    for (S from : kAllStates) {
      SCOPED_TRACE(std::string(row.label) + " in " + String(from));
      // A fresh call for each pair, since a successful operation changes the state and flags that
      // the next pair would start from.
      Call c = CallIn(from);
      const bool legal = std::find(row.legal.begin(), row.legal.end(), from) != row.legal.end();
      auto st = row.apply(c, now);
      if (legal) {
        ASSERT_TRUE(st.has_value()) << st.error().Message();
        // An empty next falls back to the starting state: mute in OnHold must leave the call in
        // OnHold.
        EXPECT_EQ(c.State(), row.next.value_or(from));
        auto events = c.DrainEvents();
        if (*row.event == '\0') {
          EXPECT_TRUE(events.empty());
        } else {
          // Compares the whole list, so an extra event fails too. It must be an ASSERT because the
          // next line indexes the first element.
          ASSERT_EQ(Names(events), std::vector<std::string>{row.event});
          EXPECT_EQ(events[0]->OccurredAt(), now);
        }
      } else {
        ASSERT_FALSE(st.has_value());
        EXPECT_TRUE(base::Is(st.error(), ErrInvalidState));
        // For mute in Dialing the full text is "call <id>: mute: call: invalid state
        // (state=dialing)", with the state being the one the call was in when it refused.
        EXPECT_EQ(st.error().Message(), std::string("call ") + kCallID + ": " + row.label +
                                            ": call: invalid state (state=" + String(from) + ")");
        // A refusal must leave no trace: same state, no event, and both flags still false as
        // CallIn left them.
        EXPECT_EQ(c.State(), from);
        EXPECT_TRUE(c.DrainEvents().empty());
        EXPECT_FALSE(c.Muted());
        EXPECT_FALSE(c.RemoteHeld());
      }
    }
  }
}

// Setting a flag to the value it already has succeeds without an event, and both flags outlive a
// hold and resume.
TEST(CallStateMachine, FlagsRecordOnlyOnChangeAndPersist) {
  Call c = CallIn(State::Established);
  const Time t = kT0 + 5s;
  ASSERT_TRUE(c.Unmute(t).has_value());  // not muted: success, nothing recorded
  ASSERT_TRUE(c.Mute(t).has_value());
  ASSERT_TRUE(c.Mute(t).has_value());
  ASSERT_TRUE(c.SetRemoteHeld(true, t).has_value());
  ASSERT_TRUE(c.SetRemoteHeld(true, t).has_value());
  // Hold and Resume change the state while both flags are set; the two checks after them show that
  // neither transition clears a flag.
  ASSERT_TRUE(c.Hold(t).has_value());
  ASSERT_TRUE(c.Resume(t).has_value());
  EXPECT_TRUE(c.Muted());
  EXPECT_TRUE(c.RemoteHeld());
  ASSERT_TRUE(c.SetRemoteHeld(false, t).has_value());
  ASSERT_TRUE(c.Unmute(t).has_value());
  auto events = c.DrainEvents();
  // Nine operations give six events: the first Unmute, the second Mute and the second remote hold
  // change nothing and so stay silent.
  EXPECT_EQ(Names(events), (std::vector<std::string>{"call:muted", "call:remoteHold", "call:held", "call:resumed",
                                                      "call:remoteHold", "call:unmuted"}));
  // Both remote hold changes share one event name, so the Held field has to be read to tell the
  // start at index 1 from the release at index 4.
  auto held = std::dynamic_pointer_cast<const EventCallRemoteHold>(events[1]);
  auto released = std::dynamic_pointer_cast<const EventCallRemoteHold>(events[4]);
  // The cast yields null when the event has another type, so this must stop the test before the
  // pointer is used.
  ASSERT_NE(held, nullptr);
  ASSERT_NE(released, nullptr);
  EXPECT_TRUE(held->Held);
  EXPECT_FALSE(released->Held);
  // Draining hands the events over and empties the queue, so a second drain finds nothing.
  EXPECT_TRUE(c.DrainEvents().empty());
}

TEST(CallStateMachine, Transfer) {
  // A failed transfer returns to the state it left.
  for (State from : {State::Established, State::OnHold}) {
    // Starting from OnHold matters: a call that simply went to Established on failure would pass
    // the first round and fail the second.
    Call c = CallIn(from);
    ASSERT_TRUE(c.BeginTransfer("sip:500@pbx", kT0 + 2s).has_value());
    ASSERT_TRUE(c.TransferFailed(603, kT0 + 3s).has_value());
    EXPECT_EQ(c.State(), from);
    auto events = c.DrainEvents();
    ASSERT_EQ(events.size(), 2u);
    auto started = std::dynamic_pointer_cast<const EventCallTransferring>(events[0]);
    auto failed = std::dynamic_pointer_cast<const EventCallTransferFailed>(events[1]);
    ASSERT_NE(started, nullptr);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(started->Target, "sip:500@pbx");
    EXPECT_EQ(failed->Code, 603);
  }

  // The state allows a transfer here, so the empty target is the one reason for refusal, and it
  // must leave both state and queue untouched.
  Call established = CallIn(State::Established);
  auto empty = established.BeginTransfer("", kT0);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "call: validation: transfer target required");
  EXPECT_TRUE(base::Is(empty.error(), ErrValidation));
  EXPECT_EQ(established.State(), State::Established);
  EXPECT_TRUE(established.DrainEvents().empty());

  // In a wrong state the state check comes first, whatever the target.
  Call dialing = CallIn(State::Dialing);
  auto refused = dialing.BeginTransfer("", kT0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalidState));
}

// Ending an answered call takes two steps: BeginHangup moves it to Terminating silently, and
// Terminate then records the end with its cause and time.
TEST(CallStateMachine, HangupAndTerminate) {
  Call c = CallIn(State::Established);  // answered at kT0 + 1s
  ASSERT_TRUE(c.BeginHangup().has_value());
  EXPECT_TRUE(c.DrainEvents().empty());
  ASSERT_TRUE(c.Terminate(TerminationCause(CauseKind::Failed, 503), kT0 + 66s).has_value());
  EXPECT_FALSE(c.IsActive());
  auto events = c.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  auto ended = std::dynamic_pointer_cast<const EventCallEnded>(events[0]);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->CallID, ID(kCallID));
  EXPECT_EQ(ended->Cause, TerminationCause(CauseKind::Failed, 503));
  // Counted from the answer, not from creation: 66s - 1s = 65s. Counting from creation would give
  // 66s.
  EXPECT_EQ(ended->Duration, 65s);
  EXPECT_EQ(ended->Remote, "sip:200@pbx.example");
  EXPECT_EQ(ended->At, kT0 + 66s);

  // A second end is refused, and the first cause and end time stand. Otherwise a late Busy at kT0
  // + 90s would overwrite the 503 already reported.
  auto again = c.Terminate(TerminationCause(CauseKind::Busy, 0), kT0 + 90s);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), ::testing::HasSubstr(": terminate: call: invalid state (state=terminated)"));
  EXPECT_EQ(c.Cause(), TerminationCause(CauseKind::Failed, 503));
  EXPECT_EQ(c.EndedAt(), kT0 + 66s);
  EXPECT_TRUE(c.DrainEvents().empty());
}

// Duration is the time from answer to end. It is zero while either of them is missing, and is held
// at zero when the end lies before the answer.
TEST(CallStateMachine, Duration) {
  struct Case {
    const char* name;
    // Drives a new outbound call; the returned statuses are dropped, so the resulting duration
    // alone is judged.
    std::function<void(Call&)> drive;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {"ended unanswered", [](Call& c) { (void)c.MarkProceeding(kT0), (void)c.Terminate({}, kT0 + 30s); }, 0s},
      {"answered, still running", [](Call& c) { (void)c.MarkAnswered(kT0); }, 0s},
      {"answered and ended", [](Call& c) { (void)c.MarkAnswered(kT0), (void)c.Terminate({}, kT0 + 65s); }, 65s},
      {"sub-second", [](Call& c) { (void)c.MarkAnswered(kT0), (void)c.Terminate({}, kT0 + 1500ms); }, 1500ms},
      // The wall clock stepped back between answer and end.
      {"clock stepped back", [](Call& c) { (void)c.MarkAnswered(kT0), (void)c.Terminate({}, kT0 - 5s); }, 0s},
  };
  for (const Case& tc : cases) {
    // Taken directly from Outbound and not from CallIn, so each case picks its own answer time.
    Call c = Outbound();
    tc.drive(c);
    EXPECT_EQ(c.Duration(), tc.want) << tc.name;
  }
  Call answered = Outbound();
  ASSERT_TRUE(answered.MarkAnswered(kT0 + 3s).has_value());
  EXPECT_EQ(answered.AnsweredAt(), kT0 + 3s);
  // The answer and end times are optional, so a moment not yet reached is empty and not a zero
  // time.
  EXPECT_EQ(answered.EndedAt(), std::nullopt);
  EXPECT_EQ(Outbound().AnsweredAt(), std::nullopt);
}

// UpdatePeer returns whether anything changed and records an event exactly in that case. The
// address and the display name are both compared.
TEST(CallPeer, UpdatePeer) {
  Call c = Incoming();  // sip:300@pbx.example "Carol"
  c.DrainEvents();
  // The host differs in letter case alone, and parsing evens that out, so this counts as no
  // change.
  EXPECT_FALSE(c.UpdatePeer(Uri("sip:300@PBX.example"), "Carol", kT0));  // same text after parsing
  EXPECT_TRUE(c.DrainEvents().empty());

  EXPECT_TRUE(c.UpdatePeer(Uri("sip:300@pbx.example"), "Carol Q", kT0 + 1s));  // display only
  EXPECT_TRUE(c.UpdatePeer(Uri("sip:300@pbx.example;user=phone"), "Carol Q", kT0 + 2s));  // params count
  auto events = c.DrainEvents();
  ASSERT_EQ(events.size(), 2u);
  // Index 1 is the second change, the one that added the parameter; the display name in it is
  // carried over from the first.
  auto changed = std::dynamic_pointer_cast<const EventCallPeerChanged>(events[1]);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->Remote, "sip:300@pbx.example;user=phone");
  EXPECT_EQ(changed->Display, "Carol Q");
  EXPECT_EQ(c.RemoteDisplay(), "Carol Q");

  ASSERT_TRUE(c.Terminate({}, kT0 + 3s).has_value());
  // An ended call keeps its last peer: the update reports no change and the address stays as it
  // was.
  EXPECT_FALSE(c.UpdatePeer(Uri("sip:999@elsewhere"), "Mallory", kT0 + 4s));
  EXPECT_EQ(c.Remote().String(), "sip:300@pbx.example;user=phone");
}

// A call accepts one SIP call-id for its lifetime. Attaching the same one again may fill in tags
// learned later, while a different one is refused.
TEST(CallPeer, AttachDialog) {
  Call c = Outbound();
  EXPECT_TRUE(c.Dialog().IsZero());
  // A zero dialog is the mark of "none attached yet", so it can't be attached itself.
  auto zero = c.AttachDialog(DialogID{});
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().Message(), "call: validation: zero dialog id");

  // First attached with the local tag alone; the next step supplies the remote tag under the same
  // call-id, and RemoteTag then reads "b".
  ASSERT_TRUE(c.AttachDialog(Dialog("out-1", "a")).has_value());
  ASSERT_TRUE(c.AttachDialog(Dialog("out-1", "a", "b")).has_value());  // tags refreshed
  EXPECT_EQ(c.Dialog().RemoteTag(), "b");
  auto other = c.AttachDialog(Dialog("out-2"));
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(), "call: validation: dialog already attached");
  // The refused dialog must not have replaced the first one.
  EXPECT_EQ(c.Dialog().SipCallID(), "out-1");

  auto empty = NewDialogID("", "l", "r");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "call: validation: empty sip call-id");
}

// ---- Construction ----

TEST(CallConstruction, ValidationOrder) {
  struct Case {
    const char* name;
    const char* id;
    const char* account;
    const char* remote;  // "" for the zero URI
    std::optional<Time> created;
    bool incomingWithoutDialog;
    std::string message;  // prefix when ending in '*'
  };
  // In the first case everything is wrong and the call id is reported; by the last, just the
  // dialog is missing.
  const std::vector<Case> cases = {
      {"bad call id first", "nope", "also-bad", "", std::nullopt, true, "call: validation: call id \"nope\": *"},
      {"account id next", kCallID, "also-bad", "", std::nullopt, true,
       "call: validation: account: validation: account id \"also-bad\": *"},
      {"remote next", kCallID, kAccountID, "", std::nullopt, true, "call: validation: remote uri required"},
      {"creation time next", kCallID, kAccountID, "sip:x@y", std::nullopt, true,
       "call: validation: zero creation time"},
      {"dialog last", kCallID, kAccountID, "sip:x@y", kT0, true,
       "call: validation: incoming call requires a dialog id"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An empty text stands for the zero URI, which is built directly and not parsed.
    const sipuri::URI remote = *tc.remote ? Uri(tc.remote) : sipuri::URI{};
    auto in = NewIncoming(ID(tc.id), account::ID(tc.account), remote, "", DialogID{}, tc.created);
    ASSERT_FALSE(in.has_value());
    EXPECT_TRUE(base::Is(in.error(), ErrValidation));
    const std::string& want = tc.message;
    // The star cuts the comparison to a prefix, since the rest of an identifier error comes from
    // the identifier parser. For "call id \"nope\": *" everything up to the star must match.
    if (want.back() == '*') {
      EXPECT_THAT(in.error().Message(), StartsWith(want.substr(0, want.size() - 1)));
    } else {
      EXPECT_EQ(in.error().Message(), want);
    }
    // The same arguments go to the outbound constructor, which must report the same fault in the
    // same words, so the two share their order of checks.
    auto out = NewOutbound(ID(tc.id), account::ID(tc.account), remote, "", tc.created);
    // An outbound call gets its dialog later through AttachDialog, so the input refused for an
    // incoming call is valid here.
    if (std::string_view(tc.name) == "dialog last") {
      EXPECT_TRUE(out.has_value());
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error().Message(), in.error().Message());
    }
  }
  auto acc = NewOutbound(ID(kCallID), account::ID("x"), Uri("sip:x@y"), "", kT0);
  ASSERT_FALSE(acc.has_value());
  // The account's own error stays recognisable inside the call's validation error; the loop above
  // checks the outer one for the same fault.
  EXPECT_TRUE(base::Is(acc.error(), account::ErrValidation));
}

// Construction fixes direction and first state together, and queues one creation event stamped
// with the creation time.
TEST(CallConstruction, CreatedEventAndInitialState) {
  Call out = Outbound();
  EXPECT_EQ(out.State(), State::Dialing);
  EXPECT_EQ(out.Direction(), Direction::Outbound);
  EXPECT_TRUE(out.Dialog().IsZero());
  EXPECT_EQ(out.CreationTime(), kT0);

  Call in = Incoming();
  EXPECT_EQ(in.State(), State::IncomingRinging);
  EXPECT_EQ(in.Direction(), Direction::Inbound);
  EXPECT_EQ(in.Dialog().SipCallID(), "in-1");
  auto events = in.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  auto created = std::dynamic_pointer_cast<const EventCallCreated>(events[0]);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->CallID, ID(kCallID));
  EXPECT_EQ(created->AccountID, account::ID(kAccountID));
  EXPECT_EQ(created->Direction, Direction::Inbound);
  EXPECT_EQ(created->Remote, "sip:300@pbx.example");
  EXPECT_EQ(created->RemoteDisplay, "Carol");
  EXPECT_EQ(created->OccurredAt(), kT0);
  EXPECT_TRUE(in.DrainEvents().empty());
}

// ---- Value objects ----

TEST(CallValues, Texts) {
  EXPECT_EQ(String(State::Dialing), "dialing");
  EXPECT_EQ(String(State::EarlyMedia), "earlyMedia");
  EXPECT_EQ(String(State::IncomingRinging), "incomingRinging");
  EXPECT_EQ(String(State::Terminated), "terminated");
  // An unnamed state prints its number, negative ones included, so a stray value stays visible in
  // a message.
  EXPECT_EQ(String(static_cast<State>(9)), "state(9)");
  EXPECT_EQ(String(static_cast<State>(-1)), "state(-1)");
  EXPECT_EQ(String(CauseKind::NoAnswer), "noAnswer");
  EXPECT_EQ(String(CauseKind::Forwarded), "forwarded");
  EXPECT_EQ(String(static_cast<CauseKind>(12)), "cause(12)");
  // The SIP code is added in parentheses when there is one; a code of 0 leaves the bare kind, as
  // in "busy".
  EXPECT_EQ(TerminationCause(CauseKind::Failed, 503).String(), "failed(503)");
  EXPECT_EQ(TerminationCause(CauseKind::Busy, 0).String(), "busy");
  EXPECT_EQ(TerminationCause{}.String(), "normal");
  EXPECT_EQ(fmt::format("{}", TerminationCause(CauseKind::NetworkError, 0)), "networkError");
  EXPECT_EQ(String(Direction::Inbound), "inbound");
  EXPECT_EQ(String(Direction::Outbound), "outbound");
  // Directions, unlike states, have no numeric form: an unknown value falls back to "outbound"
  // here and to "sent" for DTMF.
  EXPECT_EQ(String(static_cast<Direction>(7)), "outbound");
  EXPECT_EQ(String(DtmfDirection::Received), "received");
  EXPECT_EQ(String(static_cast<DtmfDirection>(7)), "sent");
  EXPECT_EQ(String(static_cast<SrtpMode>(4)), "srtp(4)");
}

// Ties each mode's text to its four properties, and checks text and mode in both directions.
TEST(CallValues, SrtpModes) {
  struct Case {
    const char* text;
    SrtpMode mode;
    // These are separate questions: sdes-optional offers encryption but neither requires it nor
    // asks for a secure transport, while sdes-required does all three without DTLS.
    bool offers, required, secureTransport, dtls;
  };
  const std::vector<Case> cases = {
      {"disabled", SrtpMode::Disabled, false, false, false, false},
      {"sdes-optional", SrtpMode::SdesOptional, true, false, false, false},
      {"sdes-required", SrtpMode::SdesRequired, true, true, true, false},
      {"dtls-required", SrtpMode::DtlsRequired, true, true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(c.mode), c.text);
    EXPECT_EQ(ParseSrtpMode(c.text), c.mode);
    EXPECT_EQ(Offers(c.mode), c.offers) << c.text;
    EXPECT_EQ(Requires(c.mode), c.required) << c.text;
    EXPECT_EQ(SecureTransport(c.mode), c.secureTransport) << c.text;
    EXPECT_EQ(Dtls(c.mode), c.dtls) << c.text;
  }
  // Empty text means the setting is absent and gives Disabled; any other text must match a known
  // mode exactly, including letter case.
  EXPECT_EQ(ParseSrtpMode(""), SrtpMode::Disabled);
  auto upper = ParseSrtpMode("SDES-REQUIRED");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().Message(),
            "srtp: unknown mode \"SDES-REQUIRED\" (want one of disabled, sdes-optional, sdes-required, "
            "dtls-required)");

  // The first text wins when it is not empty, otherwise the second is used, and with both empty
  // the result is Disabled.
  EXPECT_EQ(EffectiveSrtpMode("dtls-required", "sdes-optional"), SrtpMode::DtlsRequired);
  EXPECT_EQ(EffectiveSrtpMode("", "sdes-required"), SrtpMode::SdesRequired);
  EXPECT_EQ(EffectiveSrtpMode("", ""), SrtpMode::Disabled);
  // A typo is refused, not taken as "disabled".
  EXPECT_FALSE(EffectiveSrtpMode("bogus", "dtls-required"));
  // The fallback is parsed just as strictly: an underscore in place of the hyphen gives an error.
  EXPECT_FALSE(EffectiveSrtpMode("", "dtls_required"));
}

TEST(CallValues, DtmfSignal) {
  // Wrapped in a string because looping over the bare literal would also visit its terminating
  // zero, which is not a DTMF key.
  for (char32_t key : std::u32string(U"0123456789*#ABCD")) {
    auto s = NewDtmfSignal(key, DtmfDirection::Sent, kT0);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Digit(), key);
  }
  // Lowercase letters are folded, so the stored digit is 'A'.
  auto a = NewDtmfSignal(U'a', DtmfDirection::Received, kT0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->Digit(), U'A');
  EXPECT_EQ(a->Direction(), DtmfDirection::Received);
  EXPECT_EQ(a->At(), kT0);

  struct Bad {
    char32_t key;
    const char* message;
  };
  // The message quotes the key as it was given: 'e' is reported as 'e', not in the uppercase form
  // used for the lookup.
  for (const Bad& b : {Bad{U'E', "call: invalid dtmf digit: 'E'"}, Bad{U'e', "call: invalid dtmf digit: 'e'"},
                       Bad{U' ', "call: invalid dtmf digit: ' '"}, Bad{U'+', "call: invalid dtmf digit: '+'"}}) {
    auto s = NewDtmfSignal(b.key, DtmfDirection::Sent, kT0);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), b.message);
    EXPECT_TRUE(base::Is(s.error(), ErrInvalidDtmfDigit));
  }
}

TEST(CallValues, ParseID) {
  EXPECT_EQ(ParseID(kCallID)->String(), kCallID);
  auto bad = ParseID("01JNK0000000000000000000I1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("call: validation: call id \"01JNK0000000000000000000I1\": "));
  EXPECT_TRUE(base::Is(bad.error(), ErrValidation));
}

}  // namespace
}  // namespace tovu::call
