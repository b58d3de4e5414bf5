// Instant messages and notifications against SIPp peers on loopback.
#include <gtest/gtest.h>

#include <array>

#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/reglab_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace reglab;

// Checks target resolution and request building as plain functions, then drives a whole adapter
// against a scripted SIPp process. The fixture starts the harness and stores a password; Run then
// starts a script that either answers the adapter or sends to it. Tests of inbound requests call
// LiveLine first, because unasked requests are judged by the registrar of a live line. Results are
// read from the harness's recording sink, secrets and trace after the exchange.
TEST(MessageTarget, Table) {
  port::AccountSnapshot acc = Account("a1", "sip:10.1.1.1:5062");
  // The AOR carries a port so that the first case shows both host and port being taken over.
  acc.AOR = "sip:alice@10.1.1.1:5062";
  struct Case {
    std::string peer;
    std::string want;  // the URI, or the error text
  };
  // The second case covers trimming and an upper-case scheme at once: the URI is parsed and
  // printed again, so "SIPS:" comes back as "sips:".
  const Case cases[] = {
      {"1001", "sip:1001@10.1.1.1:5062"},
      {"  SIPS:bob@example.org  ", "sips:bob@example.org"},
      {"sip:carol@127.0.0.1:5070", "sip:carol@127.0.0.1:5070"},
      {"   ", "message: empty peer"},
  };
  for (const Case& c : cases) {
    auto got = ResolveMessageTarget(c.peer, acc);
    EXPECT_EQ(got ? got->String() : got.error().Message(), c.want) << c.peer;
  }
  // The AOR is read only for a bare target, so "1001" is needed to reach this error; a full SIP
  // URI would still resolve.
  acc.AOR = "not a uri";
  auto bad = ResolveMessageTarget("1001", acc);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("message: aor: ")) << bad.error().Message();
}

TEST(MessageBuild, HeadersInOrder) {
  port::AccountSnapshot acc = Account("a1", "sip:127.0.0.1:5060", "tcp");
  // Host and port differ from the account's own, which proves that Contact is made from the
  // arguments and From from the AOR.
  auto req = BuildMessage("192.0.2.1", 5080, "hi", "msg-1", acc, *ParseStackURI("sip:bob@127.0.0.1"), "tag1");
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->transport, "TCP");
  std::vector<std::string> names;
  for (const auto& h : req->headers) names.push_back(h.name);
  // Comparing the whole list makes a missing, extra or moved header fail alike.
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Call-ID", "CSeq", "Contact", "Content-Type"}));
  EXPECT_EQ(req->headers.Get("From").value_or(""), "<sip:alice@127.0.0.1>;tag=tag1");
  EXPECT_EQ(req->headers.Get("Contact").value_or(""), "<sip:alice@192.0.2.1:5080;transport=tcp>");  // no line token
  EXPECT_EQ(req->body, "hi");
}

class ScriptedPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    sipp_ = tp::Find("sipp");
    // The skip returns from SetUp before the harness starts, and the test body does not run.
    if (!sipp_) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
    h_.Start();
    // A fatal assertion inside Start only leaves Start itself, so it has to be checked here before
    // the harness is used.
    if (HasFatalFailure()) return;
    h_.secrets.Put("secret/a1", "pw").value();
  }
  // SIPp answers on a free port (uas) or sends to the adapter (uac).
  void Run(const std::string& scenario, bool uac) {
    sipp_proc_ = std::make_unique<Sipp>(*sipp_);
    // The sending role needs the adapter's bound port, so the harness must be running by now; the
    // answering role gets an empty peer.
    sipp_proc_->Start(scenario, uac ? "127.0.0.1:" + std::to_string(h_.adapter->BoundPort()) : "");
    // Known only once the process has started, so tests build their target URI after Run.
    port_ = sipp_proc_->Port();
  }
  void ExpectScenarioDone() { sipp_proc_->ExpectDone(15s); }
  // A live line whose registrar is `host` (nothing answers there): requests
  // from that host may start things unasked.
  void LiveLine(const std::string& host) {
    // Only Register's immediate result is checked; the line counts as live although no registrar
    // ever answers.
    ASSERT_TRUE(h_.adapter->Register(kBg, Account("a1", "sip:" + host + ":" + std::to_string(tp::FreePort())))
                    .has_value());
  }

  Harness h_;
  std::optional<std::string> sipp_;
  std::uint16_t port_ = 0;
  // Declared last and therefore destroyed first: the SIPp object goes before the harness with its
  // adapter.
  std::unique_ptr<Sipp> sipp_proc_;
};

TEST_F(ScriptedPeer, SendAnswersChallengeWithFreshSecret) {
  Run("msg_401_then_200.xml", false);
  auto acc = Account("a1", "sip:127.0.0.1:5060");
  // No line is registered in this test: sending needs only the snapshot, and the target's own port
  // leads to the script.
  auto got = h_.adapter->SendMessage(kBg, acc, "sip:bob@127.0.0.1:" + std::to_string(port_), "Hello, bob");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (port::SipResult{200, "OK"}));
  // One challenge costs one read of the store; the authenticated resend shows up in the trace only
  // through its response.
  EXPECT_EQ(h_.secrets.Reads(), 1);
  EXPECT_THAT(h_.TraceLabels(),
              ::testing::ElementsAre("MESSAGE >>>", "<<< MESSAGE response", "<<< MESSAGE auth response"));
  ExpectScenarioDone();
}

TEST_F(ScriptedPeer, RefusalIsAResultNotAnError) {
  Run("msg_404.xml", false);
  auto got =
      h_.adapter->SendMessage(kBg, Account("a1", "sip:127.0.0.1:5060"), "sip:bob@127.0.0.1:" + std::to_string(port_), "x");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (port::SipResult{404, "Nobody H\xef\xbf\xbdre"}));  // the phrase's Latin-1 byte replaced
  ExpectScenarioDone();
}

TEST_F(ScriptedPeer, InboundMessagesAnsweredByWhatIsDelivered) {
  LiveLine("127.0.0.1");
  Run("msg_in.xml", true);
  ExpectScenarioDone();
  // Only the accepted texts reach the sink, as sent (not trimmed), with a
  // byte that is not UTF-8 replaced.
  auto msgs = h_.sink.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[0].Body, "Hello, alice\r\n");
  EXPECT_EQ(msgs[1].Body, "caf\xef\xbf\xbd\r\n");
  EXPECT_EQ(msgs[2].Body, "no type at all\r\n");
  for (const auto& m : msgs) {
    EXPECT_EQ(m.AccountID, "a1");
    // The sending script's port changes from run to run, so only the part before it is compared.
    EXPECT_TRUE(m.From.starts_with("sip:bob@127.0.0.1:")) << m.From;
  }
}

TEST_F(ScriptedPeer, NotificationsFromOwnServer) {
  LiveLine("127.0.0.1");
  Run("notify_in.xml", true);
  ExpectScenarioDone();
  auto mwi = h_.sink.MwiSummaries();
  ASSERT_EQ(mwi.size(), 1u);
  EXPECT_EQ(mwi[0].AccountID, "a1");
  EXPECT_TRUE(mwi[0].Waiting);
  // In the order new, old, urgent new, urgent old, which a summary body writes as 2/8 (0/2).
  EXPECT_EQ((std::array{mwi[0].NewCount, mwi[0].OldCount, mwi[0].UrgentNew, mwi[0].UrgentOld}), (std::array{2, 8, 0, 2}));
  auto uc = h_.sink.UcEvents();
  ASSERT_EQ(uc.size(), 2u);
  EXPECT_EQ(uc[0].AccountID, "a1");
  EXPECT_EQ(uc[0].Level, "warn");
  EXPECT_EQ(uc[0].Payload, (std::map<std::string, std::string>{{"queue", "sales"}}));
  EXPECT_EQ(uc[1].Message, "Liga\xef\xbf\xbd\xef\xbf\xbdo em espera");  // Latin-1 bytes replaced
  // Neither kind of notification may leak into the presence reports.
  EXPECT_TRUE(h_.sink.PresenceReports().empty());
}

TEST_F(ScriptedPeer, ForgedNotificationRefused) {
  LiveLine("127.0.0.2");
  Run("notify_stranger.xml", true);
  ExpectScenarioDone();
  EXPECT_TRUE(h_.sink.MwiSummaries().empty());
}

}  // namespace
}  // namespace tovu::vorsa::sip
