/*
 * Checks address comparison and formatting, then drives two real sockets over loopback. The socket
 * test is one sequence: it binds both ends to free ports, sends before it reads, then interrupts
 * the receiver for good. Steps after the interrupt rely on that lasting state, so their order
 * matters.
 */
#include "platform/udp/udp.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tovu::udp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// For literals that must parse: the result is dereferenced right after the check.
Addr A(const char* ip, std::uint16_t port) {
  auto a = Addr::Parse(ip, port);
  EXPECT_TRUE(a) << ip;
  return *a;
}

TEST(UdpAddr, EqualityTreatsMappedIpv4AsIpv4) {
  struct Case {
    Addr a, b;
    bool equal;
  };
  const Case cases[] = {
      {A("127.0.0.1", 5004), A("127.0.0.1", 5004), true},
      {A("127.0.0.1", 5004), A("::ffff:127.0.0.1", 5004), true},
      {A("::ffff:10.0.0.1", 1), A("10.0.0.1", 1), true},
      {A("127.0.0.1", 5004), A("127.0.0.1", 5005), false},
      {A("127.0.0.1", 5004), A("127.0.0.2", 5004), false},
      {A("::1", 5004), A("::1", 5004), true},
      {A("::1", 5004), A("127.0.0.1", 5004), false},
      {Addr{}, Addr{}, true},
      {Addr{}, A("0.0.0.0", 0), false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal) << i;
    // Compares the swapped pair too, because the mapped form may stand on either side.
    EXPECT_EQ(cases[i].b == cases[i].a, cases[i].equal) << i;
  }
  EXPECT_EQ(A("192.0.2.1", 40000).WithPort(40001).String(), "192.0.2.1:40001");
  EXPECT_EQ(A("::1", 9).String(), "[::1]:9");
  EXPECT_FALSE(Addr::Parse("example.org", 1));
}

TEST(UdpSocket, SendReceiveTruncateAndInterrupt) {
  auto a = Socket::Bind("127.0.0.1", 0);
  auto b = Socket::Bind("127.0.0.1", 0);
  ASSERT_TRUE(a && b);
  const Addr aAddr = *a->LocalAddr(), bAddr = *b->LocalAddr();
  ASSERT_NE(aAddr.Port(), 0);
  ASSERT_TRUE(a->SetTos(184));

  ASSERT_TRUE(a->SendTo(Bytes{1, 2, 3}, bAddr));
  ASSERT_TRUE(a->SendTo(Bytes(100, 7), bAddr));
  // Sixteen bytes hold the 3-byte datagram whole but cut the 100-byte one, giving Len 16 and
  // Truncated.
  Bytes buf(16);
  auto d = b->RecvFrom(buf);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Len, 3u);
  EXPECT_EQ(d->From, aAddr);
  EXPECT_FALSE(d->Truncated);
  auto big = b->RecvFrom(buf);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Len, 16u);
  EXPECT_TRUE(big->Truncated);

  // A read blocked in another thread returns when interrupted, and stays so.
  std::thread reader([&] {
    auto r = b->RecvFrom(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrClosed));
  });
  // Gives the reader time to block. An interrupt that comes first must give ErrClosed as well, so
  // the outcome doesn't depend on this delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  b->Interrupt();
  reader.join();
  ASSERT_TRUE(a->SendTo(Bytes{1}, bAddr));
  // A datagram is waiting now, yet the read must still fail: the interrupt outranks data.
  EXPECT_FALSE(b->RecvFrom(buf));

  EXPECT_FALSE(Socket::Bind("127.0.0.1", aAddr.Port()));  // taken
  Socket none;
  EXPECT_FALSE(none.SendTo(Bytes{1}, bAddr));
}

}  // namespace
}  // namespace tovu::udp
