// Call transfer with baresip through a record-routing Kamailio on loopback:
// a blind transfer asked by an adapter of baresip, a blind transfer asked by
// baresip of an adapter, and the attended transfer of an incoming consult
// call (REFER with Replaces). The tests play call control: they place the
// referred call, send the progress NOTIFYs and end the old calls. Skipped
// where Kamailio or baresip is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/callslab_test.hpp"
#include "platform/sip/values.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace callslab;
using ::testing::HasSubstr;

class BaresipTransfer : public BaresipLab {
 protected:
  // The dialog entry of a handle and its INVITE as sent or received.
  psip::Request InviteOf(const Phone& p, const std::string& h) const {
    auto e = CallOps::Table(*p.adapter).Get(h);
    EXPECT_TRUE(e != nullptr) << p.user << " has no call " << h;
    if (!e) return {};
    return e->Client() ? e->Client()->InviteRequest() : e->Server()->InviteRequest();
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, BaresipTransfer, ::testing::Values("UDP", "TCP"));

// alice calls carol and refers her to bob: carol accepts the REFER, calls
// bob and reports the progress to alice, who then hangs up.
TEST_P(BaresipTransfer, BlindTransferOfBaresipByTheAdapter) {
  auto carol = StartCarol();
  ASSERT_TRUE(CarolRegistered()) << CarolLog();
  auto h = alice.adapter->Invite(kBg, CallTo(alice, "carol"));
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(alice.WaitKind(*h, port::DialogAnswered, 15s)) << CarolLog();

  auto st = alice.adapter->Refer(kBg, *h, {.Target = AddressOf("bob"), .Replaces = ""});
  ASSERT_TRUE(st.has_value()) << st.error().Message() << CarolLog();

  auto in = NextInvite(bob, 0, 15s);
  ASSERT_TRUE(in) << CarolLog();
  EXPECT_THAT(in->From, ::testing::StartsWith("sip:carol@" + ProxyHost()));
  EXPECT_EQ(in->AccountID, bob.account.AccountID);
  Answer(bob, *in);
  ASSERT_TRUE(alice.WaitReferProgress(*h, 200)) << CarolLog();
  // Every progress code is a real status; the last one is the final 200.
  auto codes = alice.ReferProgress(*h);
  EXPECT_EQ(codes.back(), 200);
  for (int c : codes) EXPECT_TRUE(c >= 100 && c <= 200) << c;

  // The transferor ends the old call; the new one stays up.
  st = alice.adapter->Bye(kBg, *h);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << CarolLog();
  EXPECT_EQ(alice.TableSize(), 0u);
  EXPECT_EQ(bob.TableSize(), 1u);
  EXPECT_THAT(bob.KindsOf(in->Dialog), ::testing::Not(::testing::Contains(port::DialogEnded)));

  st = bob.adapter->Bye(kBg, in->Dialog);
  EXPECT_TRUE(st.has_value()) << st.error().Message() << CarolLog();
  EXPECT_EQ(bob.TableSize(), 0u);
}

// carol calls alice and refers her to bob: alice's sink is asked, the
// REFER is accepted, alice calls bob and reports the progress, and carol
// ends the old call once she hears the transfer succeeded.
TEST_P(BaresipTransfer, BlindTransferOfTheAdapterByBaresip) {
  auto carol = StartCarol();
  ASSERT_TRUE(CarolRegistered()) << CarolLog();
  ASSERT_TRUE(Carol("dial", "sip:alice@" + ProxyHost())) << CarolLog();
  auto old = NextInvite(alice, 0, 15s);
  ASSERT_TRUE(old) << CarolLog();
  Answer(alice, *old);

  alice.sink.SetAcceptRefer(true);
  ASSERT_TRUE(Carol("transfer", AddressOf("bob"))) << CarolLog();
  ASSERT_TRUE(alice.sink.WaitUntil([&] { return !alice.sink.Refers().empty(); }, 10s)) << CarolLog();
  port::IncomingRefer refer = alice.sink.Refers().front();
  EXPECT_EQ(refer.AccountID, alice.account.AccountID);
  EXPECT_EQ(refer.Dialog, old->Dialog);
  EXPECT_EQ(refer.TargetURI, AddressOf("bob"));
  EXPECT_EQ(refer.Replaces, "");
  ASSERT_TRUE(CarolSays("SIP/2.0 202 Accepted")) << CarolLog();

  // Call control: the referred call, with progress reported to carol.
  ASSERT_TRUE(alice.adapter->NotifyReferStatus(kBg, refer.Dialog, 100).has_value());
  port::InviteRequest r = CallTo(alice, "bob");
  r.Target = refer.TargetURI;
  auto h = alice.adapter->Invite(kBg, r);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  auto in = NextInvite(bob, 0);
  ASSERT_TRUE(in) << Log();
  EXPECT_EQ(in->From, alice.account.AOR);
  Answer(bob, *in);
  ASSERT_TRUE(alice.WaitKind(*h, port::DialogAnswered)) << Log();
  auto st = alice.adapter->NotifyReferStatus(kBg, refer.Dialog, 200);
  ASSERT_TRUE(st.has_value()) << st.error().Message() << CarolLog();

  // carol hangs up the old call; the new one stays. Her BYE goes to the
  // Contact of alice's NOTIFYs, which refresh the dialog's target: it must
  // still name alice.
  EXPECT_TRUE(alice.WaitKind(old->Dialog, port::DialogEnded, 15s)) << CarolLog();
  EXPECT_TRUE(CarolSays("BYE sip:alice@127.0.0.1:" + std::to_string(alice.adapter->BoundPort())))
      << CarolLog();
  EXPECT_EQ(alice.TableSize(), 1u);
  EXPECT_NE(CallOps::Table(*alice.adapter).Get(*h), nullptr);
  EXPECT_THAT(bob.KindsOf(in->Dialog), ::testing::Not(::testing::Contains(port::DialogEnded)));
  st = bob.adapter->Bye(kBg, in->Dialog);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(alice.WaitKind(*h, port::DialogEnded)) << Log();
  EXPECT_EQ(alice.TableSize(), 0u);
}

// alice talks to bob; carol calls alice (the consult call, incoming here);
// alice refers bob to carol with the Replaces of the consult call. bob
// calls carol with that Replaces, carol answers, and the Replaces names the
// consult dialog as carol knows it: its to-tag is carol's own tag.
TEST_P(BaresipTransfer, AttendedTransferOfAnIncomingConsultCall) {
  auto carol = StartCarol();
  ASSERT_TRUE(CarolRegistered()) << CarolLog();
  auto [primary, primary_at_bob] = Connect(alice, bob);
  ASSERT_FALSE(primary.empty());

  ASSERT_TRUE(Carol("dial", "sip:alice@" + ProxyHost())) << CarolLog();
  auto consult = NextInvite(alice, 0, 15s);
  ASSERT_TRUE(consult) << CarolLog();
  Answer(alice, *consult);

  auto replaces = alice.adapter->DialogReplaces(consult->Dialog);
  ASSERT_TRUE(replaces.has_value()) << replaces.error().Message();
  // carol's tags: her own is the From tag of the INVITE she sent, the
  // remote one is alice's To tag in the answer.
  const psip::Request invite = InviteOf(alice, consult->Dialog);
  auto answer = CallOps::Table(*alice.adapter).Get(consult->Dialog)->Server()->InviteResponse();
  ASSERT_TRUE(answer);
  auto carol_from = psip::GetFrom(invite);
  auto alice_to = psip::GetTo(*answer);
  ASSERT_TRUE(carol_from && alice_to && carol_from->Tag() && alice_to->Tag());
  auto parsed = psip::ParseReplaces(*replaces);
  ASSERT_TRUE(parsed.has_value()) << *replaces;
  EXPECT_EQ(parsed->call_id, psip::GetCallId(invite).value_or(""));
  EXPECT_EQ(parsed->ToTag(), carol_from->Tag());
  EXPECT_EQ(parsed->FromTag(), alice_to->Tag());

  bob.sink.SetAcceptRefer(true);
  auto st = alice.adapter->Refer(kBg, primary, {.Target = "sip:carol@" + ProxyHost(), .Replaces = *replaces});
  ASSERT_TRUE(st.has_value()) << st.error().Message() << Log();
  ASSERT_TRUE(bob.sink.WaitUntil([&] { return !bob.sink.Refers().empty(); }, 10s)) << Log();
  port::IncomingRefer refer = bob.sink.Refers().front();
  EXPECT_EQ(refer.Dialog, primary_at_bob);
  EXPECT_EQ(refer.TargetURI, "sip:carol@" + ProxyHost());
  EXPECT_EQ(refer.Replaces, *replaces);
  EXPECT_THAT(refer.ReferredBy, HasSubstr(alice.account.AOR));

  // bob's call control: the INVITE with Replaces; carol takes it.
  port::InviteRequest r = CallTo(bob, "carol");
  r.Target = refer.TargetURI;
  r.Replaces = refer.Replaces;
  auto h = bob.adapter->Invite(kBg, r);
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  ASSERT_TRUE(bob.WaitKind(*h, port::DialogAnswered, 15s)) << CarolLog();
  EXPECT_TRUE(CarolSays("Replaces: " + *replaces)) << CarolLog();
  st = bob.adapter->NotifyReferStatus(kBg, refer.Dialog, 200);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_TRUE(alice.WaitReferProgress(primary, 200)) << Log();

  // alice ends the old calls (this baresip does not end a replaced dialog
  // by itself); bob and carol stay connected.
  EXPECT_TRUE(alice.adapter->Bye(kBg, primary).has_value());
  EXPECT_TRUE(bob.WaitKind(primary_at_bob, port::DialogEnded)) << Log();
  if (CallOps::Table(*alice.adapter).Get(consult->Dialog)) {
    EXPECT_TRUE(alice.adapter->Bye(kBg, consult->Dialog).has_value());
  }
  EXPECT_EQ(alice.TableSize(), 0u);
  EXPECT_EQ(bob.TableSize(), 1u);
  EXPECT_THAT(bob.KindsOf(*h), ::testing::Not(::testing::Contains(port::DialogEnded)));
  EXPECT_TRUE(bob.adapter->Bye(kBg, *h).has_value());
  EXPECT_EQ(bob.TableSize(), 0u);
}

}  // namespace
}  // namespace tovu::vorsa::sip
