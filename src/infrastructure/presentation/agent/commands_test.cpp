/*
 * Runs the command layer's operations against a fixture whose SIP stack, media, clock and log are
 * fakes the tests can drive and inspect. Make builds the commands, optionally with a guard policy
 * and without chat; each fixture test then calls them and compares what comes back with the
 * recorded SIP requests, log records or audit lines. The fake clock moves only when told to, which
 * makes the expected times and the rate window exact. The error mapping is checked on its own,
 * with no fixture.
 */
#include <chrono>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/agent/internal.hpp"
#include "infrastructure/presentation/agent/testutil_test.hpp"

namespace tovu::agent::testing {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

const Context kCtx = Context::Background();

// Gives the single call of a list. A wrong count is recorded as a failure without stopping the
// test, so an empty list must yield a blank CallView instead of reaching front().
CallView Only(const std::vector<CallView>& calls) {
  EXPECT_EQ(calls.size(), 1u);
  return calls.empty() ? CallView{} : calls.front();
}

// A whole call through the real use cases: placed by the agent, answered by
// the far end, held, resumed, muted, keyed, transferred and hung up; then an
// incoming call answered and one rejected.
TEST_F(AgentFixture, CallSequenceRunsThroughTheUseCases) {
  Commands& c = Make();
  auto placed = c.PlaceCall(kCtx, "", " 6001 ", false);
  ASSERT_TRUE(placed.has_value()) << placed.error().Error();
  const std::string id = *placed;
  const auto invite = f.Sip->LastInvite();
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->Invite.Target, "sip:6001@pbx.example.com");
  EXPECT_EQ(Only(c.ListCalls()).State, "dialing");

  // The far end's progress is injected on the dialog taken from the recorded INVITE; this is what
  // moves the call from dialing to established. The clock has not been advanced, so the answer
  // time is the fixture's start time.
  f.Sip->Ringing(invite->Dialog);
  f.Sip->Answer(invite->Dialog);
  CallView v = Only(c.ListCalls());
  EXPECT_EQ(v.CallID, id);
  EXPECT_EQ(v.Direction, "outbound");
  EXPECT_EQ(v.State, "established");
  EXPECT_EQ(v.Remote, "sip:6001@pbx.example.com");
  EXPECT_EQ(v.AnsweredAt, "2026-01-02T03:04:05Z");

  // An Outcome holds an error or nothing, so nullopt is the success value in all of these checks.
  EXPECT_EQ(c.Hold(kCtx, id), std::nullopt);
  v = *c.GetCall(id);
  EXPECT_TRUE(v.Held);
  EXPECT_EQ(v.State, "onHold");
  EXPECT_EQ(c.Resume(kCtx, id), std::nullopt);
  EXPECT_EQ(c.Mute(kCtx, id), std::nullopt);
  EXPECT_TRUE(c.GetCall(id)->Muted);
  EXPECT_EQ(c.Unmute(kCtx, id), std::nullopt);
  EXPECT_EQ(c.SendDtmf(kCtx, id, "12"), std::nullopt);
  // The digits reach the media session one code point at a time and in order, not as one string.
  EXPECT_THAT(f.Media->Sessions().front().Dtmf, ElementsAre(U'1', U'2'));

  EXPECT_EQ(c.BlindTransfer(kCtx, id, "6002"), std::nullopt);
  ASSERT_EQ(f.Sip->Count(ts::FakeSip::kRefer), 1u);
  // The REFER has been sent but nothing has reported its result, so the call is still live.
  // Hanging up in this state must still send one BYE and empty the list.
  EXPECT_EQ(c.GetCall(id)->State, "transferring");
  EXPECT_EQ(c.Hangup(kCtx, id), std::nullopt);
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kBye), 1u);
  EXPECT_TRUE(c.ListCalls().empty());

  // Ring brings in a call from the far end and returns its id, which the commands accept just like
  // the id of a placed call.
  const std::string in = Ring();
  EXPECT_EQ(c.GetCall(in)->State, "incomingRinging");
  EXPECT_EQ(c.GetCall(in)->Direction, "inbound");
  EXPECT_EQ(c.Answer(kCtx, in), std::nullopt);
  EXPECT_EQ(c.GetCall(in)->State, "established");
  EXPECT_EQ(c.Hangup(kCtx, in), std::nullopt);

  const std::string second = Ring();
  // A code of 0 means the caller chose none; the response that goes out is then 486, Busy Here.
  EXPECT_EQ(c.Reject(kCtx, second, 0), std::nullopt);
  const auto responses = f.Sip->RequestsOf(ts::FakeSip::kRespond);
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back().Code, 486);

  // Placing, transferring, hanging up and rejecting leave an audit line. Hold, resume, mute,
  // unmute, digits and answer leave none. The transfer line names the new target, not the call,
  // and targets appear trimmed.
  EXPECT_THAT(Audits(), ElementsAre("place_call 6001", "transfer_call 6002", "hangup_call " + id,
                                    "hangup_call " + in, "reject_call " + second));
}

// Own argument checks come first and are never audited; use-case failures
// keep the use case's whole text under the mapped code.
TEST_F(AgentFixture, ArgumentChecksAndFailureCodes) {
  Commands& c = Make();
  // A second account that exists but is disabled, so that its case fails with ACCOUNT_DISABLED and
  // not with ACCOUNT_NOT_FOUND.
  f.Accounts->Put(ts::TestAccount(2, [](auto& o) {
    o.User = "bob";
    o.Enabled = false;
  }));
  // Well formed but belonging to no call, which separates "no such call" from the "invalid call
  // id" that "abc" gets.
  const std::string unknown = ts::TestULID(99);
  struct Case {
    std::string name;
    std::function<std::optional<CmdError>()> run;
    std::string code;
    std::string message;  // exact, or a prefix when it ends with "..."
    bool audited;
  };
  // Brings both return shapes to one: an Outcome already is an optional error, while a Result is
  // turned into its error or nullopt. The branch has to be chosen at compile time because an
  // Outcome has no error() to call.
  auto err = [](auto r) -> std::optional<CmdError> {
    if constexpr (std::is_same_v<decltype(r), Outcome>) {
      return r;
    } else {
      return r ? std::nullopt : std::optional<CmdError>(r.error());
    }
  };
  // The lambdas run later, inside the loop, so each command acts on freshly cleared logs. The
  // blank transfer target and blank digits use an unknown call on purpose: the argument error must
  // win over the missing call. Hangup and the two failing placements are audited although they
  // fail, so an audit line records an attempt, not a success.
  const std::vector<Case> cases = {
      {"blank target", [&] { return err(c.PlaceCall(kCtx, "", "   ", false)); }, "INVALID_INPUT", "target is required",
       false},
      {"blank transfer target", [&] { return err(c.BlindTransfer(kCtx, unknown, "")); }, "INVALID_INPUT",
       "target is required", false},
      {"blank digits", [&] { return err(c.SendDtmf(kCtx, unknown, "   ")); }, "INVALID_INPUT", "digits is required",
       false},
      {"empty peer before empty body", [&] { return err(c.SendMessage(kCtx, "", " ", "")); }, "INVALID_INPUT",
       "peer is required", false},
      {"blank body", [&] { return err(c.SendMessage(kCtx, "", "6001", " \t")); }, "INVALID_INPUT", "body is required",
       false},
      {"malformed call id", [&] { return err(c.GetCall("abc")); }, "INVALID_INPUT", "invalid call id", false},
      {"ended call", [&] { return err(c.GetCall(unknown)); }, "CALL_NOT_FOUND", "no live call with id " + unknown,
       false},
      {"conversation without peer", [&] { return err(c.GetConversation("", " ")); }, "INVALID_INPUT",
       "peer is required", false},
      {"no such conversation", [&] { return err(c.GetConversation("", " 6001 ")); }, "CONVERSATION_NOT_FOUND",
       "no conversation with 6001", false},
      {"hangup of no live call", [&] { return err(c.Hangup(kCtx, unknown)); }, "CALL_HANGUP_FAILED", "...", true},
      {"answer with an empty id", [&] { return err(c.Answer(kCtx, "")); }, "INVALID_INPUT", "...", false},
      {"unknown dnd mode", [&] { return err(c.SetDnd(kCtx, "loud")); }, "INVALID_INPUT", "...", false},
      {"unknown account", [&] { return err(c.PlaceCall(kCtx, unknown, "6001", false)); }, "ACCOUNT_NOT_FOUND", "...",
       true},
      {"disabled account", [&] { return err(c.PlaceCall(kCtx, ts::TestULID(2), "6001", false)); },
       "ACCOUNT_DISABLED", "...", true},
      {"hold of no live call", [&] { return err(c.Hold(kCtx, unknown)); }, "CALL_HOLD_FAILED", "...", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Audits() reads the collected log records, so without this the lines of earlier cases would
    // be counted again.
    f.LogRecords.Clear();
    const auto got = tc.run();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Code, tc.code);
    // A message of exactly "..." asks only for some text, for failures whose wording belongs to
    // the use case. Any other message is compared whole.
    if (tc.message == "...") {
      EXPECT_FALSE(got->Message.empty());
    } else {
      EXPECT_EQ(got->Message, tc.message);
    }
    EXPECT_EQ(got->Error(), got->Code + ": " + got->Message);
    EXPECT_EQ(Audits().size(), tc.audited ? 1u : 0u);
  }
}

TEST(AgentErrorMapping, SentinelsInOrderElseTheCommandsCode) {
  // A sentinel the mapping does not know, standing for a lower layer's failure.
  const base::Sentinel other{"sip: boom"};
  struct Case {
    base::Error err;
    std::string code;
  };
  // The sentinels are wrapped at different depths and positions to show that the whole chain is
  // searched. In the case naming both invalid input and module disabled, the text starts with
  // invalid input and yet MODULE_DISABLED results: the mapping's own order decides, not the order
  // of wrapping.
  const std::vector<Case> cases = {
      {base::Errorf("place: {}", usecase::ErrModuleDisabled), "MODULE_DISABLED"},
      {base::Errorf("place: {}", usecase::ErrPermissionDenied), "PERMISSION_DENIED"},
      {base::Errorf("place: {}: {}", usecase::ErrInvalidInput, other), "INVALID_INPUT"},
      {base::Wrap("place", base::Errorf("{}", usecase::ErrAccountNotFound)), "ACCOUNT_NOT_FOUND"},
      {base::Errorf("{}", usecase::ErrAccountDisabled), "ACCOUNT_DISABLED"},
      // module disabled wins over invalid input
      {base::Errorf("{}: {}", usecase::ErrInvalidInput, usecase::ErrModuleDisabled), "MODULE_DISABLED"},
      {base::Errorf("invite: {}", other), "CALL_PLACE_FAILED"},
  };
  for (const Case& tc : cases) {
    // The code passed in is only the fallback, reached here by the last case alone. The message
    // stays the full error text, wrapping included.
    const CmdError e = MapError(code::kPlaceFailed, tc.err);
    EXPECT_EQ(e.Code, tc.code) << tc.err.Message();
    EXPECT_EQ(e.Message, tc.err.Message());
  }
}

// The outbound guard: allow list by the blocked-numbers rule, then a
// sliding 60 s window; refusals are logged and an allow-list refusal uses
// no slot.
TEST_F(AgentFixture, OutboundGuardAllowListAndRate) {
  // The list holds a padded entry, a blank one and a duplicate. The blank must not turn into a
  // pattern that matches everything, which the refusal of 6001 below shows. The limit is 2 a
  // minute.
  Commands& c = Make(GuardPolicy{true, {" +5511*", "", "+5511*"}, 2});
  auto codeOf = [](const Result<std::string>& r) { return r ? std::string("ok") : r.error().Code; };

  EXPECT_EQ(codeOf(c.PlaceCall(kCtx, "", "6001", false)), "CONFIRM_REQUIRED");
  const auto refused = f.LogRecords.WithMessage("mcp: outbound refused by confirm-outbound");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(refused[0], "target"), "6001");
  // This second refusal logs again, so the records were counted before it. Neither refusal takes a
  // slot: with a limit of 2, both allowed calls below still go through.
  const auto e = c.PlaceCall(kCtx, "", "6001", false).error();
  EXPECT_EQ(e.Message,
            "outbound to 6001 needs confirmation: add it to mcp.allowedTargets, or turn off mcp.confirmOutbound to "
            "delegate dialing to the agent");

  EXPECT_EQ(codeOf(c.PlaceCall(kCtx, "", "+551199990000", false)), "ok");
  // A full SIP URI is matched by its user part, so +551188880000 falls under +5511* despite the
  // scheme, host and parameter around it. This admission fills the second slot.
  EXPECT_EQ(codeOf(c.PlaceCall(kCtx, "", "sip:+551188880000@pbx.example.com;user=phone", false)), "ok");
  const auto limited = c.PlaceCall(kCtx, "", "+551177770000", false);
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error().Code, "RATE_LIMITED");
  EXPECT_EQ(limited.error().Message, "agent outbound rate limit reached (2/min) -- slow down");
  EXPECT_EQ(f.LogRecords.WithMessage("mcp: outbound refused by rate limit").size(), 1u);

  // Both admissions are 59 s old and still count. The refused attempts were not stored, so they do
  // not push the end of the wait further out.
  f.Clock->Advance(59s);
  EXPECT_EQ(codeOf(c.PlaceCall(kCtx, "", "+551177770000", false)), "RATE_LIMITED");
  f.Clock->Advance(1s);  // an admission exactly 60 s old has left the window
  // Only the guard's verdict matters here, so any other failure of the call would also pass.
  EXPECT_NE(codeOf(c.PlaceCall(kCtx, "", "+551177770000", false)), "RATE_LIMITED");

  // A new policy keeps the window; a rate of 0 means 10 a minute.
  c.SetGuardPolicy(GuardPolicy{false, {}, 0});
  // Voicemail has no target, which leaves only the rate to check. Attempts that pass the guard
  // count even when the use case then fails. The admission at 60 s holds one slot of 10, so nine
  // more pass and the tenth try breaks the loop; twelve tries are enough to get there.
  int admitted = 0;
  for (int i = 0; i < 12; ++i) {
    const auto r = c.DialVoicemail(kCtx, "");
    if (!r && r.error().Code == "RATE_LIMITED") break;
    ++admitted;
  }
  EXPECT_EQ(admitted, 9);  // one of the 10 slots is still taken
}

TEST_F(AgentFixture, EmptyAllowListRefusesEveryTargetButNotTargetlessCommands) {
  // With confirmation on, an empty list matches nothing. The limit of 100 keeps the rate check
  // from interfering.
  Commands& c = Make(GuardPolicy{true, {}, 100});
  const std::string id = ts::TestULID(50);
  EXPECT_EQ(c.PlaceCall(kCtx, "", "6001", false).error().Code, "CONFIRM_REQUIRED");
  // No call has this id, yet the answer is CONFIRM_REQUIRED: the guard decides before the call is
  // looked up.
  EXPECT_EQ(c.BlindTransfer(kCtx, id, "6001")->Code, "CONFIRM_REQUIRED");
  EXPECT_EQ(c.SendMessage(kCtx, "", "6001", "hi").error().Code, "CONFIRM_REQUIRED");
  // These carry no target: they reach their use cases, which fail for their own reasons.
  EXPECT_NE(c.DialVoicemail(kCtx, "").error().Code, "CONFIRM_REQUIRED");
  EXPECT_EQ(c.AttendedTransfer(kCtx, id, ts::TestULID(51))->Code, "CALL_TRANSFER_FAILED");
  // Attempts refused by the guard are audited as well. Commands without a target leave an empty
  // one after the operation's name, hence the trailing space.
  EXPECT_THAT(Audits(), ElementsAre("place_call 6001", "transfer_call 6001", "send_message 6001", "dial_voicemail ",
                                    "attended_transfer "));
}

TEST_F(AgentFixture, MessagesAndConversations) {
  Commands& c = Make();
  // The peer is trimmed. The conversation is then listed under the short form 6001, although the
  // message was addressed to a full URI.
  auto sent = c.SendMessage(kCtx, "", " sip:6001@pbx.example.com ", " hello ");
  ASSERT_TRUE(sent.has_value()) << sent.error().Error();
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0][2], " hello ");  // the body goes out untrimmed

  const auto list = c.ListConversations();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].AccountID, ts::TestULID(1));
  EXPECT_EQ(list[0].Peer, "6001");

  // A blank account means the default one here too. The URI finds the conversation listed as 6001,
  // and the result repeats the peer as the caller wrote it.
  const auto conv = c.GetConversation(" ", "sip:6001@pbx.example.com");
  ASSERT_TRUE(conv.has_value());
  EXPECT_EQ(conv->AccountID, ts::TestULID(1));
  EXPECT_EQ(conv->Peer, "sip:6001@pbx.example.com");
  ASSERT_EQ(conv->Messages.size(), 1u);
  EXPECT_EQ(conv->Messages[0].ID, *sent);
  EXPECT_EQ(conv->Messages[0].Direction, "out");
  EXPECT_EQ(conv->Messages[0].Status, "sent");
  EXPECT_EQ(conv->Messages[0].At, "2026-01-02T03:04:05Z");
  // Reading and marking as read leave no audit line; the sending is the only one.
  EXPECT_EQ(c.MarkRead(kCtx, "", "6001"), std::nullopt);
  EXPECT_THAT(Audits(), ElementsAre("send_message sip:6001@pbx.example.com"));

  // Built without chat, the commands report an empty conversation list instead of failing.
  Commands& plain = Make({}, false);
  EXPECT_FALSE(plain.HasChat());
  EXPECT_TRUE(plain.ListConversations().empty());
}

}  // namespace
}  // namespace tovu::agent::testing
