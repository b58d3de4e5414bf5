// Two instances of the stack call each other through a record-routing
// Kamailio on loopback: the in-dialog requests of both sides follow the
// route set through the proxy. The test starts Kamailio from
// lab/kamailio.cfg.in and stops it by pid; skipped where it is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sip/dialog/dialog.hpp"
#include "platform/sip/dialog/phone_test_util.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "platform/sip/dialog/dialogtest_test.hpp"

namespace tovu::platform::sip::dialog {
namespace {

using namespace std::chrono_literals;
using testing::Phone;
using testing::Within;
namespace tp = testpeer;

std::size_t Vias(const Message& m) {
  auto v = GetVias(m);
  return v ? v->size() : 0;
}

class KamailioCall : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!tp::Find("kamailio")) GTEST_SKIP() << "kamailio is not installed";
    auto failure = proxy_.Start(kLab / "kamailio.cfg.in");
    ASSERT_EQ(failure, "");
    port_ = proxy_.Port();
  }

  std::string Log() const { return proxy_.Log(); }
  std::string Proxy() const { return "127.0.0.1:" + std::to_string(port_); }

  // Registers the phone's Contact for its user, answering the challenge.
  void Register(Phone& phone, const std::string& transport) {
    Request r;
    r.method = "REGISTER";
    r.uri = *ParseUri("sip:" + Proxy());
    r.transport = transport;
    std::string aor = "<sip:" + phone.User() + "@127.0.0.1>";
    r.headers.Append("From", aor);
    r.headers.Append("To", aor);
    r.headers.Append("Contact", "<sip:" + phone.User() + "@" + phone.Addr() +
                                    (transport == "TCP" ? ";transport=tcp" : "") + ">");
    r.headers.Append("Expires", "300");
    Client& client = transport == "TCP" ? phone.StreamClient() : phone.UdpClient();
    auto first = client.Do(Within(5s), r);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    ASSERT_EQ(first->status, 401);
    auto second = client.DoWithDigest(Within(5s), r, *first, phone.User(), phone.User() + "-pass");
    ASSERT_TRUE(second.has_value()) << second.error().Message();
    ASSERT_EQ(second->status, 200) << Log();
  }

  std::uint16_t port_ = 0;
  tp::Kamailio proxy_;
};

TEST_P(KamailioCall, InDialogRequestsFollowTheRouteSet) {
  const std::string transport = GetParam();  // the caller's; the callee is on UDP
  Phone alice("alice"), bob("bob");
  Register(alice, transport);
  Register(bob, "UDP");
  if (HasFatalFailure()) return;

  Uri target = *ParseUri("sip:bob@" + Proxy());
  if (transport == "TCP") target.params.Set("transport", "tcp");
  Request invite = alice.Invite(target, transport);
  invite.headers.Set("From", "<sip:alice@127.0.0.1>");
  invite.headers.Set("To", "<sip:bob@127.0.0.1>");
  auto s = alice.Clients(transport).WriteInvite(Within(5s), invite);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::vector<int> seen;
  auto st = (*s)->WaitAnswer(Within(15s), {.on_response = [&](const Response& r) { seen.push_back(r.status); },
                                           .username = "alice",
                                           .password = "alice-pass"});
  ASSERT_TRUE(st.has_value()) << st.error().Message() << "\n" << Log();
  EXPECT_THAT(seen, ::testing::Contains(407));  // the proxy's challenge, answered once
  auto in = bob.NextIncoming();
  ASSERT_TRUE(in.has_value());
  auto b = in->session;

  // Both sides learnt the proxy's Record-Route.
  ASSERT_TRUE((*s)->InviteResponse()->headers.Has("Record-Route"));
  ASSERT_TRUE(b->InviteRequest().headers.Has("Record-Route"));
  EXPECT_EQ((*s)->InviteResponse()->headers.Values("Record-Route"), b->InviteResponse()->headers.Values("Record-Route"));

  // The caller's ACK, the callee's UPDATE and the caller's BYE each pass the
  // proxy: two Vias on arrival.
  ASSERT_TRUE((*s)->Ack(Within(2s)).has_value());
  ASSERT_TRUE(Eventually([&] { return b->Acked(); })) << Log();
  ASSERT_TRUE(bob.WaitReceived("ACK"));
  EXPECT_EQ(Vias(bob.Received().back()), 2u);

  Request update;
  update.method = "UPDATE";
  auto u = b->Do(Within(5s), update);
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->status, 200) << Log();
  ASSERT_TRUE(alice.WaitReceived("UPDATE"));
  EXPECT_EQ(Vias(alice.Received().back()), 2u);

  ASSERT_TRUE((*s)->Bye(Within(5s)).has_value()) << Log();
  ASSERT_TRUE(bob.WaitReceived("BYE"));
  EXPECT_EQ(Vias(bob.Received().back()), 2u);
  EXPECT_TRUE(Eventually([&] { return b->GetState() == State::Ended; }));
}

INSTANTIATE_TEST_SUITE_P(Transports, KamailioCall, ::testing::Values("UDP", "TCP"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tovu::platform::sip::dialog
