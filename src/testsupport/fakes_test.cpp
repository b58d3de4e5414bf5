/*
 * Checks the fakes in two ways: through a small call controller that drives several of them
 * together, and by calling single fakes directly. In the first kind, a test places a call, the
 * controller opens a media session and sends an INVITE, and the test then plays the far end on the
 * SIP fake, which calls back into the controller as its event sink. The controller must therefore
 * be attached before any far-end event. Handles such as out-1, in-1 and media-1 are predictable,
 * so the tests spell them out.
 */
#include "testsupport/fakes.hpp"

#include <gtest/gtest.h>

#include "domain/shared/ulid/ulid.hpp"

namespace tovu::testsupport {
namespace {

const base::Context kCtx = base::Context::Background();

// A minimal stand-in for call control, wired the way the real use cases
// are: it places a call, applies the answer to the media session and
// publishes what happened; incoming INVITEs ring.
class ToyCalls final : public vport::SipEventSink {
 public:
  explicit ToyCalls(PortFakes& f) : f_(f) {}

  // Opens the media session first because the INVITE carries its local SDP. The handle returned is
  // the SIP dialog's; the session stays private to media_.
  base::Result<vport::DialogHandle> Place(const account::SipAccount& a, std::string target) {
    auto session = f_.Media->CreateSession(kCtx, vport::SessionSpec{f_.IDs->NewID(), "", false, ""});
    if (!session) return base::Fail(session.error());
    vport::InviteRequest req;
    req.Account = vport::SnapshotOf(a);
    req.Target = std::move(target);
    req.SDP = vport::SdpOf(session->Local.SDP);
    auto h = f_.Sip->Invite(kCtx, req);
    if (!h) {
      // No dialog exists for this session, so no later DialogEnded could close it; without this
      // line it would stay open.
      f_.Media->Close(session->Handle);
      return h;
    }
    // The dialog handle is known only once Invite has returned. Later events name just the dialog,
    // and this entry leads them to the session.
    media_[*h] = session->Handle;
    return h;
  }

  void OnDialogStateChanged(const base::Context& ctx, const vport::DialogStateChange& c) override {
    // An answer that carries no SDP falls through here: nothing is applied and no answered event
    // is published.
    if (c.Kind == vport::DialogAnswered && c.SDP) {
      auto applied = f_.Media->ApplyRemoteSdp(ctx, media_[c.Dialog], vport::RemoteSdp{c.SDP->Body});
      // Only ErrIncompatibleSdp leads to a BYE. The return after it keeps call:answered from being
      // published for a call that is being hung up.
      if (!applied && base::Is(applied.error(), vport::ErrIncompatibleSdp)) {
        (void)f_.Sip->Bye(ctx, c.Dialog);
        return;
      }
      f_.Bus->Publish(std::make_shared<call::EventCallAnswered>(call::ID(c.Dialog), f_.Clock->Now()));
    }
    if (c.Kind == vport::DialogEnded) f_.Media->Close(media_[c.Dialog]);
  }
  // Starts the ring and sends 180 itself, then returns a default decision, whose Action is
  // ActionRing as the incoming test checks.
  vport::InviteDecision OnIncomingInvite(const base::Context& ctx, const vport::IncomingInvite& inv) override {
    (void)f_.Ring->StartRing(ctx, {});
    (void)f_.Sip->Respond(ctx, inv.Dialog, 180, "Ringing", std::nullopt);
    return vport::InviteDecision{};
  }
  void OnIncomingMessage(const base::Context&, const vport::IncomingMessage&) override {}
  bool OnIncomingRefer(const base::Context&, const vport::IncomingRefer&) override { return false; }
  void OnMwiNotify(const base::Context&, const vport::MwiSummary&) override {}
  void OnRegistrationStateChanged(const base::Context&, const vport::RegStateChange&) override {}
  void OnUcNotify(const base::Context&, const vport::UcEvent&) override {}

 private:
  PortFakes& f_;
  // Sessions of outgoing calls by dialog, filled in Place and read by OnDialogStateChanged.
  std::map<vport::DialogHandle, vport::MediaSessionHandle> media_;
};

class FakesTest : public ::testing::Test {
 protected:
  PortFakes f;
  // Holds f by reference, so it has to be declared after f: members are built in this order and
  // destroyed in reverse.
  ToyCalls calls{f};
  void SetUp() override { f.Sip->Attach(calls); }
};

// Follows one call from INVITE to the far end's BYE. Each far-end step is a call on the SIP fake,
// which reaches the toy through the sink attached in SetUp.
TEST_F(FakesTest, OutgoingCallRoundTrip) {
  auto a = TestAccount();
  auto h = calls.Place(a, "sip:bob@example.com");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(*h, "out-1");

  auto invite = f.Sip->LastInvite();
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->Dialog, "out-1");
  EXPECT_EQ(invite->Invite.Target, "sip:bob@example.com");
  EXPECT_EQ(invite->Invite.Account.AccountID, a.ID().String());
  EXPECT_EQ(invite->SDP->ContentType, "application/sdp");
  EXPECT_EQ(invite->SDP->Body, f.Media->Session("media-1")->Local.SDP);

  f.Sip->Ringing(*h);
  f.Sip->Answer(*h);
  auto session = f.Media->Session("media-1");
  ASSERT_EQ(session->RemoteSdps.size(), 1u);
  EXPECT_EQ(session->RemoteSdps[0], FakeSip::AnswerSdp());
  EXPECT_EQ(f.Bus->Names(), std::vector<std::string>{"call:answered"});
  EXPECT_EQ(f.Bus->Last<call::EventCallAnswered>()->At, f.Clock->Now());

  // DialogEnded makes the toy close media-1, so no session is left open. Ringing, Answer and
  // PeerBye are the far end's steps and leave no journal line of their own.
  f.Sip->PeerBye(*h);
  EXPECT_EQ(f.Media->OpenCount(), 0u);
  // The journal keeps the order across the fakes.
  EXPECT_EQ(f.Journal->Entries(),
            (std::vector<std::string>{"media: CreateSession media-1", "sip: INVITE out-1",
                                      "media: ApplyRemoteSdp media-1", "bus: call:answered",
                                      "media: Close media-1"}));
  EXPECT_FALSE(f.Sip->Live(*h));
  // A BYE on a dialog the far end already ended is refused.
  EXPECT_FALSE(f.Sip->Bye(kCtx, *h).has_value());
}

TEST_F(FakesTest, ScriptedFailures) {
  auto a = TestAccount();

  // The INVITE cannot be sent: nothing minted, the session is closed again.
  f.Sip->Fail(FakeSip::kInvite, base::Error("sip: no route"));
  auto h = calls.Place(a, "sip:bob@example.com");
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Message(), "sip: no route");
  EXPECT_EQ(f.Media->OpenCount(), 0u);
  EXPECT_EQ(f.Sip->Count(FakeSip::kInvite), 1u);  // recorded all the same

  // An answer the engine refuses: the toy hangs up.
  h = calls.Place(a, "sip:bob@example.com");
  // The scripted failure was used up by the first INVITE, so this one goes through. It gets out-1
  // because the failed attempt took no number.
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, "out-1");
  // Incompatible() has to match ErrIncompatibleSdp under base::Is, since the toy hangs up for that
  // error alone.
  f.Media->Fail(FakeMediaEngine::kApplyRemoteSdp, FakeMediaEngine::Incompatible());
  f.Sip->Answer(*h);
  EXPECT_EQ(f.Sip->Count(FakeSip::kBye), 1u);
  EXPECT_EQ(f.Bus->Count("call:answered"), 0u);

  // A non-2xx final response carries its code and reason.
  f.Sip->Fail(FakeSip::kReInvite, FakeSip::FinalResponse(488, "Not Acceptable Here"));
  auto st = f.Sip->ReInvite(kCtx, "out-1", vport::SdpOf("v=0"));
  ASSERT_FALSE(st.has_value());
  // base::As finds the typed SipResult inside the error, which lets a caller tell a final response
  // such as 488 from a plain send failure.
  ASSERT_NE(base::As<vport::SipResult>(st.error()), nullptr);
  EXPECT_EQ(*base::As<vport::SipResult>(st.error()), (vport::SipResult{488, "Not Acceptable Here"}));
}

TEST_F(FakesTest, IncomingInviteRingsAndHandlesAreChecked) {
  vport::IncomingInvite inv;
  inv.From = "sip:carol@example.com";
  // Offer runs the toy's OnIncomingInvite and hands back its decision, so the ring and the 180
  // have already happened when it returns.
  auto d = f.Sip->Offer(inv);
  EXPECT_EQ(d.Action, vport::ActionRing);
  EXPECT_TRUE(f.Ring->Ringing());
  auto responses = f.Sip->Responses("in-1");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Code, 180);

  // Incoming dialogs cannot be canceled; unknown handles are refused.
  EXPECT_FALSE(f.Sip->Cancel(kCtx, "in-1").has_value());
  EXPECT_FALSE(f.Sip->Respond(kCtx, "in-9", 200, "OK", std::nullopt).has_value());
  // The earlier 180 was provisional and left the dialog open to this response; the final 486 ends
  // it, so Live turns false.
  EXPECT_TRUE(f.Sip->Respond(kCtx, "in-1", 486, "Busy Here", std::nullopt).has_value());
  EXPECT_FALSE(f.Sip->Live("in-1"));
}

TEST(FakeMediaEngine, SessionsHoldJoinAndDtmf) {
  FakeMediaEngine m;
  auto s1 = m.CreateSession(kCtx, {"call-1", "", false, ""});
  auto s2 = m.CreateSession(kCtx, {"call-2", "sdes-optional", false, "v=0"});
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s1->Handle, "media-1");
  // The second field of the spec comes back as the SRTP mode of the local description.
  EXPECT_EQ(s2->Local.SrtpMode, "sdes-optional");

  // Hold and resume give texts that differ only in the direction.
  auto held = m.SetHold("media-1", true);
  auto resumed = m.SetHold("media-1", false);
  ASSERT_TRUE(held && resumed);
  std::string h = held->SDP;
  // Both direction lines are 10 characters long. Were a=sendonly missing, find would give npos and
  // replace would throw, failing the test.
  h.replace(h.find("a=sendonly"), 10, "a=sendrecv");
  EXPECT_EQ(h, resumed->SDP);
  EXPECT_EQ(resumed->SDP, s1->Local.SDP);

  EXPECT_FALSE(m.Join("media-1", "media-1").has_value());
  EXPECT_TRUE(m.Join("media-1", "media-2").has_value());
  // Joining is mutual: the call named media-1 first, yet media-2 lists it as well. Joining a
  // session to itself is refused.
  EXPECT_EQ(m.Session("media-2")->JoinedWith.count("media-1"), 1u);

  // The switch is per session: media-2 now refuses DTMF while media-1 still sends it.
  m.SetTelephoneEvent("media-2", false);
  auto dtmf = m.SendDtmf("media-2", U'5');
  ASSERT_FALSE(dtmf.has_value());
  EXPECT_TRUE(base::Is(dtmf.error(), vport::ErrNoTelephoneEvent));
  EXPECT_TRUE(m.SendDtmf("media-1", U'#').has_value());
  EXPECT_EQ(m.Session("media-1")->Dtmf, std::vector<char32_t>{U'#'});

  // An unknown handle gives default statistics here, not an error as AnswerReoffer does below.
  EXPECT_EQ(m.Stats("nope"), vport::QualityStats{});
  EXPECT_FALSE(m.EnableVideo(kCtx, "media-1", "").has_value());
  auto first = m.AnswerReoffer(kCtx, "media-1", "offer-1");
  auto second = m.AnswerReoffer(kCtx, "media-1", "offer-2");
  ASSERT_TRUE(first.has_value() && second.has_value());
  // The second number on an SDP origin line is the session version, which rises with each new
  // answer: 2 for offer-1, then 3 for offer-2. The trailing space stops 2 from matching 20.
  EXPECT_NE(first->SDP.find("o=tovu 1 2 "), std::string::npos) << first->SDP;
  EXPECT_NE(second->SDP.find("o=tovu 1 3 "), std::string::npos) << second->SDP;
  EXPECT_EQ(m.Session("media-1")->Local.SDP, second->SDP);
  EXPECT_EQ(m.Session("media-1")->Reoffers, (std::vector<std::string>{"offer-1", "offer-2"}));
  EXPECT_FALSE(m.AnswerReoffer(kCtx, "nope", "offer").has_value());
  m.SetLocalIP("");
  EXPECT_FALSE(m.Reanchor("media-1").has_value());
  m.Close("media-1");
  EXPECT_FALSE(m.SetMute("media-1", true).has_value());
  // The operation log outlives the session: media-1 is closed by now, and its creation is still
  // the first entry.
  EXPECT_EQ(m.Ops().front(), "CreateSession media-1");
}

TEST(FakeStores, HistoryUnitOfWorkAndAccounts) {
  FakeHistoryLog log;
  FakeUnitOfWork uow;
  // Builds entries that differ only in ID. They share one StartTime, so the order checked below
  // cannot come from the time.
  auto entry = [](std::uint64_t n) {
    history::CallLogInput in;
    in.ID = TestULID(n);
    in.Peer = "sip:bob@example.com";
    in.Result = history::Result::Missed;
    in.StartTime = FakeClock::DefaultStart();
    return *history::NewCallLogEntry(in);
  };
  ASSERT_TRUE(log.Append(kCtx, entry(1)));
  // A nested transaction joins the outer one; the inner failure rolls back once.
  auto st = uow.WithinTx(kCtx, [&](const base::Context& tx) {
    EXPECT_TRUE(log.Append(tx, entry(2)));
    // The inner failure is also the outer function's result, so the outer transaction sees it and
    // rolls back.
    return uow.WithinTx(tx, [](const base::Context&) -> base::Status { return base::Fail(base::Error("boom")); });
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(uow.Rollbacks(), 1);
  EXPECT_EQ(uow.Commits(), 0);
  ASSERT_TRUE(log.Append(kCtx, entry(1)));  // known ID: ignored
  // One flag for each stored entry: 1 came in with the plain context, 2 with the transaction's.
  // The repeated entry 1 adds no flag.
  EXPECT_EQ(log.AppendedInTx(), (std::vector<bool>{false, true}));
  auto listed = log.List(kCtx, 0);
  // Entry 2 is still listed after the rollback: the unit of work counts outcomes but does not undo
  // what the log stored. A limit of 0 returns everything.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].ID(), TestULID(2));  // newest first
  EXPECT_EQ(log.List(kCtx, 1).size(), 1u);

  FakeAccountRepo accounts;
  ASSERT_TRUE(accounts.Save(kCtx, TestAccount(2)));
  auto again = accounts.Save(kCtx, TestAccount(1));  // a second default outbound
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), account::ErrDefaultTaken));
  // The refused save left nothing behind, so the same ID can be stored once it no longer claims
  // the default.
  ASSERT_TRUE(accounts.Save(kCtx, TestAccount(1, [](auto& o) { o.DefaultOutbound = false; })));
  auto all = accounts.List(kCtx);
  ASSERT_EQ(all->size(), 2u);
  // Account 1 was saved after account 2 and still comes first, so the order is not that of saving.
  EXPECT_EQ((*all)[0].ID().String(), TestULID(1));  // oldest first
  auto missing = accounts.ByID(kCtx, account::ID(TestULID(9)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), sport::ErrNotFound));
}

TEST(FakeIDs, ValidSortedIdentifiersAfterTheScript) {
  FakeIDs ids;
  // Scripted values come out first and as given, even when they are not valid ULIDs; generated
  // ones follow.
  ids.Script({"not-an-id"});
  EXPECT_EQ(ids.NewID(), "not-an-id");
  std::string prev;
  // One ULID character has 32 values, so 40 rising IDs cannot differ in the last character alone.
  for (int i = 0; i < 40; ++i) {
    std::string id = ids.NewID();
    EXPECT_TRUE(ulid::ParseStrict(id).has_value()) << id;
    EXPECT_LT(prev, id);
    prev = id;
  }
}

TEST(FakeRecordingSink, StatsAreSizeAndSha256) {
  FakeRecordingFiles files;
  auto created = files.Create("rec-1");
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->Path, "/recordings/rec-1.wav");
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  ASSERT_TRUE(created->Sink->Write(abc));
  auto stats = created->Sink->Stats();
  EXPECT_EQ(stats.SizeBytes, 3);
  // The published SHA-256 test vector for the bytes abc, so the digest is checked against a value
  // from outside this code.
  EXPECT_EQ(stats.Sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Sink returns the same sink that Create handed out, so the failure set here hits created->Sink.
  // Err keeps the cause after the write has failed.
  files.Sink("rec-1")->FailWrites(base::Error("disk full"));
  EXPECT_FALSE(created->Sink->Write(abc).has_value());
  ASSERT_TRUE(created->Sink->Err().has_value());
  EXPECT_EQ(created->Sink->Err()->Message(), "disk full");
}

TEST(ScheduleOn, TimersFireWhenTheTestAdvances) {
  PortFakes f;
  int fired = 0;
  auto schedule = f.Schedule();
  schedule(std::chrono::seconds(20), [&] { ++fired; });
  f.Scheduler->Advance(std::chrono::seconds(19));
  EXPECT_EQ(fired, 0);
  // 19 + 1 seconds lands exactly on the due time, which counts as due.
  f.Scheduler->Advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace tovu::testsupport
