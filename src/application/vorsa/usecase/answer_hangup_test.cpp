// Answering, rejecting and hanging up, against the port fakes.
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/place_call.hpp"
#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::DepsFixture;
namespace ts = testsupport;

// One fixed offer for the answer tests, so that what reaches the media engine can be compared by
// value with what was stashed.
const std::string kOffer = ts::FakeMediaEngine::SdpFor(900, "192.0.2.9", false);

// A new AnswerCall is built for each answer, so whatever lasts from one answer to the next sits in
// the fixture, not in the use case.
class AnswerTest : public DepsFixture {
 protected:
  base::Status Answer(const call::ID& id) { return AnswerCall{d}.Execute(Context::Background(), id.String()); }

  // A ringing call whose INVITE carried an offer, with the ringer on.
  TestCall RingingWithOffer() {
    TestCall t = Incoming();
    // Execute reads the offer back from the registry. Without this line it would create the
    // session with an empty offer and skip ApplyRemoteSdp.
    registry->StashOffer(t.ID, kOffer);
    // The ringer is started by hand, so a test can tell whether the answer stopped it or left it
    // alone.
    d.startRing();
    return t;
  }

  std::shared_ptr<const call::EventCallEnded> Ended() { return f.Bus->Last<call::EventCallEnded>(); }
};

TEST_F(AnswerTest, AnswersWithTheEnginesAnswer) {
  TestCall other = Outgoing();
  TestCall t = RingingWithOffer();
  // Drops the events of the setup, so the count of "call:answered" below covers this answer alone.
  f.Bus->Clear();

  ASSERT_TRUE(Answer(t.ID).has_value());

  EXPECT_EQ(StateOf(t.ID), call::State::Established);
  // holdOthers runs before the media session is made, so the established outgoing call is already
  // on hold when the new call gets its media.
  EXPECT_EQ(StateOf(other.ID), call::State::OnHold);
  EXPECT_FALSE(f.Ring->Ringing());
  auto media = registry->Media(t.ID);
  ASSERT_TRUE(media.has_value() && !media->empty());
  auto session = f.Media->Session(*media);
  // The offer reaches the engine twice: in the spec when the session is created, and again through
  // ApplyRemoteSdp, which is what RemoteSdps records.
  EXPECT_EQ(session->Spec.RemoteOffer, kOffer);
  EXPECT_THAT(session->RemoteSdps, ElementsAre(kOffer));
  // The domain record got the negotiated media.
  bool answered = false;
  // The engine's session and the domain record are separate. This one is marked answered through
  // applyNegotiatedMedia, which runs only after the offer was applied.
  EXPECT_TRUE(registry->WithSession(t.ID, [&](media::MediaSession& s) { answered = s.Answered(); }));
  EXPECT_TRUE(answered);

  auto responses = f.Sip->Responses(t.Dialog);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Code, 200);
  EXPECT_EQ(responses[0].Reason, "OK");
  EXPECT_EQ(responses[0].SDP, vport::SdpOf(session->Local.SDP));
  EXPECT_EQ(f.Bus->Count("call:answered"), 1u);
  EXPECT_EQ(f.LogRecords.WithMessage("call answered").size(), 1u);
}

TEST_F(AnswerTest, InviteWithoutOfferIsAnsweredWithTheLocalOffer) {
  TestCall t = Incoming();
  ASSERT_TRUE(Answer(t.ID).has_value());
  auto session = f.Media->Session(*registry->Media(t.ID));
  EXPECT_EQ(session->Spec.RemoteOffer, "");
  // With no stashed offer value_or gives an empty string and the apply step is skipped. The 200
  // then carries the local description as an offer, which in SIP the peer answers in its ACK.
  EXPECT_TRUE(session->RemoteSdps.empty());
  EXPECT_EQ(f.Sip->Responses(t.Dialog).at(0).SDP, vport::SdpOf(session->Local.SDP));
}

// An offer the engine refuses, and a call it will not make while SDES keys
// would cross signalling in the clear: 488 at once, and the call ends.
TEST_F(AnswerTest, RefusedMediaIsAnswered488AndTheCallEnds) {
  struct Case {
    // What the fake engine returns from CreateSession. The second case wraps its sentinel in
    // another error, so the use case has to recognise it with base::Is and not by comparing texts.
    base::Error refusal;
    const base::Sentinel& sentinel;
    std::string text;
  } cases[] = {
      {ts::FakeMediaEngine::Incompatible(), vport::ErrIncompatibleSdp,
       "answer: media: incompatible session description: no common codec"},
      {base::Errorf("deviceaudio: {}", vport::ErrSdesNeedsTls), vport::ErrSdesNeedsTls,
       "answer: deviceaudio: media: sdes-required needs TLS signalling"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TestCall t = RingingWithOffer();
    f.Media->Fail(ts::FakeMediaEngine::kCreateSession, c.refusal);
    // Both cases share one history, so the new entry is counted from here: the first case goes
    // from 0 to 1, the second from 1 to 2.
    const std::size_t logged = f.History->Entries().size();

    auto st = Answer(t.ID);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), c.sentinel));
    // In this branch Execute adds only "answer: "; the "media: " in both texts belongs to the
    // engine's error. Other failures get "answer: media: " from Execute itself.
    EXPECT_EQ(st.error().Message(), c.text);

    auto responses = f.Sip->Responses(t.Dialog);
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].Code, 488);
    EXPECT_EQ(responses[0].Reason, "Not Acceptable Here");
    EXPECT_FALSE(responses[0].SDP.has_value());
    EXPECT_EQ(registry->Len(), 0);
    ASSERT_NE(Ended(), nullptr);
    EXPECT_EQ(Ended()->Cause, call::TerminationCause(call::CauseKind::Failed, 488));
    ASSERT_EQ(f.History->Entries().size(), logged + 1);
    EXPECT_EQ(f.History->Entries().back().Result(), history::Result::Failed);
  }
}

TEST_F(AnswerTest, Failed488IsLoggedAndTheCallStillEnds) {
  TestCall t = RingingWithOffer();
  f.Media->Fail(ts::FakeMediaEngine::kCreateSession, ts::FakeMediaEngine::Incompatible());
  // Now the 488 cannot be sent either. That second error is only logged, so the caller still gets
  // the media refusal, and terminate runs regardless of the send.
  f.Sip->Fail(ts::FakeSip::kRespond, base::Error("dialog gone"));
  auto st = Answer(t.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), vport::ErrIncompatibleSdp));
  auto logged = f.LogRecords.WithMessage("answer: 488 respond failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "call"), t.ID.String());
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "err"), "dialog gone");
  EXPECT_EQ(registry->Len(), 0);
  EXPECT_EQ(f.History->Entries().size(), 1u);
}

// An error that matches neither sentinel returns before SetMedia and without a SIP response, so
// the call stays open to another answer. Stopping the ringer and holding the other call come
// earlier in Execute and are not undone, which the checks below pin down.
TEST_F(AnswerTest, OtherMediaFailureLeavesTheCallRingingSilently) {
  TestCall other = Outgoing();
  TestCall t = RingingWithOffer();
  f.Media->Fail(ts::FakeMediaEngine::kCreateSession, base::Error("device busy"));

  auto st = Answer(t.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "answer: media: device busy");
  EXPECT_EQ(StateOf(t.ID), call::State::IncomingRinging);
  EXPECT_FALSE(f.Ring->Ringing());
  EXPECT_EQ(StateOf(other.ID), call::State::OnHold);
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kRespond), 0u);
}

TEST_F(AnswerTest, FailedApplyOfTheOfferIsOnlyLogged) {
  TestCall t = RingingWithOffer();
  // A failed apply skips applyNegotiatedMedia but not the steps after it: the call is still marked
  // answered and the 200 still goes out.
  f.Media->Fail(ts::FakeMediaEngine::kApplyRemoteSdp, base::Error("odd offer"));
  ASSERT_TRUE(Answer(t.ID).has_value());
  EXPECT_EQ(StateOf(t.ID), call::State::Established);
  EXPECT_EQ(f.LogRecords.WithMessage("answer: apply remote offer failed").size(), 1u);
}

TEST_F(AnswerTest, Failed200KeepsTheCallEstablished) {
  TestCall t = Incoming();
  // MarkAnswered comes before the 200, so the call is already established when the send fails.
  // Execute returns before publishDrained, which is why no event has gone out.
  f.Sip->Fail(ts::FakeSip::kRespond, base::Error("dialog gone"));
  auto st = Answer(t.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "answer: respond 200: dialog gone");
  EXPECT_EQ(StateOf(t.ID), call::State::Established);
  EXPECT_EQ(f.Bus->Count("call:answered"), 0u);  // waits for the next drain
}

TEST_F(AnswerTest, LateAnswerTouchesNothing) {
  TestCall other = Outgoing();
  TestCall t = RingingWithOffer();
  ASSERT_TRUE(Answer(t.ID).has_value());
  ASSERT_TRUE(d.applyHold(Context::Background(), other.ID, false).has_value());  // the user took the other call back
  // Ringing again on purpose: if the late answer got as far as stopRingFor, the stop count taken
  // below would change.
  d.startRing();
  const std::size_t sessions = f.Media->Sessions().size();
  const int stops = f.Ring->Stops();

  auto st = Answer(t.ID);
  ASSERT_FALSE(st.has_value());
  // The state check stands before stopRingFor, holdOthers and CreateSession. Moved behind them, it
  // would put the resumed call back on hold before refusing.
  EXPECT_TRUE(base::Is(st.error(), call::ErrInvalidState));
  EXPECT_EQ(st.error().Message(), "answer: call: invalid state");
  EXPECT_EQ(f.Media->Sessions().size(), sessions);
  EXPECT_EQ(f.Ring->Stops(), stops);
  EXPECT_EQ(StateOf(other.ID), call::State::Established);
  // The single response is the 200 of the first answer.
  EXPECT_EQ(f.Sip->Responses(t.Dialog).size(), 1u);
}

TEST_F(AnswerTest, AnsweringOneCallKeepsAnotherRinging) {
  TestCall a = RingingWithOffer();
  TestCall b = RingingWithOffer();
  ASSERT_TRUE(Answer(a.ID).has_value());
  // Both calls share the one ringer, so stopRingFor(a) has to leave it on while b is still
  // ringing.
  EXPECT_TRUE(f.Ring->Ringing());
  EXPECT_EQ(StateOf(b.ID), call::State::IncomingRinging);
}

TEST_F(AnswerTest, BadOrUnknownCall) {
  auto bad = AnswerCall{d}.Execute(Context::Background(), "nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidInput));
  EXPECT_EQ(bad.error().Message(), "vorsa: invalid input: call id");

  // A well-formed id passes ParseID and fails at the dialog lookup, so it gives ErrCallNotFound
  // where "nope" gave ErrInvalidInput.
  auto unknown = AnswerCall{d}.Execute(Context::Background(), ts::TestULID(77));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrCallNotFound));
  EXPECT_EQ(unknown.error().Message(), "answer: call " + ts::TestULID(77) + " not found");

  f.Access->SetEnabled(false);
  // The access check is the first step of Execute, so even a valid ringing call is refused with
  // ErrModuleDisabled. It is set only here because the two checks above need to get past it.
  d.Access = f.Access;
  TestCall t = Incoming();
  auto gated = Answer(t.ID);
  ASSERT_FALSE(gated.has_value());
  EXPECT_TRUE(base::Is(gated.error(), ErrModuleDisabled));
}

// ---------------------------------------------------------------- hang-up

struct HangupCase {
  const char* name;
  call::State state;
  // True builds the call with Incoming(), which takes no state; the state field then only
  // documents the row.
  bool incoming;
  std::string_view method;  // what goes to the peer
  call::TerminationCause cause;
  history::Result result;
};

class HangupTable : public DepsFixture, public ::testing::WithParamInterface<HangupCase> {};

TEST_P(HangupTable, ActionCauseAndResult) {
  const HangupCase& tc = GetParam();
  // Transferring is reached in two steps: the call is set up as Established, then BeginTransfer
  // moves it on. The other outgoing states are asked for directly.
  TestCall t = tc.incoming ? Incoming()
                           : Outgoing(tc.state == call::State::Transferring ? call::State::Established : tc.state);
  if (tc.state == call::State::Transferring) {
    ASSERT_TRUE(registry->With(t.ID, [&](call::Call& c) { return c.BeginTransfer("sip:x@y", d.now()); }));
  }
  f.Bus->Clear();

  ASSERT_TRUE(HangupCall{d}.Execute(Context::Background(), t.ID.String()).has_value());

  auto reqs = f.Sip->Requests();
  // Exactly one request, so a hang-up never sends, say, a CANCEL followed by a BYE.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, tc.method);
  EXPECT_EQ(reqs[0].Dialog, t.Dialog);
  if (tc.method == ts::FakeSip::kRespond) {
    // No reject code was passed, so a ringing call is refused with the default 486.
    EXPECT_EQ(reqs[0].Code, 486);
    EXPECT_EQ(reqs[0].Reason, "Busy Here");
  }
  EXPECT_EQ(registry->Len(), 0);
  auto ended = f.Bus->Last<call::EventCallEnded>();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->Cause, tc.cause);
  ASSERT_EQ(f.History->Entries().size(), 1u);
  EXPECT_EQ(f.History->Entries()[0].Result(), tc.result);
  // Rows whose call has no media session carry an empty handle and have nothing to look up; where
  // there is one, the hang-up must close it.
  if (!t.Media.empty()) {
    EXPECT_TRUE(f.Media->Session(t.Media)->Closed);
  }
}

using S = call::State;
using K = call::CauseKind;
using R = history::Result;
// The method follows SIP: CANCEL while an outgoing call is unanswered, a final response to a
// ringing incoming one, BYE once the call was established. The result follows the same split, so a
// call given up in EarlyMedia counts as Missed and one ended in OnHold as Answered.
const HangupCase kHangups[] = {
    {"Dialing", S::Dialing, false, ts::FakeSip::kCancel, {K::Canceled, 0}, R::Missed},
    {"Proceeding", S::Proceeding, false, ts::FakeSip::kCancel, {K::Canceled, 0}, R::Missed},
    {"EarlyMedia", S::EarlyMedia, false, ts::FakeSip::kCancel, {K::Canceled, 0}, R::Missed},
    {"IncomingRinging", S::IncomingRinging, true, ts::FakeSip::kRespond, {K::Declined, 0}, R::Declined},
    {"Established", S::Established, false, ts::FakeSip::kBye, {K::Normal, 0}, R::Answered},
    {"OnHold", S::OnHold, false, ts::FakeSip::kBye, {K::Normal, 0}, R::Answered},
    {"Transferring", S::Transferring, false, ts::FakeSip::kBye, {K::Normal, 0}, R::Answered},
};
// The row's name becomes part of the test name, where GoogleTest wants unique names of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(States, HangupTable, ::testing::ValuesIn(kHangups),
                         [](const auto& info) { return std::string(info.param.name); });

using HangupTest = DepsFixture;

TEST_F(HangupTest, TerminatingCallIsRefused) {
  TestCall t = Outgoing();
  (void)registry->With(t.ID, [](call::Call& c) { return c.BeginHangup(); });
  // BeginHangup has already moved the call to terminating, so this is a second hang-up. It must
  // send nothing and leave the call registered.
  auto st = HangupCall{d}.Execute(Context::Background(), t.ID.String());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), call::ErrInvalidState));
  EXPECT_EQ(st.error().Message(), "hangup: call: invalid state (state=terminating)");
  EXPECT_EQ(f.Sip->Requests().size(), 0u);
  EXPECT_EQ(registry->Len(), 1);
}

// A failed CANCEL, rejection or BYE is logged and the call still ends.
TEST_F(HangupTest, FailedRequestStillEndsTheCall) {
  struct Case {
    std::string_view method;
    const char* log;
  };
  const Case cases[] = {{ts::FakeSip::kCancel, "hangup: cancel failed"},
                        {ts::FakeSip::kRespond, "hangup: reject failed"},
                        {ts::FakeSip::kBye, "hangup: bye failed"}};
  std::size_t entries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    // Each method needs a call in the state that leads to it: ringing for the rejection,
    // Proceeding for CANCEL, and the default established call for BYE.
    TestCall t = c.method == ts::FakeSip::kRespond  ? Incoming()
                 : c.method == ts::FakeSip::kCancel ? Outgoing(call::State::Proceeding)
                                                    : Outgoing();
    f.Sip->Fail(c.method, base::Error("no route"));
    ASSERT_TRUE(HangupCall{d}.Execute(Context::Background(), t.ID.String()).has_value());
    EXPECT_EQ(registry->Len(), 0);
    // The history is shared by the rounds and the expected count is raised before comparing, so it
    // must hold 1, 2 and then 3 entries.
    EXPECT_EQ(f.History->Entries().size(), ++entries);
    auto logged = f.LogRecords.WithMessage(c.log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, base::Level::Warn);
    EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "call"), t.ID.String());
    EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "err"), "no route");
  }
}

TEST_F(HangupTest, RejectCodeMattersOnlyWhileRinging) {
  TestCall out = Outgoing();
  // A BYE carries no status code, so 200 is ignored here although it is not a refusal.
  ASSERT_TRUE(HangupCall{d}.Execute(Context::Background(), out.ID.String(), 200).has_value());
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kBye), 1u);

  TestCall in = Incoming();
  // On a ringing call the same 200 would accept it, so it is refused before anything changes. That
  // is why the next hang-up, with 603, still finds the call ringing.
  auto st = HangupCall{d}.Execute(Context::Background(), in.ID.String(), 200);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "vorsa: invalid input: reject code 200");
  EXPECT_EQ(StateOf(in.ID), call::State::IncomingRinging);
  ASSERT_TRUE(HangupCall{d}.Execute(Context::Background(), in.ID.String(), 603).has_value());
  EXPECT_EQ(f.Sip->Responses(in.Dialog).at(0).Reason, "Decline");
}

TEST_F(HangupTest, UnknownOrBadCall) {
  auto unknown = HangupCall{d}.Execute(Context::Background(), ts::TestULID(55));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrCallNotFound));
  EXPECT_EQ(unknown.error().Message(), "hangup: call " + ts::TestULID(55) + " not found");

  // An empty id fails the parse, so it is invalid input and not an unknown call.
  auto bad = HangupCall{d}.Execute(Context::Background(), "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidInput));
}

// ---------------------------------------------------------------- reject

struct RejectCase {
  // What the caller passes; 0 asks for the default, which goes out as 486.
  int code;
  int sent;
  const char* reason;
};

class RejectTable : public DepsFixture, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectTable, CodeAndReason) {
  const RejectCase& tc = GetParam();
  TestCall t = Incoming();
  ASSERT_TRUE(RejectCall{d}.Execute(Context::Background(), t.ID.String(), tc.code).has_value());
  auto responses = f.Sip->Responses(t.Dialog);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Code, tc.sent);
  EXPECT_EQ(responses[0].Reason, tc.reason);
  EXPECT_FALSE(responses[0].SDP.has_value());
  // The cause stays at 0 whatever code was sent: a 603 to the peer still ends as Declined with 0.
  EXPECT_EQ(f.Bus->Last<call::EventCallEnded>()->Cause, call::TerminationCause(call::CauseKind::Declined, 0));
  EXPECT_EQ(registry->Len(), 0);
}

// Codes other than 0 go out unchanged. 499 has no phrase of its own and falls back to "Rejected".
// The code also names the test, so 0 and 486 remain separate rows though both send 486.
INSTANTIATE_TEST_SUITE_P(Codes, RejectTable,
                         ::testing::Values(RejectCase{0, 486, "Busy Here"}, RejectCase{486, 486, "Busy Here"},
                                           RejectCase{603, 603, "Decline"},
                                           RejectCase{480, 480, "Temporarily Unavailable"},
                                           // Any other code carries its own phrase.
                                           RejectCase{404, 404, "Not Found"},
                                           RejectCase{488, 488, "Not Acceptable Here"},
                                           RejectCase{600, 600, "Busy Everywhere"},
                                           RejectCase{499, 499, "Rejected"}),
                         [](const auto& info) { return std::to_string(info.param.code); });

using RejectTest = DepsFixture;

TEST_F(RejectTest, CodesThatDoNotRefuseAreInvalidInput) {
  TestCall t = Incoming();
  // 399 and 700 sit just outside the 4xx to 6xx refusals, 100 and 180 are provisional, 200 accepts
  // and 302 redirects. -1 shows that a negative code is not taken for the default 0.
  for (int code : {100, 180, 200, 302, 399, 700, -1}) {
    auto st = RejectCall{d}.Execute(Context::Background(), t.ID.String(), code);
    ASSERT_FALSE(st.has_value()) << code;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput)) << code;
  }
  // One call takes all seven codes, so a single check after the loop proves that none of them sent
  // a response or changed its state.
  EXPECT_EQ(f.Sip->Requests().size(), 0u);
  EXPECT_EQ(StateOf(t.ID), call::State::IncomingRinging);
}

TEST_F(RejectTest, OnlyRingingCallsAreRejected) {
  TestCall t = Outgoing();
  // 603 is a valid code, so only the established state can be the reason for the refusal.
  auto st = RejectCall{d}.Execute(Context::Background(), t.ID.String(), 603);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), call::ErrInvalidState));
  EXPECT_EQ(st.error().Message(), "reject: call: invalid state (state=established)");
  EXPECT_EQ(f.Sip->Requests().size(), 0u);

  auto unknown = RejectCall{d}.Execute(Context::Background(), ts::TestULID(55));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), callreg::ErrCallNotRegistered));
  // The registry's error comes back as it is, without the "reject: " prefix that the state error
  // above carries.
  EXPECT_EQ(unknown.error().Message(), "callreg: unknown call");
}

}  // namespace
}  // namespace tovu::usecase
