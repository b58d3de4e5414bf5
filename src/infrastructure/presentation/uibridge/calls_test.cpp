// The call and policy operations over the real call-control use cases, with
// the SIP fake playing the far end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/uibridge/bridge_test.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SameJson;
namespace ts = testsupport;

// Base for the tests below. They call page operations by name through Call, with the arguments as
// JSON array text, and then check the outcome from the outside: the reply, the Snapshot, the
// requests the SIP fake recorded and the events the shell received. Accounts and changed
// dependencies must be set up before Start.
class CallsTest : public testing::BridgeFixture {
 protected:
  // The voicemail number is there for the DialVoicemail case further down, which has to place a
  // call on this account.
  CallsTest() { AddAccount(ts::TestAccount(1, [](auto& o) { o.VoicemailNumber = "*97"; })); }

  // The one live call's state as the snapshot shows it.
  std::string StateInSnapshot() {
    // With any count but one, the count itself comes back as text. A wrong number of calls then
    // shows up readably in a failed comparison, and "calls: 0" is what a test expects after the
    // hang-up.
    Json calls = Call("Snapshot")["data"]["calls"];
    return calls.size() == 1 ? calls[0]["state"].get<std::string>() : "calls: " + std::to_string(calls.size());
  }
  // The call must still be in the registry, because the lookup result is dereferenced directly.
  // Take the dialog before an operation that ends the call.
  vorsa::port::DialogHandle DialogOf(const std::string& callID) { return *registry->Dialog(call::ID(callID)); }
  // Keeps the order in which the fake recorded the requests, so an exact match on the result
  // checks both their order and that no extra request went out.
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const auto& r : f.Sip->Requests()) out.push_back(r.Method);
    return out;
  }
};

TEST_F(CallsTest, PlaceRingAnswerHoldResumeTransferHangUp) {
  Start();
  // The empty first argument names no account, so the call goes out on the only one the fixture
  // has. The bare number 6002 becomes a SIP address on that account's domain, as the INVITE target
  // below shows.
  Json placed = Call("PlaceCall", R"(["", "6002", "dialer-button"])");
  ASSERT_EQ(placed["ok"], true) << placed;
  const std::string id = placed["data"]["callId"];
  EXPECT_EQ(StateInSnapshot(), "dialing");
  EXPECT_EQ(f.Sip->LastInvite()->Invite.Target, "sip:6002@pbx.example.com");

  // Ringing and Answer are the far end's moves, made directly on the fake. They change the call's
  // state without adding a request to the recorded list.
  f.Sip->Ringing(DialogOf(id));
  EXPECT_EQ(StateInSnapshot(), "proceeding");
  f.Sip->Answer(DialogOf(id));
  EXPECT_EQ(StateInSnapshot(), "established");

  EXPECT_TRUE(SameJson(Call("HoldCall", "[\"" + id + "\"]"), R"({"ok":true})"));
  EXPECT_EQ(StateInSnapshot(), "onHold");
  EXPECT_TRUE(SameJson(Call("ResumeCall", "[\"" + id + "\"]"), R"({"ok":true})"));
  EXPECT_EQ(StateInSnapshot(), "established");
  EXPECT_TRUE(SameJson(Call("BlindTransfer", "[\"" + id + "\", \"6003\"]"), R"({"ok":true})"));
  // The fake reports no outcome for the REFER, so the call stays in the snapshot as transferring
  // until the page hangs it up.
  EXPECT_EQ(StateInSnapshot(), "transferring");
  EXPECT_EQ(f.Sip->Last(ts::FakeSip::kRefer)->Refer.Target, "sip:6003@pbx.example.com");
  EXPECT_TRUE(SameJson(Call("HangupCall", "[\"" + id + "\"]"), R"({"ok":true})"));
  EXPECT_EQ(StateInSnapshot(), "calls: 0");

  // Hold and resume are one REINVITE apiece, and the hang-up during the transfer still sends a
  // BYE.
  EXPECT_THAT(Methods(), ElementsAre("INVITE", "REINVITE", "REINVITE", "REFER", "BYE"));
  std::vector<std::string> wire;
  for (const auto& e : shell->Events()) wire.push_back(e.Name);
  // One event per step, in step order. The match is exact, so a doubled event or one caused by the
  // Snapshot calls in between would fail here.
  EXPECT_THAT(wire, ElementsAre("call:created", "call:ringing", "call:answered", "call:held", "call:resumed",
                                "call:transferring", "call:ended"));
  EXPECT_EQ(f.History->List(base::Context::Background(), 0).size(), 1u);
  // Nothing in this test moves the clock, so an answered call still ends with a duration of 0.
  EXPECT_TRUE(SameJson(shell->Payloads("call:ended")[0], R"({"callId":")" + id +
                                                             R"(","cause":"normal","code":0,"durationMs":0})"));
}

// The same invite is offered twice. The first call is answered and hung up, the second refused
// with a code the page chooses.
TEST_F(CallsTest, IncomingCallIsAnsweredOrRefusedByThePage) {
  Start();
  vorsa::port::IncomingInvite invite;
  // Must match the fixture's account, which was built from the same number 1.
  invite.AccountID = ts::TestULID(1);
  invite.From = "sip:carol@pbx.example.com";
  invite.FromDisplay = "Carol";
  f.Sip->Offer(invite);
  Json calls = Call("Snapshot")["data"]["calls"];
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["state"], "incomingRinging");
  EXPECT_EQ(calls[0]["direction"], "inbound");
  const std::string first = calls[0]["callId"];
  EXPECT_TRUE(SameJson(Call("AnswerCall", "[\"" + first + "\"]"), R"({"ok":true})"));
  EXPECT_EQ(StateInSnapshot(), "established");
  // The first call has to be gone before the second offer, since the next snapshot is read at
  // index 0 and must hold only the new call.
  ASSERT_TRUE(SameJson(Call("HangupCall", "[\"" + first + "\"]"), R"({"ok":true})"));

  f.Sip->Offer(invite);
  const std::string second = Call("Snapshot")["data"]["calls"][0]["callId"];
  // Fetched while the call is still ringing, because the refusal ends the call and the responses
  // are looked up by dialog.
  const auto dialog = DialogOf(second);
  EXPECT_TRUE(SameJson(Call("RejectCall", "[\"" + second + "\", 603]"), R"({"ok":true})"));
  auto responses = f.Sip->Responses(dialog);
  ASSERT_FALSE(responses.empty());
  // Only the last response counts, so provisional ones sent earlier do not matter. The page passes
  // just 603; the reason text is filled in on the way out.
  EXPECT_EQ(responses.back().Code, 603);
  EXPECT_EQ(responses.back().Reason, "Decline");
}

// The origin a page sends ends up in the log, so only known words may pass. Others, such as
// markup, or a missing argument, are logged as window/unlisted.
TEST_F(CallsTest, OriginsOfPlacedCallsAreNamedForTheLog) {
  Start();
  struct Case {
    const char* op;
    std::string args;
    const char* origin;
  };
  // The consult row names a parent call that does not exist and still succeeds. Its word
  // "attended" is logged as transfer, and voicemail calls carry no window prefix.
  const Case cases[] = {
      {"PlaceCall", R"(["", "6002", "dialer-key"])", "window/dialer-key"},
      {"PlaceCall", R"(["", "6002", "<img src=x>"])", "window/unlisted"},
      {"PlaceCall", R"(["", "6002"])", "window/unlisted"},
      {"PlaceConsultCall", R"(["01HZ00000000000000000000ZZ", "6004", "attended"])", "window/transfer"},
      {"DialVoicemail", R"([""])", "voicemail"},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the single "call placed" record found below belongs to this call
    // and not to an earlier one.
    f.LogRecords.Clear();
    Json r = Call(c.op, c.args);
    ASSERT_EQ(r["ok"], true) << c.op << " " << r;
    auto placed = f.LogRecords.WithMessage("call placed");
    ASSERT_EQ(placed.size(), 1u) << c.op;
    EXPECT_EQ(ts::RecordingHandler::AttrText(placed[0], "origin"), c.origin) << c.args;
    // Ends the call so that the next case does not start with it still up.
    Call("HangupCall", "[\"" + r["data"]["callId"].get<std::string>() + "\"]");
  }
}

TEST_F(CallsTest, AConsultCallGoesOutOnTheParentCallsAccount) {
  // The second account is not the default for outgoing calls. A consult call that ignored its
  // parent would therefore leave on account 1 and fail the last check.
  AddAccount(ts::TestAccount(2, [](auto& o) {
    o.User = "bob";
    o.DefaultOutbound = false;
  }));
  Start();
  Json p = Call("PlaceCall", "[\"" + ts::TestULID(2) + "\", \"6002\", \"dialer-button\"]");
  const std::string parentID = p["data"]["callId"];
  Json consult = Call("PlaceConsultCall", "[\"" + parentID + "\", \"6004\", \"attended\"]");
  ASSERT_EQ(consult["ok"], true) << consult;
  // The consult call was placed last, so this is its INVITE and not the parent's.
  EXPECT_EQ(f.Sip->LastInvite()->Invite.Account.AccountID, ts::TestULID(2));
}

TEST_F(CallsTest, AFailingUseCaseAnswersItsCodeAndItsErrorText) {
  Start();
  const std::string unknown = "01HZ00000000000000000000ZZ";
  struct Case {
    const char* op;
    std::string args;
    const char* code;
    const char* message;  // a part of the use case's error text
  };
  // The code follows the operation, not the cause: an unknown account gives CALL_PLACE_FAILED for
  // both PlaceCall and DialVoicemail. "Reject486" is refused while "reject486" is accepted in the
  // policy test, so modes are case-sensitive. The attended transfer names one unknown call twice
  // and gets "same call", which shows that this check comes before the lookup.
  const Case cases[] = {
      {"PlaceCall", R"(["01HZ00000000000000000000QQ", "6002", "dialer-key"])", "CALL_PLACE_FAILED", "vorsa: account not found"},
      {"PlaceCall", R"(["", "", "dialer-key"])", "CALL_PLACE_FAILED", "vorsa: invalid input"},
      {"AnswerCall", "[\"" + unknown + "\"]", "CALL_ANSWER_FAILED", "answer: "},
      {"HangupCall", "[\"" + unknown + "\"]", "CALL_HANGUP_FAILED", "not found"},
      {"RejectCall", "[\"" + unknown + "\", 486]", "CALL_REJECT_FAILED", "unknown call"},
      {"HoldCall", "[\"" + unknown + "\"]", "CALL_HOLD_FAILED", "hold: "},
      {"ResumeCall", "[\"" + unknown + "\"]", "CALL_RESUME_FAILED", "resume: "},
      {"MuteCall", "[\"" + unknown + "\"]", "CALL_MUTE_FAILED", "mute"},
      {"UnmuteCall", "[\"" + unknown + "\"]", "CALL_UNMUTE_FAILED", "mute"},
      {"SendDtmf", "[\"" + unknown + "\", \"12\"]", "CALL_DTMF_FAILED", "dtmf digit"},
      {"BlindTransfer", "[\"" + unknown + "\", \"6003\"]", "CALL_TRANSFER_FAILED", "transfer: "},
      {"AttendedTransfer", "[\"" + unknown + "\", \"" + unknown + "\"]", "CALL_TRANSFER_FAILED", "same call"},
      {"JoinLegs", "[\"" + unknown + "\", \"01HZ00000000000000000000YY\"]", "CALL_JOIN_FAILED", "join: "},
      {"UnjoinLegs", "[\"" + unknown + "\"]", "CALL_UNJOIN_FAILED", "unjoin: "},
      {"LeaveJoined", "[\"" + unknown + "\"]", "CALL_LEAVE_FAILED", "leave: "},
      {"SetDnd", R"(["Reject486"])", "POLICY_SET_FAILED", "vorsa: invalid input"},
      {"SetAutoAnswer", "[true, 61]", "POLICY_SET_FAILED", "vorsa: invalid input"},
      {"BlockNumber", R"(["  "])", "POLICY_SET_FAILED", "empty blocked pattern"},
      {"SetForwardRules", R"(["", "", "6004", 3])", "POLICY_SET_FAILED", "vorsa: invalid input"},
      {"SetIntercom", R"([true, [], false])", "POLICY_SET_FAILED", "vorsa: invalid input"},
      {"DialVoicemail", R"(["01HZ00000000000000000000QQ"])", "CALL_PLACE_FAILED", "vorsa: account not found"},
  };
  for (const Case& c : cases) {
    Json r = Call(c.op, c.args);
    EXPECT_EQ(r["ok"], false) << c.op << " " << c.args;
    EXPECT_EQ(r["error"]["code"], c.code) << c.op;
    // A key is present only for errors that have their own wording, as in the SDES test below.
    // These replies carry just the code and the error text.
    EXPECT_FALSE(r["error"].contains("key")) << c.op;
    EXPECT_THAT(r["error"]["message"].get<std::string>(), HasSubstr(c.message)) << c.op << " " << c.args;
  }
}

// A call the engine will not make here (required SDES keys over signalling
// in the clear) is refused before any INVITE, in words the page shows.
TEST_F(CallsTest, ACallThatWouldCarryRequiredSdesKeysInTheClearIsWorded) {
  Start();
  // The known error is wrapped in other text, so the key must be found through the wrapping and
  // not by comparing messages.
  f.Media->Fail(ts::FakeMediaEngine::kCreateSession, base::Errorf("deviceaudio: {}", vorsa::port::ErrSdesNeedsTls));
  Json r = Call("PlaceCall", R"(["", "6002", "dialer-button"])");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"]["code"], "CALL_PLACE_FAILED");
  EXPECT_EQ(r["error"]["key"], "error.media.srtpNeedsTls");
  EXPECT_FALSE(f.Sip->LastInvite().has_value());
}

TEST_F(CallsTest, PolicyOperationsReachTheStoreAndThePage) {
  Start();
  EXPECT_TRUE(SameJson(Call("SetDnd", R"(["reject486"])"), R"({"ok":true})"));
  EXPECT_EQ(Call("Snapshot")["data"]["policies"]["dnd"], "reject486");
  EXPECT_TRUE(SameJson(Call("SetDnd", R"([""])"), R"({"ok":true})"));  // the empty mode switches it off
  EXPECT_EQ(Call("Snapshot")["data"]["policies"]["dnd"], "off");
  EXPECT_TRUE(SameJson(Call("BlockNumber", R"(["900*"])"), R"({"ok":true})"));
  EXPECT_TRUE(SameJson(Call("BlockNumber", R"(["6666"])"), R"({"ok":true})"));
  EXPECT_TRUE(SameJson(Call("UnblockNumber", R"(["900*"])"), R"({"ok":true})"));
  EXPECT_TRUE(SameJson(Call("SetIntercom", R"([true, ["PBX.example.com"], true])"), R"({"ok":true})"));
  Json p = Call("Snapshot")["data"]["policies"];
  // Unblocking removes the pattern given and leaves the other one in place.
  EXPECT_TRUE(SameJson(p["blocked"], R"(["6666"])"));
  // The domain was sent as PBX.example.com and is stored in lower case.
  EXPECT_TRUE(SameJson(p["intercom"], R"({"enabled":true,"trustedDomains":["pbx.example.com"],"muteMic":true})"));
  // One event per accepted change: two SetDnd, two BlockNumber, one UnblockNumber and one
  // SetIntercom make six.
  EXPECT_EQ(shell->Payloads("call:policyChanged").size(), 6u);
}

TEST_F(CallsTest, CallLevelsComeFromTheCallbackOrAreZero) {
  BridgeDeps b = Deps();
  // Knows one call only. An empty result stands for a call without levels, which the page must
  // receive as zeros and not as an error.
  b.AudioLevels = [](std::string_view id) -> std::optional<AudioLevels> {
    if (id == "live") return AudioLevels{42, 17};
    return std::nullopt;
  };
  Start(std::move(b));
  EXPECT_TRUE(SameJson(Call("CallLevels", R"(["live"])"), R"({"ok":true,"data":{"tx":42,"rx":17}})"));
  EXPECT_TRUE(SameJson(Call("CallLevels", R"(["gone"])"), R"({"ok":true,"data":{"tx":0,"rx":0}})"));
  // The second start comes without the callback, so even "live" reads as zero.
  app.reset();
  Start();
  EXPECT_TRUE(SameJson(Call("CallLevels", R"(["live"])"), R"({"ok":true,"data":{"tx":0,"rx":0}})"));
}

}  // namespace
}  // namespace tovu::uibridge
