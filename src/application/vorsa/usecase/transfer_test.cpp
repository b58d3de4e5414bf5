/*
 * Runs the transfer and bridge use cases against fakes and checks the returned error, the SIP
 * requests, the media operations, the bus events and the call states left behind. The fixture
 * supplies d, the dependencies handed to a use case, and f, the fakes behind them; a test changes
 * either, calls Execute, then reads the fakes and the registry. Bridged runs JoinLegs itself, so
 * the unjoin and leave tests rest on a working join. No progress NOTIFY is played here, so a
 * successful transfer is seen to stop at Transferring.
 */
#include "application/vorsa/usecase/transfer.hpp"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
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

class TransferTest : public DepsFixture {
 protected:
  // An established outgoing call of another account (no media).
  TestCall OtherAccountCall() {
    TestCall t;
    t.ID = *d.newCallID();
    auto remote = sipuri::Parse("sip:dave@other.example.com");
    // Account 2 sets this call apart from the fixture's calls on account 1, which is what the
    // different-accounts refusal needs.
    auto c = call::NewOutbound(t.ID, account::ID(ts::TestULID(2)), *remote, "", d.now());
    registry->Add(std::move(*c), "");
    t.Dialog = *f.Sip->Invite(kBg, vport::InviteRequest{});
    // The call has to be in the registry before a dialog can be bound to it and its state
    // advanced.
    registry->BindDialog(t.ID, t.Dialog);
    Advance(t.ID, call::State::Established);
    // Forgets the Invite above, so that a test counts only the requests its own use case sends.
    f.Sip->ClearRequests();
    return t;
  }
  // Two calls bridged by JoinLegs.
  std::pair<TestCall, TestCall> Bridged() {
    auto a = Outgoing();
    auto b = Outgoing();
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
    // this one returns the pair.
    EXPECT_TRUE(JoinLegs{d}.Execute(kBg, {a.ID.String(), b.ID.String()}).has_value());
    // Drops the join's own events and requests; the tests compare the full list of event names
    // afterwards.
    f.Bus->Clear();
    f.Sip->ClearRequests();
    return {a, b};
  }
};

// ---------------------------------------------------------------- blind

TEST_F(TransferTest, BlindTransferRefersToTheResolvedTarget) {
  // Starting from hold shows that a held call can be transferred without being resumed first.
  auto c = Outgoing(call::State::OnHold);
  d.Track = f.Track;
  vport::CallContext cc;
  cc.ContactID = "crm-42";
  // The contact ID stashed with the call has to come out again as the CID of the tracking
  // registration checked below.
  registry->StashContext(c.ID, cc);

  ASSERT_TRUE(BlindTransfer{d}.Execute(kBg, {c.ID.String(), "1002"}).has_value());

  auto refer = f.Sip->Last(ts::FakeSip::kRefer);
  ASSERT_TRUE(refer.has_value());
  EXPECT_EQ(refer->Dialog, c.Dialog);
  // The bare dial string 1002 becomes an address at the account's host, and the empty second field
  // means that no dialog is to be replaced.
  EXPECT_EQ(refer->Refer, (vport::ReferTarget{"sip:1002@pbx.example.com", ""}));
  EXPECT_EQ(StateOf(c.ID), call::State::Transferring);  // until the REFER's progress
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:transferring"));
  auto regs = f.Track->Registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].CID, "crm-42");
  EXPECT_EQ(regs[0].Target, "");
  EXPECT_EQ(regs[0].MovementType, "blind");
}

TEST_F(TransferTest, BlindTransferRefusals) {
  // Both calls are shared by all the rows, so a refusal that changed a call would disturb the rows
  // after it as well as the state checks at the end.
  auto est = Outgoing();
  auto ringing = Incoming();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    std::string target;
    const base::Sentinel* sentinel;
    const char* text;  // prefix of the message
  } cases[] = {
      {"no refer port", [&] { d.Refer = nullptr; }, est.ID.String(), "1002", &ErrInvalidInput,
       "transfer: vorsa: invalid input: refer transport not wired"},
      {"module off", [&] { d.Access = f.Access; f.Access->SetEnabled(false); }, est.ID.String(), "1002",
       &ErrModuleDisabled, "vorsa: module disabled: vorsa"},
      {"no permission", [&] { d.Access = f.Access; f.Access->Deny("transferBlind"); }, est.ID.String(), "1002",
       &ErrPermissionDenied, "vorsa: permission denied: transferBlind"},
      {"bad id", [] {}, "x", "1002", &ErrInvalidInput, "vorsa: invalid input: call id"},
      {"unknown call", [] {}, ts::TestULID(999), "1002", &ErrCallNotFound, "transfer: call "},
      {"ringing call", [] {}, ringing.ID.String(), "1002", &call::ErrInvalidState, "transfer: call "},
      {"bad target", [] {}, est.ID.String(), "10 02", &ErrInvalidInput, "vorsa: invalid input: target"},
      {"account gone", [&] { (void)f.Accounts->Delete(kBg, account::ID(ts::TestULID(1))); }, est.ID.String(),
       "1002", &ErrAccountNotFound, "vorsa: account not found: "},
  };
  // The arrange steps run here, one row at a time, not when the table is built. The account
  // deleted by the last row is not put back by the reset below, so a row that needs the account
  // has to stand before it.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    auto st = BlindTransfer{d}.Execute(kBg, {tc.id, tc.target});
    ASSERT_FALSE(st.has_value());
    // The sentinel is looked for inside the wrapped error, while the text is compared only as a
    // prefix because some messages go on with a call or account ID.
    EXPECT_TRUE(base::Is(st.error(), *tc.sentinel)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(tc.text));
    // Fresh dependencies for the next case.
    d.Refer = f.Sip;
    d.Access = nullptr;
    f.Access->SetEnabled(true);
    f.Access->Allow("transferBlind");
  }
  // Each refusal has to come before the REFER and before any state change or event, so one check
  // after the loop covers all the rows.
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kRefer), 0u);
  EXPECT_EQ(StateOf(est.ID), call::State::Established);
  EXPECT_EQ(StateOf(ringing.ID), call::State::IncomingRinging);
  EXPECT_TRUE(f.Bus->Names().empty());
}

TEST_F(TransferTest, BlindTransferWhoseReferFailsRestoresTheCall) {
  auto c = Outgoing(call::State::OnHold);
  f.Sip->Fail(ts::FakeSip::kRefer, ts::FakeSip::FinalResponse(403, "Forbidden"));
  auto st = BlindTransfer{d}.Execute(kBg, {c.ID.String(), "sip:eve@elsewhere.example.org"});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("transfer: refer: "));
  // A full SIP address is passed on as it stands, even with a host other than the account's.
  EXPECT_EQ(f.Sip->Last(ts::FakeSip::kRefer)->Refer.Target, "sip:eve@elsewhere.example.org");
  // The call returns to the state it had before the attempt, here OnHold and not simply
  // Established.
  EXPECT_EQ(StateOf(c.ID), call::State::OnHold);
  // The transfer is announced before the REFER is sent, so a REFER that fails at once still yields
  // both events, in this order.
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:transferring", "call:transferFailed"));
  // The event carries code 0 although the REFER was answered with 403; the answer itself is
  // reported through the returned error.
  EXPECT_EQ(f.Bus->Last<call::EventCallTransferFailed>()->Code, 0);
}

// ---------------------------------------------------------------- attended

TEST_F(TransferTest, AttendedTransferInEitherOrderRefersThePrimaryWithReplaces) {
  // Call locks are taken in one global order whatever the roles, so both role orders are tried. In
  // the second round the primary is the later call, which is on hold, and the consult is the
  // earlier, established one.
  for (bool primaryFirst : {true, false}) {
    SCOPED_TRACE(primaryFirst ? "primary sorts first" : "consult sorts first");
    auto first = Outgoing();
    auto second = Outgoing(call::State::OnHold);
    const TestCall& primary = primaryFirst ? first : second;
    const TestCall& consult = primaryFirst ? second : first;
    // Replaces is set for the consult's dialog only, so finding this text in the REFER proves
    // which dialog was asked for it.
    f.Sip->SetReplaces(consult.Dialog, "abc@host;to-tag=1;from-tag=2");

    ASSERT_TRUE(AttendedTransfer{d}.Execute(kBg, {primary.ID.String(), consult.ID.String()}).has_value());

    auto refer = f.Sip->Last(ts::FakeSip::kRefer);
    ASSERT_TRUE(refer.has_value());
    EXPECT_EQ(refer->Dialog, primary.Dialog);
    // The target is the address of the consult call's peer, and the REFER travels on the primary's
    // dialog.
    EXPECT_EQ(refer->Refer, (vport::ReferTarget{"sip:bob@pbx.example.com", "abc@host;to-tag=1;from-tag=2"}));
    EXPECT_EQ(StateOf(primary.ID), call::State::Transferring);
    EXPECT_NE(StateOf(consult.ID), call::State::Transferring);
    // The pair is kept from the primary to the consult, so that the later progress of the REFER
    // can find the second call to end.
    EXPECT_EQ(registry->TransferPair(primary.ID), consult.ID);
    EXPECT_EQ(f.Bus->Last<call::EventCallTransferring>()->CallID, primary.ID);
  }
}

TEST_F(TransferTest, AttendedTransferRefusalsAskNothingOfTheSipLayer) {
  auto a = Outgoing();
  auto other = OtherAccountCall();
  auto ringing = Incoming();
  struct Case {
    const char* name;
    std::string primary, consult;
    const base::Sentinel* sentinel;
    const char* text;
  } cases[] = {
      {"same call", a.ID.String(), a.ID.String(), &call::ErrValidation,
       "transfer: call: validation: primary and consult are the same call"},
      {"bad primary", "?", a.ID.String(), &ErrInvalidInput, "vorsa: invalid input: primary call id"},
      {"bad consult", a.ID.String(), "?", &ErrInvalidInput, "vorsa: invalid input: consult call id"},
      {"unknown consult", a.ID.String(), ts::TestULID(999), &ErrCallNotFound, "transfer: call "},
      {"different accounts", a.ID.String(), other.ID.String(), &call::ErrValidation, "transfer: "},
      {"consult ringing", a.ID.String(), ringing.ID.String(), &call::ErrInvalidState, "transfer: "},
  };
  // These rows need no arranging, since the two IDs alone cause the refusal. The established call
  // takes part in every row and has to come through unchanged.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = AttendedTransfer{d}.Execute(kBg, {tc.primary, tc.consult});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), *tc.sentinel)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(tc.text));
  }
  // Not even the Replaces value may be requested, so the checks on both calls have to come before
  // the first use of the SIP port.
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kReplaces), 0u);
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kRefer), 0u);
  EXPECT_EQ(StateOf(a.ID), call::State::Established);
  EXPECT_FALSE(registry->TransferPair(a.ID).has_value());
}

TEST_F(TransferTest, AttendedTransferWhoseReferFailsLeavesNoPair) {
  auto primary = Outgoing(call::State::OnHold);
  auto consult = Outgoing();
  f.Sip->Fail(ts::FakeSip::kRefer, base::Error("sip: transport closed"));
  auto st = AttendedTransfer{d}.Execute(kBg, {primary.ID.String(), consult.ID.String()});
  ASSERT_FALSE(st.has_value());
  // The transport's own message is kept whole behind the prefixes of the use case and of the step
  // that failed.
  EXPECT_EQ(st.error().Message(), "transfer: refer: sip: transport closed");
  EXPECT_EQ(StateOf(primary.ID), call::State::OnHold);
  // A pair left behind would tie the consult call to a transfer that is no longer running.
  EXPECT_FALSE(registry->TransferPair(primary.ID).has_value());
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:transferring", "call:transferFailed"));
  EXPECT_EQ(f.Bus->Last<call::EventCallTransferFailed>()->Code, 0);
}

TEST_F(TransferTest, AttendedTransferGatesAreOutboundThenPermission) {
  auto a = Outgoing();
  auto b = Outgoing();
  d.Access = f.Access;
  // Switching off outbound alone is enough to refuse the transfer, and the message names outbound
  // rather than the whole module.
  f.Access->SetOutbound(false);
  auto st = AttendedTransfer{d}.Execute(kBg, {a.ID.String(), b.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "vorsa: module disabled: vorsa outbound");
  // Outbound has to be back on, or the permission denied next would not be the reason for the
  // refusal.
  f.Access->SetOutbound(true);
  f.Access->Deny("transferAttended");
  st = AttendedTransfer{d}.Execute(kBg, {a.ID.String(), b.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrPermissionDenied));
}

// Two transfers naming the same calls in opposite orders must lock them in
// one global order; otherwise they deadlock (and ThreadSanitizer reports the
// inversion even when the timing spares us).
TEST_F(TransferTest, OppositeArgumentOrdersDoNotDeadlock) {
  auto a = Outgoing();
  auto b = Outgoing();
  // With each REFER failing, the calls go back to Established after a round, so the following
  // rounds can take the locks again instead of being refused for their state.
  f.Sip->FailAlways(ts::FakeSip::kRefer, base::Error("sip: no route"));
  auto run = [&](const call::ID& p, const call::ID& c) {
    // Single results are dropped because they depend on how the threads interleave; only the end
    // state counts.
    for (int i = 0; i < 200; ++i) (void)AttendedTransfer{d}.Execute(kBg, {p.String(), c.String()});
  };
  std::thread t1(run, a.ID, b.ID);
  std::thread t2(run, b.ID, a.ID);
  // A deadlock would show up as a join that does not return.
  t1.join();
  t2.join();
  EXPECT_EQ(StateOf(a.ID), call::State::Established);
  EXPECT_EQ(StateOf(b.ID), call::State::Established);
  EXPECT_FALSE(registry->TransferPair(a.ID).has_value());
  EXPECT_FALSE(registry->TransferPair(b.ID).has_value());
}

// ---------------------------------------------------------------- join

TEST_F(TransferTest, JoinResumesAHeldLegThenBridges) {
  // Only one leg is held, so exactly one re-INVITE is expected, on that leg's dialog.
  auto a = Outgoing(call::State::OnHold);
  auto b = Outgoing();
  ASSERT_TRUE(JoinLegs{d}.Execute(kBg, {a.ID.String(), b.ID.String()}).has_value());

  EXPECT_EQ(StateOf(a.ID), call::State::Established);
  auto reinvites = f.Sip->RequestsOf(ts::FakeSip::kReInvite);
  ASSERT_EQ(reinvites.size(), 1u);
  EXPECT_EQ(reinvites[0].Dialog, a.Dialog);
  auto ops = f.Media->Ops();
  auto resume = std::find(ops.begin(), ops.end(), "SetHold " + a.Media + " false");
  auto join = std::find_if(ops.begin(), ops.end(), [](const std::string& s) { return s.starts_with("Join"); });
  ASSERT_NE(resume, ops.end());
  ASSERT_NE(join, ops.end());
  // Both iterators point into the same list of operations, so the smaller one happened first: the
  // leg is taken off hold before it is mixed.
  EXPECT_LT(resume, join);
  EXPECT_EQ(f.Media->Session(a.Media)->JoinedWith.count(b.Media), 1u);
  // The link is recorded from both sides, so either call can be named later to undo the bridge.
  EXPECT_EQ(registry->JoinedWith(a.ID), b.ID);
  EXPECT_EQ(registry->JoinedWith(b.ID), a.ID);

  auto joined = f.Bus->OfType<call::EventCallJoined>();
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0]->CallID, a.ID);
  EXPECT_EQ(joined[0]->With, b.ID);
  EXPECT_EQ(joined[1]->CallID, b.ID);
  EXPECT_EQ(joined[1]->With, a.ID);
  // Each leg gets its own event naming the other, and the two share one timestamp.
  EXPECT_EQ(joined[0]->At, joined[1]->At);
}

TEST_F(TransferTest, JoinRefusals) {
  auto held = Outgoing(call::State::OnHold);
  auto noMedia = Outgoing(call::State::Established, false);
  auto est = Outgoing();
  auto ringing = Incoming();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string a, b;
    const base::Sentinel* sentinel;
    const char* text;
  } cases[] = {
      {"no bridge", [&] { d.Bridge = nullptr; }, est.ID.String(), held.ID.String(), &ErrInvalidInput,
       "join: vorsa: invalid input: media bridge not wired"},
      {"itself", [] {}, est.ID.String(), est.ID.String(), &call::ErrValidation,
       "join: call: validation: a leg cannot join itself"},
      {"bad id", [] {}, est.ID.String(), "", &ErrInvalidInput, "vorsa: invalid input: call id"},
      {"ringing leg", [] {}, est.ID.String(), ringing.ID.String(), &call::ErrInvalidState, "join: "},
      {"permission", [&] { d.Access = f.Access; f.Access->Deny("pendulum"); }, est.ID.String(), held.ID.String(),
       &ErrPermissionDenied, "vorsa: permission denied: pendulum"},
  };
  // The held call is an argument of the rows without a bridge port or permission, so a resume that
  // ran before those checks would show in the state check after the loop.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.arrange();
    auto st = JoinLegs{d}.Execute(kBg, {tc.a, tc.b});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), *tc.sentinel)) << st.error().Message();
    EXPECT_THAT(st.error().Message(), ::testing::StartsWith(tc.text));
    d.Bridge = f.Media;
    d.Access = nullptr;
    f.Media->ClearFailures();
  }
  EXPECT_EQ(StateOf(held.ID), call::State::OnHold);  // never resumed by a refused join

  // Missing media is found after the held leg was resumed; it stays resumed.
  auto st = JoinLegs{d}.Execute(kBg, {held.ID.String(), noMedia.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "join: both legs need live media");
  EXPECT_EQ(StateOf(held.ID), call::State::Established);

  // The held leg was resumed by the attempt above and both legs have media, so this join gets as
  // far as the bridge itself.
  f.Media->Fail(ts::FakeMediaEngine::kJoin, base::Error("mixer full"));
  st = JoinLegs{d}.Execute(kBg, {held.ID.String(), est.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "join: bridge: mixer full");
  // The registry link and the events come only after the bridge has succeeded; a failed one leaves
  // neither.
  EXPECT_FALSE(registry->JoinedWith(est.ID).has_value());
  EXPECT_EQ(f.Bus->Count("call:joined"), 0u);
}

// ---------------------------------------------------------------- unjoin and leave

TEST_F(TransferTest, UnjoinHoldsThePartnerEvenWhenTheBridgeFails) {
  auto [a, b] = Bridged();
  f.Media->Fail(ts::FakeMediaEngine::kUnjoin, base::Error("mixer gone"));
  // The call named is the one to keep, so naming b puts a on hold.
  ASSERT_TRUE(UnjoinLegs{d}.Execute(kBg, {b.ID.String()}).has_value());

  // The bridge's failure is logged once and not returned, and the rest of the unjoin still goes
  // ahead.
  EXPECT_EQ(f.LogRecords.WithMessage("unjoin: bridge").size(), 1u);
  EXPECT_FALSE(registry->JoinedWith(a.ID).has_value());
  auto unjoined = f.Bus->OfType<call::EventCallUnjoined>();
  ASSERT_EQ(unjoined.size(), 2u);
  // The kept call is announced first, then its partner.
  EXPECT_EQ(unjoined[0]->CallID, b.ID);
  EXPECT_EQ(unjoined[1]->CallID, a.ID);
  EXPECT_EQ(StateOf(b.ID), call::State::Established);
  EXPECT_EQ(StateOf(a.ID), call::State::OnHold);
  EXPECT_EQ(f.Sip->Last(ts::FakeSip::kReInvite)->Dialog, a.Dialog);
}

TEST_F(TransferTest, UnjoinAndLeaveOfACallNotInABridge) {
  auto c = Outgoing();
  auto st = UnjoinLegs{d}.Execute(kBg, {c.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unjoin: call " + c.ID.String() + " is not in a bridge");
  st = LeaveJoined{d}.Execute(kBg, {c.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "leave: call " + c.ID.String() + " is not in a bridge");
  // Without the bridge port the same call is refused with ErrInvalidInput.
  d.Bridge = nullptr;
  st = UnjoinLegs{d}.Execute(kBg, {c.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput));
  EXPECT_TRUE(f.Bus->Names().empty());
  EXPECT_EQ(StateOf(c.ID), call::State::Established);
}

TEST_F(TransferTest, LeaveHandsThePeersToEachOther) {
  auto [a, b] = Bridged();
  // The call named to leave is the primary, so the Replaces has to come from its partner's dialog.
  f.Sip->SetReplaces(b.Dialog, "b-dialog");
  ASSERT_TRUE(LeaveJoined{d}.Execute(kBg, {a.ID.String()}).has_value());

  EXPECT_TRUE(f.Media->Session(a.Media)->JoinedWith.empty());
  EXPECT_FALSE(registry->JoinedWith(a.ID).has_value());
  // Both legs are announced as unjoined before the transfer starts, because the bridge is
  // dissolved first.
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:unjoined", "call:unjoined", "call:transferring"));
  auto refer = f.Sip->Last(ts::FakeSip::kRefer);
  ASSERT_TRUE(refer.has_value());
  EXPECT_EQ(refer->Dialog, a.Dialog);
  EXPECT_EQ(refer->Refer.Replaces, "b-dialog");
  EXPECT_EQ(registry->TransferPair(a.ID), b.ID);
}

TEST_F(TransferTest, LeaveWhoseTransferIsRefusedStaysUnbridged) {
  auto [a, b] = Bridged();
  d.Access = f.Access;
  // Outbound is a gate of the attended transfer, reached only after the bridge has been dissolved,
  // so the refusal does not bring the bridge back.
  f.Access->SetOutbound(false);
  auto st = LeaveJoined{d}.Execute(kBg, {a.ID.String()});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrModuleDisabled));
  EXPECT_FALSE(registry->JoinedWith(a.ID).has_value());
  // Unlike UnjoinLegs, leaving puts neither leg on hold, so both calls are still Established after
  // the refusal.
  EXPECT_EQ(StateOf(a.ID), call::State::Established);
  EXPECT_EQ(StateOf(b.ID), call::State::Established);
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kRefer), 0u);
}

}  // namespace
}  // namespace tovu::usecase
