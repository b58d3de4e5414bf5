// Interoperability with SIPp on loopback: the test starts SIPp with the
// scenarios in lab/sipp and stops it by pid. Skipped where SIPp is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>

#include "base/task.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "platform/sip/ua/ua.hpp"
#include "platform/sip/values.hpp"
#include "platform/sip/ua/uatest_test.hpp"

namespace tovu::platform::sip {
namespace {

using namespace std::chrono_literals;
namespace tp = testpeer;

// Fixture run for the transport named by the test parameter. SetUp starts a listener on loopback
// and gives the client the same address as its local one; StartUas makes SIPp the answering side,
// RunUac the calling one. The background task uses server_ through this, so TearDown stops it
// before the members go.
class SippTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    sipp_ = tp::Find("sipp");
    if (!sipp_) GTEST_SKIP() << "sipp (Debian package sip-tester) is not installed";
    auto ua = UserAgent::Create({.name = "Tovu-Test", .tls = {}, .timers = {}, .limits = {}, .handler_threads = 8,
                                 .handler_queue = 16, .log = base::Logger()});
    ASSERT_TRUE(ua.has_value());
    ua_ = *ua;
    server_ = std::make_unique<Server>(ua_);
    // Shared and told once: ListenAndServe may fail after it has told (the
    // user agent closed), when SetUp has long returned.
    auto bound = std::make_shared<std::promise<std::string>>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto tell = [bound, told](const std::string& b) {
      // exchange returns the earlier value, so the first call alone sets the promise; a second
      // set_value would throw std::future_error.
      if (!told->exchange(true)) bound->set_value(b);
    };
    auto fut = bound->get_future();
    listen_ = base::Task(base::Context::Background(), [this, tell](const base::Context& ctx) {
      auto st = server_->ListenAndServe(ctx, "udp", "127.0.0.1:0", tell);
      // A listener that fails before it is bound tells an empty address, so that fut.get() below
      // returns and the assertion after it fails instead of the test hanging.
      if (!st) tell("");
    });
    addr_ = fut.get();
    ASSERT_FALSE(addr_.empty());
    auto kind = Transport() == "UDP" ? ClientKind::Udp : ClientKind::Stream;
    auto client = Client::Create(ua_, {.kind = kind, .host = "127.0.0.1", .rport = true, .local_addr = addr_});
    ASSERT_TRUE(client.has_value());
    client_.emplace(std::move(*client));
  }
  void TearDown() override {
    listen_.Stop();
    // googletest calls TearDown also when SetUp skipped or failed, and ua_ may then still be null.
    if (ua_) ua_->Close();
  }

  std::string Transport() const { return GetParam(); }
  // In SIPp's terms u1 is one UDP socket for all calls and t1 one TCP connection for all calls.
  std::string SippTransport() const { return Transport() == "UDP" ? "u1" : "t1"; }
  std::string OurPort() const { return addr_.substr(addr_.rfind(':') + 1); }

  // SIPp as the answering side, on its own port.
  std::unique_ptr<tp::Process> StartUas(const std::string& scenario, std::uint16_t port,
                                        std::vector<std::string> extra = {}) {
    // -m 1 ends SIPp after one call, and -timeout_error turns its own 20 s limit into a failing
    // exit code, so a stalled scenario cannot pass.
    std::vector<std::string> argv = {*sipp_, "-sf", (kLab / "sipp" / scenario).string(), "-i", "127.0.0.1", "-p",
                                     std::to_string(port), "-t", SippTransport(), "-m", "1", "-nostdin",
                                     "-timeout", "20", "-timeout_error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = std::make_unique<tp::Process>(argv, dir_.path() / (scenario + ".log"), dir_.path());
    // Without this wait the first request could arrive before SIPp holds the port. The TCP probe
    // is a connection closed without a message, which is no call and does not use up -m 1.
    if (Transport() == "UDP") {
      tp::WaitUdp(port, 5s);
    } else {
      tp::WaitTcp(port, 5s);
    }
    return p;
  }
  // SIPp sending to this side's listener.
  int RunUac(const std::string& scenario) {
    std::vector<std::string> argv = {*sipp_, "127.0.0.1:" + OurPort(), "-sf", (kLab / "sipp" / scenario).string(),
                                     "-i", "127.0.0.1", "-p", std::to_string(tp::FreePort()), "-t", SippTransport(),
                                     "-m", "1", "-nostdin", "-timeout", "20", "-timeout_error"};
    tp::Process p(argv, dir_.path() / (scenario + ".log"), dir_.path());
    // Longer than SIPp's own 20 s, so that a stalled scenario ends with SIPp's exit code and log
    // rather than with the -1 of a killed process.
    return p.Wait(30s);
  }
  std::string Log(const std::string& scenario) { return tp::ReadFile(dir_.path() / (scenario + ".log")); }

  std::optional<std::string> sipp_;
  tp::TempDir dir_;
  std::shared_ptr<UserAgent> ua_;
  std::unique_ptr<Server> server_;
  base::Task listen_;
  std::string addr_;
  std::optional<Client> client_;
};

TEST_P(SippTest, OptionsAndMessageToSipp) {
  // SIPp is good for one call here, so each method gets its own process and port.
  for (std::string method : {"OPTIONS", "MESSAGE"}) {
    SCOPED_TRACE(method);
    std::string scenario = "uas_" + std::string(method == "OPTIONS" ? "options" : "message") + ".xml";
    auto port = tp::FreePort();
    auto sipp = StartUas(scenario, port);
    Request req = MakeRequest(method, "sip:sipp@127.0.0.1:" + std::to_string(port), Transport());
    if (method == "MESSAGE") {
      req.headers.Append("Content-Type", "text/plain");
      req.body = "hello sipp";
    }
    auto resp = client_->Do(Within(10s), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message() << "\n" << Log(scenario);
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(sipp->Wait(15s), 0) << Log(scenario);
  }
}

TEST_P(SippTest, OptionsAndMessageFromSipp) {
  // The handlers run on the user agent's threads and the checks on the test's, so both sides lock
  // mu around seen.
  std::mutex mu;
  std::vector<Request> seen;
  auto answer = [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    {
      std::lock_guard lock(mu);
      seen.push_back(req);
    }
    (void)tx->Respond(MakeResponse(req, 200));
  };
  server_->Handle("OPTIONS", answer);
  server_->Handle("MESSAGE", answer);
  EXPECT_EQ(RunUac("uac_options.xml"), 0) << Log("uac_options.xml");
  EXPECT_EQ(RunUac("uac_message.xml"), 0) << Log("uac_message.xml");
  std::lock_guard lock(mu);
  // RunUac returns after SIPp has exited, so the two runs do not overlap and the order in seen is
  // fixed.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "OPTIONS");
  EXPECT_EQ(seen[1].method, "MESSAGE");
  EXPECT_EQ(seen[1].body, "hello from sipp\r\n");
  EXPECT_EQ(seen[1].transport, Transport());
}

TEST_P(SippTest, UnansweredInviteGetsTryingAndItsCancel200And487) {
  std::promise<bool> told;
  server_->Handle("INVITE", [&](const Request&, std::shared_ptr<ServerTransaction> tx) {
    // Ring without answering until the caller gives up.
    tx->Context().WaitFor(15s);
    // A CANCEL marks the transaction before it ends the context, so a wait cut short reads true
    // here; a wait that lasted the full 15 s reads false.
    told.set_value(tx->Canceled());
  });
  EXPECT_EQ(RunUac("uac_invite_cancel.xml"), 0) << Log("uac_invite_cancel.xml");
  // The handler may still be waking when SIPp exits, hence the bounded wait. Taking the future
  // after set_value is fine, since the promise keeps the value.
  auto fut = told.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
}

INSTANTIATE_TEST_SUITE_P(Transports, SippTest, ::testing::Values("UDP", "TCP"));

// Only over UDP: SIPp leaves a MESSAGE unanswered for 2 s; its message log
// shows when the copies arrived: at 0, T1 and 3*T1 (RFC 3261 Timer E).
class SippUdpTest : public SippTest {};

TEST_P(SippUdpTest, RetransmissionScheduleWhileUnanswered) {
  auto port = tp::FreePort();
  auto msgs = dir_.path() / "messages.log";
  auto sipp = StartUas("uas_message_late.xml", port, {"-trace_msg", "-message_file", msgs.string()});
  auto resp = client_->Do(Within(10s), MakeRequest("MESSAGE", "sip:sipp@127.0.0.1:" + std::to_string(port), "UDP"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(sipp->Wait(15s), 0) << Log("uas_message_late.xml");

  // Entries look like "----... 2026-12-16\t07:31:02.123456\nUDP message received [n] bytes :\n\nMESSAGE sip:...".
  std::string log = tp::ReadFile(msgs);
  // Requiring "received" and a first line starting with MESSAGE leaves out the 200 that SIPp
  // itself sends.
  std::regex entry(R"((\d\d):(\d\d):(\d\d)\.(\d{6})\s*\n\s*UDP message received[^\n]*\n\s*\nMESSAGE )");
  std::vector<double> at;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), entry); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // Seconds since midnight: 07:31:02.123456 becomes 25200 + 1860 + 2.123456 = 27062.123456.
    at.push_back(std::stoi(m[1]) * 3600.0 + std::stoi(m[2]) * 60.0 + std::stoi(m[3]) + std::stoi(m[4]) / 1e6);
  }
  // With T1 at 500 ms the copies leave at 0, 0.5 and 1.5 s; a fourth would be due at 3.5 s, after
  // the answer at 2 s.
  ASSERT_EQ(at.size(), 3u) << log;
  EXPECT_NEAR(at[1] - at[0], 0.5, 0.25);
  EXPECT_NEAR(at[2] - at[1], 1.0, 0.25);
}

// A suite of its own: the tests written for SippTest are not run again under it.
INSTANTIATE_TEST_SUITE_P(Udp, SippUdpTest, ::testing::Values("UDP"));

}  // namespace
}  // namespace tovu::platform::sip
