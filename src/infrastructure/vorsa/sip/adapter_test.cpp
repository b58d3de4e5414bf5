/*
 * Exercises the SIP adapter: Contact building, NAT learning, attribution and screening of inbound
 * requests, listening, network changes, STUN and error details. Most cases build requests or
 * responses in memory and call the adapter's methods directly; two tests send real UDP requests
 * over loopback, and the STUN test runs a small server on its own thread. The fixture gives each
 * test a new adapter wired to a fake sink, fake DNS, recorded logs and a clock that the test moves
 * by hand. Accounts are attached as lines first, because attribution, screening and contact lookup
 * work on the attached lines. Tests that need the bound port call Listen before asking for it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "infrastructure/vorsa/sip/lines.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "infrastructure/vorsa/sip/testdns_test.hpp"
#include "platform/sip/ua/rawpeer.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testsupport::RecordingHandler;


// The defaults describe an account with a named registrar and no outbound proxy, so its server
// addresses are unknown until DNS resolves them. Tests that need a literal server address pass
// their own registrar or proxy.
port::AccountSnapshot LineAccount(std::string id, std::string aor, std::string registrar = "sip:pbx.example.com",
                              std::string proxy = "") {
  port::AccountSnapshot s;
  s.AccountID = std::move(id);
  s.AOR = std::move(aor);
  s.Registrar = std::move(registrar);
  s.OutboundProxy = std::move(proxy);
  s.Transport = "udp";
  return s;
}

// The value goes in as one header, so a test can pass a comma-separated list and check which entry
// is read.
psip::Response WithVia(const std::string& via) {
  psip::Response r;
  r.status = 200;
  r.headers.Append("Via", via);
  return r;
}

// The URI result is dereferenced unchecked, so callers must pass one that parses. An empty `to`
// leaves the header out altogether. The default source belongs to no account's server in these
// tests, so a request is not admitted for where it came from unless a case says so.
psip::Request Inbound(const std::string& method, const std::string& uri, const std::string& to,
                      const std::string& source = "203.0.113.9:5060") {
  psip::Request req;
  req.method = method;
  req.uri = *psip::ParseUri(uri);
  if (!to.empty()) req.headers.Append("To", to);
  req.headers.Append("Call-ID", "cid-1");
  req.source = source;
  return req;
}

// The adapter holds a pointer to the sink and a clock callback that captures the fixture. It is
// declared last so that the fixture's reference goes first on destruction, while the sink, logs
// and clock still exist.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }

  // May be called again within a test to swap configurations: the old adapter is stopped first,
  // and lines attached to it do not carry over. Empty LocalIP and ListenAddr get test values,
  // where port 0 lets the system pick a free port. A failed ASSERT here returns from Make only,
  // not from the calling test.
  void Make(Config cfg, std::function<std::string()> def = {}) {
    if (adapter) adapter->Stop();
    if (cfg.LocalIP.empty()) cfg.LocalIP = "192.0.2.50";
    if (cfg.ListenAddr.empty()) cfg.ListenAddr = "127.0.0.1:0";
    Deps deps;
    deps.Sink = &sink;
    deps.Secret = [](std::string_view) -> base::Result<std::string> { return std::string("pw"); };
    deps.Logger = logs.Logger();
    deps.Dns = dns;
    deps.DefaultAccount = std::move(def);
    deps.Now = [this] { return now.load(); };
    auto a = Adapter::New(kBg, std::move(deps), std::move(cfg));
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    adapter = *a;
  }
  void TearDown() override {
    // The pointer is still null if Make failed in SetUp.
    if (adapter) adapter->Stop();
  }

  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& r : logs.Records()) out.push_back(r.message);
    return out;
  }

  testsupport::FakeSipEventSink sink;
  RecordingHandler logs;
  std::shared_ptr<testdns::FakeDns> dns = std::make_shared<testdns::FakeDns>();
  // Starts at the clock's epoch and moves only when a test assigns it, so time windows can be
  // crossed without sleeping. It is atomic because the adapter may read it from another thread
  // while a test advances it.
  std::atomic<std::chrono::steady_clock::time_point> now{};
  std::shared_ptr<Adapter> adapter;
};

TEST(ContactTable, LineTokenAndContactURI) {
  // Random, 128 bits in lower-case hex: nothing a peer knows predicts it.
  const std::string t1 = LineToken(), t2 = LineToken();
  // 128 bits at four bits per hex digit make 32 characters.
  EXPECT_EQ(t1.size(), 32u);
  EXPECT_EQ(t1.find_first_not_of("0123456789abcdef"), std::string::npos) << t1;
  EXPECT_NE(t1, t2);
  struct Case {
    const char* user;
    int port;
    std::string line;
    const char* transport;
    const char* want;
  };
  // The transport is compared without regard to case and written in lower case. UDP and an empty
  // transport add no parameter, port 0 drops the port, and an empty user drops the part up to the
  // @ sign.
  const Case cases[] = {
      {"alice", 5060, "ba7816bf8f", "udp", "sip:alice@192.0.2.1:5060;line=ba7816bf8f"},
      {"alice", 5060, "ba7816bf8f", "UDP", "sip:alice@192.0.2.1:5060;line=ba7816bf8f"},
      {"alice", 5060, "ba7816bf8f", "", "sip:alice@192.0.2.1:5060;line=ba7816bf8f"},
      {"alice", 5060, "ba7816bf8f", "tcp", "sip:alice@192.0.2.1:5060;line=ba7816bf8f;transport=tcp"},
      {"alice", 5061, "ba7816bf8f", "TLS", "sip:alice@192.0.2.1:5061;line=ba7816bf8f;transport=tls"},
      {"alice", 0, "", "udp", "sip:alice@192.0.2.1"},
      {"", 7000, "", "tcp", "sip:192.0.2.1:7000;transport=tcp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ContactURI(c.user, "192.0.2.1", c.port, c.line, c.transport).String(), c.want);
  }
}

TEST(ContactTable, SetContactHostPort) {
  psip::Request req;
  req.headers.Append("Contact", "<sip:alice@10.0.0.1:5060;line=ab>;expires=60");
  // Host and port are replaced together or not at all: an empty host or port 0 leaves the header
  // untouched, even though the other value is usable. The successful call below keeps the user,
  // the line parameter and the expiry outside the brackets.
  SetContactHostPort(req, "", 7000);
  SetContactHostPort(req, "198.51.100.1", 0);
  EXPECT_EQ(*req.headers.Get("Contact"), "<sip:alice@10.0.0.1:5060;line=ab>;expires=60");
  SetContactHostPort(req, "198.51.100.1", 7000);
  EXPECT_EQ(*req.headers.Get("Contact"), "<sip:alice@198.51.100.1:7000;line=ab>;expires=60");
  // A request without a Contact must not gain one.
  psip::Request none;
  SetContactHostPort(none, "198.51.100.1", 7000);
  EXPECT_FALSE(none.headers.Has("Contact"));
}

TEST(NatLearn, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> vias;  // applied in order
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"received and rport",
       {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1;received=198.51.100.7;rport=40123"},
       "198.51.100.7",
       40123},
      {"rport zero", {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;rport=0"}, "", 0},
      {"rport negative", {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;rport=-5"}, "", 0},
      {"rport text", {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;rport=abc"}, "", 0},
      {"rport too large", {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;rport=70000"}, "", 0},
      {"flag rport only", {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;rport"}, "", 0},
      {"name case counts", {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;Received=198.51.100.7"}, "", 0},
      {"later learning replaces, bad values keep",
       {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1;received=198.51.100.7;rport=1000",
        "SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK2;received=198.51.100.8;rport=0"},
       "198.51.100.8",
       1000},
      {"only the top via",
       {"SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1, SIP/2.0/UDP 1.2.3.4;received=9.9.9.9;rport=9"},
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new binding per case, so nothing learned leaks from one row to the next.
    NatBinding nat;
    for (const auto& v : c.vias) {
      auto r = WithVia(v);
      nat.Learn(&r, base::Logger(std::make_shared<RecordingHandler>()), "a1");
    }
    EXPECT_EQ(nat.Get(), (std::pair<std::string, int>{c.host, c.port}));
  }
  NatBinding nat;
  // A null response must be tolerated and teach nothing.
  nat.Learn(nullptr, {}, "a1");
  EXPECT_EQ(nat.Get().second, 0);
}

TEST_F(AdapterTest, ContactForFollowsListenAndLearning) {
  adapter->attachLine(LineAccount("a1", "sip:alice@example.com"));
  // Before Listen: LocalIP and the port of ListenAddr (0 here).
  EXPECT_EQ(adapter->contactFor("a1"), (std::pair<std::string, int>{"192.0.2.50", 0}));
  ASSERT_TRUE(adapter->Listen().has_value());
  // ListenAddr asked for port 0, so the real port is known only now. Contacts must carry it, and
  // an account that is not attached gets the same unlearned pair.
  int bound = adapter->BoundPort();
  ASSERT_GT(bound, 0);
  EXPECT_EQ(adapter->contactFor("a1"), (std::pair<std::string, int>{"192.0.2.50", bound}));
  EXPECT_EQ(adapter->contactFor("unknown"), (std::pair<std::string, int>{"192.0.2.50", bound}));
  // A learned binding wins, host and port independently.
  auto r = WithVia("SIP/2.0/UDP 192.0.2.50;branch=z9hG4bK1;rport=40000");
  // This Via has an rport but no received, so only the port changes. The next response has
  // received but no rport, so the host changes and port 40000 stays.
  adapter->lineOf("a1")->nat.Learn(&r, adapter->Log(), "a1");
  EXPECT_EQ(adapter->contactFor("a1"), (std::pair<std::string, int>{"192.0.2.50", 40000}));
  auto r2 = WithVia("SIP/2.0/UDP 192.0.2.50;branch=z9hG4bK1;received=198.51.100.1");
  adapter->lineOf("a1")->nat.Learn(&r2, adapter->Log(), "a1");
  EXPECT_EQ(adapter->contactFor("a1"), (std::pair<std::string, int>{"198.51.100.1", 40000}));
  EXPECT_THAT(Messages(), ::testing::Contains("sip: NAT binding learned (received)"));
  EXPECT_THAT(Messages(), ::testing::Contains("sip: listening"));

  Make({.UserAgent = "", .ListenAddr = "127.0.0.1:5999", .LocalIP = "", .Transport = "", .TLS = {}, .StunServer = ""});
  // The rebuilt adapter has no line and no learned binding, and it has not listened, so the port
  // comes straight from ListenAddr.
  EXPECT_EQ(adapter->contactFor("a1"), (std::pair<std::string, int>{"192.0.2.50", 5999}));
}

// The fallbacks are tried in order: line parameter, To header, Request-URI user, default account,
// then the first attached account. A step decides only when it singles out one account, which is
// why a1 and a2 share an address.
TEST_F(AdapterTest, AttributionFallbacks) {
  // a1 and a2 share user and host; a3 is another user.
  std::string def;
  // The callback captures `def` by reference, so each case can change the default account without
  // rebuilding the adapter and its lines.
  Make({}, [&def] { return def; });
  adapter->attachLine(LineAccount("a1", "sip:alice@example.com"));
  adapter->attachLine(LineAccount("a2", "sip:alice@example.com"));
  adapter->attachLine(LineAccount("a3", "sip:bob@Example.COM"));
  // This AOR does not parse. The line stays attached through all the cases, so matching has to
  // step past it.
  adapter->attachLine(LineAccount("bad", "not a uri"));
  // The token is random, so it has to be read back from the attached line.
  std::string line2 = adapter->lineOf("a2")->line;

  struct Case {
    const char* name;
    std::string uri, to;
    std::string def;
    std::string want;
    std::string warning;
  };
  // In the case with BOB, the To user differs from a3's bob by letter case, so the To step fails
  // and the Request-URI user decides. In the case with default zz, no such line is attached, so
  // the choice falls to a1, the first attached. An upper-case LINE is not the line parameter, so
  // even a valid token under that name is ignored.
  const Case cases[] = {
      {"line wins", "sip:alice@192.0.2.50;line=" + line2, "<sip:bob@example.com>", "", "a2", ""},
      {"unknown line, To matches one", "sip:x@192.0.2.50;line=ffffffffff", "<sip:bob@example.com>", "", "a3",
       "sip: inbound request attributed by its To header (no line parameter matched)"},
      {"To host case ignored", "sip:x@192.0.2.50", "<sip:bob@EXAMPLE.com>", "", "a3",
       "sip: inbound request attributed by its To header (no line parameter matched)"},
      {"To user case counts, Request-URI user decides", "sip:bob@192.0.2.50", "<sip:BOB@example.com>", "", "a3",
       "sip: inbound request attributed by its Request-URI user (no line parameter or To matched)"},
      {"shared user: default", "sip:alice@192.0.2.50", "<sip:alice@example.com>", "a2", "a2",
       "sip: inbound request attributed to the default account (nothing in it names one)"},
      {"shared user, default not live: first", "sip:alice@192.0.2.50", "<sip:alice@example.com>", "zz", "a1",
       "sip: inbound request attributed to the first account registered (nothing in it names one, no default)"},
      {"line parameter name is exact", "sip:x@192.0.2.50;LINE=" + line2, "", "", "a1",
       "sip: inbound request attributed to the first account registered (nothing in it names one, no default)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    def = c.def;
    // Clearing first lets the check below demand exactly one warning for this case.
    logs.Clear();
    EXPECT_EQ(adapter->attributeInbound(Inbound("INVITE", c.uri, c.to), "INVITE"), c.want);
    if (!c.warning.empty()) {
      auto recs = logs.WithMessage(c.warning);
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(RecordingHandler::AttrText(recs[0], "call-id"), "cid-1");
      EXPECT_EQ(RecordingHandler::AttrText(recs[0], "method"), "INVITE");
    }
  }
  Make({});
  // With no line attached there is nothing to fall back on, and the result is an empty account id.
  EXPECT_EQ(adapter->attributeInbound(Inbound("MESSAGE", "sip:x@h", ""), "MESSAGE"), "");
  EXPECT_THAT(Messages(), ::testing::Contains("sip: inbound request with no account registered"));
}

TEST_F(AdapterTest, UnsolicitedRequestRule) {
  // The three accounts cover the ways a server address becomes known: a literal registrar, a
  // literal outbound proxy, and a registrar name that must be resolved.
  adapter->attachLine(LineAccount("lit", "sip:alice@example.com", "sip:198.51.100.20:5060"));
  adapter->attachLine(LineAccount("prx", "sip:bob@example.com", "sip:pbx.example.com", "sip:[2001:db8::7];transport=tcp"));
  adapter->attachLine(LineAccount("dns", "sip:carol@example.com", "sip:pbx.example.com"));
  dns->hosts["pbx.example.com"] = {"198.51.100.30", "198.51.100.31"};
  // The registrar's addresses are learned when a REGISTER is routed.
  psip::Request reg;
  reg.method = "REGISTER";
  reg.uri = *psip::ParseUri("sip:pbx.example.com:5060");
  // This has to run before the cases: both resolved addresses are remembered for the account
  // "dns", and a case below relies on the second one.
  EXPECT_EQ(adapter->route(kBg, reg, "", "dns").size(), 2u);
  // An INVITE routed towards a callee's server teaches nothing.
  dns->hosts["callee.example.net"] = {"203.0.113.77"};
  psip::Request inv;
  inv.method = "INVITE";
  inv.uri = *psip::ParseUri("sip:x@callee.example.net:5060");
  adapter->route(kBg, inv, "", "dns");

  struct Case {
    const char* name;
    std::string uri;
    std::string source;
    bool admitted;
  };
  // A live token admits a request from any source, while a token of the right form that belongs to
  // no line does not. Without a token the source address decides and its port is ignored, so port
  // 6000 passes for a registrar on 5060. IPv6 sources are compared as addresses, not text:
  // 2001:db8:0::7 equals 2001:db8::7.
  const Case cases[] = {
      {"live line token", "sip:alice@192.0.2.50;line=" + adapter->lineOf("lit")->line, "203.0.113.9:5060", true},
      {"stale line token", "sip:alice@192.0.2.50;line=" + LineToken(), "203.0.113.9:5060", false},
      {"scanner", "sip:100@192.0.2.50", "203.0.113.9:5060", false},
      {"literal registrar, any port", "sip:alice@192.0.2.50", "198.51.100.20:6000", true},
      {"literal ipv6 proxy", "sip:bob@192.0.2.50", "[2001:db8:0::7]:5060", true},
      {"resolved registrar, second address", "sip:carol@192.0.2.50", "198.51.100.31:5060", true},
      {"callee's server", "sip:carol@192.0.2.50", "203.0.113.77:5060", false},
      {"no source", "sip:carol@192.0.2.50", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(adapter->admitUnsolicited(Inbound("INVITE", c.uri, "<sip:x@y>", c.source)), c.admitted);
  }
  // An identity a server asserts counts only for the accounts it serves.
  auto via = [](const char* source) { return Inbound("UPDATE", "sip:c@h", "<sip:x@y>;tag=1", source); };
  EXPECT_TRUE(adapter->cameThroughAccountServer(via("198.51.100.31:5060"), "dns"));
  EXPECT_TRUE(adapter->cameThroughAccountServer(via("198.51.100.20:6000"), "lit"));
  EXPECT_FALSE(adapter->cameThroughAccountServer(via("198.51.100.31:5060"), "lit"));
  EXPECT_FALSE(adapter->cameThroughAccountServer(via("203.0.113.77:5060"), "dns"));
  EXPECT_FALSE(adapter->cameThroughAccountServer(via("198.51.100.31:5060"), ""));
  // Once an account goes, its servers are no longer trusted.
  adapter->detachLine("dns");
  // The account "prx" is still attached and names the same registrar host, yet the address is
  // refused: resolved addresses belong to the account whose REGISTER was routed.
  EXPECT_FALSE(adapter->admitUnsolicited(Inbound("INVITE", "sip:c@h", "<sip:x@y>", "198.51.100.31:5060")));
  EXPECT_FALSE(adapter->cameThroughAccountServer(via("198.51.100.31:5060"), "dns"));
}

// Over the wire: unsolicited requests get 403 and one log line per source
// and minute; a line token or an in-dialog request passes the screen.
TEST_F(AdapterTest, UnsolicitedRequestsAnswered403) {
  adapter->attachLine(LineAccount("a1", "sip:alice@example.com"));
  // Counts requests that got past the screen. It is atomic because the handlers may run on a
  // thread other than the test's.
  std::atomic<int> served{0};
  for (const char* m : {"MESSAGE", "OPTIONS"}) {
    adapter->handle(m, [&](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
      ++served;
      (void)tx->Respond(psip::MakeResponse(req, 200));
    });
  }
  ASSERT_TRUE(adapter->Listen().has_value());
  // Without the call dialogs' matcher any To tag counts as in a dialog.
  adapter->setDialogMatcher("calls", {});
  std::string target = "127.0.0.1:" + std::to_string(adapter->BoundPort());

  auto ua = psip::UserAgent::Create({});
  ASSERT_TRUE(ua.has_value());
  auto client =
      psip::Client::Create(*ua, {.kind = psip::ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  // Returns the final status, or -1 if none arrives within five seconds, so a lost answer shows up
  // as a failed comparison. The URIs carry no port, so the destination is what names the adapter's
  // bound port.
  auto send = [&](const std::string& method, const std::string& uri, const std::string& to) {
    psip::Request req;
    req.method = method;
    req.uri = *psip::ParseUri(uri);
    req.destination = target;
    if (!to.empty()) req.headers.Append("To", to);
    auto [ctx, cancel] = base::WithTimeout(kBg, 5s);
    auto r = client->Do(ctx, req);
    cancel();
    return r ? r->status : -1;
  };
  EXPECT_EQ(send("MESSAGE", "sip:alice@127.0.0.1", ""), 403);
  EXPECT_EQ(send("MESSAGE", "sip:alice@127.0.0.1", ""), 403);
  EXPECT_EQ(send("MESSAGE", "sip:alice@127.0.0.1;line=" + adapter->lineOf("a1")->line, ""), 200);
  EXPECT_EQ(send("MESSAGE", "sip:alice@127.0.0.1", "<sip:alice@example.com>;tag=abc"), 200);  // in a dialog
  EXPECT_EQ(send("OPTIONS", "sip:alice@127.0.0.1", ""), 200);                                 // not screened
  // The three are the MESSAGE with the line token, the one with a To tag, and the OPTIONS. The two
  // refused requests never reached the handler.
  EXPECT_EQ(served.load(), 3);
  // Once dialogs are matched, a To tag nobody knows is no way in.
  adapter->setDialogMatcher(
      "calls", {.methods = {"MESSAGE"},
                .matches = [](const psip::Request& req) {
                  return req.headers.Get("To")->find("tag=known") != std::string_view::npos;
                },
                .answers_strays = false});
  EXPECT_EQ(send("MESSAGE", "sip:alice@127.0.0.1", "<sip:alice@example.com>;tag=known"), 200);
  EXPECT_EQ(send("MESSAGE", "sip:alice@127.0.0.1", "<sip:alice@example.com>;tag=forged"), 403);
  // Only the request with the known tag was added.
  EXPECT_EQ(served.load(), 4);
  const std::string refused =
      "sip: unsolicited request refused -- it names no line of ours and comes from no server of ours";
  // Three requests have been refused by now, two untagged and one with a forged tag, but the test
  // clock has not moved, so they share one log line.
  EXPECT_EQ(logs.WithMessage(refused).size(), 1u);  // one source, within a minute
  // One second past the minute, so the next refusal from the same source is logged again.
  now = now.load() + 61s;
  EXPECT_EQ(send("MESSAGE", "sip:alice@127.0.0.1", ""), 403);
  EXPECT_EQ(logs.WithMessage(refused).size(), 2u);
  (*ua)->Close();
}

// Each part that holds dialogs vouches only for its own methods: a
// subscription's Call-ID opens the door to its NOTIFYs, not to a MESSAGE
// or an INVITE; a tagged NOTIFY no subscription knows gets the
// subscription's own answer, an untagged one from a stranger the screen's.
TEST_F(AdapterTest, DialogsAreMatchedPerMethod) {
  adapter->attachLine(LineAccount("a1", "sip:alice@example.com"));
  std::atomic<int> messages{0};
  adapter->handle("MESSAGE", [&](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
    ++messages;
    (void)tx->Respond(psip::MakeResponse(req, 200));
  });
  ASSERT_TRUE(adapter->Listen().has_value());
  // Records the Call-ID as that of a message-summary subscription of a1, so no SUBSCRIBE has to be
  // sent.
  adapter->rememberSubCall("a1", "message-summary", "", "sub-call-1", "");
  const std::string target = "127.0.0.1:" + std::to_string(adapter->BoundPort());

  auto ua = psip::UserAgent::Create({});
  ASSERT_TRUE(ua.has_value());
  auto client =
      psip::Client::Create(*ua, {.kind = psip::ClientKind::Udp, .host = "127.0.0.1", .rport = true, .local_addr = ""});
  ASSERT_TRUE(client.has_value());
  struct Case {
    const char* name;
    const char* method;
    const char* to;
    const char* call_id;
    const char* event;
    int want;
  };
  // The status tells who answered: 403 is the screen, 481 is the part that handles subscriptions
  // and found no match. The last case has the right Call-ID and event but no To tag, so it does
  // not count as in a dialog and the screen refuses it.
  const Case cases[] = {
      {"message riding a subscription", "MESSAGE", "<sip:alice@example.com>;tag=t1", "sub-call-1", "", 403},
      {"invite riding a subscription", "INVITE", "<sip:alice@example.com>;tag=t1", "sub-call-1", "", 403},
      {"notify of the subscription", "NOTIFY", "<sip:alice@example.com>;tag=t1", "sub-call-1", "message-summary", 200},
      {"notify of no subscription", "NOTIFY", "<sip:alice@example.com>;tag=t1", "other-call", "message-summary", 481},
      {"transfer progress of no call", "NOTIFY", "<sip:alice@example.com>;tag=t1", "other-call", "refer", 481},
      {"untagged notify", "NOTIFY", "<sip:alice@example.com>", "sub-call-1", "message-summary", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    psip::Request req;
    req.method = c.method;
    req.uri = *psip::ParseUri("sip:alice@127.0.0.1");
    req.destination = target;
    req.headers.Append("To", c.to);
    req.headers.Append("Call-ID", c.call_id);
    if (*c.event) req.headers.Append("Event", c.event);
    // SIP requires a Contact in an INVITE, so the request is well formed and the refusal is about
    // the dialog, not a missing header.
    if (req.method == "INVITE") req.headers.Append("Contact", "<sip:bob@127.0.0.1>");
    auto [ctx, cancel] = base::WithTimeout(kBg, 5s);
    auto r = client->Do(ctx, req);
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, c.want);
  }
  // The only MESSAGE sent borrowed the subscription's Call-ID, and it must be refused before its
  // handler runs.
  EXPECT_EQ(messages.load(), 0);
  (*ua)->Close();
}

TEST_F(AdapterTest, ListenErrors) {
  ASSERT_TRUE(adapter->Listen().has_value());
  // The fixture's adapter holds this port for the rest of the test, so the second adapter cannot
  // bind it.
  std::string taken = "127.0.0.1:" + std::to_string(adapter->BoundPort());
  RecordingHandler other_logs;
  Deps deps;
  deps.Sink = &sink;
  deps.Secret = [](std::string_view) -> base::Result<std::string> { return std::string(); };
  deps.Logger = other_logs.Logger();
  auto second = Adapter::New(
      kBg, deps,
      {.UserAgent = "", .ListenAddr = taken, .LocalIP = "127.0.0.1", .Transport = "", .TLS = {}, .StunServer = ""});
  // Creating the adapter succeeds although the port is taken, because the address is bound only in
  // Listen.
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  auto start = std::chrono::steady_clock::now();
  auto r = (*second)->Listen();
  // Whatever waiting Listen does for a busy port must end within this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  ASSERT_FALSE(r.has_value());
  // The text after the prefix comes from the underlying bind failure and may differ between
  // systems, so only the start is compared.
  EXPECT_THAT(r.error().Message(),
              ::testing::StartsWith("sip adapter: listen " + taken + " (another process holding the port?): "));
  (*second)->Stop();

  Deps missing;
  // Default dependencies have neither sink nor secret resolver, and this is refused at creation
  // rather than at first use.
  auto none = Adapter::New(kBg, missing, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "sip adapter: sink and secret resolver are required");
}

TEST_F(AdapterTest, NetworkChange) {
  ASSERT_TRUE(adapter->Listen().has_value());
  auto line = adapter->attachLine(LineAccount("a1", "sip:alice@example.com"));
  auto r = WithVia("SIP/2.0/UDP x;branch=z9hG4bK1;received=198.51.100.1;rport=4000");
  line->nat.Learn(&r, adapter->Log(), "a1");

  // An empty address and the address already in use are not changes: both return false, leave the
  // line unkicked and keep its learned binding.
  EXPECT_FALSE(adapter->OnNetworkChange(""));
  EXPECT_FALSE(adapter->OnNetworkChange("192.0.2.50"));
  EXPECT_FALSE(line->kick.TryTake());
  EXPECT_EQ(line->nat.Get().second, 4000);

  EXPECT_TRUE(adapter->OnNetworkChange("127.0.0.1"));
  EXPECT_EQ(adapter->LocalIP(), "127.0.0.1");
  // TryTake consumes the kick, so the one taken after Reconnect below must be Reconnect's own.
  EXPECT_TRUE(line->kick.TryTake());
  EXPECT_EQ(adapter->contactFor("a1"), (std::pair<std::string, int>{"127.0.0.1", adapter->BoundPort()}));
  EXPECT_THAT(Messages(), ::testing::Contains("sip: network changed -- re-anchored"));

  adapter->Reconnect();
  EXPECT_TRUE(line->kick.TryTake());
  // Stop cancels the context of each line and empties the list of live accounts. TearDown stops
  // the adapter again, so Stop must bear being called twice.
  adapter->Stop();
  EXPECT_TRUE(line->ctx.Done());
  EXPECT_TRUE(adapter->liveAccounts().empty());
}

// Lines are attributed in the order they were attached; one detached and
// attached again comes after those that stayed.
TEST_F(AdapterTest, ReattachedLineComesLast) {
  adapter->attachLine(LineAccount("a1", "sip:alice@example.com"));
  adapter->attachLine(LineAccount("a2", "sip:bob@example.com"));
  adapter->attachLine(LineAccount("a3", "sip:carol@example.com"));
  adapter->detachLine("a1");
  // The position matters because the last attribution fallback picks the first account: after
  // this, it would be a2.
  adapter->attachLine(LineAccount("a1", "sip:alice@example.com"));
  std::vector<std::string> ids;
  for (const auto& l : adapter->liveAccounts()) ids.push_back(l.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a2", "a3", "a1"}));
  adapter->Stop();
}

TEST_F(AdapterTest, TlsServerNameCheck) {
  // The registrar host is in mixed case on purpose: it must match the lower-case server name
  // configured below.
  auto acct = LineAccount("t", "sip:alice@example.com", "sip:PBX.example.com;transport=tls");
  EXPECT_TRUE(adapter->checkTLSServerName(acct).has_value());  // no TLS configuration
  psip::TlsConfig tls;
  tls.server_name = "pbx.example.com";
  Make({.UserAgent = "", .ListenAddr = "", .LocalIP = "", .Transport = "", .TLS = tls, .StunServer = ""});
  EXPECT_TRUE(adapter->checkTLSServerName(acct).has_value());
  // This account uses UDP and its registrar URI asks for no TLS, yet the mismatch is reported:
  // once TLS is configured, the registrar host is checked regardless.
  auto other = adapter->checkTLSServerName(LineAccount("t", "sip:a@b", "sip:other.example.com"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(base::Is(other.error(), ErrTlsServerName));
  EXPECT_THAT(other.error().Message(), HasSubstr("registrar \"other.example.com\", server name \"pbx.example.com\""));
  // A registrar that does not parse gives a parse error that quotes the input, not the mismatch
  // error.
  auto bad = adapter->checkTLSServerName(LineAccount("t", "sip:a@b", "nonsense"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("sip adapter: registrar: parse \"nonsense\": "));
}

// Answers each Binding request with XOR-MAPPED-ADDRESS `ip` (4 or 16
// bytes) and port 40000.
class FakeStun {
 public:
  // The socket is bound and its port read before the thread starts, so Addr is valid at once and
  // early requests wait in the socket's queue. The thread uses the members, which is why it is
  // declared after them.
  explicit FakeStun(std::vector<std::uint8_t> ip)
      : sock_(platform::sip::testpeer::BindLoopback(SOCK_DGRAM, 0)), port_(platform::sip::rawpeer::LocalPort(sock_.get())) {
    thread_ = std::thread([this, ip] {
      std::array<std::uint8_t, 64> buf;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      while (::recvfrom(sock_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len) >=
             20) {
        // Success response header. The length covers one attribute: 4 bytes of attribute header, 4
        // for family and port, then the address, so 12 for IPv4 and 20 for IPv6.
        std::vector<std::uint8_t> m = {0x01, 0x01, 0, static_cast<std::uint8_t>(8 + ip.size())};
        m.insert(m.end(), buf.begin() + 4, buf.begin() + 20);  // cookie and transaction id
        // The port is XORed with the first two bytes of the STUN cookie, 0x21 and 0x12: 40000 is
        // 0x9C40, sent as 0xBD 0x52. The shift binds tighter than the XOR, so the high byte is
        // taken first.
        m.insert(m.end(),
                 {0x00, 0x20, 0, static_cast<std::uint8_t>(4 + ip.size()), 0,
                  static_cast<std::uint8_t>(ip.size() == 4 ? 1 : 2), 40000 >> 8 ^ 0x21, (40000 & 0xff) ^ 0x12});
        // An IPv4 address uses only the four cookie bytes as its mask. An IPv6 address runs on
        // into the twelve bytes of the transaction id, which is why the request's bytes are needed
        // here.
        for (std::size_t i = 0; i < ip.size(); ++i) m.push_back(ip[i] ^ buf[4 + i]);  // cookie, then id
        ::sendto(sock_.get(), m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
        // recvfrom overwrites the length with the size of the sender's address, so it is reset
        // before the next call.
        from_len = sizeof from;
      }
    });
  }
  // A datagram shorter than a STUN header ends the serving thread.
  ~FakeStun() {
    platform::sip::testpeer::Fd poke = platform::sip::testpeer::BindLoopback(SOCK_DGRAM, 0);
    const sockaddr_in to = platform::sip::testpeer::Loopback(port_);
    ::sendto(poke.get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // The thread must have ended before the socket closes, and destroying a std::thread that is
    // still joinable would terminate the program.
    thread_.join();
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  platform::sip::testpeer::Fd sock_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST_F(AdapterTest, StunDecidesTheAdvertisedAddress) {
  FakeStun v4({203, 0, 113, 5});
  FakeStun v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  struct Case {
    const char* name;
    std::string server;
    std::string want;
    std::string log;
  };
  const Case cases[] = {
      {"ipv4 answer", v4.Addr(), "203.0.113.5", "sip: STUN public IPv4 applied to Via/Contact"},
      {"ipv6 answer", v6.Addr(), "192.0.2.50",
       "sip: STUN returned a non-IPv4 address -- advertising the local address (an IPv6 Contact breaks inbound "
       "routing)"},
      {"no answer", "127.0.0.1:" + std::to_string(platform::sip::testpeer::FreePort()), "192.0.2.50",
       "sip: STUN discovery failed -- advertising the local address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    Make({.UserAgent = "", .ListenAddr = "", .LocalIP = "", .Transport = "", .TLS = {}, .StunServer = c.server});
    // Listen has not been called, so discovery has already happened while the adapter was created.
    EXPECT_EQ(adapter->LocalIP(), c.want);
    EXPECT_EQ(logs.WithMessage(c.log).size(), 1u);
  }
  // A network change asks STUN again: the answer is the address in use.
  Make({.UserAgent = "", .ListenAddr = "", .LocalIP = "", .Transport = "", .TLS = {}, .StunServer = v4.Addr()});
  EXPECT_FALSE(adapter->OnNetworkChange("10.1.1.1"));
}

TEST(SipErrors, FailureDetails) {
  base::Error e = base::Wrap("register", SipError(486, "Busy Here"));
  EXPECT_EQ(e.Message(), "register: sip 486 Busy Here");
  // The SIP status is found through the wrapping, and the reason comes back without the "register:
  // sip 486" in front of it.
  auto d = FailureDetails(e);
  EXPECT_EQ(d.code, 486);
  EXPECT_EQ(d.reason, "Busy Here");
  psip::Response resp;
  resp.status = 503;
  resp.reason = "Service Unavailable";
  EXPECT_EQ(FailureDetails(psip::FinalResponseError(resp)).code, 503);
  // An error that carries no SIP status gives code 0 and its whole message as the reason.
  auto plain = FailureDetails(base::Error("network down"));
  EXPECT_EQ(plain.code, 0);
  EXPECT_EQ(plain.reason, "network down");
}

// No call "out-1" exists, and Ack must still report success.
TEST_F(AdapterTest, AckIsANoOp) { EXPECT_TRUE(adapter->Ack(kBg, "out-1").has_value()); }

}  // namespace
}  // namespace tovu::vorsa::sip
