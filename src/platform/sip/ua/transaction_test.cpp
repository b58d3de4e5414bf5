#include "platform/sip/ua/transaction.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "platform/sip/parse.hpp"
#include "platform/sip/ua/errors.hpp"
#include "platform/sip/values.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::platform::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Records what the layer sends, with the manual clock's time.
class FakeWire : public Wire {
 public:
  struct Sent {
    std::chrono::milliseconds at;
    Flow flow;
    std::string bytes;
    std::string FirstLine() const { return bytes.substr(0, bytes.find("\r\n")); }
  };
  explicit FakeWire(testsupport::ManualScheduler& clock) : clock_(clock) {}

  void Send(const Flow& flow, std::string bytes, std::function<void(const base::Error&)> on_error) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now() - start_), flow,
                     std::move(bytes)});
    last_error_ = std::move(on_error);
  }
  std::vector<Sent> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  std::function<void(const base::Error&)> LastErrorCallback() {
    std::lock_guard lock(mu_);
    return last_error_;
  }

 private:
  testsupport::ManualScheduler& clock_;
  testsupport::ManualScheduler::TimePoint start_ = clock_.Now();
  std::mutex mu_;
  std::vector<Sent> sent_;
  std::function<void(const base::Error&)> last_error_;
};

Request ParseRequest(std::string text) {
  auto m = ParseMessage(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
  return std::get<Request>(*m);
}
Response ParseResponse(std::string text) {
  auto m = ParseMessage(text);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().Message());
  return std::get<Response>(*m);
}

std::string RequestText(std::string_view method, std::string_view transport, std::string_view branch,
                        std::string_view extra = "", int cseq = 1) {
  return fmt::format(
      "{0} sip:bob@127.0.0.1:5070 SIP/2.0\r\n"
      "Via: SIP/2.0/{1} 127.0.0.1:5080;branch={2};rport\r\n"
      "From: <sip:alice@127.0.0.1>;tag=al1\r\n"
      "To: <sip:bob@127.0.0.1>{3}\r\n"
      "Call-ID: call-1\r\n"
      "CSeq: {4} {0}\r\n"
      "Max-Forwards: 70\r\n"
      "Content-Length: 0\r\n\r\n",
      method, transport, branch, extra, cseq);
}

// A response to `req` as a peer would send it.
Response ResponseTo(const Request& req, int status, std::string_view to_tag = "bt1") {
  Response r = MakeResponse(req, status);
  if (status > 100) r.headers.Set("To", std::string(*r.headers.Get("To")) + ";tag=" + std::string(to_tag));
  return ParseResponse(Print(r));
}

std::vector<std::chrono::milliseconds> Times(const std::vector<FakeWire::Sent>& sent) {
  std::vector<std::chrono::milliseconds> out;
  for (const auto& s : sent) out.push_back(s.at);
  return out;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = TransactionLayer::Create(wire_, clock_, {.timers = {}, .agent = "Test/1", .max_server_transactions = 64},
                                      logs_.Logger());
    layer_->SetRequestHandler([this](std::shared_ptr<ServerTransaction> tx) {
      std::lock_guard lock(mu_);
      handled_.push_back(std::move(tx));
    });
  }
  void TearDown() override { layer_->Close(); }

  // Advances the clock in 100 ms steps.
  void Run(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 100ms) clock_.Advance(100ms);
  }
  std::vector<std::shared_ptr<ServerTransaction>> Handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }

  testsupport::ManualScheduler clock_;
  FakeWire wire_{clock_};
  testsupport::RecordingHandler logs_;
  std::shared_ptr<TransactionLayer> layer_;
  std::mutex mu_;
  std::vector<std::shared_ptr<ServerTransaction>> handled_;
  Flow udp_{"UDP", "127.0.0.1:5070", "", 1};
  Flow tcp_{"TCP", "127.0.0.1:5070", "", 0};
  Flow from_udp_{"UDP", "127.0.0.1:5080", "", 1};
};

struct ScheduleCase {
  const char* method;
  const char* transport;
  std::vector<int> sends_ms;
};

// Timers A/B and E/F: when an unanswered request is sent, and that it ends
// at 64*T1 with a timeout.
TEST_F(TransactionTest, RetransmissionScheduleOfUnansweredRequests) {
  const std::vector<ScheduleCase> cases = {
      {"INVITE", "UDP", {0, 500, 1500, 3500, 7500, 15500, 31500}},
      {"OPTIONS", "UDP", {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}},
      {"INVITE", "TCP", {0}},
      {"MESSAGE", "TLS", {0}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + "/" + c.transport);
    wire_.Take();
    auto tx = layer_->Start(ParseRequest(RequestText(c.method, c.transport, "z9hG4bK-s" + std::to_string(++n))),
                            Flow{c.transport, "127.0.0.1:5070", "", 0});
    ASSERT_TRUE(tx.has_value());
    Run(31900ms);
    EXPECT_FALSE((*tx)->Done().IsClosed());
    Run(100ms);
    EXPECT_TRUE((*tx)->Done().IsClosed());
    ASSERT_TRUE((*tx)->Err().has_value());
    EXPECT_TRUE(base::Is(*(*tx)->Err(), ErrTimeout));
    auto got = Times(wire_.Take());
    std::vector<std::chrono::milliseconds> want;
    for (int ms : c.sends_ms) want.push_back(std::chrono::milliseconds(ms));
    // The wire measures from its own start; count from this case's first send.
    ASSERT_FALSE(got.empty());
    const auto first = got.front();
    for (auto& t : got) t -= first;
    EXPECT_THAT(got, ElementsAreArray(want));
    auto r = (*tx)->Receive(base::Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrTimeout));
  }
  EXPECT_EQ(layer_->ClientCount(), 0u);
}

// A caller's deadline shorter than Timer F replaces it, so the caller needs
// no timer of its own; a longer one (or none) leaves Timer F.
TEST_F(TransactionTest, ShorterTimeoutOfTheCallerTakesTimerFsPlace) {
  struct Case {
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds ends_at;
    const char* text;
  };
  const Case cases[] = {{4000ms, 4000ms, "within 4s"}, {0ms, 32000ms, "within 32s"}, {60000ms, 32000ms, "within 32s"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout.count());
    wire_.Take();
    auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-t" + std::to_string(++n))), udp_,
                            {.timeout = c.timeout});
    ASSERT_TRUE(tx.has_value());
    Run(c.ends_at - 100ms);
    EXPECT_FALSE((*tx)->Done().IsClosed());
    Run(100ms);
    ASSERT_TRUE((*tx)->Done().IsClosed());
    ASSERT_TRUE((*tx)->Err().has_value());
    EXPECT_TRUE(base::Is(*(*tx)->Err(), ErrTimeout));
    EXPECT_THAT((*tx)->Err()->Message(), HasSubstr(c.text));
  }
  // Retransmissions keep their schedule up to the shorter deadline.
  auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-t9")), udp_, {.timeout = 4000ms});
  ASSERT_TRUE(tx.has_value());
  wire_.Take();
  Run(4000ms);
  EXPECT_EQ(wire_.Take().size(), 3u);  // at 500, 1500 and 3500
  EXPECT_EQ(layer_->ClientCount(), 0u);
}

TEST_F(TransactionTest, NonInviteProvisionalSlowsRetransmissionsThenFinalEndsAfterTimerK) {
  auto tx = layer_->Start(ParseRequest(RequestText("REGISTER", "UDP", "z9hG4bK-r1")), udp_);
  ASSERT_TRUE(tx.has_value());
  Run(1000ms);  // sends at 0 and 500
  layer_->Receive(ResponseTo((*tx)->Sent(), 100), from_udp_);
  Run(5000ms);                                       // 1500 (interval now T2), 5500
  layer_->Receive(ResponseTo((*tx)->Sent(), 200), from_udp_);  // at 6000
  layer_->Receive(ResponseTo((*tx)->Sent(), 200), from_udp_);  // a retransmission: not delivered
  EXPECT_THAT(Times(wire_.Take()), ElementsAreArray({0ms, 500ms, 1500ms, 5500ms}));
  auto r1 = (*tx)->Receive(base::Context::Background());
  auto r2 = (*tx)->Receive(base::Context::Background());
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->status, 100);
  EXPECT_EQ(r2->status, 200);
  Run(4900ms);
  EXPECT_FALSE((*tx)->Done().IsClosed());
  Run(100ms);  // Timer K = T4
  EXPECT_TRUE((*tx)->Done().IsClosed());
  EXPECT_FALSE((*tx)->Err().has_value());
  EXPECT_TRUE(wire_.Take().empty());
  auto r3 = (*tx)->Receive(base::Context::Background());
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(base::Is(r3.error(), ErrTerminated));
}

// An owner that only wants an answer: the transaction ends with its final
// response; a retransmission of it is dropped like any stray response.
TEST_F(TransactionTest, EndAtFinalLeavesNoTimerKBehind) {
  auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-e1")), udp_, {.end_at_final = true});
  ASSERT_TRUE(tx.has_value());
  Run(600ms);  // one retransmission
  const Response ok = ResponseTo((*tx)->Sent(), 200);
  layer_->Receive(ok, from_udp_);
  EXPECT_TRUE((*tx)->Done().IsClosed());
  EXPECT_FALSE((*tx)->Err().has_value());
  EXPECT_EQ(layer_->ClientCount(), 0u);
  layer_->Receive(ok, from_udp_);  // the answer to the retransmission
  EXPECT_EQ(layer_->GetStats().dropped, 1u);
  auto r = (*tx)->Receive(base::Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(wire_.Take().size(), 2u);
}

TEST_F(TransactionTest, OnEndTellsOnceWhetherAnAnswerCame) {
  enum class End { Answer, Timeout, Terminate };
  int n = 0;
  for (End end : {End::Answer, End::Timeout, End::Terminate}) {
    SCOPED_TRACE(static_cast<int>(end));
    std::vector<bool> told;
    auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-o" + std::to_string(++n))), udp_,
                            {.timeout = 4000ms, .end_at_final = true, .on_end = [&](bool a) { told.push_back(a); }});
    ASSERT_TRUE(tx.has_value());
    Run(600ms);
    EXPECT_TRUE(told.empty());
    if (end == End::Answer) layer_->Receive(ResponseTo((*tx)->Sent(), 404), from_udp_);
    if (end == End::Terminate) (*tx)->Terminate();
    Run(4000ms);
    (*tx)->Terminate();  // after the end: nothing more
    EXPECT_THAT(told, ElementsAre(end == End::Answer));
  }
}

TEST_F(TransactionTest, InviteNon2xxIsAcknowledgedByTheTransaction) {
  auto tx = layer_->Start(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-i1",
                                                   "")), udp_);
  ASSERT_TRUE(tx.has_value());
  Run(200ms);
  wire_.Take();
  Response busy = ResponseTo((*tx)->Sent(), 486);
  layer_->Receive(busy, from_udp_);
  layer_->Receive(busy, from_udp_);  // retransmitted: ACK again, not delivered again
  auto sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  auto ack = ParseRequest(sent[0].bytes);
  EXPECT_EQ(ack.method, "ACK");
  EXPECT_EQ(ack.uri.String(), "sip:bob@127.0.0.1:5070");
  EXPECT_EQ(GetTopVia(ack)->Branch().value_or(""), "z9hG4bK-i1");
  EXPECT_EQ(GetCSeq(ack)->seq, 1u);
  EXPECT_EQ(GetCSeq(ack)->method, "ACK");
  EXPECT_EQ(GetTo(ack)->Tag().value_or(""), "bt1");
  EXPECT_EQ(sent[1].bytes, sent[0].bytes);
  auto r = (*tx)->Receive(base::Context::Background());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 486);
  Run(500ms);
  EXPECT_TRUE(wire_.Take().empty());  // no INVITE retransmission after the final response
  Run(31400ms);
  EXPECT_FALSE((*tx)->Done().IsClosed());
  Run(100ms);  // Timer D: 32 s after the final response
  EXPECT_TRUE((*tx)->Done().IsClosed());
}

TEST_F(TransactionTest, Invite2xxKeepsPassingAnswersUntilTimerM) {
  auto tx = layer_->Start(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-i2")), udp_);
  ASSERT_TRUE(tx.has_value());
  layer_->Receive(ResponseTo((*tx)->Sent(), 180), from_udp_);
  Run(1000ms);
  layer_->Receive(ResponseTo((*tx)->Sent(), 200, "a"), from_udp_);
  layer_->Receive(ResponseTo((*tx)->Sent(), 200, "b"), from_udp_);  // another fork's answer
  EXPECT_EQ(wire_.Take().size(), 1u);                          // the INVITE only: no ACK for a 2xx here
  std::vector<int> codes;
  for (int i = 0; i < 3; ++i) codes.push_back((*tx)->Receive(base::Context::Background())->status);
  EXPECT_THAT(codes, ElementsAreArray({180, 200, 200}));
  Run(32000ms);
  EXPECT_TRUE((*tx)->Done().IsClosed());
  EXPECT_FALSE((*tx)->Err().has_value());
}

// The owner's context ending after the final response leaves a UDP
// non-INVITE to Timer K: a retransmitted answer is still absorbed, and the
// end comes at K rather than at once (which would wake the I/O thread for
// nothing). Without a final response the owner's end still ends it.
TEST_F(TransactionTest, OwnerLeavingAfterTheFinalResponseLeavesTheEndToTimerK) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-k1")), udp_);
  ASSERT_TRUE(tx.has_value());
  (*tx)->EndWith(ctx);
  layer_->Receive(ResponseTo((*tx)->Sent(), 200), from_udp_);
  ASSERT_TRUE((*tx)->Receive(ctx).has_value());
  cancel();
  EXPECT_FALSE((*tx)->Done().IsClosed());
  const auto dropped = layer_->GetStats().dropped;
  layer_->Receive(ResponseTo((*tx)->Sent(), 200), from_udp_);
  EXPECT_EQ(layer_->GetStats().dropped, dropped) << "a retransmission is absorbed by the transaction";
  Run(5000ms);  // Timer K = T4
  EXPECT_TRUE((*tx)->Done().IsClosed());
  EXPECT_FALSE((*tx)->Err().has_value());
  EXPECT_EQ(layer_->ClientCount(), 0u);

  auto [ctx2, cancel2] = base::WithCancel(base::Context::Background());
  auto open = layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-k2")), udp_);
  ASSERT_TRUE(open.has_value());
  (*open)->EndWith(ctx2);
  cancel2();
  EXPECT_TRUE((*open)->Done().IsClosed());
  EXPECT_TRUE(base::Is(*(*open)->Err(), ErrTerminated));
}

TEST_F(TransactionTest, ReceiveHonoursTheContextAndTerminateEndsTheTransaction) {
  auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "TCP", "z9hG4bK-c1")), tcp_);
  ASSERT_TRUE(tx.has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto r = (*tx)->Receive(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
  EXPECT_FALSE((*tx)->Done().IsClosed());
  (*tx)->Terminate();
  EXPECT_TRUE((*tx)->Done().IsClosed());
  EXPECT_TRUE(base::Is(*(*tx)->Err(), ErrTerminated));
  layer_->Receive(ResponseTo((*tx)->Sent(), 200), from_udp_);  // dropped
  auto r2 = (*tx)->Receive(base::Context::Background());
  EXPECT_TRUE(base::Is(r2.error(), ErrTerminated));
}

TEST_F(TransactionTest, TransportFailureEndsTheTransaction) {
  auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "TLS", "z9hG4bK-t1")), tcp_);
  ASSERT_TRUE(tx.has_value());
  wire_.LastErrorCallback()(base::Errorf("{}: connection refused", ErrTransport));
  EXPECT_TRUE((*tx)->Done().IsClosed());
  auto r = (*tx)->Receive(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrTransport));
  EXPECT_THAT(r.error().Message(), HasSubstr("connection refused"));
}

TEST(FinalResponseErrorTest, CarriesTheResponse) {
  Response busy = MakeResponse(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-f")), 486);
  base::Error err = base::Wrap("dial", FinalResponseError(busy));
  EXPECT_TRUE(base::Is(err, ErrFinalResponse));
  EXPECT_EQ(err.Message(), "dial: sip final response: 486 Busy Here");
  ASSERT_NE(FinalResponseOf(err), nullptr);
  EXPECT_EQ(FinalResponseOf(err)->status, 486);
  EXPECT_EQ(FinalResponseOf(base::Errorf("{}", ErrTimeout)), nullptr);
}

TEST_F(TransactionTest, StartRefusesAckAndBranchlessRequests) {
  auto ack = layer_->Start(ParseRequest(RequestText("ACK", "UDP", "z9hG4bK-a")), udp_);
  EXPECT_TRUE(base::Is(ack.error(), ErrBadRequest));
  Request req = ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-x"));
  req.headers.Set("Via", "SIP/2.0/UDP 127.0.0.1:5080");
  EXPECT_TRUE(base::Is(layer_->Start(req, udp_).error(), ErrBadRequest));
}

// Start keys a transaction by the top Via's branch and the CSeq method; a
// request it cannot key is refused with what is wrong.
TEST_F(TransactionTest, StartNeedsTheTopBranchAndACSeq) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    const char* error;  // "": started
  } cases[] = {
      {"plain", [](Request&) {}, ""},
      {"second Via without branch",
       [](Request& r) { r.headers.Set("Via", "SIP/2.0/UDP a;branch=z9hG4bK-v1, SIP/2.0/UDP b"); }, ""},
      {"compact CSeq in capitals", [](Request& r) { r.headers.Set("CSEQ", "3 options"); }, ""},
      {"only the second Via with a branch",
       [](Request& r) { r.headers.Set("Via", "SIP/2.0/UDP a, SIP/2.0/UDP b;branch=z9hG4bK-v2"); }, "no branch"},
      {"empty branch", [](Request& r) { r.headers.Set("Via", "SIP/2.0/UDP a;branch="); }, "no branch"},
      {"unreadable Via", [](Request& r) { r.headers.Set("Via", "SIP/2.0/UDP"); }, "malformed sip header: Via"},
      {"no Via", [](Request& r) { r.headers.Remove("Via"); }, "missing sip header: Via"},
      {"no CSeq", [](Request& r) { r.headers.Remove("CSeq"); }, "missing sip header: CSeq"},
      {"unreadable CSeq", [](Request& r) { r.headers.Set("CSeq", "x OPTIONS"); }, "malformed sip header: CSeq"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-k" + std::to_string(n++)));
    c.change(req);
    auto tx = layer_->Start(req, udp_);
    if (*c.error == 0) {
      ASSERT_TRUE(tx.has_value()) << tx.error().Message();
      (*tx)->Terminate();
      continue;
    }
    ASSERT_FALSE(tx.has_value());
    EXPECT_TRUE(base::Is(tx.error(), ErrBadRequest)) << tx.error().Message();
    EXPECT_THAT(tx.error().Message(), HasSubstr(c.error));
  }
  // The branch and method key one transaction: the same pair again is refused.
  Request req = ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-same"));
  auto first = layer_->Start(req, udp_);
  ASSERT_TRUE(first.has_value());
  req.headers.Set("CSeq", "2 options");
  auto again = layer_->Start(req, udp_);
  ASSERT_FALSE(again.has_value());
  EXPECT_THAT(again.error().Message(), HasSubstr("\"z9hG4bK-same\" is in use"));
  (*first)->Terminate();
}

// ---------------------------------------------------------------- server side

TEST_F(TransactionTest, InviteServerSendsTryingAndRetransmitsNon2xxUntilAck) {
  Request inv = ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-s1"));
  layer_->Receive(inv, from_udp_);
  ASSERT_EQ(Handled().size(), 1u);
  auto tx = Handled()[0];
  EXPECT_EQ(tx->Received().source, "127.0.0.1:5080");
  EXPECT_EQ(tx->Received().transport, "UDP");
  Run(100ms);
  EXPECT_TRUE(wire_.Take().empty());
  Run(100ms);
  auto trying = wire_.Take();
  ASSERT_EQ(trying.size(), 1u);
  EXPECT_EQ(trying[0].FirstLine(), "SIP/2.0 100 Trying");
  EXPECT_EQ(trying[0].at, 200ms);
  layer_->Receive(inv, from_udp_);  // a retransmitted INVITE gets the 100 again
  EXPECT_EQ(wire_.Take().size(), 1u);
  EXPECT_EQ(Handled().size(), 1u);

  Run(800ms);
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 486)).has_value());  // at 1000
  Run(8000ms);
  EXPECT_THAT(Times(wire_.Take()), ElementsAreArray({1000ms, 1500ms, 2500ms, 4500ms, 8500ms}));
  // The ACK of the non-2xx (same branch) stops Timer G and is not handed on.
  Request ack = ParseRequest(RequestText("ACK", "UDP", "z9hG4bK-s1", ";tag=x"));
  layer_->Receive(ack, from_udp_);
  Run(4000ms);
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_EQ(Handled().size(), 1u);
  EXPECT_EQ(layer_->ServerCount(), 1u);
  Run(1000ms);  // Timer I = T4
  EXPECT_EQ(layer_->ServerCount(), 0u);
  EXPECT_TRUE(tx->Context().Done());
}

TEST_F(TransactionTest, InviteServerWithoutAckGivesUpAtTimerH) {
  layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-s2")), from_udp_);
  auto tx = Handled().at(0);
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 603)).has_value());
  Run(32000ms);
  auto sends = Times(wire_.Take());
  EXPECT_THAT(sends, ElementsAreArray({0ms, 500ms, 1500ms, 3500ms, 7500ms, 11500ms, 15500ms, 19500ms, 23500ms,
                                       27500ms, 31500ms}));
  EXPECT_EQ(layer_->ServerCount(), 0u);
  EXPECT_FALSE(tx->Respond(MakeResponse(tx->Received(), 603)).has_value());
}

// Missing ACKs go into the periodic summary by kind, not a line per call.
TEST_F(TransactionTest, MissingAcksAreCountedIntoTheDropSummary) {
  const int statuses[] = {603, 200, 200};
  for (int i = 0; i < 3; ++i) {
    layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-na" + std::to_string(i), "", i + 1)),
                    from_udp_);
    auto tx = Handled().at(i);
    ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), statuses[i])).has_value());
  }
  Run(42000ms);  // past Timer H (32 s) and the summary an interval after its count
  std::map<std::string, std::string> counted;
  for (const base::Record& r : logs_.Records()) {
    if (r.level >= base::Level::Info) {
      EXPECT_EQ(r.message.find("no ACK"), std::string::npos) << r.message;
    }
    if (r.message == "sip: messages dropped or refused") {
      counted[testsupport::RecordingHandler::AttrText(r, "reason")] = testsupport::RecordingHandler::AttrText(r, "count");
    }
  }
  EXPECT_EQ(counted["no ACK for a final response"], "1");
  EXPECT_EQ(counted["no ACK for a 2xx"], "2");
  EXPECT_EQ(layer_->ServerCount(), 0u);
}

// The summary is written one interval after the first count; a quiet layer
// keeps no timer, so an idle program is never woken for it.
TEST_F(TransactionTest, DropSummaryIsTimedFromTheFirstCount) {
  EXPECT_EQ(clock_.Pending(), 0u) << "a layer with nothing to do keeps a timer";
  auto summaries = [&] {
    int n = 0;
    for (const base::Record& r : logs_.Records()) n += r.message == "sip: messages dropped or refused" ? 1 : 0;
    return n;
  };
  layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-quiet", "", 1)), from_udp_);
  auto tx = Handled().at(0);
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 603)).has_value());
  Run(33000ms);  // Timer H (32 s) counts the missing ACK
  EXPECT_EQ(layer_->ServerCount(), 0u);
  Run(8900ms);
  EXPECT_EQ(summaries(), 0);
  Run(100ms);
  EXPECT_EQ(summaries(), 1);
  EXPECT_EQ(clock_.Pending(), 0u) << "the summary's timer outlived its report";
  Run(60000ms);
  EXPECT_EQ(summaries(), 1);
}

TEST_F(TransactionTest, Invite2xxIsRetransmittedUntilItsAckWhichReachesTheHandler) {
  layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-s3")), from_udp_);
  auto tx = Handled().at(0);
  Response ok = MakeResponse(tx->Received(), 200);
  ok.headers.Set("To", "<sip:bob@127.0.0.1>;tag=dlg");
  ASSERT_TRUE(tx->Respond(ok).has_value());
  Run(4000ms);
  EXPECT_THAT(Times(wire_.Take()), ElementsAreArray({0ms, 500ms, 1500ms, 3500ms}));
  // The ACK of a 2xx has a branch of its own.
  layer_->Receive(ParseRequest(RequestText("ACK", "UDP", "z9hG4bK-other", ";tag=dlg")), from_udp_);
  ASSERT_EQ(Handled().size(), 2u);
  EXPECT_TRUE(Handled()[1]->IsAck());
  EXPECT_EQ(Handled()[1]->Received().method, "ACK");
  EXPECT_FALSE(Handled()[1]->Respond(MakeResponse(Handled()[1]->Received(), 200)).has_value());
  Run(10000ms);
  EXPECT_TRUE(wire_.Take().empty());
  // A retransmitted INVITE is absorbed while the transaction is Accepted.
  layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-s3")), from_udp_);
  EXPECT_TRUE(wire_.Take().empty());
  EXPECT_EQ(Handled().size(), 2u);
  Run(18000ms);  // Timer L
  EXPECT_EQ(layer_->ServerCount(), 0u);
}

TEST_F(TransactionTest, CancelIsAnswered200AndTheInvite487AndTheHandlerTold) {
  layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-s4")), from_udp_);
  auto tx = Handled().at(0);
  Response ringing = MakeResponse(tx->Received(), 180);
  ASSERT_TRUE(tx->Respond(ringing).has_value());
  wire_.Take();
  EXPECT_FALSE(tx->Context().Done());
  layer_->Receive(ParseRequest(RequestText("CANCEL", "UDP", "z9hG4bK-s4")), from_udp_);
  auto sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  auto ok = ParseResponse(sent[0].bytes);
  auto terminated = ParseResponse(sent[1].bytes);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(GetCSeq(ok)->method, "CANCEL");
  EXPECT_EQ(terminated.status, 487);
  EXPECT_EQ(GetCSeq(terminated)->method, "INVITE");
  EXPECT_EQ(GetTo(ok)->Tag(), GetTo(terminated)->Tag());
  EXPECT_TRUE(GetTo(ok)->Tag().has_value());
  EXPECT_TRUE(tx->Context().Done());
  EXPECT_TRUE(tx->Canceled());
  EXPECT_EQ(Handled().size(), 1u);  // the CANCEL is not a handler's business
  auto late = tx->Respond(MakeResponse(tx->Received(), 200));
  EXPECT_TRUE(base::Is(late.error(), ErrBadResponse));
  // A retransmitted CANCEL gets the same 200; a CANCEL of nothing gets 481.
  layer_->Receive(ParseRequest(RequestText("CANCEL", "UDP", "z9hG4bK-s4")), from_udp_);
  layer_->Receive(ParseRequest(RequestText("CANCEL", "UDP", "z9hG4bK-none")), from_udp_);
  sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, Print(ok));
  EXPECT_EQ(sent[1].FirstLine(), "SIP/2.0 481 Call/Transaction Does Not Exist");
}

TEST_F(TransactionTest, NonInviteServerAbsorbsAndAnswersRetransmissions) {
  Request msg = ParseRequest(RequestText("MESSAGE", "UDP", "z9hG4bK-m1"));
  layer_->Receive(msg, from_udp_);
  layer_->Receive(msg, from_udp_);  // before any response: absorbed
  ASSERT_EQ(Handled().size(), 1u);
  EXPECT_TRUE(wire_.Take().empty());
  auto tx = Handled()[0];
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 200)).has_value());
  layer_->Receive(msg, from_udp_);
  auto sent = wire_.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, sent[1].bytes);
  auto resp = ParseResponse(sent[0].bytes);
  EXPECT_TRUE(GetTo(resp)->Tag().has_value());  // a To tag is added
  EXPECT_EQ(resp.headers.Get("Server").value_or(""), "Test/1");
  // The Via records where the request came from (rport asked for the port).
  auto via = GetTopVia(resp);
  EXPECT_EQ(via->Rport(), 5080);
  EXPECT_EQ(sent[0].flow.remote, "127.0.0.1:5080");
  EXPECT_EQ(sent[0].flow.local, 1u);
  Run(31900ms);
  EXPECT_EQ(layer_->ServerCount(), 1u);
  Run(100ms);  // Timer J
  EXPECT_EQ(layer_->ServerCount(), 0u);
  EXPECT_FALSE(tx->Respond(MakeResponse(tx->Received(), 500)).has_value());
}

TEST_F(TransactionTest, ResponsesGoToTheSourceAddressAndViaPortWithoutRport) {
  std::string text = RequestText("OPTIONS", "UDP", "z9hG4bK-v1");
  text.replace(text.find(";rport"), 6, "");
  text.replace(text.find("127.0.0.1:5080"), 14, "10.0.0.9:5099");
  layer_->Receive(ParseRequest(text), Flow{"UDP", "127.0.0.1:40000", "", 3});
  auto tx = Handled().at(0);
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 200)).has_value());
  auto sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flow.remote, "127.0.0.1:5099");
  EXPECT_EQ(GetTopVia(ParseResponse(sent[0].bytes))->Received().value_or(""), "127.0.0.1");
}

TEST_F(TransactionTest, ReliableServerTransactionsEndWithTheirFinalResponse) {
  layer_->Receive(ParseRequest(RequestText("BYE", "TCP", "z9hG4bK-b1", ";tag=t")),
                  Flow{"TCP", "127.0.0.1:41000", "", 7});
  auto tx = Handled().at(0);
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 200)).has_value());
  EXPECT_EQ(layer_->ServerCount(), 0u);
  auto sent = wire_.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].flow.local, 7u);
  EXPECT_EQ(sent[0].flow.transport, "TCP");
}

// Answered transactions go when their own timers have run (Timer J over
// UDP, at once over TCP): nothing of them waits for the next request.
TEST_F(TransactionTest, AnsweredTransactionsLeaveNothingBehindWithoutNewTraffic) {
  for (int n = 0; n < 20; ++n) {
    const bool tcp = n % 2 == 1;
    layer_->Receive(ParseRequest(RequestText("OPTIONS", tcp ? "TCP" : "UDP", "z9hG4bK-q" + std::to_string(n))),
                    tcp ? tcp_ : from_udp_);
  }
  for (auto& tx : Handled()) ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 200)).has_value());
  handled_.clear();
  EXPECT_EQ(layer_->GetStats().answered_servers, 10u);  // the UDP ones absorb retransmissions
  Run(32100ms);
  auto stats = layer_->GetStats();
  EXPECT_EQ(stats.answered_servers, 0u);
  EXPECT_EQ(stats.pending_servers, 0u);
  EXPECT_EQ(layer_->ServerCount(), 0u);
}

TEST_F(TransactionTest, CloseEndsEverythingWithErrClosed) {
  auto tx = layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-z")), udp_);
  layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-z2")), from_udp_);
  layer_->Close();
  EXPECT_TRUE(base::Is(*(*tx)->Err(), ErrClosed));
  EXPECT_TRUE(Handled().at(0)->Context().Done());
  EXPECT_TRUE(base::Is(layer_->Start(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-y")), udp_).error(),
                       ErrClosed));
}

// With rport the Via gets received even when the sent-by is the source
// address (RFC 3581 §4), so the peer learns the address it is seen at.
TEST_F(TransactionTest, RportResponsesAlwaysCarryReceived) {
  layer_->Receive(ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-r1")), Flow{"UDP", "127.0.0.1:5080", "", 1});
  auto tx = Handled().at(0);
  ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 200)).has_value());
  auto via = GetTopVia(ParseResponse(wire_.Take().at(0).bytes));
  EXPECT_EQ(via->Received().value_or(""), "127.0.0.1");
  EXPECT_EQ(via->Rport(), 5080);
}

// Only transactions still waiting for their final answer count against the
// limit; answered ones linger apart (the oldest forgotten beyond their own
// cap), and a request that finds no room is answered 503 with Retry-After.
// The To tag of a server transaction: the first response that carries one
// sets it, an untagged response above 100 gets it (one made up when none is
// set yet), and a To the layer cannot read leaves as it is.
TEST_F(TransactionTest, ResponsesCarryTheTransactionsToTag) {
  constexpr const char* kMadeUp = "*";
  struct Case {
    const char* name;
    const char* first_to;  // the To of the 180
    const char* want_to;   // the 180's To on the wire; kMadeUp: first_to with a new tag
    const char* final_tag; // the tag of the following untagged 486; kMadeUp: a new one
  } cases[] = {
      {"untagged", "<sip:bob@127.0.0.1>", kMadeUp, ""},
      {"tagged", "<sip:bob@127.0.0.1>;tag=t7", "<sip:bob@127.0.0.1>;tag=t7", "t7"},
      {"tag in capitals", "<sip:bob@127.0.0.1>;TAG=t8", "<sip:bob@127.0.0.1>;TAG=t8", "t8"},
      {"quoted tag", "\"Bob, B\" <sip:bob@127.0.0.1>;tag=\"t9\"", "\"Bob, B\" <sip:bob@127.0.0.1>;tag=\"t9\"", "t9"},
      {"untagged bare", "sip:bob@127.0.0.1;x=1", kMadeUp, ""},
      {"empty tag", "<sip:bob@127.0.0.1>;tag=", "<sip:bob@127.0.0.1>;tag=", kMadeUp},
      {"unreadable", "<sip:bob@127.0.0.1", "<sip:bob@127.0.0.1", kMadeUp},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    layer_->Receive(ParseRequest(RequestText("INVITE", "UDP", "z9hG4bK-tt" + std::to_string(n++))), from_udp_);
    auto tx = Handled().back();
    Response ringing = MakeResponse(tx->Received(), 180);
    ringing.headers.Set("To", c.first_to);
    ASSERT_TRUE(tx->Respond(ringing).has_value());
    auto sent = wire_.Take();
    ASSERT_EQ(sent.size(), 1u);
    // Read from the bytes: a message with an unreadable To does not parse.
    const std::string& bytes = sent[0].bytes;
    std::size_t at = bytes.find("\r\nTo: ");
    ASSERT_NE(at, std::string::npos);
    at += 6;
    std::string to = bytes.substr(at, bytes.find("\r\n", at) - at);
    std::string tag;
    if (std::string_view(c.want_to) == kMadeUp) {
      ASSERT_THAT(to, ::testing::StartsWith(std::string(c.first_to) + ";tag="));
      tag = to.substr(std::string_view(c.first_to).size() + 5);
      EXPECT_FALSE(tag.empty());
    } else {
      EXPECT_EQ(to, c.want_to);
    }
    ASSERT_TRUE(tx->Respond(MakeResponse(tx->Received(), 486)).has_value());
    sent = wire_.Take();
    ASSERT_EQ(sent.size(), 1u);
    auto final_to = GetTo(ParseResponse(sent[0].bytes));
    ASSERT_TRUE(final_to.has_value());
    std::string final_tag(final_to->Tag().value_or(""));
    if (std::string_view(c.final_tag) == kMadeUp) {
      EXPECT_FALSE(final_tag.empty());
    } else {
      EXPECT_EQ(final_tag, *c.final_tag ? std::string(c.final_tag) : tag);
    }
  }
}

// A stateless refusal answers with the request's To and a tag of its own
// only where the request's To had none.
TEST(TransactionLimits, RefusalsKeepTheRequestsToTag) {
  testsupport::ManualScheduler clock;
  FakeWire wire{clock};
  auto layer = TransactionLayer::Create(wire, clock, {.timers = {}, .agent = "", .max_server_transactions = 0},
                                        base::Logger());
  layer->SetRequestHandler([](std::shared_ptr<ServerTransaction>) { ADD_FAILURE() << "handled"; });
  const Flow from{"UDP", "127.0.0.1:5080", "", 1};
  struct Case {
    const char* name;
    const char* to_line;  // the request's To line
    const char* want;     // the 503's To tag; "": a new one
  } cases[] = {
      {"untagged", "To: <sip:bob@127.0.0.1>", ""},
      {"tagged", "To: <sip:bob@127.0.0.1>;tag=dlg", "dlg"},
      {"compact, tag in capitals", "t: sip:bob@127.0.0.1 ;TAG=dlg2", "dlg2"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = RequestText("OPTIONS", "UDP", "z9hG4bK-r" + std::to_string(n++));
    text.replace(text.find("To: "), text.find("\r\nCall-ID") - text.find("To: "), c.to_line);
    layer->Receive(ParseRequest(text), from);
    auto sent = wire.Take();
    ASSERT_EQ(sent.size(), 1u);
    Response busy = ParseResponse(sent[0].bytes);
    EXPECT_EQ(busy.status, 503);
    auto to = GetTo(busy);
    ASSERT_TRUE(to.has_value());
    std::string tag(to->Tag().value_or(""));
    if (*c.want) {
      EXPECT_EQ(tag, c.want);
    } else {
      EXPECT_FALSE(tag.empty());
    }
  }
  layer->Close();
}

TEST(TransactionLimits, AnsweredTransactionsNeverBlockNewOnesAndRefusalsAre503) {
  testsupport::ManualScheduler clock;
  FakeWire wire{clock};
  auto layer = TransactionLayer::Create(wire, clock,
                                        {.timers = {},
                                         .agent = "",
                                         .max_server_transactions = 2,
                                         .max_server_transactions_per_source = 2,
                                         .max_answered_server_transactions = 3,
                                         .retry_after = 7},
                                        base::Logger());
  std::vector<std::shared_ptr<ServerTransaction>> handled;
  std::mutex mu;
  layer->SetRequestHandler([&](std::shared_ptr<ServerTransaction> tx) {
    std::lock_guard lock(mu);
    handled.push_back(std::move(tx));
  });
  const Flow from{"UDP", "127.0.0.1:5080", "", 1};
  auto options = [](int n) { return ParseRequest(RequestText("OPTIONS", "UDP", "z9hG4bK-l" + std::to_string(n))); };

  // Two pending fill the table: the third is refused, statelessly.
  layer->Receive(options(1), from);
  layer->Receive(options(2), from);
  layer->Receive(options(3), from);
  ASSERT_EQ(handled.size(), 2u);
  auto sent = wire.Take();
  ASSERT_EQ(sent.size(), 1u);
  auto busy = ParseResponse(sent[0].bytes);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After").value_or(""), "7");
  EXPECT_TRUE(GetTo(busy)->Tag().has_value());
  EXPECT_EQ(sent[0].flow.remote, "127.0.0.1:5080");

  // Answering one frees its place; a stream of requests answered at once is
  // then never refused, however many linger to absorb retransmissions.
  ASSERT_TRUE(handled[1]->Respond(MakeResponse(handled[1]->Received(), 200)).has_value());
  handled.pop_back();
  wire.Take();
  for (int n = 10; n < 30; ++n) {
    layer->Receive(options(n), from);
    ASSERT_EQ(handled.size(), 2u) << n;
    ASSERT_TRUE(handled.back()->Respond(MakeResponse(handled.back()->Received(), 200)).has_value());
    handled.pop_back();
    ASSERT_EQ(ParseResponse(wire.Take().at(0).bytes).status, 200) << n;
  }
  auto stats = layer->GetStats();
  EXPECT_EQ(stats.pending_servers, 1u);
  EXPECT_EQ(stats.answered_servers, 3u);
  EXPECT_EQ(stats.refused, 1u);
  EXPECT_EQ(stats.evicted, 18u);
  EXPECT_EQ(layer->ServerCount(), 4u);

  // The newest answered one still absorbs its retransmission.
  layer->Receive(options(29), from);
  sent = wire.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(ParseResponse(sent[0].bytes).status, 200);
  EXPECT_EQ(handled.size(), 1u);
  layer->Close();
}

// Connections that flood the pending transactions from one host (here
// ones that never read their answers, which stay pending) fill its share
// and the total: a connection and a UDP peer of the same host that ask for
// little are still admitted, while each flooding connection is held to its
// share of the room.
TEST(TransactionLimits, FloodingConnectionsLeaveRoomForAPeerThatAsksForLittle) {
  testsupport::ManualScheduler clock;
  FakeWire wire{clock};
  auto layer = TransactionLayer::Create(
      wire, clock, {.timers = {}, .agent = "", .max_server_transactions = 16, .max_server_transactions_per_source = 8},
      base::Logger());
  std::map<std::string, int> handled;  // by source
  std::vector<std::shared_ptr<ServerTransaction>> keep;  // never answered
  layer->SetRequestHandler([&](std::shared_ptr<ServerTransaction> tx) {
    ++handled[tx->Received().source];
    keep.push_back(std::move(tx));
  });
  int n = 0;
  auto send = [&](const Flow& from) {
    layer->Receive(ParseRequest(RequestText("OPTIONS", from.transport, "z9hG4bK-f" + std::to_string(n++))), from);
  };
  for (int round = 0; round < 50; ++round) {
    for (std::uint64_t c = 1; c <= 4; ++c) send(Flow{"TCP", "127.0.0.1:" + std::to_string(6000 + c), "", c});
  }
  const auto refused = layer->GetStats().refused;
  EXPECT_GT(refused, 150u);
  for (int c = 1; c <= 4; ++c) EXPECT_LE(handled["127.0.0.1:" + std::to_string(6000 + c)], 4) << c;

  send(Flow{"TCP", "127.0.0.1:7000", "", 9});
  send(Flow{"UDP", "127.0.0.1:7001", "", 1});
  EXPECT_EQ(handled["127.0.0.1:7000"], 1);
  EXPECT_EQ(handled["127.0.0.1:7001"], 1);
  EXPECT_EQ(layer->GetStats().refused, refused);
  layer->Close();
}

// One source address takes at most its share of the pending transactions.
TEST(TransactionLimits, OneSourceCannotTakeEveryPlace) {
  testsupport::ManualScheduler clock;
  FakeWire wire{clock};
  auto layer = TransactionLayer::Create(
      wire, clock, {.timers = {}, .agent = "", .max_server_transactions = 4, .max_server_transactions_per_source = 2},
      base::Logger());
  std::size_t handled = 0;
  std::vector<std::shared_ptr<ServerTransaction>> keep;
  layer->SetRequestHandler([&](std::shared_ptr<ServerTransaction> tx) {
    ++handled;
    keep.push_back(std::move(tx));
  });
  for (int n = 0; n < 4; ++n) {
    layer->Receive(ParseRequest(RequestText("INFO", "UDP", "z9hG4bK-s" + std::to_string(n))),
                   Flow{"UDP", "10.0.0.1:" + std::to_string(5000 + n), "", 1});
  }
  EXPECT_EQ(handled, 2u);
  layer->Receive(ParseRequest(RequestText("INFO", "UDP", "z9hG4bK-other")), Flow{"UDP", "10.0.0.2:5000", "", 1});
  EXPECT_EQ(handled, 3u);
  EXPECT_EQ(layer->GetStats().refused, 2u);
  layer->Close();
}

}  // namespace
}  // namespace tovu::platform::sip
