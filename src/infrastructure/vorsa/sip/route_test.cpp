/*
 * Tests how requests get their destination and Route header, and how sending moves on when a
 * server fails. The table calls route directly with a fake DNS and inspects the changed request
 * and the log, without sending anything. The second test sends OPTIONS through the whole chain,
 * from dnsmasq over c-ares to SIP servers on loopback TCP, and counts what reached each server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/sip.hpp"
#include "infrastructure/vorsa/sip/testdns_test.hpp"
#include "infrastructure/vorsa/sip/testserver_test.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingHandler;


// Gives null when the adapter could not be set up, so callers assert on it before use.
std::shared_ptr<Adapter> NewAdapter(port::SipEventSink* sink, std::shared_ptr<DnsLookups> dns,
                                    const RecordingHandler& logs) {
  auto a = testserver::LoopbackAdapter(sink, logs.Logger(), std::move(dns));
  return a ? *a : nullptr;
}

psip::Request Req(const std::string& uri, const std::string& transport, const std::string& route = "") {
  psip::Request r;
  r.method = "REGISTER";
  // The parse result is used unchecked, so callers must pass a valid URI.
  r.uri = *psip::ParseUri(uri);
  r.transport = transport;
  if (!route.empty()) r.headers.Append("Route", route);
  return r;
}

TEST(Route, Table) {
  auto dns = std::make_shared<testdns::FakeDns>();
  dns->hosts = {{"pbx.example.com", {"192.0.2.10"}},
                {"sip1.example.com", {"192.0.2.21"}},
                {"proxy.example.com", {"192.0.2.30"}},
                {"edge.example.com", {"192.0.2.40"}}};
  // Leads to another address and port than the host's own, which tells the SRV path from the
  // explicit-port path.
  dns->srv["_sip._udp.pbx.example.com"] = {{"sip1.example.com.", 5080, 0, 0}};
  dns->srv["_sip._tcp.proxy.example.com"] = {{"edge.example.com.", 5070, 0, 0}};
  // The adapter is given the sink and the log, so both are declared first and outlive it.
  testsupport::FakeSipEventSink sink;
  RecordingHandler logs;
  auto a = NewAdapter(&sink, dns, logs);
  ASSERT_TRUE(a);

  // An empty destination means the choice is left to the stack; an empty warning means that the
  // log is not checked.
  struct Case {
    const char* name;
    psip::Request req;
    std::string proxy;
    std::string destination;
    std::string first_route;  // "" when there must be none
    std::string warning;
  };
  // Two cases show that header and destination are independent: an existing Route stays while the
  // proxy still sets the destination, and an unresolvable proxy leaves its Route header but no
  // destination.
  const Case cases[] = {
      {"ip literal: as it is", Req("sip:192.0.2.1", "UDP"), "", "", "", ""},
      {"srv target", Req("sip:pbx.example.com", "UDP"), "", "192.0.2.21:5080", "", ""},
      {"explicit port", Req("sip:pbx.example.com:5070", "UDP"), "", "192.0.2.10:5070", "", ""},
      {"proxy literal on tls", Req("sip:pbx.example.com", "TLS"), "sip:192.0.2.7", "192.0.2.7:5061",
       "<sip:192.0.2.7;lr>", ""},
      {"proxy by name as tcp", Req("sip:pbx.example.com", "UDP"), "sip:proxy.example.com;transport=tcp",
       "192.0.2.40:5070", "<sip:proxy.example.com;transport=tcp;lr>", ""},
      {"existing route kept", Req("sip:pbx.example.com", "UDP", "<sip:other.example.com;lr>"), "sip:192.0.2.7:5099",
       "192.0.2.7:5099", "<sip:other.example.com;lr>", ""},
      {"invalid proxy ignored", Req("sip:pbx.example.com", "UDP"), "sip:bad host", "192.0.2.21:5080", "",
       "sip: invalid outbound proxy -- resolving the request-uri instead"},
      {"unresolvable", Req("sip:nowhere.example.com", "UDP"), "", "", "",
       "sip: rfc3263 resolution failed -- falling back to the stack lookup"},
      {"unresolvable proxy", Req("sip:pbx.example.com", "UDP"), "sip:gone.example.com", "", "<sip:gone.example.com;lr>",
       "sip: outbound proxy resolution failed -- falling back to the stack lookup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, since the count below expects a single warning.
    logs.Clear();
    // A copy, because route changes the request and the original is needed for the comparisons.
    psip::Request req = c.req;
    a->route(kBg, req, c.proxy);
    EXPECT_EQ(req.destination, c.destination);
    EXPECT_EQ(req.uri, c.req.uri);  // the Request-URI never changes
    EXPECT_EQ(req.transport, c.req.transport);
    auto routes = req.headers.All("Route");
    if (c.first_route.empty()) {
      EXPECT_TRUE(routes.empty());
    } else {
      ASSERT_EQ(routes.size(), 1u);
      // The proxy's route has to stand in front of all other headers, not just be present.
      EXPECT_EQ(req.headers.begin()->name, "Route");
      EXPECT_EQ(routes[0], c.first_route);
    }
    if (!c.warning.empty()) {
      EXPECT_EQ(logs.WithMessage(c.warning).size(), 1u);
    }
  }
  std::vector<std::string> asked = dns->Asked();
  EXPECT_THAT(asked, ::testing::Contains("SRV _sip._tcp.proxy.example.com"));
  a->Stop();
}

// A SIP server on loopback TCP answering OPTIONS with a fixed status.
struct Responder {
  // Member order matters: the counter exists before the server can call the handler, and the port
  // is read from a server that is already listening. The handler captures this, so the object must
  // stay where it was built.
  explicit Responder(int status)
      : server("tcp", {{"OPTIONS",
                        [this, status](const psip::Request& req, std::shared_ptr<psip::ServerTransaction> tx) {
                          // Counted before the answer goes out, so the number is up to date once
                          // the client has its response.
                          ++hits;
                          (void)tx->Respond(psip::MakeResponse(req, status));
                        }}}),
        port(ListenPortOf(server.Addr())) {}
  std::atomic<int> hits{0};
  testserver::LoopbackServer server;
  int port;
};

// The resolver finds the SRV targets through dnsmasq; a first target that
// refuses the connection, or answers 503, is passed over for the next.
TEST(RouteRealDns, FailsOverToTheNextTarget) {
  Responder live(200), busy(503);
  // Nothing listens on this port, so connecting to it is refused.
  int dead = platform::sip::testpeer::FreePort();
  // All names share one address; the servers are told apart by the SRV port alone. In both domains
  // priority 10 is the failing server and 20 the live one.
  testdns::Dnsmasq dns(
      fmt::format("srv-host=_sip._tcp.down.tovu.test,dead.tovu.test,{},10,0\n"
                  "srv-host=_sip._tcp.down.tovu.test,live.tovu.test,{},20,0\n"
                  "srv-host=_sip._tcp.busy.tovu.test,busy.tovu.test,{},10,0\n"
                  "srv-host=_sip._tcp.busy.tovu.test,live.tovu.test,{},20,0\n"
                  "host-record=dead.tovu.test,127.0.0.1\n"
                  "host-record=busy.tovu.test,127.0.0.1\n"
                  "host-record=live.tovu.test,127.0.0.1\n",
                  dead, live.port, busy.port, live.port));
  if (!dns.failure.empty()) {
    // Skips when dnsmasq is not installed, but fails when it is there and did not start.
    if (!testdns::tp::Find("dnsmasq")) GTEST_SKIP() << dns.failure;
    FAIL() << dns.failure;
  }
  testsupport::FakeSipEventSink sink;
  RecordingHandler logs;
  auto a = NewAdapter(&sink, NewCaresDns(dns.Server()), logs);
  ASSERT_TRUE(a);
  // The first domain fails over on a transport error, the second on a 503 answer.
  for (const char* domain : {"down.tovu.test", "busy.tovu.test"}) {
    SCOPED_TRACE(domain);
    psip::Request req;
    req.method = "OPTIONS";
    req.uri = *psip::ParseUri(std::string("sip:") + domain);
    // Selects the _sip._tcp records; the default udp would find none of them.
    req.transport = "TCP";
    // One deadline covers the look-ups and both attempts together.
    auto [ctx, cancel] = base::WithTimeout(kBg, 10s);
    auto r = a->sendRouted(ctx, req, "");
    cancel();
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
  }
  // One hit per domain on the live server and one on the busy one. Each domain passes over its
  // first candidate once, hence two log entries.
  EXPECT_EQ(live.hits.load(), 2);
  EXPECT_EQ(busy.hits.load(), 1);
  EXPECT_EQ(logs.WithMessage("sip: server candidate failed -- trying the next").size(), 2u);
  a->Stop();
}

}  // namespace
}  // namespace tovu::vorsa::sip
