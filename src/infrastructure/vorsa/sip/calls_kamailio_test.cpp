// Two adapters in one process call each other through a record-routing
// Kamailio (registrar and proxy) on loopback, both ways, over UDP and TCP;
// a network change in the middle of a call keeps it; baresip calls an
// adapter and is called by it through the same proxy. Skipped where
// Kamailio (or baresip) is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/callslab_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace callslab;

class KamailioCalls : public ProxyLab {};

INSTANTIATE_TEST_SUITE_P(Transports, KamailioCalls, ::testing::Values("UDP", "TCP"));

TEST_P(KamailioCalls, BothWaysWithByeFromEitherSide) {
  struct Case {
    Phone* caller;
    Phone* callee;
    bool caller_hangs_up;
  };
  for (const Case& c : {Case{&alice, &bob, true}, Case{&bob, &alice, false}}) {
    SCOPED_TRACE(c.caller->user + " calls " + c.callee->user);
    auto [out, in] = Connect(*c.caller, *c.callee);
    ASSERT_FALSE(out.empty());
    Phone& ender = c.caller_hangs_up ? *c.caller : *c.callee;
    Phone& other = c.caller_hangs_up ? *c.callee : *c.caller;
    const std::string& mine = c.caller_hangs_up ? out : in;
    const std::string& theirs = c.caller_hangs_up ? in : out;
    auto st = ender.adapter->Bye(kBg, mine);
    EXPECT_TRUE(st.has_value()) << st.error().Message() << Log();
    EXPECT_TRUE(other.WaitKind(theirs, port::DialogEnded)) << Log();
    EXPECT_EQ(ender.TableSize(), 0u);
    EXPECT_EQ(other.TableSize(), 0u);
  }
}

// A network change in the middle of a call: the call keeps its handle and
// its dialog, the next in-dialog request reaches the peer, and new calls
// get new handles.
TEST_P(KamailioCalls, NetworkChangeKeepsTheCall) {
  auto [out, in] = Connect(alice, bob);
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(alice.adapter->OnNetworkChange("127.0.0.2"));
  EXPECT_NE(CallOps::Table(*alice.adapter).Get(out), nullptr);

  // The peer's BYE still finds the call here.
  auto st = bob.adapter->Bye(kBg, in);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << Log();
  EXPECT_TRUE(alice.WaitKind(out, port::DialogEnded)) << Log();

  // And after a second change, a call placed before it is ended from here.
  auto [out2, in2] = Connect(alice, bob);
  ASSERT_FALSE(out2.empty());
  EXPECT_NE(out2, out);
  ASSERT_TRUE(alice.adapter->OnNetworkChange("127.0.0.1"));
  st = alice.adapter->Bye(kBg, out2);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << Log();
  EXPECT_TRUE(bob.WaitKind(in2, port::DialogEnded)) << Log();
  EXPECT_EQ(alice.TableSize(), 0u);
}

// baresip (user carol, answering by itself) through the proxy over UDP.
class BaresipCalls : public BaresipLab {};

INSTANTIATE_TEST_SUITE_P(Udp, BaresipCalls, ::testing::Values("UDP"));

TEST_P(BaresipCalls, AdapterCallsBaresip) {
  auto carol = StartCarol({});
  ASSERT_TRUE(CarolRegistered()) << CarolLog();
  auto h = alice.adapter->Invite(kBg, CallTo(alice, "carol"));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(alice.WaitKind(*h, port::DialogAnswered, 15s)) << CarolLog();
  auto st = alice.adapter->Bye(kBg, *h);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << CarolLog();
  EXPECT_EQ(alice.TableSize(), 0u);
}

TEST_P(BaresipCalls, BaresipCallsAdapter) {
  // carol dials at once and quits (hanging up with BYE) after 6 s.
  auto carol = StartCarol({"-e", "/dial sip:alice@" + ProxyHost(), "-t", "6"});
  ASSERT_TRUE(alice.sink.WaitUntil([&] { return !alice.sink.Invites().empty(); }, 15s)) << CarolLog();
  port::IncomingInvite in = alice.sink.Invites().front();
  EXPECT_EQ(in.AccountID, alice.account.AccountID);
  EXPECT_EQ(in.From, "sip:carol@127.0.0.1:" + std::to_string(kport));
  auto st = alice.adapter->Respond(kBg, in.Dialog, 200, "OK", port::SdpOf(std::string(kOffer)));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(alice.WaitKind(in.Dialog, port::DialogEnded, 15s)) << CarolLog();
  EXPECT_EQ(alice.TableSize(), 0u);
}

}  // namespace
}  // namespace tovu::vorsa::sip
