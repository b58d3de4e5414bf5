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

// A stranger: SIPp on 127.0.0.2, an address that is no server of bob's.
class StrangerCalls : public ProxyLab {
 protected:
  // Registers bob through his own registration line and waits for the
  // report; his line token is then the one in that REGISTER's Contact.
  void RegisterBob() {
    const std::size_t before = bob.sink.Registrations().size();
    ASSERT_TRUE(bob.adapter->Register(kBg, bob.account).has_value());
    ASSERT_TRUE(bob.sink.WaitUntil([&] { return bob.sink.Registrations().size() > before; }, 10s));
    ASSERT_TRUE(bob.sink.Registrations().back().Registered) << Log();
  }
  std::string BobsToken() const { return bob.adapter->lineOf(bob.account.AccountID)->line; }
  // True once something holds UDP port `port` at 127.0.0.2 (read from the
  // kernel's socket table: a probing bind could take the port from SIPp).
  static bool HeldOnSecondLoopback(std::uint16_t port) {
    const std::string local = fmt::format(" 0200007F:{:04X} ", port);
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (tp::ReadFile("/proc/net/udp").find(local) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

INSTANTIATE_TEST_SUITE_P(Udp, StrangerCalls, ::testing::Values("UDP"));

// Only bob's registrar learns his line token (from the REGISTER's Contact),
// renewed with each new registration: a stranger bob once called cannot
// reach him directly with the Contact that call gave, with no token or with
// the token of an earlier registration; through the proxy he still rings.
TEST_P(StrangerCalls, OnlyTheRegistrarReachesThePhone) {
  auto sipp = tp::Find("sipp");
  if (!sipp) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
  bob.adapter->detachLine(bob.account.AccountID);  // the lab's line, registered by hand
  RegisterBob();
  const std::string old = BobsToken();
  ASSERT_TRUE(bob.adapter->Unregister(kBg, bob.account.AccountID).has_value());
  RegisterBob();
  ASSERT_NE(BobsToken(), old);

  // Through the proxy bob rings as before (the proxy holds only his
  // current binding: one INVITE reaches him).
  auto [out, in] = Connect(alice, bob);
  ASSERT_FALSE(out.empty());
  ASSERT_TRUE(alice.adapter->Bye(kBg, out).has_value());
  EXPECT_EQ(bob.sink.Invites().size(), 1u);

  const std::uint16_t port = tp::FreePort();
  const std::string plain = "sip:bob@127.0.0.1:" + std::to_string(bob.adapter->BoundPort());
  tp::Process mallory({*sipp, "-sf", (kLab / "sipp" / "stranger.xml").string(), "-i", "127.0.0.2", "-p",
                       std::to_string(port), "-t", "u1", "-m", "1", "-nostdin", "-timeout", "30", "-timeout_error",
                       "-trace_msg", "-message_file", (dir.path() / "messages.log").string(), "-key", "plain",
                       plain, "-key", "old", plain + ";line=" + old},
                      dir.path() / "sipp.log", dir.path());
  ASSERT_TRUE(HeldOnSecondLoopback(port)) << tp::ReadFile(dir.path() / "sipp.log");
  port::InviteRequest r;
  r.Account = bob.account;
  r.Target = "sip:mallory@127.0.0.2:" + std::to_string(port);
  r.SDP = port::SdpOf(std::string(kOffer));
  auto h = bob.adapter->Invite(kBg, r);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(mallory.Wait(30s), 0) << tp::ReadFile(dir.path() / "sipp.log")
                                  << tp::ReadFile(dir.path() / "messages.log");
  EXPECT_EQ(bob.sink.Invites().size(), 1u);
  EXPECT_TRUE(bob.sink.Messages().empty());
  auto refused = bob.logs.WithMessage(
      "sip: unsolicited request refused -- it names no line of ours and comes from no server of ours");
  ASSERT_FALSE(refused.empty());
  EXPECT_THAT(testsupport::RecordingHandler::AttrText(refused[0], "source"), ::testing::StartsWith("127.0.0.2:"));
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
