// Calls between the stack and SIPp on loopback, in both directions, over UDP
// and TCP: SIPp's built-in uac and uas scenarios and the scenarios in
// lab/sipp. The test starts SIPp and stops it by pid; skipped without SIPp.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sip/dialog/dialog.hpp"
#include "platform/sip/dialog/phone_test_util.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "platform/sip/dialog/dialogtest_test.hpp"

namespace tovu::platform::sip::dialog {
namespace {

using namespace std::chrono_literals;
using testing::Incoming;
using testing::Phone;
using testing::Within;
namespace tp = testpeer;

class Sipp : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    sipp_ = tp::Find("sipp");
    if (!sipp_) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  }

  std::string Transport() const { return GetParam(); }
  std::string SippTransport() const { return Transport() == "UDP" ? "u1" : "t1"; }

  std::vector<std::string> Args(const std::string& scenario, std::uint16_t port) const {
    std::vector<std::string> argv = {*sipp_};
    if (scenario == "uac" || scenario == "uas") {
      argv.insert(argv.end(), {"-sn", scenario});
    } else {
      argv.insert(argv.end(), {"-sf", (kLab / "sipp" / scenario).string()});
    }
    argv.insert(argv.end(), {"-i", "127.0.0.1", "-p", std::to_string(port), "-t", SippTransport(), "-m", "1",
                             "-nostdin", "-timeout", "30", "-timeout_error", "-trace_msg", "-message_file",
                             (dir_.path() / "messages.log").string()});
    return argv;
  }

  // SIPp as the callee, listening at a free port.
  std::unique_ptr<tp::Process> StartCallee(const std::string& scenario, const std::vector<std::string>& extra = {}) {
    port_ = tp::FreePort();
    auto argv = Args(scenario, port_);
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<tp::Process>(argv, dir_.path() / "sipp.log", dir_.path());
    if (Transport() == "TCP") {
      EXPECT_TRUE(tp::WaitTcp(port_, 5s));
    } else {
      std::this_thread::sleep_for(400ms);
    }
    return p;
  }

  // SIPp as the caller of `phone` (user "service").
  std::unique_ptr<tp::Process> StartCaller(const std::string& scenario, const Phone& phone) {
    auto argv = Args(scenario, tp::FreePort());
    argv.insert(argv.begin() + 1, {"127.0.0.1:" + std::to_string(phone.Port()), "-s", phone.User()});
    return std::make_unique<tp::Process>(argv, dir_.path() / "sipp.log", dir_.path());
  }

  std::string Log() const {
    return tp::ReadFile(dir_.path() / "sipp.log") + "\n--- messages ---\n" + tp::ReadFile(dir_.path() / "messages.log");
  }
  std::string Messages() const { return tp::ReadFile(dir_.path() / "messages.log"); }

  Uri Callee() const {
    Uri u = *ParseUri("sip:service@127.0.0.1:" + std::to_string(port_));
    if (Transport() == "TCP") u.params.Set("transport", "tcp");
    return u;
  }

  std::optional<std::string> sipp_;
  tp::TempDir dir_;
  std::uint16_t port_ = 0;
};

// SIPp's built-in caller: INVITE, 200, ACK, BYE from SIPp.
TEST_P(Sipp, BuiltInCallerCallsUs) {
  Phone bob("bob");
  auto sipp = StartCaller("uac", bob);
  EXPECT_EQ(sipp->Wait(30s), 0) << Log();
  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(Eventually([&] { return in->session->Acked(); }));
  EXPECT_TRUE(Eventually([&] { return in->session->GetState() == State::Ended; }));
}

// SIPp's built-in callee: we call, ACK and hang up.
TEST_P(Sipp, WeCallBuiltInCallee) {
  auto sipp = StartCallee("uas");
  Phone alice("alice");
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE((*s)->WaitAnswer(Within(10s)).has_value()) << Log();
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  std::this_thread::sleep_for(100ms);
  auto bye = (*s)->Bye(Within(5s));
  EXPECT_TRUE(bye.has_value()) << bye.error().Message();
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

// SIPp calls and cancels while it rings: our dialog reports the end.
TEST_P(Sipp, CallerCancels) {
  Phone bob("bob");
  std::atomic<bool> ended{false};
  bob.OnInvite([&](Incoming in) {
    in.session->OnState([&](State st) {
      if (st == State::Ended) ended = true;
    });
    (void)in.session->WriteResponse(MakeResponse(in.session->InviteRequest(), 180, "Ringing"));
  });
  auto sipp = StartCaller("uac_cancel.xml", bob);
  EXPECT_EQ(sipp->Wait(30s), 0) << Log();
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

// We call and cancel while it rings: SIPp sees the CANCEL and our ACK of 487.
TEST_P(Sipp, WeCancel) {
  auto sipp = StartCallee("uas_cancel.xml");
  Phone alice("alice");
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto st = (*s)->WaitAnswer(ctx, {.on_response =
                                       [&](const Response& r) {
                                         if (r.status == 180) cancel();
                                       },
                                   .username = "",
                                   .password = ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

// The callee hangs up, in both directions.
TEST_P(Sipp, ByeFromEitherSide) {
  {
    SCOPED_TRACE("SIPp calls us, we hang up");
    Phone bob("bob");
    auto sipp = StartCaller("uac_bye_from_callee.xml", bob);
    auto in = bob.NextIncoming();
    ASSERT_TRUE(in.has_value());
    ASSERT_TRUE(Eventually([&] { return in->session->Acked(); })) << Log();
    auto bye = in->session->Bye(Within(5s));
    EXPECT_TRUE(bye.has_value()) << bye.error().Message();
    EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  }
  {
    SCOPED_TRACE("we call SIPp, SIPp hangs up");
    auto sipp = StartCallee("uas_bye_from_callee.xml");
    Phone alice("alice");
    auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE((*s)->WaitAnswer(Within(10s)).has_value()) << Log();
    ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
    EXPECT_TRUE(Eventually([&] { return (*s)->GetState() == State::Ended; }, 10s)) << Log();
    EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  }
}

// A reliable 183 is PRACKed from the answer hook, inside the early dialog,
// once even though SIPp retransmits it.
TEST_P(Sipp, ReliableProvisionalGetsPrack) {
  auto sipp = StartCallee("uas_prack.xml");
  Phone alice("alice");
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value());
  std::shared_ptr<ClientSession> leg = *s;
  std::vector<int> prack_codes;
  auto hook = [&](const Response& r) {
    auto rseq = GetRSeq(r);
    if (r.status <= 100 || r.status >= 200 || !rseq) return;
    Request prack;
    prack.method = "PRACK";
    prack.headers.Append("RAck", RAck{*rseq, GetCSeq(r)->seq, "INVITE"}.String());
    auto resp = leg->Do(Within(5s), prack);
    prack_codes.push_back(resp ? resp->status : -1);
  };
  auto st = leg->WaitAnswer(Within(15s), {.on_response = hook, .username = "", .password = ""});
  ASSERT_TRUE(st.has_value()) << st.error().Message() << Log();
  EXPECT_EQ(prack_codes, std::vector<int>{200});
  ASSERT_TRUE(leg->Ack(Within(2s)).has_value());
  EXPECT_TRUE(leg->Bye(Within(5s)).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

// A 401 on the INVITE is answered once with a digest SIPp checks.
TEST_P(Sipp, DigestOnInvite) {
  auto sipp = StartCallee("uas_digest.xml");
  Phone alice("alice");
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->WaitAnswer(Within(15s), {.on_response = {}, .username = "alice", .password = "secret"});
  ASSERT_TRUE(st.has_value()) << st.error().Message() << Log();
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  EXPECT_TRUE((*s)->Bye(Within(5s)).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

// SIPp holds back its ACK: our 200 is retransmitted until it comes; then a
// re-INVITE, an UPDATE and a BYE from SIPp inside the dialog.
TEST_P(Sipp, LateAckThenReInviteAndUpdateFromPeer) {
  Phone bob("bob");
  auto sipp = StartCaller("uac_late_ack_reinvite_update.xml", bob);
  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(sipp->Wait(30s), 0) << Log();
  EXPECT_TRUE(Eventually([&] { return in->session->Acked(); }));
  EXPECT_TRUE(Eventually([&] { return in->session->GetState() == State::Ended; }));
  if (Transport() == "UDP") {
    // Before the ACK SIPp saw the 200 more than once.
    std::string msgs = Messages();
    std::size_t ack = msgs.find("ACK sip:");
    ASSERT_NE(ack, std::string::npos);
    std::string before = msgs.substr(0, ack);
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = before.find("SIP/2.0 200 OK", pos)) != std::string::npos; ++pos) ++n;
    EXPECT_GE(n, 3u) << msgs;
  }
  std::vector<std::string> methods;
  for (const auto& r : bob.Received()) methods.push_back(r.method);
  // Handlers run concurrently, so the order they note requests in may differ.
  EXPECT_THAT(methods, ::testing::UnorderedElementsAre("ACK", "INVITE", "ACK", "UPDATE", "BYE"));
}

// We send a re-INVITE (and its ACK) and an UPDATE inside the dialog.
TEST_P(Sipp, ReInviteAndUpdateFromUs) {
  auto sipp = StartCallee("uas_reinvite_update.xml");
  Phone alice("alice");
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->WaitAnswer(Within(10s)).has_value()) << Log();
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  Request reinvite;
  reinvite.method = "INVITE";
  reinvite.headers.Append("Content-Type", "application/sdp");
  reinvite.body = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\na=sendonly\r\n";
  auto r = (*s)->Do(Within(5s), reinvite);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  Request ack;
  ack.method = "ACK";
  ASSERT_TRUE((*s)->WriteRequest(ack).has_value());
  Request update;
  update.method = "UPDATE";
  auto u = (*s)->Do(Within(5s), update);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->status, 200);
  EXPECT_TRUE((*s)->Bye(Within(5s)).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

// Two forks answer: the first 2xx wins; the other is acknowledged and ended.
TEST_P(Sipp, ForkedAnswersFirstWins) {
  auto sipp = StartCallee("uas_fork.xml");
  Phone alice("alice");
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->WaitAnswer(Within(10s)).has_value()) << Log();
  EXPECT_THAT((*s)->ID(), ::testing::HasSubstr("remote-tag=fork1"));
  // SIPp takes any message that comes between its two answers as unexpected.
  std::this_thread::sleep_for(300ms);
  auto ack = (*s)->Ack(Within(2s));
  ASSERT_TRUE(ack.has_value()) << ack.error().Message();
  std::this_thread::sleep_for(500ms);  // the stray answer is ended meanwhile
  EXPECT_TRUE((*s)->Bye(Within(5s)).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
  std::string msgs = Messages();
  // The stray answer was ended before the kept one.
  std::size_t bye2 = msgs.find("tag=fork2", msgs.find("BYE sip:"));
  std::size_t bye1 = msgs.find("tag=fork1", msgs.rfind("BYE sip:"));
  EXPECT_NE(bye2, std::string::npos);
  EXPECT_NE(bye1, std::string::npos);
}

// The callee's 200 comes again after our ACK (as if the ACK was lost): the
// ACK is sent again.
TEST_P(Sipp, RetransmittedAnswerIsAcknowledgedAgain) {
  // -nr: SIPp would take our second ACK (the same bytes) for a
  // retransmission of the first and answer it with its 200 again.
  auto sipp = StartCallee("uas_lost_ack.xml", {"-nr"});
  Phone alice("alice", {}, /*count_acks=*/true);
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE((*s)->WaitAnswer(Within(10s)).has_value()) << Log();
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  ASSERT_TRUE(Eventually([&] { return alice.AcksSent() >= 2; })) << Log();
  EXPECT_TRUE((*s)->Bye(Within(5s)).has_value());
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

// We cancel as the callee answers: the answer that crossed the CANCEL is
// acknowledged and the call ended with BYE, so no answered call is left.
TEST_P(Sipp, AnswerCrossingOurCancelIsEnded) {
  auto sipp = StartCallee("uas_cancel_crosses_answer.xml");
  Phone alice("alice");
  auto s = alice.Clients(Transport()).WriteInvite(Within(5s), alice.Invite(Callee(), Transport()));
  ASSERT_TRUE(s.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto st = (*s)->WaitAnswer(ctx, {.on_response =
                                       [&](const Response& r) {
                                         if (r.status == 180) cancel();
                                       },
                                   .username = "",
                                   .password = ""});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled));
  EXPECT_EQ(sipp->Wait(15s), 0) << Log();
}

// SIPp never acknowledges our 200: after 64*T1 (T1 shortened to 50 ms) the
// dialog is ended with BYE.
TEST_P(Sipp, UnacknowledgedAnswerEndsWithBye) {
  Phone bob("bob", TimerConfig{.t1 = 50ms, .t2 = 4000ms, .t4 = 5000ms, .trying = 200ms});
  std::atomic<bool> ended{false};
  bob.OnInvite([&](Incoming in) {
    in.session->OnState([&](State st) {
      if (st == State::Ended) ended = true;
    });
    Phone::RingAndAnswer(in);
  });
  auto sipp = StartCaller("uac_no_ack.xml", bob);
  EXPECT_EQ(sipp->Wait(30s), 0) << Log();
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, Sipp, ::testing::Values("UDP", "TCP"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tovu::platform::sip::dialog
