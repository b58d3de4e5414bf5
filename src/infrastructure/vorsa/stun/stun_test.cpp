/*
 * Checks the STUN client from the bytes up: hand-built responses go through ParseResponse, the
 * request and server texts are compared literally, and Discover runs against fake sockets on
 * loopback and, where installed, a real turnserver. Responses are built in a fixed order: Header
 * writes 20 bytes with length 0, AddV4 or Put16 append attributes, and Finish fills the length in.
 * The tests mask addresses themselves, without the client's functions, so each side checks the
 * other.
 */
#include "infrastructure/vorsa/stun/stun.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>
#include <vector>

#include "platform/sip/ua/testpeer.hpp"

namespace tovu::stun {
namespace {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;

// Twelve distinct bytes, so that a mask or copy shifted by one position shows in the result.
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

void Put16(std::vector<std::uint8_t>& m, std::uint16_t v) {
  m.push_back(v >> 8);
  m.push_back(v & 0xff);
}

// A response header (length filled in by Finish) with the given type and id.
std::vector<std::uint8_t> Header(std::uint16_t type, const TransactionId& id = kId,
                                 std::uint32_t cookie = kMagicCookie) {
  std::vector<std::uint8_t> m;
  Put16(m, type);
  Put16(m, 0);
  for (int i = 0; i < 4; ++i) m.push_back(static_cast<std::uint8_t>(cookie >> (24 - 8 * i)));
  m.insert(m.end(), id.begin(), id.end());
  return m;
}

// Call it after the last attribute. The length leaves out the 20-byte header, so two IPv4
// attributes of 12 bytes give 24. Taking m by value keeps the caller's vector as it was; m must
// already hold the whole header, or the subtraction wraps.
std::vector<std::uint8_t> Finish(std::vector<std::uint8_t> m) {
  std::size_t len = m.size() - 20;
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len & 0xff);
  return m;
}

// An IPv4 address attribute, XORed as the type requires.
void AddV4(std::vector<std::uint8_t>& m, std::uint16_t type, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  // Only type 0x0020 is masked; port 40000 (0x9C40) is then written as 0xBD52.
  bool x = type == 0x0020;
  Put16(m, type);
  // The value is a zero byte, the family, 2 port and 4 address bytes. That is a multiple of four,
  // so no padding follows.
  Put16(m, 8);
  m.push_back(0);
  m.push_back(1);
  Put16(m, x ? port ^ 0x2112 : port);
  for (int i = 0; i < 4; ++i) m.push_back(x ? ip[i] ^ static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i)) : ip[i]);
}

TEST(StunParse, Responses) {
  auto both = Header(0x0101);
  AddV4(both, 0x0001, {10, 0, 0, 1}, 1111);
  AddV4(both, 0x0020, {203, 0, 113, 7}, 40000);

  auto mapped_only = Header(0x0101);
  Put16(mapped_only, 0x8022);  // SOFTWARE, skipped
  // Length 3 but 4 bytes written: the walk must step over the padding zero, or it would read the
  // next attribute one byte early.
  Put16(mapped_only, 3);
  mapped_only.insert(mapped_only.end(), {'a', 'b', 'c', 0});
  AddV4(mapped_only, 0x0001, {198, 51, 100, 2}, 5060);

  auto later_wins = Header(0x0101);
  AddV4(later_wins, 0x0020, {1, 1, 1, 1}, 1);
  AddV4(later_wins, 0x0020, {2, 2, 2, 2}, 2);

  // IPv6 XOR-MAPPED: address XORed with cookie + transaction id.
  auto v6 = Header(0x0101);
  Put16(v6, 0x0020);
  // Four leading bytes and 16 of address.
  Put16(v6, 20);
  v6.push_back(0);
  v6.push_back(2);
  // 3478 is 0x0D96 and goes out as 0x2C84.
  Put16(v6, 3478 ^ 0x2112);
  std::array<std::uint8_t, 16> addr = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) {
    std::uint8_t mask = i < 4 ? static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i)) : kId[i - 4];
    v6.push_back(addr[i] ^ mask);
  }

  // The last attribute's value fits, its padding is cut off.
  auto unpadded = Header(0x0101);
  AddV4(unpadded, 0x0020, {192, 0, 2, 9}, 9);
  Put16(unpadded, 0x8022);
  // The address attribute's 12 bytes and the 9 of this one make 21. The walk rounds 5 up to 8,
  // lands on 24 and must stop there without losing the address already read.
  Put16(unpadded, 5);
  unpadded.insert(unpadded.end(), {'x', 'y', 'z', 'w', 'v'});

  // An attribute claiming more bytes than there are ends the walk.
  auto overrun = Header(0x0101);
  AddV4(overrun, 0x0001, {192, 0, 2, 1}, 7);
  Put16(overrun, 0x0020);
  // 0xfff0 is 65520, with no value bytes left. The plain address read before it remains the
  // answer.
  Put16(overrun, 0xfff0);

  // A truncated address value and an unknown family are ignored.
  auto bad_values = Header(0x0101);
  Put16(bad_values, 0x0020);
  // Four bytes are below the 8 an IPv4 value needs; the second attribute has a fitting length but
  // family 7.
  Put16(bad_values, 4);
  bad_values.insert(bad_values.end(), {0, 1, 0, 1});
  Put16(bad_values, 0x0001);
  Put16(bad_values, 8);
  bad_values.insert(bad_values.end(), {0, 7, 0, 1, 1, 2, 3, 4});

  // The rest is well formed, so only the identifier, 9 followed by zeros, can cause the refusal.
  auto other_id = Header(0x0101, TransactionId{9});
  AddV4(other_id, 0x0020, {1, 2, 3, 4}, 5);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    std::optional<Mapped> want;
    std::string err;
  };
  const Case cases[] = {
      {"xor preferred", Finish(both), Mapped{"203.0.113.7", 40000, true}, ""},
      {"mapped fallback", Finish(mapped_only), Mapped{"198.51.100.2", 5060, true}, ""},
      {"later replaces earlier", Finish(later_wins), Mapped{"2.2.2.2", 2, true}, ""},
      {"ipv6", Finish(v6), Mapped{"2001:db8::1", 3478, false}, ""},
      {"last attribute unpadded", Finish(unpadded), Mapped{"192.0.2.9", 9, true}, ""},
      {"overrunning attribute", Finish(overrun), Mapped{"192.0.2.1", 7, true}, ""},
      {"19 bytes", std::vector<std::uint8_t>(19, 0), std::nullopt, "stun: short response"},
      {"error response", Finish(Header(0x0111)), std::nullopt, "stun: not a success response (0x0111)"},
      {"bad cookie", Finish(Header(0x0101, kId, 0x01020304)), std::nullopt, "stun: bad magic cookie"},
      {"other transaction", Finish(other_id), std::nullopt, "stun: transaction id mismatch"},
      {"no address", Finish(Header(0x0101)), std::nullopt, "stun: response carried no mapped address"},
      {"only broken addresses", Finish(bad_values), std::nullopt, "stun: response carried no mapped address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(c.data, kId);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(StunParse, RequestLayout) {
  auto m = BindingRequest(kId);
  // Type 1, length 0 and the cookie; the identifier fills bytes 8 to 19.
  std::vector<std::uint8_t> want = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  want.insert(want.end(), kId.begin(), kId.end());
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.end()), want);
}

TEST(StunServerAddress, DefaultsAndBrackets) {
  EXPECT_EQ(ServerAddress("stun.example.net"), "stun.example.net:3478");
  EXPECT_EQ(ServerAddress("192.0.2.1:19302"), "192.0.2.1:19302");
  // Several colons mark bare IPv6, which gains brackets; the single colon above already separates
  // a port.
  EXPECT_EQ(ServerAddress("2001:db8::5"), "[2001:db8::5]:3478");
  EXPECT_EQ(ServerAddress("[2001:db8::5]"), "[2001:db8::5]:3478");
  EXPECT_EQ(ServerAddress("[2001:db8::5]:1000"), "[2001:db8::5]:1000");
}

// A fake server on loopback: answers from a second socket (another source
// address) first, then with a wrong transaction id, then properly.
TEST(StunDiscover, TakesOnlyTheServersOwnAnswer) {
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket intruder(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = server.local_endpoint().port();
  std::thread peer([&] {
    std::array<std::uint8_t, 64> buf;
    asio::ip::udp::endpoint client;
    std::size_t n = server.receive_from(asio::buffer(buf), client);
    ASSERT_EQ(n, 20u);
    TransactionId id;
    std::copy(buf.begin() + 8, buf.begin() + 20, id.begin());
    // Carries the right identifier, so only its source address can rule it out: the client's
    // connected socket does not deliver it.
    auto spoof = Header(0x0101, id);
    AddV4(spoof, 0x0020, {6, 6, 6, 6}, 666);
    intruder.send_to(asio::buffer(Finish(spoof)), client);
    // Comes from the right address with a foreign identifier: Discover must pass over it and keep
    // waiting.
    auto stale = Header(0x0101, TransactionId{7});
    AddV4(stale, 0x0020, {7, 7, 7, 7}, 777);
    server.send_to(asio::buffer(Finish(stale)), client);
    auto real = Header(0x0101, id);
    AddV4(real, 0x0020, {203, 0, 113, 50}, 61000);
    // Gives the client time to read the stale reply before the real one arrives.
    std::this_thread::sleep_for(50ms);
    server.send_to(asio::buffer(Finish(real)), client);
  });
  auto r = DiscoverV4(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  // Joined before the assertions: a fatal one leaves the test, and destroying a thread that is
  // still joinable ends the program.
  peer.join();
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, (Mapped{"203.0.113.50", 61000, true}));
}

TEST(StunDiscover, FailuresAreClearErrors) {
  // Nothing listens: the connected socket learns it from the ICMP answer.
  std::uint16_t port = tp::FreePort();
  auto r = DiscoverV4(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("stun: read: "));

  // A server that never answers: the caller's deadline ends the wait.
  asio::io_context io;
  // Bound but never read, so the request is accepted and no ICMP error comes back.
  asio::ip::udp::socket mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Far below the client's own 3 s, so the caller's deadline is what ends the wait.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  auto silent = DiscoverV4(ctx, "127.0.0.1:" + std::to_string(mute.local_endpoint().port()));
  cancel();
  ASSERT_FALSE(silent.has_value());
  EXPECT_THAT(silent.error().Message(), ::testing::StartsWith("stun: read: "));

  // An impossible port fails before anything is sent (and without DNS).
  auto unusable = DiscoverV4(base::Context::Background(), "127.0.0.1:99999");
  ASSERT_FALSE(unusable.has_value());
  EXPECT_THAT(unusable.error().Message(), ::testing::StartsWith("stun: dial 127.0.0.1:99999: "));
}

TEST(StunDiscover, RealServerOnLoopback) {
  auto turnserver = tp::Find("turnserver");
  if (!turnserver) GTEST_SKIP() << "coturn's turnserver is needed";
  tp::TempDir dir;
  std::uint16_t port = tp::FreePort();
  std::string conf = tp::ReadFile(std::filesystem::path(TOVU_STUN_LAB_DIR) / "turnserver.conf.in");
  conf = tp::Replace(tp::Replace(conf, "@PORT@", std::to_string(port)), "@DIR@", dir.path().string());
  tp::WriteFile(dir.path() / "turnserver.conf", conf);
  tp::Process server({*turnserver, "-c", (dir.path() / "turnserver.conf").string()}, dir.path() / "turn.log",
                     dir.path());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(tp::WaitUdp(port, 10s)) << tp::ReadFile(dir.path() / "turn.log");

  base::Result<Mapped> r = base::Fail(base::Error("not run"));
  for (int attempt = 0; attempt < 5; ++attempt) {  // the server may still be settling
    r = DiscoverV4(base::Context::Background(), "127.0.0.1:" + std::to_string(port));
    if (r) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(r.has_value()) << r.error().Message() << "\n" << tp::ReadFile(dir.path() / "turn.log");
  // Loopback has no NAT, so the server sees the client's own address. The system picks the port,
  // so it can only be checked for not being 0.
  EXPECT_EQ(r->ip, "127.0.0.1");
  EXPECT_TRUE(r->v4);
  EXPECT_NE(r->port, 0);
  server.Stop();
}

}  // namespace
}  // namespace tovu::stun
