/*
 * Checks the in-call use cases against fakes of the SIP stack, media engine, event bus, tones and
 * log, and then reads back what those recorded. A test places calls in a wanted state with
 * Outgoing or Incoming, adjusts the dependencies in d or scripts a failure in f, and builds the
 * use case, as a rule through Use, which copies d at that moment. Results are judged from outside:
 * the returned status, the registered call's state, the requests and events, and the log.
 */
#include "application/vorsa/usecase/in_call.hpp"

#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/callreg/callreg.hpp"
#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::DepsFixture;
namespace ts = testsupport;

class InCallTest : public DepsFixture {
 protected:
  template <class T>
  T Use() {
    // The use cases built here are aggregates whose base is Deps, so the braces copy d into that
    // base. A later change to d does not reach an object already built, which is why tests set
    // fields such as d.DtmfMode or d.Reanchor before calling Use.
    return T{d};
  }
  std::vector<std::string> Names() { return f.Bus->Names(); }
};

// ---------------------------------------------------------------- hold and resume

TEST_F(InCallTest, HoldSendsReInviteAndPublishes) {
  auto c = Outgoing();
  ASSERT_TRUE(Use<HoldCall>().Execute(kBg, {c.ID.String()}).has_value());
  EXPECT_EQ(StateOf(c.ID), call::State::OnHold);
  auto reinvite = f.Sip->Last(ts::FakeSip::kReInvite);
  ASSERT_TRUE(reinvite.has_value());
  EXPECT_EQ(reinvite->Dialog, c.Dialog);
  // sendonly is the SDP direction for a hold: this side may still send, but no longer wants to
  // receive.
  EXPECT_THAT(reinvite->SDP->Body, HasSubstr("a=sendonly"));
  EXPECT_THAT(Names(), ElementsAre("call:held"));
  EXPECT_EQ(f.LogRecords.WithMessage("call held").size(), 1u);
}

TEST_F(InCallTest, HoldStandsWhenTheMediaEngineFails) {
  auto c = Outgoing();
  f.Media->Fail(ts::FakeMediaEngine::kSetHold, base::Error("device gone"));
  ASSERT_TRUE(Use<HoldCall>().Execute(kBg, {c.ID.String()}).has_value());
  EXPECT_EQ(StateOf(c.ID), call::State::OnHold);
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kReInvite), 0u);  // no new SDP, nothing to offer
  EXPECT_THAT(Names(), ElementsAre("call:held"));
}

TEST_F(InCallTest, HoldAndResumeRefusals) {
  auto ringing = Incoming();
  auto held = Outgoing(call::State::OnHold);
  // The only established call here. ResumeCall puts other established calls on hold before it
  // tries its own, so a second one would be held by the "resume established" case and its
  // re-INVITE would break the zero count at the end.
  auto est = Outgoing();
  // The prefix shows how far a request got: a malformed id is refused as invalid input before any
  // "hold: " or "resume: " is added, while an unknown call or one in the wrong state fails inside
  // the operation and carries it.
  struct Case {
    const char* name;
    bool resume;
    std::string id;
    const base::Sentinel* sentinel;
    const char* prefix;
  } cases[] = {
      {"hold ringing", false, ringing.ID.String(), &call::ErrInvalidState, "hold: "},
      {"hold held", false, held.ID.String(), &call::ErrInvalidState, "hold: "},
      {"hold unknown", false, ts::TestULID(999), &callreg::ErrCallNotRegistered, "hold: "},
      {"hold bad id", false, "nope", &ErrInvalidInput, "vorsa: invalid input: call id"},
      {"resume established", true, est.ID.String(), &call::ErrInvalidState, "resume: "},
      {"resume bad id", true, "", &ErrInvalidInput, "vorsa: invalid input: call id"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    base::Status st = tc.resume ? Use<ResumeCall>().Execute(kBg, {tc.id}) : Use<HoldCall>().Execute(kBg, {tc.id});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), *tc.sentinel)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(tc.prefix));
  }
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kReInvite), 0u);
  EXPECT_EQ(StateOf(held.ID), call::State::OnHold);
}

// Resuming a while b and c are established gives two holds and one resume, hence three re-INVITEs.
// The order between b and c is left open; what is fixed is that the resumed call comes last, after
// the others have been held.
TEST_F(InCallTest, ResumeHoldsEveryOtherEstablishedCallFirst) {
  auto a = Outgoing(call::State::OnHold);
  auto b = Outgoing();
  auto c = Outgoing();
  ASSERT_TRUE(Use<ResumeCall>().Execute(kBg, {a.ID.String()}).has_value());
  EXPECT_EQ(StateOf(a.ID), call::State::Established);
  EXPECT_EQ(StateOf(b.ID), call::State::OnHold);
  EXPECT_EQ(StateOf(c.ID), call::State::OnHold);
  // The others' re-INVITEs went out before the resumed call's.
  auto reinvites = f.Sip->RequestsOf(ts::FakeSip::kReInvite);
  ASSERT_EQ(reinvites.size(), 3u);
  EXPECT_EQ(reinvites.back().Dialog, a.Dialog);
  EXPECT_THAT(reinvites.back().SDP->Body, HasSubstr("a=sendrecv"));
  EXPECT_THAT(Names(), ElementsAre("call:held", "call:held", "call:resumed"));
}

// Here a is already established, so its resume is refused with ErrInvalidState, but b has been put
// on hold by then. That hold is not undone, and a, being the call asked for, is not held itself.
TEST_F(InCallTest, FailedResumeStillLeavesTheOthersHeld) {
  auto a = Outgoing();
  auto b = Outgoing();
  auto st = Use<ResumeCall>().Execute(kBg, {a.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), call::ErrInvalidState));
  EXPECT_EQ(StateOf(a.ID), call::State::Established);
  EXPECT_EQ(StateOf(b.ID), call::State::OnHold);
}

// ---------------------------------------------------------------- mute

TEST_F(InCallTest, MutePublishesOnlyOnChange) {
  auto c = Outgoing();
  ASSERT_TRUE(Use<UnmuteCall>().Execute(kBg, {c.ID.String()}).has_value());  // already unmuted
  EXPECT_TRUE(f.Bus->Names().empty());
  ASSERT_TRUE(Use<MuteCall>().Execute(kBg, {c.ID.String()}).has_value());
  // Muting twice succeeds twice, but only the first changes the state, so of the three calls up to
  // here a single event remains.
  ASSERT_TRUE(Use<MuteCall>().Execute(kBg, {c.ID.String()}).has_value());
  EXPECT_THAT(Names(), ElementsAre("call:muted"));
  EXPECT_TRUE(f.Media->Session(c.Media)->Muted);

  auto st = Use<MuteCall>().Execute(kBg, {ts::TestULID(999)});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), callreg::ErrCallNotRegistered));
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("mute=true: "));
}

// ---------------------------------------------------------------- sending DTMF

enum class Target { Established, NoMedia, Ringing, Unknown };

// One row of the sending table. The defaults describe an established call with media, a negotiated
// telephone event and a refer port, so a row names only what departs from that. Designated
// initializers must follow the order of declaration, so moving a field here can break the rows
// below.
struct DtmfCase {
  const char* name;
  std::string digit;
  Target target = Target::Established;
  std::string mode = {};  // DtmfMode
  bool telephoneEvent = true;
  bool refer = true;
  bool infoFails = false;
  // Expected outcome: an error text ("" = success) and its sentinel.
  std::string err = {};
  const base::Sentinel* sentinel = nullptr;
  // Zero means that no key is expected to go out this way; at most one of the two fields is set in
  // a row.
  char32_t rtp = 0;   // key sent as telephone event
  char32_t info = 0;  // key sent by SIP INFO
};

// GoogleTest finds this through the parameter's namespace and prints the row's name on failure;
// without it the struct would be shown as raw bytes.
void PrintTo(const DtmfCase& c, std::ostream* os) { *os << c.name; }

class SendDtmfTable : public InCallTest, public ::testing::WithParamInterface<DtmfCase> {};

TEST_P(SendDtmfTable, Sends) {
  const DtmfCase& tc = GetParam();
  TestCall c;
  if (tc.target == Target::Established) c = Outgoing();
  if (tc.target == Target::NoMedia) c = Outgoing(call::State::Established, false);
  if (tc.target == Target::Ringing) c = Incoming();
  if (tc.target == Target::Unknown) c.ID = call::ID(ts::TestULID(999));
  if (!tc.telephoneEvent) f.Media->SetTelephoneEvent(c.Media, false);
  if (tc.infoFails) f.Sip->Fail(ts::FakeSip::kInfo, base::Error("sip 488 Not Acceptable Here"));
  // d has to be changed before Use copies it for the sending below. The fakes in f are reached
  // through pointers, so their scripting takes effect through the copy as well.
  d.DtmfMode = tc.mode;
  if (!tc.refer) d.Refer = nullptr;

  auto st = Use<SendDtmf>().Execute(kBg, {c.ID.String(), tc.digit});

  std::string want = tc.err;
  // Call ids exist only at run time, so a row writes {id} in its expected text and the real id is
  // put in here.
  if (auto p = want.find("{id}"); p != std::string::npos) want.replace(p, 4, c.ID.String());
  if (want.empty()) {
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  } else {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), want);
    if (tc.sentinel) {
      EXPECT_TRUE(base::Is(st.error(), *tc.sentinel));
    }
  }

  std::vector<char32_t> rtp;
  if (!c.Media.empty()) rtp = f.Media->Session(c.Media)->Dtmf;
  EXPECT_EQ(rtp, tc.rtp ? std::vector<char32_t>{tc.rtp} : std::vector<char32_t>{});
  auto infos = f.Sip->RequestsOf(ts::FakeSip::kInfo);
  // With a scripted INFO failure neither branch runs, so such rows make no statement about the
  // recorded requests; they are judged by the error text and the missing event and tone.
  if (tc.info && !tc.infoFails) {
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].Key, tc.info);
    EXPECT_EQ(infos[0].DurationMs, 250);
    EXPECT_EQ(infos[0].Dialog, c.Dialog);
  } else if (!tc.infoFails) {
    EXPECT_TRUE(infos.empty());
  }

  // On success: key feedback and "call:dtmfSent" with the key actually sent.
  const char32_t sent = tc.rtp ? tc.rtp : tc.info;
  auto events = f.Bus->OfType<call::EventDtmfSent>();
  auto feedback = f.Tones->Log();
  if (want.empty()) {
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->Digit, sent);
    EXPECT_EQ(events[0]->CallID, c.ID);
    EXPECT_EQ(feedback.size(), 1u);
  } else {
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(feedback.empty());
  }
}

// Without a telephone event "#" goes by INFO; if the refer port is missing too, the engine's
// ErrNoTelephoneEvent comes back, while mode "info" without that port has its own text. Length is
// counted in characters, not bytes: "12" is refused before the key check, but the bytes c3 a9 form
// one UTF-8 character and fail only at that check, as their longer message shows.
INSTANTIATE_TEST_SUITE_P(
    InCall, SendDtmfTable,
    ::testing::Values(
        DtmfCase{.name = "rtp", .digit = "5", .rtp = U'5'},
        DtmfCase{.name = "lower case letter sent upper case", .digit = "b", .rtp = U'B'},
        DtmfCase{.name = "star", .digit = "*", .rtp = U'*'},
        DtmfCase{.name = "info fallback without telephone event", .digit = "#", .telephoneEvent = false,
                 .info = U'#'},
        DtmfCase{.name = "info mode", .digit = "7", .mode = "info", .info = U'7'},
        DtmfCase{.name = "info mode without refer port", .digit = "7", .mode = "info", .refer = false,
                 .err = "dtmf: SIP INFO unavailable (no refer transport)"},
        DtmfCase{.name = "no telephone event and no refer port", .digit = "1", .telephoneEvent = false,
                 .refer = false, .err = "dtmf: media: telephone-event not negotiated",
                 .sentinel = &vport::ErrNoTelephoneEvent},
        DtmfCase{.name = "info fallback fails", .digit = "1", .telephoneEvent = false, .infoFails = true,
                 .err = "dtmf: rtp unavailable, info fallback failed: dtmf info: sip 488 Not Acceptable Here"},
        DtmfCase{.name = "info mode fails", .digit = "1", .mode = "info", .infoFails = true,
                 .err = "dtmf info: sip 488 Not Acceptable Here"},
        DtmfCase{.name = "two characters", .digit = "12", .err = "vorsa: invalid input: dtmf digit \"12\"",
                 .sentinel = &ErrInvalidInput},
        DtmfCase{.name = "empty", .digit = "", .err = "vorsa: invalid input: dtmf digit \"\"",
                 .sentinel = &ErrInvalidInput},
        // Never handed to the engine or written into an INFO body.
        DtmfCase{.name = "line break", .digit = "\n", .mode = "info",
                 .err = "vorsa: invalid input: dtmf digit \"\\n\": call: invalid dtmf digit: '\\n'",
                 .sentinel = &ErrInvalidInput},
        DtmfCase{.name = "letter outside the keys", .digit = "x",
                 .err = "vorsa: invalid input: dtmf digit \"x\": call: invalid dtmf digit: 'x'",
                 .sentinel = &call::ErrInvalidDtmfDigit},
        DtmfCase{.name = "one multi-byte character", .digit = "\xc3\xa9",
                 .err = "vorsa: invalid input: dtmf digit \"\xc3\xa9\": call: invalid dtmf digit: '\xc3\xa9'",
                 .sentinel = &ErrInvalidInput},
        DtmfCase{.name = "ringing call", .digit = "5", .target = Target::Ringing,
                 .err = "dtmf: call: invalid state (state=incomingRinging)", .sentinel = &call::ErrInvalidState},
        DtmfCase{.name = "unknown call", .digit = "5", .target = Target::Unknown, .err = "callreg: unknown call",
                 .sentinel = &callreg::ErrCallNotRegistered},
        DtmfCase{.name = "no media session", .digit = "5", .target = Target::NoMedia,
                 .err = "dtmf: call {id} has no media session"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names and requires them
      // to be unique, so "info mode" becomes info_mode, and two rows must differ in more than
      // punctuation.
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(InCallTest, RtpFailureOtherThanTelephoneEventIsNotRetriedByInfo) {
  auto c = Outgoing();
  // The fallback to SIP INFO is kept for ErrNoTelephoneEvent. This other engine error is returned
  // with the "dtmf: " prefix, although the refer port is available here.
  f.Media->Fail(ts::FakeMediaEngine::kSendDtmf, base::Error("media: session closed"));
  auto st = Use<SendDtmf>().Execute(kBg, {c.ID.String(), "3"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "dtmf: media: session closed");
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kInfo), 0u);
}

// ---------------------------------------------------------------- DTMF heard

TEST_F(InCallTest, ReceivedDtmfIsPublishedOnlyForAValidIdAndKey) {
  MediaEvents events{d};
  vport::MediaEventSink& sink = events;
  const std::string ended = ts::TestULID(77);  // never registered: still reported
  // Four reports give one event: the lower-case d is published as D, while a malformed id, the
  // letter x and a carriage return are dropped. The call need not be registered, only its id well
  // formed.
  sink.OnDtmfReceived(ended, U'd');
  sink.OnDtmfReceived("not-an-id", U'1');
  sink.OnDtmfReceived(ended, U'x');
  sink.OnDtmfReceived(ended, U'\r');
  auto got = f.Bus->OfType<call::EventDtmfReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->CallID.String(), ended);
  EXPECT_EQ(got[0]->Digit, U'D');
  EXPECT_EQ(got[0]->At, f.Clock->Now());
}

// ---------------------------------------------------------------- network change

TEST_F(InCallTest, NetworkChangeMovesAnsweredCallsAndEndsTheRest) {
  auto moving = Outgoing();
  auto ringing = Incoming();  // no media session yet: cannot move
  // Set after the calls exist, so the address found in the later re-INVITE can only come from the
  // re-anchoring and not from the first offer.
  f.Media->SetLocalIP("10.1.2.3");

  EXPECT_EQ(Use<NetworkChanged>().Execute(kBg), 2);

  EXPECT_EQ(StateOf(moving.ID), call::State::Established);
  auto reinvite = f.Sip->Last(ts::FakeSip::kReInvite);
  ASSERT_TRUE(reinvite.has_value());
  EXPECT_EQ(reinvite->Dialog, moving.Dialog);
  EXPECT_EQ(reinvite->SDP->ContentType, "application/sdp");
  EXPECT_THAT(reinvite->SDP->Body, HasSubstr("c=IN IP4 10.1.2.3"));

  EXPECT_FALSE(StateOf(ringing.ID).has_value());  // removed
  auto ended = f.Bus->Last<call::EventCallEnded>();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->CallID, ringing.ID);
  EXPECT_EQ(ended->Cause, call::TerminationCause(call::CauseKind::NetworkError, 0));
  // Nothing went to the ended call's peer.
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kRespond), 0u);

  auto summary = f.LogRecords.WithMessage("network changed: active calls handled");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(summary[0], "reanchored"), "1");
  EXPECT_EQ(ts::RecordingHandler::AttrText(summary[0], "terminated"), "1");
}

TEST_F(InCallTest, NetworkChangeEndsCallsThatCannotMove) {
  struct Case {
    const char* name;
    std::function<void(DepsFixture::TestCall&)> arrange;
    const char* warning;  // "" = no log line of reanchor
  } cases[] = {
      {"no reanchor port", [&](TestCall&) { d.Reanchor = nullptr; }, ""},
      {"engine refuses", [&](TestCall&) { f.Media->SetLocalIP(""); }, "network changed: media re-anchor failed"},
      {"peer refuses the re-INVITE",
       [&](TestCall&) { f.Sip->Fail(ts::FakeSip::kReInvite, ts::FakeSip::FinalResponse(481, "No Dialog")); },
       "network changed: re-invite failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The rounds share one fixture, so the port, the address and the collected log lines are put
    // back first. Without this a later case could fail for an earlier case's reason.
    d.Reanchor = f.Media;
    f.Media->SetLocalIP("10.0.0.9");
    f.LogRecords.Clear();
    // A held call counts as live too. The one from the previous round has left the registry, so
    // the result is 1 each time.
    auto c = Outgoing(call::State::OnHold);
    tc.arrange(c);
    EXPECT_EQ(Use<NetworkChanged>().Execute(kBg), 1);
    EXPECT_FALSE(StateOf(c.ID).has_value());
    EXPECT_TRUE(f.Media->Session(c.Media)->Closed);
    if (*tc.warning) {
      EXPECT_EQ(f.LogRecords.WithMessage(tc.warning).size(), 1u);
    }
  }
  EXPECT_EQ(f.Bus->Count("call:ended"), 3u);
}

TEST_F(InCallTest, NetworkChangeWithoutCallsLogsNothing) {
  EXPECT_EQ(Use<NetworkChanged>().Execute(kBg), 0);
  EXPECT_TRUE(f.LogRecords.Records().empty());
}

// The peer's re-offer is answered by the call's media session; whenever
// nothing comes back the SIP layer answers from its last offer, except when
// the engine finds nothing in common: that refusal is passed on (for a 488).
TEST_F(InCallTest, ReofferIsAnsweredByTheCallsMediaSession) {
  auto t = Outgoing(call::State::Established);
  // The result tells success from refusal, and the optional inside it tells an answer from none.
  // Both must be set here, hence the double dereference below.
  auto answer = Use<AnswerReoffer>().Execute(kBg, t.Dialog, "offer-1");
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ(**answer, f.Media->Session(t.Media)->Local.SDP);
  EXPECT_THAT(f.Media->Session(t.Media)->Reoffers, ElementsAre("offer-1"));

  auto bare = Outgoing(call::State::Established, false);
  struct Case {
    const char* name;
    vport::DialogHandle dialog;
    std::optional<base::Error> engineFails;
    bool refused;  // the error comes back
  };
  const Case cases[] = {
      {"no dialog", "", std::nullopt, false},
      {"unknown dialog", "dialog-unknown", std::nullopt, false},
      {"call without a media session", bare.Dialog, std::nullopt, false},
      {"engine fails", t.Dialog, base::Error("media: session busy"), false},
      {"nothing in common", t.Dialog, ts::FakeMediaEngine::Incompatible(), true},
  };
  for (const auto& c : cases) {
    if (c.engineFails) f.Media->Fail(ts::FakeMediaEngine::kAnswerReoffer, *c.engineFails);
    auto got = Use<AnswerReoffer>().Execute(kBg, c.dialog, "offer-2");
    if (c.refused) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(base::Is(got.error(), vport::ErrIncompatibleSdp)) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_FALSE(got->has_value()) << c.name;
    }
  }
  auto failed = f.LogRecords.WithMessage("dialog: media answer to re-offer failed -- answering from the last offer");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(failed[0], "call"), t.ID.String());
  EXPECT_EQ(f.LogRecords.WithMessage("dialog: re-offer refused -- nothing in common").size(), 1u);

  d.Reoffer = nullptr;  // an engine that does not answer re-offers
  auto none = Use<AnswerReoffer>().Execute(kBg, t.Dialog, "offer-3");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // Neither the failed offers nor the one made without the port was recorded by the session, so
  // its list still ends with the first.
  EXPECT_THAT(f.Media->Session(t.Media)->Reoffers, ElementsAre("offer-1"));
}

}  // namespace
}  // namespace tovu::usecase
