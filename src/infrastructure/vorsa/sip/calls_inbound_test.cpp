// Incoming calls against a caller of the project's own stack on loopback:
// the responses the decisions and Respond produce (codes, phrases, Contact,
// session timer headers), and the port operations on unknown handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "infrastructure/vorsa/sip/callpeer_test.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Serves both as the caller's offer and as the answer handed to Respond, so the tests can compare
// whole bodies: the SDP must reach call control, and the 200 must reach the caller, byte for byte.
constexpr std::string_view kInboundOffer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";

// Puts the adapter under test on one end of a loopback call and a plain client of the same stack
// on the other. An INVITE is either settled by the decision preset in the sink or left ringing
// until the test calls Respond or Bye with the handle the sink recorded. Either way the caller's
// future then yields the final response to check.
class InboundResponses : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter = callpeer::LoopbackAdapter(&sink, logs, [](std::string_view) -> base::Result<std::string> {
      return std::string("pw");
    });
    ASSERT_TRUE(adapter);
    port::AccountSnapshot acc;
    acc.AccountID = "acc-1";
    acc.AOR = "sip:alice@127.0.0.1";
    acc.Registrar = "sip:127.0.0.1";
    // The line's registrar is on loopback, where the caller also sends from, so its INVITEs pass
    // the screening of unsolicited requests.
    adapter->attachLine(acc);
    // The hook writes to members declared after the adapter, which are therefore destroyed before
    // it; TearDown stops the adapter while they still exist.
    CallOps::Table(*adapter).SetSessionTimerHook([this](const SessionTimerStart& s) {
      std::lock_guard lock(mu);
      timers.push_back(s);
    });

    auto ua = psip::UserAgent::Create({});
    ASSERT_TRUE(ua.has_value());
    caller_ua = *ua;
    psip::ClientOptions opts;
    opts.host = "127.0.0.1";
    auto c = psip::Client::Create(caller_ua, opts);
    ASSERT_TRUE(c.has_value());
    caller = std::make_unique<psip::Client>(std::move(*c));
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT ended SetUp early, so either pointer may still be null
    // here.
    if (adapter) adapter->Stop();
    if (caller_ua) caller_ua->Close();
  }

  psip::Request Invite(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    psip::Request r;
    r.method = "INVITE";
    r.uri = *psip::ParseUri("sip:alice@127.0.0.1:" + std::to_string(adapter->BoundPort()));
    r.transport = "UDP";
    r.headers.Append("From", "\"Carol\" <sip:carol@192.0.2.3>;tag=c1");
    // The To header has no tag, which makes this a new call and not a re-INVITE within a dialog.
    r.headers.Append("To", "<sip:alice@127.0.0.1>");
    r.headers.Append("Contact", "<sip:carol@127.0.0.1:9>");
    for (auto& [n, v] : extra) r.headers.Append(n, v);
    r.headers.Append("Content-Type", "application/sdp");
    r.body = std::string(kInboundOffer);
    return r;
  }

  // Sends the INVITE and returns its final response.
  std::future<base::Result<psip::Response>> Call(psip::Request req) {
    // Do blocks until the final response, so it needs a thread of its own: with a deferred launch
    // nothing would be sent before get(), and a test waiting for the INVITE would time out. A
    // future from std::async also joins when destroyed, so a test that returns early still waits
    // for Do before the fixture goes.
    return std::async(std::launch::async, [this, req = std::move(req)] {
      // Longer than the 5 s the tests wait for an INVITE; a response that never comes ends as an
      // error and not as a hang.
      auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
      auto r = caller->Do(ctx, req);
      cancel();
      return r;
    });
  }

  // Fits only the first INVITE of a test, since an earlier one would satisfy the wait at once.
  // Returns an empty handle on time-out, with the failure already recorded.
  std::string WaitInvite() {
    EXPECT_TRUE(sink.WaitUntil([&] { return !sink.Invites().empty(); }, 5s));
    return sink.Invites().empty() ? std::string() : sink.Invites().back().Dialog;
  }

  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<psip::UserAgent> caller_ua;
  std::unique_ptr<psip::Client> caller;
  // Guards timers, which the hook fills while a test may be reading it.
  std::mutex mu;
  std::vector<SessionTimerStart> timers;
};

TEST_F(InboundResponses, DecisionsGiveTheirResponses) {
  struct Case {
    port::InviteAction action;
    int reject;
    std::string redirect;
    int code;
    std::string reason;
    std::string contact;  // expected Contact, or empty for none
  };
  // A reject code of 0 falls back to 486, and a code without a phrase of its own, here 404, gets
  // "Rejected". A redirect target that does not parse still gives a 302, with the called address
  // as Contact.
  const Case cases[] = {
      {port::ActionReject, 0, "", 486, "Busy Here", ""},
      {port::ActionReject, 480, "", 480, "Temporarily Unavailable", ""},
      {port::ActionReject, 603, "", 603, "Decline", ""},
      {port::ActionReject, 404, "", 404, "Rejected", ""},
      {port::ActionRedirect, 0, "sip:voicemail@192.0.2.8", 302, "Moved Temporarily", "<sip:voicemail@192.0.2.8>"},
      {port::ActionRedirect, 0, "not a uri", 302, "Moved Temporarily", "<sip:alice@127.0.0.1>"},
  };
  for (const Case& c : cases) {
    // Both redirect cases share one phrase, so the target is needed to tell them apart.
    SCOPED_TRACE(c.reason + " " + c.redirect);
    port::InviteDecision d;
    d.Action = c.action;
    d.RejectCode = c.reject;
    d.RedirectTo = c.redirect;
    sink.SetDecision(d);
    // Waiting here keeps the calls one at a time, each under the decision just set.
    auto resp = Call(Invite()).get();
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.code);
    EXPECT_EQ(resp->reason, c.reason);
    EXPECT_EQ(std::string(resp->headers.Get("Contact").value_or("")), c.contact);
  }
  EXPECT_TRUE(sink.DialogChanges().empty());
  // The entry leaves just after the final response is sent.
  EXPECT_TRUE(sink.WaitUntil([&] { return CallOps::Table(*adapter).Size() == 0; }, 5s));

  // What call control was told of the last INVITE.
  port::IncomingInvite in = sink.Invites().back();
  EXPECT_EQ(in.AccountID, "acc-1");
  // The URI comes without the brackets and tag of the From header; the display name is reported
  // apart, without its quotes.
  EXPECT_EQ(in.From, "sip:carol@192.0.2.3");
  EXPECT_EQ(in.FromDisplay, "Carol");
  EXPECT_EQ(in.To, "sip:alice@127.0.0.1");
  EXPECT_EQ(in.SDP.Body, kInboundOffer);
}

TEST_F(InboundResponses, AnswerCarriesSessionTimerOnlyWhenOffered) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string session_expires;  // expected in the 200, or empty
  };
  // An interval of 60 is raised to 90, while 1800 stands. This side takes the refresher role even
  // where the caller asked for uac, and without an offer no timer header appears.
  const Case cases[] = {
      {{{"Session-Expires", "60;refresher=uac"}, {"Allow", "INVITE, UPDATE"}}, "90;refresher=uas"},
      {{{"Session-Expires", "1800"}}, "1800;refresher=uas"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session_expires);
    // Answered calls from earlier cases stay in the sink, so only a growing count shows that
    // back() is the new call and not an old handle.
    std::size_t before = sink.Invites().size();
    auto pending = Call(Invite(c.extra));
    ASSERT_TRUE(sink.WaitUntil([&] { return sink.Invites().size() > before; }, 5s));
    std::string h = sink.Invites().back().Dialog;
    // The phrase passed in does not reach the wire: the 200 below says "OK".
    auto st = adapter->Respond(kBg, h, 200, "ignored", port::SdpOf(std::string(kInboundOffer)));
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto resp = pending.get();
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->reason, "OK");
    EXPECT_EQ(*resp->headers.Get("Content-Type"), "application/sdp");
    EXPECT_EQ(*resp->headers.Get("Allow"), std::string(kAllowMethods));
    // The caller learns our address, never the line token.
    EXPECT_THAT(std::string(*resp->headers.Get("Contact")), HasSubstr("@127.0.0.1:"));
    EXPECT_THAT(std::string(*resp->headers.Get("Contact")), Not(HasSubstr("line=")));
    EXPECT_EQ(std::string(resp->headers.Get("Session-Expires").value_or("")), c.session_expires);
    EXPECT_EQ(resp->headers.Has("Min-SE"), !c.session_expires.empty());
    EXPECT_FALSE(resp->headers.Has("Require"));
    EXPECT_EQ(resp->body, kInboundOffer);
    // Unlike a refused call, an answered one keeps its entry, because the dialog lives on.
    EXPECT_NE(CallOps::Table(*adapter).Get(h), nullptr);
  }
  std::lock_guard lock(mu);
  // Two of the three cases negotiated a timer; the one without Session-Expires must not start any.
  ASSERT_EQ(timers.size(), 2u);
  EXPECT_EQ(timers[0].interval, 90);
  EXPECT_EQ(timers[0].refresher, "uas");
  EXPECT_FALSE(timers[0].sent_invite);
  EXPECT_TRUE(CallOps::Table(*adapter).Get(timers[0].handle)->peer_allows_update);
}

TEST_F(InboundResponses, RespondRedirectsAndRefusesSecondFinal) {
  auto pending = Call(Invite());
  std::string h = WaitInvite();
  // For a 302 the text argument is the redirect target: it becomes the Contact, and the phrase is
  // the standard one.
  auto st = adapter->Respond(kBg, h, 302, "sip:desk@192.0.2.9", std::nullopt);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  auto resp = pending.get();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->reason, "Moved Temporarily");
  EXPECT_EQ(*resp->headers.Get("Contact"), "<sip:desk@192.0.2.9>");
  // The redirect ended the call, so its handle is no longer known and the second final response is
  // refused.
  auto again = adapter->Respond(kBg, h, 486, "Busy Here", std::nullopt);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), HasSubstr("respond: unknown inbound dialog"));
}

TEST_F(InboundResponses, UnknownHandles) {
  // Ack is the exception: an unknown handle counts as success, while Cancel, Bye and Respond
  // report an error naming it.
  EXPECT_TRUE(adapter->Ack(kBg, "out-999999").has_value());
  auto c = adapter->Cancel(kBg, "out-999999");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "cancel: unknown outbound dialog \"out-999999\"");
  auto b = adapter->Bye(kBg, "in-999999");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Message(), "bye: unknown dialog \"in-999999\"");
  auto r = adapter->Respond(kBg, "in-999999", 200, "OK", port::SdpOf("v=0"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "respond: unknown inbound dialog \"in-999999\"");

  // Cancel of an incoming call is refused as well.
  auto pending = Call(Invite());
  std::string h = WaitInvite();
  // The refused Cancel must leave the call ringing, or the Bye that follows would find nothing to
  // end.
  EXPECT_FALSE(adapter->Cancel(kBg, h).has_value());
  // Bye of a call still ringing here refuses it, so the caller stops ringing.
  EXPECT_TRUE(adapter->Bye(kBg, h).has_value());
  auto resp = pending.get();
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 480);
}

TEST_F(InboundResponses, InviteErrorsMintNoHandle) {
  port::InviteRequest req;
  req.Account.AOR = "sip:alice@127.0.0.1";
  req.Target = "not a uri";
  auto h = adapter->Invite(kBg, req);
  ASSERT_FALSE(h.has_value());
  EXPECT_THAT(h.error().Message(), ::testing::StartsWith("invite: target: "));
  // With the target now valid, the empty AOR is the only thing changed for the worse, so the error
  // must name it.
  req.Target = "sip:bob@127.0.0.1";
  req.Account.AOR = "";
  h = adapter->Invite(kBg, req);
  ASSERT_FALSE(h.has_value());
  EXPECT_THAT(h.error().Message(), ::testing::StartsWith("invite: aor: "));
  // Both failures come back from Invite itself and leave no entry behind that someone would have
  // to end.
  EXPECT_EQ(CallOps::Table(*adapter).Size(), 0u);
}

}  // namespace
}  // namespace tovu::vorsa::sip
