// Registration with digest authentication against Kamailio on loopback, over
// UDP, TCP and TLS (with a CA the test makes). The test starts Kamailio from
// lab/kamailio.cfg.in and stops it by pid. Skipped where Kamailio or the
// openssl tool is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "base/task.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "platform/sip/ua/ua.hpp"
#include "platform/sip/values.hpp"
#include "platform/sip/ua/uatest_test.hpp"

namespace tovu::platform::sip {
namespace {

using namespace std::chrono_literals;
namespace tp = testpeer;

// One Kamailio for the whole suite.
struct Registrar {
  // Members are initialised in the order they are declared, so this order matters: the process
  // object first, then Start, and only then the ports and the CA, which are read after the start
  // attempt.
  tp::Kamailio kamailio;
  std::string failure = kamailio.Start(kLab / "kamailio.cfg.in", kLab / "tls.cfg.in");  // why it could not start
  std::uint16_t port = kamailio.Port();
  std::uint16_t tls_port = kamailio.TlsPort();
  std::string ca_pem = kamailio.CaPem();
  std::string Log() const { return kamailio.Log(); }
};

class KamailioTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs once for each instantiated suite, the derived fixtures included, so each suite gets a
  // Kamailio of its own and deletes it before the next suite starts.
  static void SetUpTestSuite() { registrar_ = new Registrar(); }
  static void TearDownTestSuite() {
    delete registrar_;
    registrar_ = nullptr;
  }
  void SetUp() override {
    if (!registrar_->failure.empty()) {
      // A missing tool skips the test. When both tools are found, a failed start is a real failure
      // and must not be hidden as a skip. Either macro returns from SetUp and keeps the test body
      // from running.
      if (!tp::Find("kamailio") || !tp::Find("openssl")) GTEST_SKIP() << registrar_->failure;
      FAIL() << registrar_->failure;
    }
  }

  // The parameter is a const char*; as a std::string it is compared by content and not by pointer.
  std::string Transport() const { return GetParam(); }

  std::shared_ptr<UserAgent> Agent(TlsConfig tls) {
    auto ua = UserAgent::Create({.name = "Tovu-Test", .tls = std::move(tls), .timers = {}, .limits = {},
                                 .handler_threads = 4, .handler_queue = 8, .log = base::Logger()});
    // EXPECT and not ASSERT, because a fatal assertion can only return from a void function. On
    // failure the caller gets nullptr.
    EXPECT_TRUE(ua.has_value()) << (ua ? "" : ua.error().Message());
    return ua ? *ua : nullptr;
  }
  // Trusts the suite's own CA and nothing else, so a successful handshake proves that the
  // certificate was checked against it.
  TlsConfig TestCa() const { return {.system_roots = false, .ca_pem = registrar_->ca_pem, .cert_pem = "", .key_pem = "", .server_name = ""}; }

  Client ClientFor(const std::shared_ptr<UserAgent>& ua) {
    // TCP and TLS share the stream kind; the transport that Register sets on the request tells
    // them apart.
    auto c = Client::Create(ua, {.kind = Transport() == "UDP" ? ClientKind::Udp : ClientKind::Stream,
                                 .host = "127.0.0.1",
                                 .rport = true,
                                 .local_addr = ""});
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // A REGISTER for `user`; over TLS the Request-URI names the registrar by
  // the host name its certificate carries, and the destination is its address.
  Request Register(std::string_view user) const {
    Request r;
    r.method = "REGISTER";
    r.transport = Transport();
    const auto& k = *registrar_;
    if (Transport() == "TLS") {
      r.uri = *ParseUri("sip:localhost:" + std::to_string(k.tls_port) + ";transport=tls");
      r.destination = "127.0.0.1:" + std::to_string(k.tls_port);
    } else {
      r.uri = *ParseUri("sip:127.0.0.1:" + std::to_string(k.port));
    }
    std::string aor = "<sip:" + std::string(user) + "@127.0.0.1>";
    r.headers.Append("From", aor);
    r.headers.Append("To", aor);
    std::string t = Transport() == "UDP" ? "" : ";transport=" + std::string(Transport() == "TLS" ? "tls" : "tcp");
    r.headers.Append("Contact", "<sip:" + std::string(user) + "@127.0.0.1:5099" + t + ">");
    r.headers.Append("Expires", "60");
    return r;
  }

  static Registrar* registrar_;
};

Registrar* KamailioTest::registrar_ = nullptr;

TEST_P(KamailioTest, RegisterIsChallengedAndTheDigestAccepted) {
  auto ua = Agent(TestCa());
  Client client = ClientFor(ua);
  Request reg = Register("alice");
  auto challenge = client.Do(Within(10s), reg);
  ASSERT_TRUE(challenge.has_value()) << challenge.error().Message() << "\n" << registrar_->Log();
  // A 401 arrives as an ordinary response value, not as an error, so the status has to be checked
  // separately from has_value().
  ASSERT_EQ(challenge->status, 401);
  auto auth = GetAuth(*challenge, "WWW-Authenticate");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->front().params.Get("qop").value_or(""), "auth");

  auto ok = client.DoWithDigest(Within(10s), reg, *challenge, "alice", "alice-pass");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200) << registrar_->Log();
  auto contacts = GetContacts(*ok);
  ASSERT_TRUE(contacts.has_value());
  ASSERT_EQ(contacts->addrs.size(), 1u);
  // 60 is the lifetime Register asked for. A missing expires reads as 0 and fails.
  EXPECT_EQ(contacts->addrs[0].Expires().value_or(0), 60u);
  if (Transport() == "UDP") {
    EXPECT_TRUE(GetTopVia(*ok)->Rport().has_value());  // the registrar filled in rport
  }

  // The transaction form of the digest step, to take the binding away again.
  reg.headers.Set("Expires", "0");
  auto again = client.Do(Within(10s), reg);
  ASSERT_TRUE(again.has_value());
  ASSERT_EQ(again->status, 401);
  // Gives back the running transaction instead of the final response, so the answer has to be
  // fetched with Receive.
  auto tx = client.StartWithDigest(Within(10s), reg, *again, "alice", "alice-pass");
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto removed = (*tx)->Receive(Within(10s));
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(removed->status, 200);
}

TEST_P(KamailioTest, WrongPasswordIsRefused) {
  auto ua = Agent(TestCa());
  Client client = ClientFor(ua);
  Request reg = Register("bob");
  auto challenge = client.Do(Within(10s), reg);
  ASSERT_TRUE(challenge.has_value()) << challenge.error().Message();
  ASSERT_EQ(challenge->status, 401);
  auto refused = client.DoWithDigest(Within(10s), reg, *challenge, "bob", "not-bobs-password");
  ASSERT_TRUE(refused.has_value()) << refused.error().Message();
  // The refusal is a second 401, again a response and not an error: the exchange itself worked,
  // only the credentials were wrong.
  EXPECT_EQ(refused->status, 401);
}

INSTANTIATE_TEST_SUITE_P(Transports, KamailioTest, ::testing::Values("UDP", "TCP", "TLS"));

// The registrar's certificate is checked: a name it does not carry, or a CA
// this side does not trust, ends the request with a transport error.
class KamailioTlsTest : public KamailioTest {};

TEST_P(KamailioTlsTest, UnverifiablePeerIsRefused) {
  struct Case {
    const char* what;
    TlsConfig tls;
  };
  // Each case breaks one half of the check. The first trusts the right CA but expects a name the
  // certificate lacks; the second leaves the name alone but trusts only the system's roots, which
  // do not include the test's CA.
  const Case cases[] = {
      {"wrong name", {.system_roots = false, .ca_pem = registrar_->ca_pem, .cert_pem = "", .key_pem = "", .server_name = "wrong.example"}},
      {"untrusted CA", {.system_roots = true, .ca_pem = "", .cert_pem = "", .key_pem = "", .server_name = ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The TLS settings belong to the user agent, so each case needs a new one.
    auto ua = Agent(c.tls);
    Client client = ClientFor(ua);
    auto r = client.Do(Within(10s), Register("alice"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrTransport)) << r.error().Message();
    // A refused connection is a transport error too; the text makes sure that it was the handshake
    // that failed.
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("TLS handshake"));
  }
}

INSTANTIATE_TEST_SUITE_P(Tls, KamailioTlsTest, ::testing::Values("TLS"));

// Kamailio delivers a MESSAGE to a contact registered over TCP by opening a
// connection to it: this reaches the TCP listener that shares the UDP port.
class KamailioRelayTest : public KamailioTest {};

TEST_P(KamailioRelayTest, MessageRelayedToOurTcpListener) {
  auto ua = Agent(TestCa());
  Server server(ua);
  std::promise<Request> got;
  server.Handle("MESSAGE", [&](const Request& req, std::shared_ptr<ServerTransaction> tx) {
    // A promise takes one value only, so this handler counts on the MESSAGE being delivered once;
    // a second set_value would throw.
    got.set_value(req);
    (void)tx->Respond(MakeResponse(req, 200));
  });
  // Told once: ListenAndServe may still fail after it has told.
  auto bound = std::make_shared<std::promise<std::string>>();
  auto told = std::make_shared<std::atomic<bool>>(false);
  auto tell = [bound, told](const std::string& b) {
    if (!told->exchange(true)) bound->set_value(b);
  };
  auto bound_fut = bound->get_future();
  base::Task listen(base::Context::Background(), [&server, tell](const base::Context& ctx) {
    auto st = server.ListenAndServe(ctx, "udp", "127.0.0.1:0", tell);
    // If listening fails before an address was told, the empty string releases the wait on
    // bound_fut below, which has no time limit. If it fails later, the exchange in tell drops this
    // call, as setting the promise twice would throw.
    if (!st) tell("");
  });
  std::string addr = bound_fut.get();
  ASSERT_FALSE(addr.empty());

  Client stream = ClientFor(ua);
  Request reg = Register("alice");
  // Replaces the placeholder contact with the port just bound. The listener was asked for as
  // "udp", so transport=tcp is what makes Kamailio connect to its TCP side.
  reg.headers.Set("Contact", "<sip:alice@" + addr + ";transport=tcp>");
  auto challenge = stream.Do(Within(10s), reg);
  ASSERT_TRUE(challenge.has_value()) << challenge.error().Message();
  ASSERT_EQ(challenge->status, 401);
  auto ok = stream.DoWithDigest(Within(10s), reg, *challenge, "alice", "alice-pass");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->status, 200);

  // Bob sends over UDP on purpose: when the message then arrives over TCP, that can only come from
  // Alice's registered contact and not from the sender's transport.
  auto udp = Client::Create(ua, {.kind = ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(udp.has_value());
  Request msg;
  msg.method = "MESSAGE";
  msg.uri = *ParseUri("sip:alice@127.0.0.1:" + std::to_string(registrar_->port));
  msg.headers.Append("From", "<sip:bob@127.0.0.1>");
  msg.headers.Append("To", "<sip:alice@127.0.0.1>");
  msg.headers.Append("Content-Type", "text/plain");
  msg.body = "hi alice";
  auto proxy_challenge = udp->Do(Within(10s), msg);
  ASSERT_TRUE(proxy_challenge.has_value());
  // Here Kamailio asks as a proxy, with 407 where the REGISTER got 401, so the same DoWithDigest
  // call also covers the Proxy-Authorization path.
  ASSERT_EQ(proxy_challenge->status, 407);
  auto delivered = udp->DoWithDigest(Within(10s), msg, *proxy_challenge, "bob", "bob-pass");
  ASSERT_TRUE(delivered.has_value()) << delivered.error().Message();
  EXPECT_EQ(delivered->status, 200) << registrar_->Log();

  // The value may have been set long before; the promise keeps it until the future is taken. The
  // limit of 5 s turns a lost message into a failure instead of a hang.
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  Request in = fut.get();
  EXPECT_EQ(in.transport, "TCP");
  EXPECT_EQ(in.body, "hi alice");
  listen.Stop();
}

INSTANTIATE_TEST_SUITE_P(Tcp, KamailioRelayTest, ::testing::Values("TCP"));

}  // namespace
}  // namespace tovu::platform::sip
