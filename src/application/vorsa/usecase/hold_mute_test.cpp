/*
 * Checks applyHold and applyMute against the fakes, covering the order of their steps and what
 * remains when one fails. The journal collects media, SIP and bus entries in one sequence, so the
 * tests clear it after creating a call and compare what follows. Errors from the call or the
 * registry must stop everything, whereas errors from the media engine or the peer must show up
 * only in the log.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::DepsFixture;
namespace ts = testsupport;

class Hold : public DepsFixture {};

// A hold offers the peer sendonly and a resume sendrecv. The re-INVITE has to follow SetHold,
// because its SDP is what SetHold returned.
TEST_F(Hold, HoldSetsMediaThenReInvitesThenPublishes) {
  auto t = Outgoing(call::State::Established);
  f.Journal->Clear();
  ASSERT_TRUE(d.applyHold(Context::Background(), t.ID, true));
  EXPECT_EQ(StateOf(t.ID), call::State::OnHold);
  EXPECT_THAT(f.Journal->Entries(), ElementsAre("media: SetHold " + t.Media + " true", "sip: REINVITE " + t.Dialog,
                                                "bus: call:held"));
  auto reinvite = f.Sip->Last(ts::FakeSip::kReInvite);
  ASSERT_TRUE(reinvite && reinvite->SDP);
  EXPECT_EQ(reinvite->SDP->ContentType, "application/sdp");
  EXPECT_THAT(reinvite->SDP->Body, HasSubstr("a=sendonly"));

  ASSERT_TRUE(d.applyHold(Context::Background(), t.ID, false));
  EXPECT_EQ(StateOf(t.ID), call::State::Established);
  EXPECT_THAT(f.Sip->Last(ts::FakeSip::kReInvite)->SDP->Body, HasSubstr("a=sendrecv"));
  EXPECT_EQ(f.Bus->Count("call:resumed"), 1u);
}

// A proceeding call cannot be held, and the empty journal shows that neither media, SIP nor the
// bus was touched. For an unknown call the registry's own error comes back.
TEST_F(Hold, RefusedByTheCallSendsNothing) {
  auto ringing = Outgoing(call::State::Proceeding);
  f.Journal->Clear();
  auto st = d.applyHold(Context::Background(), ringing.ID, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), call::ErrInvalidState));
  EXPECT_TRUE(f.Journal->Entries().empty());

  auto unknown = d.applyHold(Context::Background(), call::ID(ts::TestULID(900)), true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), callreg::ErrCallNotRegistered));
}

// Takes one call through a hold the peer rejects with 488 and a resume the media engine fails.
// Both return success and change the call's state.
TEST_F(Hold, MediaAndSignallingFailuresLeaveTheLocalHold) {
  auto t = Outgoing(call::State::Established);
  f.Sip->Fail(ts::FakeSip::kReInvite, ts::FakeSip::FinalResponse(488, "Not Acceptable Here"));
  ASSERT_TRUE(d.applyHold(Context::Background(), t.ID, true));
  EXPECT_EQ(StateOf(t.ID), call::State::OnHold);
  auto logged = f.LogRecords.WithMessage("hold: re-invite failed (local hold stands)");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "call"), t.ID.String());

  f.Media->Fail(ts::FakeMediaEngine::kSetHold, base::Error("device gone"));
  // Drops the rejected re-INVITE of the hold, so the count of 0 below speaks for the resume alone.
  f.Sip->ClearRequests();
  ASSERT_TRUE(d.applyHold(Context::Background(), t.ID, false));
  auto media = f.LogRecords.WithMessage("hold: media direction failed");
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(media[0], "hold"), "false");
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kReInvite), 0u);  // no SDP to offer
  EXPECT_EQ(f.Bus->Count("call:resumed"), 1u);

  // Without a media session only the call and its event change.
  auto bare = Outgoing(call::State::Established, false);
  ASSERT_TRUE(d.applyHold(Context::Background(), bare.ID, true));
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kReInvite), 0u);
}

class Mute : public DepsFixture {};

// The exact journal also shows that muting sends no SIP request.
TEST_F(Mute, MutesTheCallThenTheMediaThenPublishes) {
  auto t = Outgoing(call::State::Established);
  f.Journal->Clear();
  ASSERT_TRUE(applyMute(d, t.ID.String(), true));
  EXPECT_THAT(f.Journal->Entries(), ElementsAre("media: SetMute " + t.Media + " true", "bus: call:muted"));
  EXPECT_TRUE(f.Media->Session(t.Media)->Muted);
  // Already muted: nothing new to announce.
  ASSERT_TRUE(applyMute(d, t.ID.String(), true));
  // The second mute succeeds but records no event, so the count stays at 1.
  EXPECT_EQ(f.Bus->Count("call:muted"), 1u);
  ASSERT_TRUE(applyMute(d, t.ID.String(), false));
  EXPECT_EQ(f.Bus->Count("call:unmuted"), 1u);
}

// A malformed ID fails before the registry is asked and gets no "mute=" prefix; an unknown one
// gets it, with the registry's sentinel still matching. A media failure is only logged.
TEST_F(Mute, Failures) {
  auto bad = applyMute(d, "x", true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidInput));
  EXPECT_EQ(bad.error().Message(), "vorsa: invalid input: call id");

  auto unknown = applyMute(d, ts::TestULID(900), true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), callreg::ErrCallNotRegistered));
  EXPECT_EQ(unknown.error().Message(), "mute=true: callreg: unknown call");

  auto t = Outgoing(call::State::Established);
  f.Media->Fail(ts::FakeMediaEngine::kSetMute, base::Error("device gone"));
  ASSERT_TRUE(applyMute(d, t.ID.String(), true));
  auto logged = f.LogRecords.WithMessage("mute: media failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "muted"), "true");
  // The event still goes out although the media engine failed, because the call itself is muted.
  EXPECT_EQ(f.Bus->Count("call:muted"), 1u);
}

}  // namespace
}  // namespace tovu::usecase
