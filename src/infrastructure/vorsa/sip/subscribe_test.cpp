// Subscriptions: request building and the message-waiting loop against a
// SIPp voicemail server, time driven by the manual scheduler.
#include <gtest/gtest.h>

#include <array>

#include "infrastructure/vorsa/sip/inbound.hpp"
#include "infrastructure/vorsa/sip/reglab_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace reglab;

TEST(SubscribeBuild, HeadersInOrder) {
  port::AccountSnapshot acc = Account("a1", "sip:127.0.0.1:5060");
  SubscriptionSpec spec{.event = "presence", .accept = "application/pidf+xml", .target = "sip:201@127.0.0.1:5070",
                        .expires = 3600, .refused_wait = {}};
  SubscriptionDialog dlg{.call_id = "presence-x", .from_tag = "ft", .to_tag = "", .cseq = 1};
  auto req = BuildSubscribe(spec, acc, "192.0.2.1", 5080, dlg, 3600);
  ASSERT_TRUE(req.has_value());
  std::vector<std::string> names;
  for (const auto& h : req->headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Call-ID", "CSeq", "Event", "Accept", "Contact", "Expires"}));
  EXPECT_EQ(req->uri.String(), "sip:201@127.0.0.1:5070");
  EXPECT_EQ(req->headers.Get("To").value_or(""), "<sip:201@127.0.0.1:5070>");
  EXPECT_EQ(req->headers.Get("Contact").value_or(""), "<sip:alice@192.0.2.1:5080>");  // no line token

  // Within the dialog: the To tag and the dialog's CSeq; no target: the AOR.
  spec.target = "";
  dlg.to_tag = "tt";
  dlg.cseq = 7;
  req = BuildSubscribe(spec, acc, "192.0.2.1", 5080, dlg, 0);
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->headers.Get("To").value_or(""), "<sip:alice@127.0.0.1>;tag=tt");
  EXPECT_EQ(req->headers.Get("CSeq").value_or(""), "7 SUBSCRIBE");
  EXPECT_EQ(req->headers.Get("Expires").value_or(""), "0");

  spec.target = "not a uri";
  auto bad = BuildSubscribe(spec, acc, "h", 1, dlg, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("subscribe build: target: ")) << bad.error().Message();
}

TEST(MessageWaiting, ChallengedSubscriptionNotifiesAndRefreshes) {
  auto sipp = tp::Find("sipp");
  if (!sipp) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  Harness h;
  h.Start();
  ASSERT_TRUE(h.secrets.Put("secret/a1", "pw").has_value());
  Sipp server(*sipp);
  server.Start("mwi_401_202.xml");
  auto acc = Account("a1", "sip:127.0.0.1:" + std::to_string(server.Port()));
  acc.AOR = "sip:alice@127.0.0.1:" + std::to_string(server.Port());
  ASSERT_TRUE(h.adapter->SubscribeMWI(kBg, acc).has_value());

  ASSERT_TRUE(h.sink.WaitUntil([&] { return !h.sink.MwiSummaries().empty(); }, 10s));
  auto s = h.sink.MwiSummaries()[0];
  EXPECT_EQ(s.AccountID, "a1");
  EXPECT_TRUE(s.Waiting);
  EXPECT_EQ((std::array{s.NewCount, s.OldCount, s.UrgentNew, s.UrgentOld}), (std::array{3, 1, 1, 0}));
  // The NOTIFY may be traced before the answer it follows.
  auto labels = h.TraceLabels();
  std::erase_if(labels, [](const std::string& l) { return l.find("SUBSCRIBE") == std::string::npos; });
  EXPECT_THAT(labels,
              ::testing::ElementsAre("SUBSCRIBE >>>", "<<< SUBSCRIBE response", "<<< SUBSCRIBE auth response"));

  // Granted 60 s: the refresh is due after 30 s, not before.
  ASSERT_TRUE(h.Timers(1));
  h.sched.Advance(29s);
  EXPECT_EQ(h.sched.Pending(), 1u);
  h.sched.Advance(1s);
  server.ExpectDone();
  EXPECT_EQ(h.secrets.Reads(), 1);  // the refresh was not challenged, nothing read again
}

}  // namespace
}  // namespace tovu::vorsa::sip

namespace tovu::vorsa::sip {
namespace {

using namespace reglab;

// How many log lines hold `text`.
std::size_t CountLog(const Harness& h, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& l : h.LogLines()) n += l.find(text) != std::string::npos;
  return n;
}

// The waits between attempts: each step's answer, then the wait the loop
// must keep before it subscribes again (checked 1 ms early and on time).
TEST(MessageWaiting, LoopTimingTable) {
  auto sipp = tp::Find("sipp");
  if (!sipp) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  struct Case {
    const char* scenario;
    std::vector<std::chrono::milliseconds> waits;  // after each answer
  };
  const Case cases[] = {
      // back-off 1 s, 2 s (jitter 0.5 gives the plain doubling), then 80 % of an hour
      {"mwi_500_500_202.xml", {1s, 2s, 2880s}},
      // a refused package waits at least the refusal wait, even on the first failure
      {"mwi_489.xml", {60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    Harness h;
    h.Start();
    Sipp server(*sipp);
    server.Start(c.scenario);
    auto acc = Account("a1", "sip:127.0.0.1:" + std::to_string(server.Port()));
    acc.AOR = "sip:alice@127.0.0.1:" + std::to_string(server.Port());
    ASSERT_TRUE(h.adapter->SubscribeMWI(kBg, acc).has_value());
    for (std::size_t i = 0; i < c.waits.size(); ++i) {
      auto attempts = [&] { return CountLog(h, "sip: subscribe failed") + CountLog(h, "sip: subscribed"); };
      auto until = std::chrono::steady_clock::now() + 10s;
      while (attempts() < i + 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      ASSERT_EQ(attempts(), i + 1);
      ASSERT_TRUE(h.Timers(1));
      h.sched.Advance(c.waits[i] - 1ms);
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(attempts(), i + 1) << "attempt " << i + 2 << " came early";
      EXPECT_EQ(h.sched.Pending(), 1u);
      if (i + 1 < c.waits.size()) h.sched.Advance(1ms);
    }
    server.ExpectDone();
  }
}

}  // namespace
}  // namespace tovu::vorsa::sip
