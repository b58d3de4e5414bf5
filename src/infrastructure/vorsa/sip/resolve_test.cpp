/*
 * Tests the resolver first against a fake DNS with fixed records and a log of queries, then
 * through c-ares against a local dnsmasq. The table runs Resolve over literals, SRV answers,
 * fallbacks and errors, while OrderSrv is driven directly with scripted draws so that its random
 * choice becomes repeatable. The last test needs dnsmasq installed and is skipped without it.
 */
#include "infrastructure/vorsa/sip/resolve.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/testdns_test.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip {
namespace {

using testdns::FakeDns;
using ::testing::ElementsAre;
using V = std::vector<std::string>;


TEST(Resolve, Table) {
  auto dns = std::make_shared<FakeDns>();
  // The mapped IPv4 address stands after an IPv6 one on purpose: it has to come out as plain IPv4
  // and move ahead.
  dns->hosts = {
      {"pbx.example.com", {"192.0.2.10", "2001:db8::10", "::ffff:192.0.2.11"}},
      {"sip1.example.com", {"192.0.2.21"}},
      {"sip2.example.com", {"192.0.2.22"}},
      {"v6only.example.com", {"2001:db8::99"}},
  };
  // Target address and port both differ from the host's own, so a result shows whether the SRV
  // path or the fallback produced it.
  dns->srv["_sip._udp.pbx.example.com"] = {{"sip1.example.com.", 5080, 10, 0}};
  dns->srv["_sips._tcp.pbx.example.com"] = {{"sip2.example.com", 5081, 10, 0}};
  // Records that reach nothing are skipped, the rest is used.
  dns->srv["_sip._tcp.pbx.example.com"] = {{".", 5060, 1, 0},
                                           {"sip1.example.com", 0, 1, 0},
                                           {"gone.example.com", 5060, 2, 0},
                                           {"sip2.example.com", 5090, 3, 0}};
  // Ten distinct priorities leave one record per group, so the order is fixed even though this
  // resolver uses the default random pick.
  for (int i = 0; i < 10; ++i) {
    std::string name = "t" + std::to_string(i) + ".example.com";
    dns->hosts[name] = {"198.51.100." + std::to_string(i)};
    dns->srv["_sip._udp.many.example.com"].push_back({name + ".", 5060, static_cast<std::uint16_t>(i), 0});
  }
  // Must not turn up in any result: usable SRV targets keep the host's own address out.
  dns->hosts["many.example.com"] = {"203.0.113.1"};
  Resolver3263 r(dns);

  // A non-empty err means the case must fail with exactly that message, and want is then ignored.
  struct Case {
    const char* name;
    std::string host;
    int port;
    const char* transport;
    V want;
    std::string err;
  };
  const Case cases[] = {
      {"ipv4 literal", "192.0.2.1", 0, "udp", {"192.0.2.1:5060"}, ""},
      {"ipv6 literal tls", "2001:db8::1", 0, "TLS", {"[2001:db8::1]:5061"}, ""},
      {"literal with port", "192.0.2.1", 5070, "tcp", {"192.0.2.1:5070"}, ""},
      {"srv target with trailing dot", "pbx.example.com", 0, "udp", {"192.0.2.21:5080"}, ""},
      {"srv for tls", "pbx.example.com", 0, "tls", {"192.0.2.22:5081"}, ""},
      {"unusable srv records skipped", "pbx.example.com", 0, "tcp", {"192.0.2.22:5090"}, ""},
      {"explicit port: addresses only, v4 first",
       "pbx.example.com",
       5070,
       "udp",
       {"192.0.2.10:5070", "192.0.2.11:5070", "[2001:db8::10]:5070"},
       ""},
      {"no srv: default port", "sip1.example.com", 0, "udp", {"192.0.2.21:5060"}, ""},
      {"no srv, tls", "sip1.example.com", 0, "tls", {"192.0.2.21:5061"}, ""},
      {"ipv6 only", "v6only.example.com", 0, "", {"[2001:db8::99]:5060"}, ""},
      {"ten targets give eight",
       "many.example.com",
       0,
       "udp",
       {"198.51.100.0:5060", "198.51.100.1:5060", "198.51.100.2:5060", "198.51.100.3:5060", "198.51.100.4:5060",
        "198.51.100.5:5060", "198.51.100.6:5060", "198.51.100.7:5060"},
       ""},
      {"unknown host", "nowhere.example.com", 0, "udp", {}, "resolve nowhere.example.com: Domain name not found"},
      {"absurd port", "pbx.example.com", 70000, "udp", {}, "resolve pbx.example.com: port 70000 out of range"},
      {"empty host", "", 0, "udp", {}, "resolve: empty host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.Resolve(kBg, c.host, c.port, c.transport);
    if (c.err.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // An explicit port never asks for SRV records.
  auto before = dns->Asked().size();
  ASSERT_TRUE(r.Resolve(kBg, "pbx.example.com", 5070, "udp").has_value());
  V asked = dns->Asked();
  EXPECT_THAT(V(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end()), ElementsAre("A pbx.example.com"));
}

TEST(Resolve, SrvOrderFollowsPriorityAndWeight) {
  // The input is out of order in both respects: the later priority stands first and the zero
  // weight last. After sorting, the first group is z, a, b with running sums 0, 60 and 100.
  std::vector<SrvRecord> recs = {{"c", 1, 20, 0}, {"a", 1, 10, 60}, {"b", 1, 10, 40}, {"z", 1, 10, 0}};
  // The draw picks the record whose running sum first reaches it.
  struct Case {
    std::vector<std::uint32_t> draws;
    V want;
  };
  // In the third case 61 is past a's 60 and takes b; z and a remain, where 1 takes a, and then z
  // is alone. The fourth draw goes to c, whose group is drawn from even though it has one record.
  const Case cases[] = {
      {{0, 0, 0, 0}, {"z", "a", "b", "c"}},     // zero weight first when the draw is 0
      {{100, 40, 0, 0}, {"b", "a", "z", "c"}},  // 100 lands on b (0+60+40)
      {{61, 1, 0, 0}, {"b", "a", "z", "c"}},
      {{1, 0, 0, 0}, {"a", "z", "b", "c"}},
  };
  for (const Case& c : cases) {
    std::size_t i = 0;
    auto out = OrderSrv(recs, [&](std::uint32_t n) {
      // Draws are used up one per pick and count as 0 when they run out. Capping them at n keeps
      // the promise of a number in [0, n].
      std::uint32_t d = i < c.draws.size() ? c.draws[i++] : 0;
      return std::min(d, n);
    });
    V names;
    for (const auto& rec : out) names.push_back(rec.target);
    EXPECT_EQ(names, c.want);
  }
  // All weights zero: no division by zero, every record kept.
  auto zeros = OrderSrv({{"x", 1, 5, 0}, {"y", 1, 5, 0}}, [](std::uint32_t n) { return n; });
  // The sum is 0 here, so the first running sum already reaches the draw and each round removes
  // one record.
  EXPECT_EQ(zeros.size(), 2u);
}

TEST(Resolve, HostPortHelpers) {
  EXPECT_EQ(JoinHostPort("::1", 5060), "[::1]:5060");
  // Brackets already present are not doubled.
  EXPECT_EQ(JoinHostPort("[::1]", 5060), "[::1]:5060");
  EXPECT_EQ(JoinHostPort("a.b", 1), "a.b:1");
  std::string h, p;
  EXPECT_TRUE(SplitHostPort("[2001:db8::1]:5060", h, p));
  EXPECT_EQ(h, "2001:db8::1");
  EXPECT_EQ(p, "5060");
  EXPECT_TRUE(SplitHostPort("0.0.0.0:0", h, p));
  EXPECT_EQ(h, "0.0.0.0");
  // The last colon belongs to the address itself, so this is not read as host "2001:db8:" and port
  // 1.
  EXPECT_FALSE(SplitHostPort("2001:db8::1", h, p));
  EXPECT_FALSE(SplitHostPort("host", h, p));
  EXPECT_TRUE(IsIPLiteral("[::1]"));
  EXPECT_FALSE(IsIPLiteral("example.com"));
}

// c-ares against dnsmasq on loopback: SRV targets in priority order, a
// weightless record, the explicit-port and no-SRV paths.
TEST(ResolveRealDns, SrvAndAddressRecords) {
  // The second target has an address in each family, so two SRV records give three candidates,
  // with IPv4 ahead of IPv6 inside that target.
  testdns::Dnsmasq dns(
      "srv-host=_sip._udp.tovu.test,sip1.tovu.test,5080,10,0\n"
      "srv-host=_sip._udp.tovu.test,sip2.tovu.test,5090,20,0\n"
      "host-record=sip1.tovu.test,127.0.0.11\n"
      "host-record=sip2.tovu.test,127.0.0.12,::12\n"
      "host-record=plain.tovu.test,127.0.0.13\n");
  // A machine without dnsmasq skips the test; one that has it but cannot start it fails.
  if (!dns.failure.empty()) {
    if (!testdns::tp::Find("dnsmasq")) GTEST_SKIP() << dns.failure;
    FAIL() << dns.failure;
  }
  Resolver3263 r(NewCaresDns(dns.Server()));
  auto got = r.Resolve(kBg, "tovu.test", 0, "udp");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, (V{"127.0.0.11:5080", "127.0.0.12:5090", "[::12]:5090"}));

  auto explicit_port = r.Resolve(kBg, "plain.tovu.test", 5070, "udp");
  ASSERT_TRUE(explicit_port.has_value()) << explicit_port.error().Message();
  EXPECT_EQ(*explicit_port, V{"127.0.0.13:5070"});

  // The trailing dot marks the name as absolute. No _sips._tcp record exists for it, so the
  // address is paired with the tls default port.
  auto no_srv = r.Resolve(kBg, "plain.tovu.test.", 0, "tls");
  ASSERT_TRUE(no_srv.has_value()) << no_srv.error().Message();
  EXPECT_EQ(*no_srv, V{"127.0.0.13:5061"});

  auto missing = r.Resolve(kBg, "missing.tovu.test", 0, "udp");
  ASSERT_FALSE(missing.has_value());
  // The text after the prefix comes from c-ares, so just the resolver's own part is compared.
  EXPECT_THAT(missing.error().Message(), ::testing::StartsWith("resolve missing.tovu.test: "));

  // A cancelled context ends the look-up with its error.
  auto [ctx, cancel] = base::WithCancel(kBg);
  // Cancelled before the call, so the first look-up stops at its first context check. Resolve then
  // wraps the context's error, and Is must still find it inside.
  cancel();
  auto canceled = r.Resolve(ctx, "tovu.test", 0, "udp");
  ASSERT_FALSE(canceled.has_value());
  EXPECT_TRUE(base::Is(canceled.error(), base::ErrCanceled)) << canceled.error().Message();
}

}  // namespace
}  // namespace tovu::vorsa::sip
