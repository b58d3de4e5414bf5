// Calls between the adapter and SIPp on loopback, over UDP and TCP: SIPp
// as callee (progress with PRACK, busy, 422, digest, cancel, a hang-up that
// crosses the answer, session refreshes and expiry) and as caller (answer,
// reject, cancel, ring time-out, 100rel, re-INVITE of no dialog, a flood
// against the ringing cap, re-offers, a session this side refreshes). The
// scenarios are in lab/sipp; skipped where SIPp is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <regex>

#include "infrastructure/vorsa/sip/callpeer_test.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;


class SippCalls : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    sipp_ = tp::Find("sipp");
    if (!sipp_) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
    adapter = callpeer::LoopbackAdapter(&sink, logs, [this](std::string_view) -> base::Result<std::string> {
      ++secret_reads;
      return std::string("secret");
    });
    ASSERT_TRUE(adapter);
    account.AccountID = "acc-1";
    account.AOR = "sip:alice@127.0.0.1";
    account.AuthUsername = "alice";
    account.SecretRef = "vault:alice";
    account.Registrar = "sip:127.0.0.1";
    account.Transport = Tcp() ? "tcp" : "udp";
    // A live line whose registrar is on loopback: SIPp's INVITEs pass the
    // screening of unsolicited requests.
    adapter->attachLine(account);
  }
  void TearDown() override {
    if (adapter) adapter->Stop();
  }

  bool Tcp() const { return std::string_view(GetParam()) == "TCP"; }

  std::vector<std::string> Args(const std::string& scenario, std::uint16_t port) const {
    std::vector<std::string> argv = {*sipp_};
    if (scenario == "uac" || scenario == "uas") {
      argv.insert(argv.end(), {"-sn", scenario});
    } else {
      argv.insert(argv.end(), {"-sf", (kLab / "sipp" / scenario).string()});
    }
    argv.insert(argv.end(), {"-i", "127.0.0.1", "-p", std::to_string(port), "-t", Tcp() ? "t1" : "u1", "-nostdin",
                             "-timeout", "30", "-timeout_error", "-trace_msg", "-message_file",
                             (dir.path() / "messages.log").string()});
    return argv;
  }

  std::unique_ptr<tp::Process> StartCallee(const std::string& scenario) {
    port = tp::FreePort();
    auto argv = Args(scenario, port);
    argv.insert(argv.end(), {"-m", "1"});
    auto p = std::make_unique<tp::Process>(argv, dir.path() / "sipp.log", dir.path());
    if (Tcp()) {
      EXPECT_TRUE(tp::WaitTcp(port, 5s));
    } else {
      std::this_thread::sleep_for(400ms);
    }
    return p;
  }

  std::unique_ptr<tp::Process> StartCaller(const std::string& scenario, std::vector<std::string> extra = {"-m", "1"}) {
    auto argv = Args(scenario, tp::FreePort());
    argv.insert(argv.begin() + 1, {"127.0.0.1:" + std::to_string(adapter->BoundPort()), "-s", "alice"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<tp::Process>(argv, dir.path() / "sipp.log", dir.path());
  }

  std::string Log() const {
    return tp::ReadFile(dir.path() / "sipp.log") + "\n--- messages ---\n" + tp::ReadFile(dir.path() / "messages.log");
  }

  port::InviteRequest Call() const {
    port::InviteRequest r;
    r.Account = account;
    r.Target = "sip:service@127.0.0.1:" + std::to_string(port) + (Tcp() ? ";transport=tcp" : "");
    r.SDP = port::SdpOf(std::string(kOffer));
    return r;
  }

  std::vector<port::DialogStateChange> ChangesOf(const std::string& h) const { return callpeer::ChangesOf(sink, h); }
  std::vector<port::DialogEventKind> KindsOf(const std::string& h) const { return callpeer::KindsOf(sink, h); }
  bool WaitKind(const std::string& h, port::DialogEventKind k, std::chrono::seconds limit = 10s) const {
    return callpeer::WaitKind(sink, h, k, limit);
  }
  std::size_t TableSize() const { return CallOps::Table(*adapter).Size(); }

  std::optional<std::string> sipp_;
  tp::TempDir dir;
  std::uint16_t port = 0;
  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  std::atomic<int> secret_reads{0};
  port::AccountSnapshot account;
  std::shared_ptr<Adapter> adapter;
};

INSTANTIATE_TEST_SUITE_P(Transports, SippCalls, ::testing::Values("UDP", "TCP"));

// ---------------------------------------------------------------- outgoing

TEST_P(SippCalls, ProgressReliableProvisionalAndAnswer) {
  auto sipp = StartCallee("uas_progress.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_THAT(*h, ::testing::StartsWith("out-"));
  ASSERT_TRUE(WaitKind(*h, port::DialogAnswered)) << Log();
  auto changes = ChangesOf(*h);
  EXPECT_THAT(KindsOf(*h), ElementsAre(port::DialogTrying, port::DialogProceeding, port::DialogEarlyMedia,
                                       port::DialogAnswered));
  ASSERT_TRUE(changes[2].SDP.has_value());
  EXPECT_THAT(changes[2].SDP->Body, HasSubstr("m=audio"));
  ASSERT_TRUE(changes[3].SDP.has_value());
  EXPECT_EQ(changes[3].Code, 200);
  EXPECT_TRUE(adapter->Bye(kBg, *h).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  // The entry goes just after the last report: wait for it, do not race it.
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
  EXPECT_EQ(secret_reads.load(), 0) << "no challenge, no secret read";

  // The PRACK's CSeq is the INVITE's plus one.
  std::string msgs = tp::ReadFile(dir.path() / "messages.log");
  std::smatch inv, prack;
  ASSERT_TRUE(std::regex_search(msgs, inv, std::regex(R"(CSeq: (\d+) INVITE)")));
  ASSERT_TRUE(std::regex_search(msgs, prack, std::regex(R"(CSeq: (\d+) PRACK)")));
  EXPECT_EQ(std::stoi(prack[1]), std::stoi(inv[1]) + 1);
  // Over UDP the INVITE leaves from the listening socket, the port its
  // Contact names, so that a NAT maps both alike.
  if (!Tcp()) {
    EXPECT_THAT(msgs, HasSubstr("Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(adapter->BoundPort()) + ";"));
  }
}

TEST_P(SippCalls, BusyIsReportedWithThePeersReason) {
  auto sipp = StartCallee("uas_busy.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(WaitKind(*h, port::DialogFailed)) << Log();
  auto last = ChangesOf(*h).back();
  EXPECT_EQ(last.Code, 486);
  EXPECT_EQ(last.Reason, "Busy H\xef\xbf\xbdre");  // the phrase's Latin-1 byte replaced
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  // The entry goes just after the last report: wait for it, do not race it.
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
}

TEST_P(SippCalls, SessionIntervalTooSmallIsRetriedOnce) {
  auto sipp = StartCallee("uas_422.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(WaitKind(*h, port::DialogAnswered)) << Log();
  EXPECT_TRUE(adapter->Bye(kBg, *h).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  auto recs = logs.Records();
  EXPECT_TRUE(std::any_of(recs.begin(), recs.end(),
                          [](const auto& r) { return r.message == "sip: 422 min-se -- re-INVITE with peer minimum"; }));
}

TEST_P(SippCalls, DigestChallengeReadsTheSecretThen) {
  auto sipp = StartCallee("uas_digest.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(WaitKind(*h, port::DialogAnswered)) << Log();
  EXPECT_EQ(secret_reads.load(), 1);
  EXPECT_TRUE(adapter->Bye(kBg, *h).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

TEST_P(SippCalls, CancelWhileRinging) {
  auto sipp = StartCallee("uas_cancel.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(WaitKind(*h, port::DialogProceeding)) << Log();
  EXPECT_TRUE(adapter->Cancel(kBg, *h).has_value());
  ASSERT_TRUE(WaitKind(*h, port::DialogCanceled)) << Log();
  auto last = ChangesOf(*h).back();
  EXPECT_EQ(last.Code, 487);
  EXPECT_EQ(last.Reason, "Request Terminated");
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  // The entry goes just after the last report: wait for it, do not race it.
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
  EXPECT_FALSE(adapter->Cancel(kBg, *h).has_value());
}

// The far end answers while the hang-up is on its way: SIPp checks that the
// answer is acknowledged and ended with BYE, for Cancel and for Bye.
TEST_P(SippCalls, HangUpCrossingTheAnswerEndsTheCallAtThePeer) {
  for (bool use_bye : {false, true}) {
    SCOPED_TRACE(use_bye ? "Bye" : "Cancel");
    auto sipp = StartCallee("uas_cancel_crosses_answer.xml");
    auto h = adapter->Invite(kBg, Call());
    ASSERT_TRUE(h.has_value());
    ASSERT_TRUE(WaitKind(*h, port::DialogProceeding)) << Log();
    if (use_bye) {
      EXPECT_TRUE(adapter->Bye(kBg, *h).has_value());
    } else {
      EXPECT_TRUE(adapter->Cancel(kBg, *h).has_value());
    }
    EXPECT_EQ(sipp->Wait(15s), 0) << Log();
    if (!use_bye) {
      ASSERT_TRUE(WaitKind(*h, port::DialogCanceled)) << Log();
      EXPECT_NE(KindsOf(*h).back(), port::DialogAnswered);
    }
    EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
  }
}

// Two forks answer: the first is the call, the other is acknowledged and
// ended by the stack; one answer is reported.
TEST_P(SippCalls, ForkedAnswersKeepTheFirst) {
  auto sipp = StartCallee("uas_fork.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value());
  ASSERT_TRUE(WaitKind(*h, port::DialogAnswered)) << Log();
  std::this_thread::sleep_for(500ms);  // the stray answer is ended meanwhile
  EXPECT_TRUE(adapter->Bye(kBg, *h).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  auto kinds = KindsOf(*h);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), port::DialogAnswered), 1);
  // The last BYE is the kept call's.
  std::string msgs = tp::ReadFile(dir.path() / "messages.log");
  std::size_t last_bye = msgs.rfind("BYE sip:");
  ASSERT_NE(last_bye, std::string::npos);
  std::size_t to = msgs.find("To:", last_bye);
  EXPECT_THAT(msgs.substr(to, msgs.find('\n', to) - to), HasSubstr("tag=fork1"));
}

// Network changes in the middle of a call: one while it rings out (the
// call moves once answered), one after the answer. The call keeps its
// handle; its next requests leave through the new client (its Via) with the
// new address as Contact, and still reach the peer.
TEST_P(SippCalls, NetworkChangesMoveTheCallToTheNewAddress) {
  auto sipp = StartCallee("uas_moved.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(WaitKind(*h, port::DialogProceeding)) << Log();
  ASSERT_TRUE(adapter->OnNetworkChange("127.0.0.2"));
  ASSERT_TRUE(WaitKind(*h, port::DialogAnswered)) << Log();
  auto re = adapter->ReInvite(kBg, *h, port::SdpOf(std::string(kOffer)));
  ASSERT_TRUE(re.has_value()) << re.error().Message() << Log();
  ASSERT_TRUE(adapter->OnNetworkChange("127.0.0.3"));
  re = adapter->ReInvite(kBg, *h, port::SdpOf(std::string(kOffer)));
  ASSERT_TRUE(re.has_value()) << re.error().Message() << Log();
  auto bye = adapter->Bye(kBg, *h);
  EXPECT_TRUE(bye.has_value()) << bye.error().Message();
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();

  // The messages SIPp received, in order, by their request lines.
  const std::string msgs = tp::ReadFile(dir.path() / "messages.log");
  std::vector<std::string> requests;
  for (std::size_t at = msgs.find(" message received"); at != std::string::npos;
       at = msgs.find(" message received", at + 1)) {
    std::size_t next = msgs.find(" message received", at + 1);
    requests.push_back(msgs.substr(at, next == std::string::npos ? std::string::npos : next - at));
  }
  auto via = [&](const char* host) { return std::string("Via: SIP/2.0/") + (Tcp() ? "TCP " : "UDP ") + host + ":"; };
  std::vector<std::string> seen;
  for (const auto& r : requests) {
    std::string line = r.substr(r.find('\n', r.find(":\n") + 2) + 1);
    std::string method = line.substr(0, line.find(' '));
    std::string from = r.find(via("127.0.0.3")) != std::string::npos   ? ".3"
                       : r.find(via("127.0.0.2")) != std::string::npos ? ".2"
                                                                         : ".1";
    seen.push_back(method + from);
  }
  // The ACK of the answer leaves by the client the INVITE went through.
  EXPECT_EQ(seen, (std::vector<std::string>{"INVITE.1", "ACK.1", "INVITE.2", "ACK.2", "INVITE.3", "ACK.3", "BYE.3"}))
      << msgs;
  EXPECT_THAT(requests[4], ::testing::ContainsRegex("Contact: <sip:alice@127\\.0\\.0\\.3:"));
}

// ---------------------------------------------------------------- incoming

TEST_P(SippCalls, IncomingAnsweredThenByeFromCaller) {
  auto sipp = StartCaller("uac");
  ASSERT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 10s)) << Log();
  port::IncomingInvite in = sink.Invites().front();
  EXPECT_THAT(in.Dialog, ::testing::StartsWith("in-"));
  EXPECT_EQ(in.AccountID, "acc-1");
  EXPECT_THAT(in.From, ::testing::StartsWith("sip:sipp@127.0.0.1"));
  EXPECT_EQ(in.SDP.ContentType, "application/sdp");
  auto st = adapter->Respond(kBg, in.Dialog, 200, "OK", port::SdpOf(std::string(kOffer)));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto again = adapter->Respond(kBg, in.Dialog, 486, "Busy Here", std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrFinalSent));
  ASSERT_TRUE(WaitKind(in.Dialog, port::DialogEnded, 20s)) << Log();
  EXPECT_EQ(ChangesOf(in.Dialog).back().Code, 200);
  EXPECT_EQ(sipp->Wait(20s), 0) << Log();
  // The entry goes just after the last report: wait for it, do not race it.
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
}

TEST_P(SippCalls, IncomingRejectedByDecision) {
  port::InviteDecision d;
  d.Action = port::ActionReject;
  sink.SetDecision(d);
  auto sipp = StartCaller("uac_refused.xml");
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  ASSERT_EQ(sink.Invites().size(), 1u);
  // The caller's Latin-1 texts arrive as valid UTF-8.
  EXPECT_EQ(sink.Invites()[0].FromDisplay, "Jos\xef\xbf\xbd");
  EXPECT_EQ(sink.Invites()[0].Context.Name, "Jo\xef\xbf\xbdo");
  EXPECT_TRUE(sink.DialogChanges().empty());
  // The entry goes just after the last report: wait for it, do not race it.
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
}

TEST_P(SippCalls, IncomingCanceledWhileRinging) {
  auto sipp = StartCaller("uac_cancel.xml");
  ASSERT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 10s)) << Log();
  std::string h = sink.Invites().front().Dialog;
  ASSERT_TRUE(WaitKind(h, port::DialogCanceled)) << Log();
  EXPECT_EQ(ChangesOf(h).back().Code, 487);
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  auto late = adapter->Respond(kBg, h, 200, "OK", port::SdpOf(std::string(kOffer)));
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late.error().Message(), HasSubstr("respond: unknown inbound dialog"));
}

TEST_P(SippCalls, IncomingRingsOut) {
  adapter->SetCallTimers(1, 0);
  auto sipp = StartCaller("uac_refused.xml");
  ASSERT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 10s)) << Log();
  std::string h = sink.Invites().front().Dialog;
  ASSERT_TRUE(WaitKind(h, port::DialogFailed)) << Log();
  EXPECT_EQ(ChangesOf(h).back().Code, 486);
  EXPECT_EQ(ChangesOf(h).back().Reason, "ring timeout");
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  // The entry goes just after the last report: wait for it, do not race it.
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
}

TEST_P(SippCalls, RefusedBeforeReachingCallControl) {
  for (const char* scenario : {"uac_require_100rel.xml", "uac_reinvite_unknown.xml"}) {
    SCOPED_TRACE(scenario);
    auto sipp = StartCaller(scenario);
    EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  }
  EXPECT_TRUE(sink.Invites().empty());
  // The entry goes just after the last report: wait for it, do not race it.
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
}

// 50 INVITEs while nothing stops ringing on its own: the first ones ring up
// to the cap, every other one is refused with 486 at once; once this side
// refuses the ringing ones too, every call of the flood has ended.
TEST_P(SippCalls, FloodOfInvitesIsCappedAtTheRingingLimit) {
  constexpr std::size_t kFlood = 50;
  const auto cap = static_cast<std::size_t>(kDefaultMaxRinging);
  adapter->SetCallTimers(3600, 0);
  auto sipp = StartCaller("uac_refused.xml", {"-m", "50", "-l", "50", "-r", "200", "-rp", "1000"});
  ASSERT_TRUE(sink.WaitUntil([&] { return sink.Invites().size() >= cap; }, 60s)) << Log();
  EXPECT_TRUE(logs.WaitForMessage("sip: inbound invite refused -- too many calls ringing", kFlood - cap, 60s))
      << Log();
  EXPECT_EQ(sink.Invites().size(), cap);
  EXPECT_EQ(CallOps::Table(*adapter).Ringing(), static_cast<int>(cap));
  for (const auto& in : sink.Invites()) EXPECT_TRUE(adapter->Respond(kBg, in.Dialog, 486, "Busy Here", std::nullopt));
  EXPECT_EQ(sipp->Wait(60s), 0) << Log();
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0 && CallOps::Table(*adapter).Ringing() == 0; }, 10s));
}

// ---------------------------------------------------------------- in-dialog

TEST_P(SippCalls, InDialogInfoReferAndReferProgress) {
  auto sipp = StartCaller("uac_indialog.xml");
  ASSERT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 10s)) << Log();
  const std::string h = sink.Invites().front().Dialog;
  ASSERT_TRUE(adapter->Respond(kBg, h, 200, "OK", port::SdpOf(std::string(kOffer))).has_value());
  // Named for the caller, who would receive the INVITE with Replaces: its
  // own tag (the INVITE's From tag) is the to-tag.
  auto replaces = adapter->DialogReplaces(h);
  ASSERT_TRUE(replaces.has_value()) << replaces.error().Message();
  EXPECT_THAT(*replaces, ::testing::MatchesRegex(R"(.+;to-tag=[0-9]+SIPpTag00[0-9]+;from-tag=.+)"));
  ASSERT_TRUE(WaitKind(h, port::DialogEnded, 20s)) << Log();
  EXPECT_EQ(sipp->Wait(20s), 0) << Log();
  EXPECT_THAT(tp::ReadFile(dir.path() / "messages.log"),
              HasSubstr("Call-ID: " + replaces->substr(0, replaces->find(';'))));

  // Keys from both body kinds; the text/plain INFO and the unreadable
  // sipfrag report nothing; the progress line is reported as it came.
  std::vector<std::pair<port::DialogEventKind, int>> got;
  for (const auto& c : ChangesOf(h)) {
    if (c.Kind == port::DialogInfoDtmf || c.Kind == port::DialogReferProgress) got.emplace_back(c.Kind, c.Code);
  }
  EXPECT_THAT(got, ElementsAre(std::pair(port::DialogInfoDtmf, int{'#'}), std::pair(port::DialogInfoDtmf, int{'B'}),
                               std::pair(port::DialogReferProgress, 180)));
  auto refers = sink.Refers();
  ASSERT_EQ(refers.size(), 1u);  // the one with an empty target never reached call control
  EXPECT_EQ(refers[0].AccountID, "acc-1");
  EXPECT_EQ(refers[0].Dialog, h);
  EXPECT_EQ(refers[0].TargetURI, "sip:201@127.0.0.1");
  EXPECT_EQ(refers[0].Replaces, "abc;to-tag=1;from-tag=2");
  EXPECT_EQ(refers[0].ReferredBy, "<sip:sipp@127.0.0.1>");
  EXPECT_EQ(logs.WithMessage("sip: unparseable sipfrag in refer NOTIFY").size(), 1u);
}

TEST_P(SippCalls, OutgoingReferProgressAndInfo) {
  auto sipp = StartCallee("uas_indialog.xml");
  auto dialed = adapter->Invite(kBg, Call());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  const std::string h = *dialed;
  ASSERT_TRUE(WaitKind(h, port::DialogAnswered)) << Log();

  // Named for the callee: the answer's To tag is the to-tag.
  auto replaces = adapter->DialogReplaces(h);
  ASSERT_TRUE(replaces.has_value()) << replaces.error().Message();
  EXPECT_THAT(*replaces, ::testing::MatchesRegex(R"(.+;to-tag=[0-9]+SIPpTag01[0-9]+;from-tag=.+)"));

  auto ok = adapter->Refer(kBg, h, port::ReferTarget{.Target = "sip:202@127.0.0.1", .Replaces = "x y;to-tag=1"});
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(adapter->NotifyReferStatus(kBg, h, 100).has_value());
  auto refused = adapter->SendInfoDtmf(kBg, h, U'#', 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "info dtmf: peer rejected 415 Unsupported Media Type");
  EXPECT_TRUE(adapter->SendInfoDtmf(kBg, h, U'5', 120).has_value());
  auto declined = adapter->Refer(kBg, h, port::ReferTarget{.Target = "sip:203@127.0.0.1", .Replaces = ""});
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(FailureDetails(declined.error()).code, 603);
  EXPECT_TRUE(adapter->NotifyReferStatus(kBg, h, 486).has_value());
  EXPECT_TRUE(adapter->Bye(kBg, h).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();

  const std::string msgs = tp::ReadFile(dir.path() / "messages.log");
  EXPECT_THAT(msgs, HasSubstr("Call-ID: " + replaces->substr(0, replaces->find(';'))));
  for (std::string_view want : {"Refer-To: <sip:202@127.0.0.1?Replaces=x+y%3Bto-tag%3D1>",
                                "Referred-By: <sip:alice@127.0.0.1>", "Refer-To: <sip:203@127.0.0.1>",
                                "Event: refer", "Subscription-State: active;expires=60", "SIP/2.0 100 Trying\n",
                                "Subscription-State: terminated;reason=noresource", "SIP/2.0 486 Failure\n",
                                "Content-Type: message/sipfrag;version=2.0", "Content-Type: application/dtmf-relay",
                                "Signal=#\nDuration=250\n", "Signal=5\nDuration=120\n"}) {
    EXPECT_THAT(msgs, HasSubstr(std::string(want)));
  }

  // REFER and NOTIFY refresh the peer's target for the dialog: they carry
  // the INVITE's Contact (with its user), not a bare listening address,
  // and never the line token.
  const std::regex contact_re(R"(\n(INVITE|REFER|NOTIFY) sip:[^\r\n]*\r?\n(?:[^\r\n]+\r?\n)*?Contact: *([^\r\n]+))");
  std::map<std::string, std::vector<std::string>> contacts;
  for (auto it = std::sregex_iterator(msgs.begin(), msgs.end(), contact_re); it != std::sregex_iterator(); ++it) {
    contacts[(*it)[1]].push_back((*it)[2]);
  }
  ASSERT_FALSE(contacts["INVITE"].empty()) << msgs;
  const std::string invite_contact = contacts["INVITE"].front();
  EXPECT_THAT(invite_contact, HasSubstr("sip:alice@"));
  EXPECT_THAT(invite_contact, ::testing::Not(HasSubstr("line=")));
  EXPECT_THAT(contacts["REFER"], ::testing::ElementsAre(invite_contact, invite_contact));
  EXPECT_THAT(contacts["NOTIFY"], ::testing::ElementsAre(invite_contact, invite_contact));
}

TEST_P(SippCalls, InDialogOperationsOnUnknownDialogs) {
  if (Tcp()) GTEST_SKIP() << "nothing is sent";
  const std::string h = "out-999";
  EXPECT_EQ(adapter->Refer(kBg, h, port::ReferTarget{.Target = "sip:1@x", .Replaces = ""}).error().Message(),
            "refer: unknown dialog \"out-999\"");
  EXPECT_EQ(adapter->NotifyReferStatus(kBg, h, 200).error().Message(), "notify refer: unknown dialog \"out-999\"");
  EXPECT_EQ(adapter->SendInfoDtmf(kBg, h, U'1', 0).error().Message(), "info dtmf: unknown dialog \"out-999\"");
  EXPECT_EQ(adapter->DialogReplaces(h).error().Message(), "replaces: unknown dialog \"out-999\"");
}

TEST_P(SippCalls, ReInviteBacksOffOnGlare) {
  if (Tcp()) GTEST_SKIP() << "the back-off does not depend on the transport";
  auto sipp = StartCallee("uas_glare.xml");
  auto dialed = adapter->Invite(kBg, Call());
  ASSERT_TRUE(dialed.has_value()) << dialed.error().Message();
  const std::string h = *dialed;
  ASSERT_TRUE(WaitKind(h, port::DialogAnswered)) << Log();
  const std::string held = std::string(kOffer) + "a=sendonly\r\n";

  // Three 491s: two back-offs, then the peer's answer stands.
  auto failed = adapter->ReInvite(kBg, h, port::SdpOf(held));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(FailureDetails(failed.error()).code, 491);
  EXPECT_EQ(logs.WithMessage("sip: 491 re-INVITE glare -- backing off").size(), 2u);
  EXPECT_EQ(CallOps::Table(*adapter).Get(h)->local_sdp, kOffer) << "a failed re-INVITE keeps the stored SDP";

  // A 491 then a 200: the new SDP is stored.
  auto ok = adapter->ReInvite(kBg, h, port::SdpOf(held));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(CallOps::Table(*adapter).Get(h)->local_sdp, held);

  EXPECT_TRUE(adapter->Bye(kBg, h).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  EXPECT_THAT(tp::ReadFile(dir.path() / "messages.log"), HasSubstr("a=sendonly"));
}

// ---------------------------------------------------------------- peer offers

// Hold by re-INVITE, resume, inactive by UPDATE, an offerless re-INVITE
// whose answer comes in the ACK. SIPp checks each answer's direction; here
// the reports, and the origin version rising with each changed answer. The
// identity header counts only while the caller's address is the account's
// server.
TEST_P(SippCalls, PeerReoffersAreAnsweredAndReported) {
  for (bool trusted : {true, false}) {
    SCOPED_TRACE(trusted ? "from the account's server" : "from elsewhere");
    const std::size_t before = sink.Invites().size();
    auto sipp = StartCaller("uac_peer_reoffers.xml");
    ASSERT_TRUE(sink.WaitUntil([&] { return sink.Invites().size() > before; }, 10s)) << Log();
    const std::string h = sink.Invites().back().Dialog;
    ASSERT_TRUE(adapter->Respond(kBg, h, 200, "OK", port::SdpOf(std::string(kOffer))).has_value());
    if (!trusted) adapter->detachLine(account.AccountID);
    ASSERT_TRUE(WaitKind(h, port::DialogEnded, 20s)) << Log();
    EXPECT_EQ(sipp->Wait(20s), 0) << Log();
    if (!trusted) adapter->attachLine(account);

    std::vector<port::DialogStateChange> got;
    for (const auto& c : ChangesOf(h)) {
      if (c.Kind != port::DialogEnded) got.push_back(c);
    }
    std::vector<port::DialogEventKind> want = {port::DialogRemoteHold, port::DialogRemoteResume,
                                               port::DialogRemoteHold, port::DialogRemoteHold};
    if (trusted) want.insert(want.begin() + 1, port::DialogConnectedLine);
    std::vector<port::DialogEventKind> kinds;
    for (const auto& c : got) kinds.push_back(c.Kind);
    ASSERT_EQ(kinds, want);
    if (trusted) {
      EXPECT_EQ(got[1].PeerURI, "sip:bob@127.0.0.1");
      EXPECT_EQ(got[1].PeerDisplay, "Bob Desk");
    }
    // Each report carries the peer's description: the offers, then the
    // answer of the ACK.
    ASSERT_TRUE(got.front().SDP && got.back().SDP);
    EXPECT_THAT(got.front().SDP->Body, HasSubstr("a=sendonly"));
    EXPECT_THAT(got.back().SDP->Body, HasSubstr("53655765 5 IN"));
    EXPECT_THAT(got.back().SDP->Body, HasSubstr("a=sendonly"));

    // Our descriptions: the first answer, then one version up per change.
    const std::string msgs = tp::ReadFile(dir.path() / "messages.log");
    std::vector<int> versions;
    const std::regex origin(R"(o=- 1 (\d+) IN IP4)");
    for (auto it = std::sregex_iterator(msgs.begin(), msgs.end(), origin); it != std::sregex_iterator(); ++it) {
      int v = std::stoi((*it)[1]);
      if (versions.empty() || versions.back() != v) versions.push_back(v);
    }
    EXPECT_THAT(versions, ElementsAre(1, 2, 3, 4, 5));
    EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
  }
}

// The same on a call this side placed: the callee holds, then sends an
// offerless re-INVITE and resumes in the ACK.
TEST_P(SippCalls, CalleeReoffersOnAnOutgoingCall) {
  auto sipp = StartCallee("uas_peer_reoffers.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(WaitKind(*h, port::DialogEnded, 20s)) << Log();
  EXPECT_EQ(sipp->Wait(20s), 0) << Log();
  auto changes = ChangesOf(*h);
  std::vector<port::DialogStateChange> offers;
  for (const auto& c : changes) {
    if (c.Kind == port::DialogRemoteHold || c.Kind == port::DialogRemoteResume) offers.push_back(c);
  }
  ASSERT_EQ(offers.size(), 2u);
  EXPECT_EQ(offers[0].Kind, port::DialogRemoteHold);
  EXPECT_EQ(offers[1].Kind, port::DialogRemoteResume);
  ASSERT_TRUE(offers[1].SDP.has_value());
  EXPECT_THAT(offers[1].SDP->Body, HasSubstr("53655765 3 IN"));
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
}

// With the media side answering re-offers: a move to G.722 is answered with
// its description under this side's origin, one version up; the same offer
// again keeps that version. The media side's answer is what this side offers
// from then on: when it gives no answer to the peer's hold, the answer is
// still G.722, receive-only, one more version up.
TEST_P(SippCalls, CodecReofferIsAnsweredByTheMediaSide) {
  const std::string g722 =
      "v=0\r\no=- 77 9 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4002 RTP/AVP 9\r\n"
      "a=rtpmap:9 G722/8000\r\na=sendrecv\r\n";
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> asked;  // dialog, offer
  adapter->SetReofferAnswerer(
      [&](const port::DialogHandle& d, std::string_view offer) -> base::Result<std::optional<std::string>> {
        std::lock_guard lock(mu);
        asked.emplace_back(d, offer);
        if (asked.size() <= 2) return g722;
        return std::nullopt;
      });
  auto sipp = StartCaller("uac_codec_reoffer.xml");
  ASSERT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 10s)) << Log();
  const std::string h = sink.Invites().back().Dialog;
  ASSERT_TRUE(adapter->Respond(kBg, h, 200, "OK", port::SdpOf(std::string(kOffer))).has_value());
  ASSERT_TRUE(WaitKind(h, port::DialogEnded, 20s)) << Log();
  EXPECT_EQ(sipp->Wait(20s), 0) << Log();
  adapter->SetReofferAnswerer(nullptr);

  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& [dialog, offer] : asked) EXPECT_EQ(dialog, h);
    EXPECT_THAT(asked[0].second, HasSubstr("RTP/AVP 9"));
    EXPECT_THAT(asked[2].second, HasSubstr("a=sendonly"));
  }
  const std::string msgs = tp::ReadFile(dir.path() / "messages.log");
  std::vector<std::string> answers;
  const std::regex origin(R"(o=- (\d+ \d+) IN IP4[\s\S]*?m=audio (\d+) RTP/AVP (\d+))");
  for (auto it = std::sregex_iterator(msgs.begin(), msgs.end(), origin); it != std::sregex_iterator(); ++it) {
    std::string a = fmt::format("{} {} {}", (*it)[1].str(), (*it)[2].str(), (*it)[3].str());
    if (answers.empty() || answers.back() != a) answers.push_back(a);
  }
  // The first answer, the media side's (twice, one version), the fallback.
  EXPECT_THAT(answers, ElementsAre("1 1 4000 0", "1 2 4002 9", "1 3 4002 9")) << msgs;
  EXPECT_THAT(msgs, ::testing::Not(HasSubstr("77 9 IN")));
  EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
}

// A re-offer with nothing in common with this side, by re-INVITE and then by
// UPDATE, is refused with 488 (the scenario expects it) and changes nothing:
// no hold or resume is reported and the call lives on until the peer's BYE.
// Whether the media side refuses it or, with no media side, the description
// this side last offered has none of its formats.
TEST_P(SippCalls, ReofferWithNothingInCommonIsRefused488) {
  for (const bool mediaSide : {true, false}) {
    SCOPED_TRACE(mediaSide ? "media side refuses" : "no media side");
    std::atomic<int> asked{0};
    if (mediaSide) {
      adapter->SetReofferAnswerer(
          [&](const port::DialogHandle&, std::string_view) -> base::Result<std::optional<std::string>> {
            ++asked;
            return base::Fail(base::Errorf("{}: no common codec", port::ErrIncompatibleSdp));
          });
    }
    const std::size_t before = sink.Invites().size();
    auto sipp = StartCaller("uac_reoffer_refused.xml");
    ASSERT_TRUE(sink.WaitUntil([&] { return sink.Invites().size() > before; }, 10s)) << Log();
    const std::string h = sink.Invites().back().Dialog;
    ASSERT_TRUE(adapter->Respond(kBg, h, 200, "OK", port::SdpOf(std::string(kOffer))).has_value());
    ASSERT_TRUE(WaitKind(h, port::DialogEnded, 20s)) << Log();
    EXPECT_EQ(sipp->Wait(20s), 0) << Log();
    adapter->SetReofferAnswerer(nullptr);
    EXPECT_EQ(asked.load(), mediaSide ? 2 : 0);
    for (const auto& c : ChangesOf(h)) {
      EXPECT_NE(c.Kind, port::DialogRemoteHold);
      EXPECT_NE(c.Kind, port::DialogRemoteResume);
    }
    EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
  }
}

// ---------------------------------------------------------------- session timers

// A session ends with BYE and 408 when a refresh fails (here the second
// UPDATE, refused 500) and when the refreshing peer stays silent.
TEST_P(SippCalls, SessionEndsWhenARefreshFailsOrThePeerDoesNotRefresh) {
  struct Case {
    const char* scenario;
    std::size_t refreshes;
    const char* why;
  };
  const Case cases[] = {{"uas_refresh_update.xml", 1, "refresh failed: UPDATE"},
                        {"uas_session_expiry.xml", 0, "no peer refresh"}};
  CallOps::Table(*adapter).SetSessionSecond(20ms);  // refreshes every 0.9 s, expiry after 1.9 s
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const std::size_t refreshed_before = logs.WithMessage("sip: session refreshed").size();
    auto sipp = StartCallee(c.scenario);
    auto h = adapter->Invite(kBg, Call());
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    ASSERT_TRUE(WaitKind(*h, port::DialogEnded, 20s)) << Log();
    EXPECT_EQ(ChangesOf(*h).back().Code, 408);
    EXPECT_EQ(ChangesOf(*h).back().Reason, "session timer expired");
    EXPECT_EQ(sipp->Wait(20s), 0) << Log();  // SIPp saw the BYE
    auto refreshed = logs.WithMessage("sip: session refreshed");
    ASSERT_EQ(refreshed.size() - refreshed_before, c.refreshes);
    if (c.refreshes > 0) {
      EXPECT_EQ(testsupport::RecordingHandler::AttrText(refreshed.back(), "via"), "UPDATE");
    }
    auto expired = logs.WithMessage("sip: session timer expired -- sending BYE (RFC 4028 §10)");
    ASSERT_FALSE(expired.empty());
    EXPECT_EQ(testsupport::RecordingHandler::AttrText(expired.back(), "why"), c.why);
    EXPECT_TRUE(sink.WaitUntil([&] { return TableSize() == 0; }, 5s));
  }
}

// The peer does not allow UPDATE: the refresh is a re-INVITE, and it keeps
// the hold this side set (SIPp checks for sendonly in it).
TEST_P(SippCalls, RefreshByReInviteKeepsTheHold) {
  CallOps::Table(*adapter).SetSessionSecond(40ms);  // refreshes every 1.8 s
  auto sipp = StartCallee("uas_refresh_reinvite.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(WaitKind(*h, port::DialogAnswered)) << Log();
  auto held = adapter->ReInvite(kBg, *h, port::SdpOf(std::string(kOffer) + "a=sendonly\r\n"));
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  ASSERT_TRUE(sink.WaitUntil([&] { return !logs.WithMessage("sip: session refreshed").empty(); }, 20s)) << Log();
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(logs.WithMessage("sip: session refreshed")[0], "via"),
            "re-INVITE");
  EXPECT_TRUE(adapter->Bye(kBg, *h).has_value());
  EXPECT_EQ(sipp->Wait(20s), 0) << Log();
}

// The peer refreshes: each UPDATE restarts the watchdog, so the call lasts
// past the interval until the peer hangs up; the identity the first UPDATE
// asserts (through the account's server) is reported.
TEST_P(SippCalls, PeerRefreshesKeepTheCallUp) {
  CallOps::Table(*adapter).SetSessionSecond(20ms);  // unrefreshed, it would end after 1.9 s
  auto sipp = StartCallee("uas_peer_refreshes.xml");
  auto h = adapter->Invite(kBg, Call());
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(WaitKind(*h, port::DialogEnded, 20s)) << Log();
  EXPECT_EQ(ChangesOf(*h).back().Code, 200) << "ended by the peer's BYE";
  EXPECT_EQ(sipp->Wait(20s), 0) << Log();
  EXPECT_TRUE(logs.WithMessage("sip: session timer expired -- sending BYE (RFC 4028 §10)").empty());
  std::vector<port::DialogStateChange> lines;
  for (const auto& c : ChangesOf(*h)) {
    if (c.Kind == port::DialogConnectedLine) lines.push_back(c);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].PeerURI, "sip:desk@127.0.0.1");
  EXPECT_EQ(lines[0].PeerDisplay, "Front Desk");
}

// An incoming call that asks for session timers is refreshed by this side,
// by UPDATE from the answering leg.
TEST_P(SippCalls, IncomingSessionIsRefreshedByThisSide) {
  CallOps::Table(*adapter).SetSessionSecond(20ms);
  auto sipp = StartCaller("uac_session_refresh.xml");
  ASSERT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 10s)) << Log();
  const std::string h = sink.Invites().front().Dialog;
  ASSERT_TRUE(adapter->Respond(kBg, h, 200, "OK", port::SdpOf(std::string(kOffer))).has_value());
  ASSERT_TRUE(WaitKind(h, port::DialogEnded, 20s)) << Log();
  EXPECT_EQ(ChangesOf(h).back().Code, 200);
  EXPECT_EQ(sipp->Wait(20s), 0) << Log();
  // The peer's BYE follows its answer to the UPDATE at once: the call may
  // end before the answer's line is written.
  EXPECT_TRUE(sink.WaitUntil([&] { return !logs.WithMessage("sip: session refreshed").empty(); }, 20s)) << Log();
}

}  // namespace
}  // namespace tovu::vorsa::sip
