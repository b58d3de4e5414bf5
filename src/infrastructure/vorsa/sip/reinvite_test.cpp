// The re-INVITE this side sends, against a phone of the stack's own dialog
// layer on loopback: on a call placed here (client leg) and on one received
// (server leg).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/callpeer_test.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"
#include "platform/sip/dialog/phone_test_util.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace dlgtest = platform::sip::dialog::testing;

class ReInviteLegs : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    adapter = callpeer::LoopbackAdapter(&sink, logs, [](std::string_view) -> base::Result<std::string> {
      return std::string("secret");
    });
    ASSERT_TRUE(adapter);
    account.AccountID = "acc-1";
    account.AOR = "sip:alice@127.0.0.1";
    account.Registrar = "sip:127.0.0.1";  // the phone's calls come from "our server"
    account.Transport = "udp";
    adapter->attachLine(account);
    adapter->GetTracer()->SetEnabled(true);
  }
  void TearDown() override {
    if (adapter) adapter->Stop();
  }

  bool PlacedHere() const { return GetParam(); }

  // An answered call between the adapter and the phone; its handle.
  std::string Connect() {
    if (PlacedHere()) {
      port::InviteRequest r;
      r.Account = account;
      r.Target = "sip:bob@" + phone.Addr();
      r.SDP = port::SdpOf(std::string(kOffer));
      auto h = adapter->Invite(kBg, r);
      EXPECT_TRUE(h.has_value()) << h.error().Message();
      if (!h) return {};
      EXPECT_TRUE(callpeer::WaitKind(sink, *h, port::DialogAnswered, 10s));
      return *h;
    }
    auto target = psip::ParseUri("sip:alice@127.0.0.1:" + std::to_string(adapter->BoundPort()));
    auto leg = phone.Clients("UDP").WriteInvite(kBg, phone.Invite(*target));
    EXPECT_TRUE(leg.has_value());
    if (!leg) return {};
    EXPECT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 10s));
    if (sink.Invites().empty()) return {};
    const std::string h = sink.Invites().front().Dialog;
    EXPECT_TRUE(adapter->Respond(kBg, h, 200, "OK", port::SdpOf(std::string(kOffer))).has_value());
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    EXPECT_TRUE((*leg)->WaitAnswer(ctx).has_value());
    EXPECT_TRUE((*leg)->Ack(ctx).has_value());
    cancel();
    caller_leg = *leg;
    return h;
  }

  std::vector<std::string> Labels() const {
    std::vector<std::string> out;
    for (const auto& e : adapter->GetTracer()->Snapshot()) out.push_back(e.Label);
    return out;
  }

  dlgtest::Phone phone{"bob"};
  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  port::AccountSnapshot account;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<platform::sip::dialog::ClientSession> caller_leg;
};

INSTANTIATE_TEST_SUITE_P(Legs, ReInviteLegs, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Client" : "Server"; });

// A hold goes into the trace as it left (the dialog's Call-ID and CSeq
// filled in), with the answer and the ACK; an ACK that cannot leave fails
// the re-INVITE and keeps the description this side had.
TEST_P(ReInviteLegs, TracedWithItsAckAndFailsWhenTheAckCannotLeave) {
  const std::string h = Connect();
  ASSERT_FALSE(h.empty());
  const std::string leg = PlacedHere() ? "re-INVITE(client)" : "re-INVITE(server)";
  const std::string held = std::string(kOffer) + "a=sendonly\r\n";

  adapter->GetTracer()->Clear();
  auto st = adapter->ReInvite(kBg, h, port::SdpOf(held));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_THAT(Labels(), ElementsAre(leg + " >>>", leg + " <<<", "ACK >>>"));
  auto trace = adapter->GetTracer()->Snapshot();
  EXPECT_THAT(trace[0].Wire, HasSubstr("a=sendonly"));
  EXPECT_THAT(trace[0].Wire, HasSubstr("Call-ID: "));
  EXPECT_THAT(trace[0].Wire, HasSubstr(" INVITE\r\n"));  // CSeq
  EXPECT_THAT(trace[1].Wire, HasSubstr("SIP/2.0 200 OK"));
  EXPECT_THAT(trace[2].Wire, HasSubstr("ACK sip:bob@"));
  EXPECT_TRUE(phone.WaitReceived("ACK", PlacedHere() ? 2 : 1));

  // The phone now names a target no IPv4 socket reaches: the ACK of its
  // answer cannot be written.
  phone.OnInDialog([this](const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
    psip::Response ok = psip::MakeResponse(req, 200, "OK");
    ok.headers.Append("Contact", "<sip:bob@[::1]:" + std::to_string(phone.Port()) + ">");
    ok.headers.Append("Content-Type", "application/sdp");
    ok.body = req.body;
    (void)tx->Respond(ok);
  });
  auto failed = adapter->ReInvite(kBg, h, port::SdpOf(std::string(kOffer)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("reinvite: "));
  EXPECT_EQ(CallOps::Table(*adapter).Get(h)->local_sdp, held);
}

}  // namespace
}  // namespace tovu::vorsa::sip
