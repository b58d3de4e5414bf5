// Nothing secret reaches the session log: a digest exchange and an SDES
// offer go through the adapter's trace with the log at debug level, and the
// captured log lines and the trace export are searched for the password,
// the digest response and the SRTP key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/sip.hpp"
#include "infrastructure/vorsa/sip/testserver_test.hpp"
#include "testsupport/fakes.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Both values are what the final search looks for: the adapter is built with the password, and the
// key goes into the body of a traced INVITE.
constexpr std::string_view kPassword = "s3cret-Pass!";
constexpr std::string_view kSrtpKey = "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR";

// A registrar on loopback that challenges once and then accepts.
struct Registrar {
  // Decides by the presence of Authorization alone and does not check the credentials. It keeps no
  // state about who was challenged, so each pass of the test gets a 401 for its bare request and a
  // 200 for the digest one.
  void Serve(const psip::Request& req, const std::shared_ptr<psip::ServerTransaction>& tx) {
    if (req.headers.Has("Authorization")) {
      std::lock_guard lock(mu);
      // Stored before the 200 is sent, so a client that has its 200 finds the copy here.
      received = req;
      (void)tx->Respond(psip::MakeResponse(req, 200));
      return;
    }
    psip::Response challenge = psip::MakeResponse(req, 401);
    challenge.headers.Append("WWW-Authenticate",
                             "Digest realm=\"tovu.test\", nonce=\"abc123\", qop=\"auth\", algorithm=MD5");
    (void)tx->Respond(std::move(challenge));
  }
  std::mutex mu;
  std::optional<psip::Request> received;
  // Declared after the mutex and the copy its handler uses, so it is destroyed before them; addr
  // follows because it asks the server for its address.
  testserver::LoopbackServer server{
      "udp", {{"REGISTER", [this](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
                 Serve(req, tx);
               }}}};
  std::string addr = server.Addr();
};

// Makes the steps of a registration by hand, tracing each message, then traces an INVITE that is
// never sent.
TEST(Secrets, NeverInTheLogOrTheExport) {
  std::mutex mu;
  std::vector<std::string> lines;
  // Trace records are debug records: at a higher level they would be missing and the searches
  // below would have nothing to look through.
  auto json = std::make_shared<base::JsonHandler>(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines.emplace_back(line);
      },
      base::Level::Debug);
  testsupport::FakeSipEventSink sink;
  auto made = testserver::LoopbackAdapter(&sink, base::Logger(json), nullptr, {}, std::string(kPassword));
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  auto a = *made;
  ASSERT_TRUE(a->Listen().has_value());
  Registrar reg;

  std::string response_value;
  // The second pass runs with capture off, since the log lines must be redacted then too.
  for (bool capture : {true, false}) {
    a->GetTracer()->SetEnabled(capture);
    psip::Request req;
    req.method = "REGISTER";
    req.uri = *psip::ParseUri("sip:" + reg.addr);
    req.headers.Append("From", "<sip:alice@tovu.test>");
    req.headers.Append("To", "<sip:alice@tovu.test>");
    a->traceMessage("REGISTER >>>", req);
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    // Takes its own copy of the request, so req is still without a Via and can be used again for
    // the digest step.
    auto challenge = a->sendRouted(ctx, req, "");
    ASSERT_TRUE(challenge.has_value()) << challenge.error().Message();
    ASSERT_EQ(challenge->status, 401);
    a->traceMessage("<<< REGISTER response", *challenge);
    auto password = a->deps().Secret("alice-ref");
    auto ok = a->cli()->DoWithDigest(ctx, req, *challenge, "alice", *password);
    cancel();
    ASSERT_TRUE(ok.has_value()) << ok.error().Message();
    ASSERT_EQ(ok->status, 200);
    a->traceMessage("<<< REGISTER auth response", *ok);
    std::optional<psip::Request> sent;
    {
      std::lock_guard lock(reg.mu);
      // Copied out under the lock, as the handler writes it for the server.
      sent = reg.received;
    }
    ASSERT_TRUE(sent);
    a->traceMessage("REGISTER (auth) >>>", *sent);  // the request as it went out, with its credentials
    std::string auth(*sent->headers.Get("Authorization"));
    std::size_t at = auth.find("response=\"");
    ASSERT_NE(at, std::string::npos);
    // The prefix is 10 characters long: for response="ab12" found at 0, the value starts at 10,
    // the closing quote is at 14, and 14 - 10 - 0 gives 4 characters.
    response_value = auth.substr(at + 10, auth.find('"', at + 10) - at - 10);
    // Every text contains the empty string, so an empty value would make the search below fail for
    // the wrong reason.
    ASSERT_FALSE(response_value.empty());

    psip::Request invite;
    invite.method = "INVITE";
    invite.uri = *psip::ParseUri("sip:bob@tovu.test");
    invite.headers.Append("Content-Type", "application/sdp");
    invite.body = "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kSrtpKey) + "|2^20\r\n";
    a->traceMessage("INVITE >>>", invite);
  }

  std::string all;
  {
    std::lock_guard lock(mu);
    for (const auto& l : lines) all += l + "\n";
  }
  // Capture is off by now; the export holds what the first pass recorded.
  std::string exported = a->GetTracer()->ExportText(std::chrono::system_clock::now());
  EXPECT_THAT(all, HasSubstr("sip trace: REGISTER (auth) >>>"));  // the records did reach the log
  // Together with the check above, this keeps an empty log or export from passing the searches
  // that follow.
  EXPECT_THAT(exported, HasSubstr("inline:<redacted>"));
  for (const std::string& text : {all, exported}) {
    EXPECT_THAT(text, Not(HasSubstr(std::string(kPassword))));
    EXPECT_THAT(text, Not(HasSubstr(response_value)));
    EXPECT_THAT(text, Not(HasSubstr(std::string(kSrtpKey))));
  }
  // Joins the adapter's tasks while the sink, the registrar and the captured lines still exist.
  a->Stop();
}

}  // namespace
}  // namespace tovu::vorsa::sip
