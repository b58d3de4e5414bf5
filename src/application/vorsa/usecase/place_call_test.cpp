/*
 * Runs PlaceCall and DialVoicemail against fakes and checks what a run leaves behind: SIP
 * requests, media sessions, registry entries, bus events, history entries and log records. The
 * fixture offers d, the dependencies copied into the use case, and f, the fakes behind them; a
 * test changes these first and then calls Place. Tracking and access control are wired into d by
 * the tests that need them. Refusals are driven by a table, and the hang-up race by a SIP
 * transport that runs a hook before it forwards the INVITE.
 */
#include "application/vorsa/usecase/place_call.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::DepsFixture;
namespace ts = testsupport;

// The using declarations make these members public, because the arrange lambdas of kRefusals are
// no members of the fixture and still have to change it.
class PlaceCallTest : public DepsFixture {
 public:
  using DepsFixture::d;
  using DepsFixture::f;
  using DepsFixture::Outgoing;

 protected:
  // The use case is built anew from d for each call, so a change to d counts from the next Place
  // on.
  base::Result<std::string> Place(PlaceCallInput in) { return PlaceCall{d}.Execute(Context::Background(), in); }
  // Leaves AccountID empty, so the call goes out on the default outbound account.
  base::Result<std::string> Place(std::string target) {
    PlaceCallInput in;
    in.Target = std::move(target);
    return Place(in);
  }
};

// The plain successful path: holds first, then the INVITE, then the bound dialog and the
// announcement.
TEST_F(PlaceCallTest, HoldsOthersThenSendsTheInvite) {
  TestCall a = Outgoing();
  TestCall b = Outgoing();
  // Drops what setting up a and b has produced, so that the checks below see the new call's traces
  // alone.
  f.Bus->Clear();
  f.Journal->Clear();

  auto id = Place("1001");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  const call::ID cid(*id);

  // The others are held, each by its own re-INVITE, before the INVITE goes out.
  EXPECT_EQ(StateOf(a.ID), call::State::OnHold);
  EXPECT_EQ(StateOf(b.ID), call::State::OnHold);
  // The order counts too: a is held before b, and the single INVITE comes last.
  EXPECT_THAT(f.Journal->With("sip: "),
              ElementsAre("sip: REINVITE " + a.Dialog, "sip: REINVITE " + b.Dialog, HasSubstr("sip: INVITE")));

  auto invite = f.Sip->LastInvite();
  ASSERT_TRUE(invite.has_value());
  // The bare "1001" was completed on the account's registrar.
  EXPECT_EQ(invite->Invite.Target, "sip:1001@pbx.example.com");
  EXPECT_EQ(invite->Invite.Account.AccountID, ts::TestULID(1));
  auto media = registry->Media(cid);
  ASSERT_TRUE(media.has_value());
  // The INVITE must offer exactly what the media engine returned for this call's session.
  EXPECT_EQ(invite->Invite.SDP, vport::SdpOf(f.Media->Session(*media)->Local.SDP));
  EXPECT_EQ(f.Media->Session(*media)->Spec.RemoteOffer, "");
  EXPECT_TRUE(invite->Invite.CallHeaders.empty());  // no CallTrack: no tracking headers

  // The handle returned by Invite was bound to the call by FinishInvite.
  EXPECT_EQ(registry->Dialog(cid), invite->Dialog);
  // Sending the INVITE does not move the call on; no report from the far end has come in here.
  EXPECT_EQ(StateOf(cid), call::State::Dialing);
  EXPECT_EQ(f.Bus->Count("call:created"), 1u);
  EXPECT_EQ(f.Bus->Count("call:context"), 0u);
  EXPECT_TRUE(registry->WithSession(cid, [](media::MediaSession&) {}));
  auto placed = f.LogRecords.WithMessage("call placed");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(placed[0], "target"), "sip:1001@pbx.example.com");
  EXPECT_EQ(ts::RecordingHandler::AttrText(placed[0], "origin"), "unknown");
}

// A target that is already a SIP URI with a user keeps its own host and port instead of being
// completed on the registrar, and the options reach the INVITE unchanged.
TEST_F(PlaceCallTest, FullUriTargetAndInviteOptionsPassThrough) {
  PlaceCallInput in;
  in.Target = "sip:bob@other.example.org:5070";
  in.WithVideo = true;
  in.Replaces = "abc;to-tag=1;from-tag=2";
  in.Origin = "mcp";
  auto id = Place(in);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto invite = f.Sip->LastInvite();
  EXPECT_EQ(invite->Invite.Target, "sip:bob@other.example.org:5070");
  EXPECT_TRUE(invite->Invite.WithVideo);
  EXPECT_EQ(invite->Invite.Replaces, in.Replaces);
  EXPECT_TRUE(f.Media->Session(*registry->Media(call::ID(*id)))->Spec.WithVideo);
  EXPECT_EQ(ts::RecordingHandler::AttrText(f.LogRecords.WithMessage("call placed").at(0), "origin"), "mcp");
}

// A failed INVITE has to leave no call and no open session, just a history entry and the error.
TEST_F(PlaceCallTest, InviteFailureCleansUpSilently) {
  TestCall other = Outgoing();
  f.Bus->Clear();
  f.Sip->Fail(ts::FakeSip::kInvite, base::Error("transport down"));

  auto id = Place("1001");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(), "place call: invite: transport down");

  // Only the earlier call is left, and it stays held.
  EXPECT_EQ(registry->Len(), 1);
  EXPECT_EQ(StateOf(other.ID), call::State::OnHold);
  // Its media session was created and closed again.
  auto sessions = f.Media->Sessions();
  // One session belongs to the earlier call, the last one to the call that failed.
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_TRUE(sessions.back().Closed);
  // One failed entry; nothing announced about the new call.
  auto entries = f.History->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Result(), history::Result::Failed);
  EXPECT_EQ(entries[0].Peer(), "sip:1001@pbx.example.com");
  // The hold of the earlier call is announced, as it took place before the failure. The new call's
  // "call:created" was dropped with it.
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:held"));
}

// One way to be refused: arrange changes the fixture, then target is dialed.
struct RefusalCase {
  const char* name;
  // Runs before the counts are taken, so it may add calls of its own.
  std::function<void(PlaceCallTest&)> arrange;
  std::string target;
  const base::Sentinel* sentinel;  // may be null
  const char* text;                // a part of the error text
};

class PlaceCallRefusal : public PlaceCallTest, public ::testing::WithParamInterface<RefusalCase> {};

// Every refusal comes before a media session or a call exists.
TEST_P(PlaceCallRefusal, NothingIsStarted) {
  const RefusalCase& tc = GetParam();
  tc.arrange(*this);
  // Taken after arrange, because the line-limit rows start calls that must not be mistaken for the
  // refused one.
  const int before = registry->Len();
  const std::size_t sessions = f.Media->OpenCount();

  auto id = Place(tc.target);
  ASSERT_FALSE(id.has_value());
  // The media row has no sentinel: its error is a plain one from the engine and is recognised by
  // its text.
  if (tc.sentinel != nullptr) {
    EXPECT_TRUE(base::Is(id.error(), *tc.sentinel)) << id.error().Message();
  }
  EXPECT_THAT(id.error().Message(), HasSubstr(tc.text));
  EXPECT_EQ(registry->Len(), before);
  EXPECT_EQ(f.Media->OpenCount(), sessions);
  // Zero in the line-limit rows as well, since Outgoing sets up its calls without going through
  // Invite on the fake.
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kInvite), 0u);
  EXPECT_EQ(f.History->Entries().size(), 0u);
}

const RefusalCase kRefusals[] = {
    {"OutboundDisabled", [](PlaceCallTest& t) {
       // The access fake is put into d by the rows that restrict something; the others run without
       // this step.
       t.f.Access->SetOutbound(false);
       t.d.Access = t.f.Access;
     }, "1001", &ErrModuleDisabled, "vorsa: module disabled: vorsa outbound"},
    {"DialDenied", [](PlaceCallTest& t) {
       t.f.Access->Deny("dial");
       t.d.Access = t.f.Access;
     }, "1001", &ErrPermissionDenied, "vorsa: permission denied: dial"},
    {"NoDefaultAccount", [](PlaceCallTest& t) {
       // Stores account 1 again without the default flag, so that the empty AccountID finds no
       // account to fall back on.
       t.f.Accounts->Put(ts::TestAccount(1, [](auto& o) { o.DefaultOutbound = false; }));
     }, "1001", &ErrAccountNotFound, "no default outbound account"},
    {"BadTarget", [](PlaceCallTest&) {}, "10 01", &ErrInvalidInput, "target \"10 01\""},
    {"LineLimitDefault", [](PlaceCallTest& t) {
       // With Focus left as it is, four calls in dialing are enough to refuse a fifth.
       for (int i = 0; i < 4; ++i) t.Outgoing(call::State::Dialing, false);
     }, "1001", &call::ErrLineLimit, "place call: "},
    {"LineLimitExplicit", [](PlaceCallTest& t) {
       // One existing call fills a limit of 1, and the limit shows up in the error text.
       t.d.Focus.MaxConcurrent = 1;
       t.Outgoing(call::State::Dialing, false);
     }, "1001", &call::ErrLineLimit, "(max=1)"},
    {"MediaFailure", [](PlaceCallTest& t) {
       t.f.Media->Fail(ts::FakeMediaEngine::kCreateSession, base::Error("no audio device"));
     }, "1001", nullptr, "place call: media: no audio device"},
};

// The row's name becomes part of the test name, so it may hold letters and digits but no spaces.
INSTANTIATE_TEST_SUITE_P(Table, PlaceCallRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Five existing calls are more than the default limit admits; with -1 the sixth is still placed.
TEST_F(PlaceCallTest, NegativeLimitAdmitsAnyNumber) {
  d.Focus.MaxConcurrent = -1;
  for (int i = 0; i < 5; ++i) Outgoing(call::State::Dialing, false);
  EXPECT_TRUE(Place("1001").has_value());
  EXPECT_EQ(registry->Len(), 6);
}

// ---------------------------------------------------------------- tracking

TEST_F(PlaceCallTest, TrackingHeadersOnlyForNonEmptyIDs) {
  d.Track = f.Track;
  // The four values are CtrlID, HistID, CtrlUUID and HistUUID, in this order. Leaving the UUIDs
  // empty must suppress their four headers.
  f.Track->SetIDs(vport::TrackIDs{"ctrl-1", "hist-1", "", ""});
  auto id = Place("1001");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_THAT(f.Sip->LastInvite()->Invite.CallHeaders,
              ElementsAre(Pair("X-Agent-CtrlID", "ctrl-1"), Pair("X-Agent-HistID", "hist-1")));
  // Without a CtrlUUID there is no context to stash or to announce, even though two headers were
  // sent.
  EXPECT_TRUE(registry->Context(call::ID(*id)).Empty());
  EXPECT_EQ(f.Bus->Count("call:context"), 0u);
}

TEST_F(PlaceCallTest, TrackedCallStashesAndAnnouncesItsContext) {
  d.Track = f.Track;
  f.Track->SetIDs(vport::TrackIDs{"ctrl-1", "hist-1", "cuuid", "huuid"});
  auto id = Place("1001");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // Six headers from four IDs: each UUID appears under a call header and under an agent header.
  EXPECT_THAT(f.Sip->LastInvite()->Invite.CallHeaders,
              ElementsAre(Pair("X-Call-CID", "cuuid"), Pair("X-Call-HID", "huuid"), Pair("X-Agent-CtrlID", "ctrl-1"),
                          Pair("X-Agent-HistID", "hist-1"), Pair("X-Agent-CtrlUUID", "cuuid"),
                          Pair("X-Agent-HistUUID", "huuid")));
  const vport::CallContext ctx = registry->Context(call::ID(*id));
  EXPECT_EQ(ctx.ContactID, "cuuid");
  EXPECT_EQ(ctx.HistoryID, "huuid");
  auto ev = f.Bus->Last<call::EventCallContext>();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->CallID, call::ID(*id));
  EXPECT_EQ(ev->ContactID, "cuuid");
  // An outgoing call's context event carries the two IDs but no name.
  EXPECT_EQ(ev->Name, "");
}

// The primary's stashed ContactID is what ties the consult call to it, so it has to be in the
// registry before the call is placed.
TEST_F(PlaceCallTest, ConsultCallRegistersAMovementOfThePrimary) {
  d.Track = f.Track;
  TestCall primary = Outgoing();
  vport::CallContext pc;
  pc.ContactID = "primary-cid";
  registry->StashContext(primary.ID, pc);
  // A CtrlUUID alone is enough to keep the code from falling through to RegisterOutbound.
  f.Track->SetIDs(vport::TrackIDs{"", "", "consult-cid", ""});

  PlaceCallInput in;
  in.Target = "1002";
  in.ConsultOfCallID = primary.ID.String();
  in.MovementType = "consult";
  ASSERT_TRUE(Place(in).has_value());
  auto regs = f.Track->Registrations();
  ASSERT_EQ(regs.size(), 1u);  // the movement gave a CtrlUUID: no outbound registration
  EXPECT_EQ(regs[0].Kind, "movement");
  EXPECT_EQ(regs[0].CID, "primary-cid");
  EXPECT_EQ(regs[0].Target, "sip:1002@pbx.example.com");
  EXPECT_EQ(regs[0].MovementType, "consult");
}

TEST_F(PlaceCallTest, TrackingFailureDialsWithoutHeaders) {
  d.Track = f.Track;
  // IDs are set although the fake fails, so that a leak of them into the headers would be noticed.
  f.Track->SetIDs(vport::TrackIDs{"ctrl-1", "hist-1", "cuuid", "huuid"});
  f.Track->Fail(base::Error("platform down"));
  ASSERT_TRUE(Place("1001").has_value());
  EXPECT_TRUE(f.Sip->LastInvite()->Invite.CallHeaders.empty());
  EXPECT_EQ(f.LogRecords.WithMessage("track: register outbound failed -- dialing without CID/HID").size(), 1u);
}

// A failed movement ends the tracking for this call: there is no second try as a plain outbound
// registration, and the call itself is still placed.
TEST_F(PlaceCallTest, MovementFailureDialsWithoutHeaders) {
  d.Track = f.Track;
  TestCall primary = Outgoing();
  vport::CallContext pc;
  pc.ContactID = "primary-cid";
  registry->StashContext(primary.ID, pc);
  f.Track->SetIDs(vport::TrackIDs{"ctrl-1", "hist-1", "cuuid", "huuid"});
  f.Track->Fail(base::Error("platform down"));
  PlaceCallInput in;
  in.Target = "1002";
  in.ConsultOfCallID = primary.ID.String();
  auto id = Place(in);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_TRUE(f.Sip->LastInvite()->Invite.CallHeaders.empty());
  // The fake records the failed attempt too, so the one entry is the movement.
  ASSERT_EQ(f.Track->Registrations().size(), 1u);  // no outbound registration after it
  auto logged = f.LogRecords.WithMessage("track: register movement failed -- dialing without CID/HID");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "err"), "platform down");
  EXPECT_TRUE(registry->Context(call::ID(*id)).Empty());
  EXPECT_EQ(f.Bus->Count("call:context"), 0u);
}

// The first text does not parse as a call ID; the second does, but no such call is registered.
TEST_F(PlaceCallTest, PrimaryCIDOfUnknownOrMalformedIDIsEmpty) {
  EXPECT_EQ(PlaceCall{d}.primaryCID("not-an-id"), "");
  EXPECT_EQ(PlaceCall{d}.primaryCID(ts::TestULID(99)), "");
}

// ---------------------------------------------------------------- hang-up race

// Forwards to the fake SIP layer; runs a hook while the INVITE is on its way.
class SlowInviteSip final : public vport::SipTransport {
 public:
  // Shares the fake with the fixture, so the requests can still be inspected through f.Sip.
  SlowInviteSip(std::shared_ptr<ts::FakeSip> sip, std::function<void()> hook)
      : sip_(std::move(sip)), hook_(std::move(hook)) {}
  base::Status Ack(const Context& c, const vport::DialogHandle& h) override { return sip_->Ack(c, h); }
  base::Status Bye(const Context& c, const vport::DialogHandle& h) override { return sip_->Bye(c, h); }
  base::Status Cancel(const Context& c, const vport::DialogHandle& h) override { return sip_->Cancel(c, h); }
  base::Result<vport::DialogHandle> Invite(const Context& c, const vport::InviteRequest& r) override {
    // Runs before the fake hands out a dialog handle, so a hang-up in the hook meets a call that
    // has none yet.
    hook_();
    return sip_->Invite(c, r);
  }
  base::Status ReInvite(const Context& c, const vport::DialogHandle& h, const vport::SdpBody& s) override {
    return sip_->ReInvite(c, h, s);
  }
  base::Status Register(const Context& c, const vport::AccountSnapshot& a) override { return sip_->Register(c, a); }
  base::Status Respond(const Context& c, const vport::DialogHandle& h, int code, std::string_view reason,
                       const std::optional<vport::SdpBody>& sdp) override {
    return sip_->Respond(c, h, code, reason, sdp);
  }
  base::Status Unregister(const Context& c, std::string_view a) override { return sip_->Unregister(c, a); }

 private:
  std::shared_ptr<ts::FakeSip> sip_;
  std::function<void()> hook_;
};

TEST_F(PlaceCallTest, HangupBeforeTheInviteLeftCancelsIt) {
  // HangupCall is built from the same d, so whatever it sends would also pass through this
  // transport and show up in f.Sip.
  d.Sip = std::make_shared<SlowInviteSip>(f.Sip, [this] {
    const std::vector<call::ID> ids = registry->IDs();
    // The call is already registered when Invite is entered, which is why a hang-up can find it
    // here.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(HangupCall{d}.Execute(Context::Background(), ids[0].String()).has_value());
  });
  auto id = Place("1001");
  // Placing still reports success and the ID, although the hang-up has already removed the call.
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(registry->Len(), 0);
  // The INVITE that went out after the hang-up is cancelled once, by its
  // handle, and nothing is sent for the handle it did not have yet.
  auto cancels = f.Sip->RequestsOf(ts::FakeSip::kCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].Dialog, f.Sip->LastInvite()->Dialog);
  EXPECT_TRUE(f.LogRecords.WithMessage("hangup: cancel failed").empty());
  // The hang-up wrote this entry. PlaceCall must not add a second one, as its failed entry belongs
  // to the path where Invite returns an error.
  ASSERT_EQ(f.History->Entries().size(), 1u);
  EXPECT_EQ(f.History->Entries()[0].Result(), history::Result::Missed);
}

// ---------------------------------------------------------------- voicemail

TEST_F(PlaceCallTest, DialVoicemailCallsTheMailbox) {
  // Account 2 is not the default, so a call on it proves that the given AccountID was used.
  f.Accounts->Put(ts::TestAccount(2, [](auto& o) {
    o.DefaultOutbound = false;
    o.VoicemailNumber = "8500";
  }));
  auto id = DialVoicemail{d}.Execute(Context::Background(), {ts::TestULID(2)});
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto invite = f.Sip->LastInvite();
  // The mailbox number is completed on the registrar like any other dialed number.
  EXPECT_EQ(invite->Invite.Target, "sip:8500@pbx.example.com");
  EXPECT_EQ(invite->Invite.Account.AccountID, ts::TestULID(2));
  EXPECT_EQ(ts::RecordingHandler::AttrText(f.LogRecords.WithMessage("call placed").at(0), "origin"), "voicemail");
}

TEST_F(PlaceCallTest, DialVoicemailRefusals) {
  // No mailbox number: refused before any media session.
  auto none = DialVoicemail{d}.Execute(Context::Background(), {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrInvalidInput));
  EXPECT_EQ(none.error().Message(), "vorsa: invalid input: account has no voicemail number configured");
  EXPECT_TRUE(f.Media->Sessions().empty());

  auto unknown = DialVoicemail{d}.Execute(Context::Background(), {ts::TestULID(7)});
  ASSERT_FALSE(unknown.has_value());
  // The added prefix must not hide the sentinel from base::Is.
  EXPECT_TRUE(base::Is(unknown.error(), ErrAccountNotFound));
  EXPECT_THAT(unknown.error().Message(), ::testing::StartsWith("dial voicemail: "));

  f.Access->SetOutbound(false);
  d.Access = f.Access;
  // The same input as in the first refusal now gives a different error, so the gate is checked
  // before the mailbox.
  auto gated = DialVoicemail{d}.Execute(Context::Background(), {});
  ASSERT_FALSE(gated.has_value());
  EXPECT_TRUE(base::Is(gated.error(), ErrModuleDisabled));
}

}  // namespace
}  // namespace tovu::usecase
