/*
 * Drives the latch through scripted packet sequences and checks, after every packet, both the
 * verdict and the remote address. Play runs a table of Step rows against one Latch, so each row
 * depends on the state left by the rows before it. The remaining checks cover peer matching, the
 * generation counter and what a new or repeated description does.
 */
#include "infrastructure/vorsa/media/deviceaudio/latch.hpp"

#include <gtest/gtest.h>

namespace tovu::deviceaudio {
namespace {

// Dereferences the parse result unchecked, so callers must pass a valid literal address.
udp::Addr A(const char* ip, std::uint16_t port) { return *udp::Addr::Parse(ip, port); }

struct Step {
  const char* what;
  udp::Addr src;
  std::uint32_t ssrc;
  std::uint16_t seq;
  bool auth;
  bool accepted;
  udp::Addr remoteAfter;
};

// Rows run in order on the caller's latch; the label is printed on failure to tell which row
// broke.
void Play(Latch& l, std::initializer_list<Step> steps) {
  for (const auto& s : steps) {
    EXPECT_EQ(l.Admit(s.src, s.ssrc, s.seq, s.auth), s.accepted) << s.what;
    EXPECT_EQ(l.Remote(), s.remoteAfter) << s.what;
  }
}

const udp::Addr kSdp = A("192.0.2.10", 4000);
const udp::Addr kNat = A("198.51.100.7", 61000);
const udp::Addr kOther = A("203.0.113.9", 5000);

// The first three packets leave the remote address at the description's. After the fourth, the
// description's own address and an authenticated stranger are both refused.
TEST(Latch, NatSourceLatchesAtTheFourthConsecutivePacket) {
  Latch l;
  l.Anchor(kSdp);
  Play(l, {
              {"1st", kNat, 7, 100, false, false, kSdp},
              {"2nd", kNat, 7, 101, false, false, kSdp},
              {"3rd", kNat, 7, 102, false, false, kSdp},
              {"4th latches", kNat, 7, 103, false, true, kNat},
              {"sdp address now refused", kSdp, 7, 104, false, false, kNat},
              {"stranger refused", kOther, 9, 1, true, false, kNat},
              {"latched source accepted", kNat, 7, 105, false, true, kNat},
          });
  EXPECT_TRUE(l.Latched());
}

// A mismatching packet counts as the first of a new run. Thus 65534, 65535, 0 reach three, 5 drops
// the count to one, and only 9 to 12 under SSRC 8 complete four.
TEST(Latch, ProbeRestartsOnGapsSwapsAndOtherSsrcs) {
  Latch l;
  l.Anchor(kSdp);
  Play(l, {
              {"a1", kNat, 7, 65534, false, false, kSdp},
              {"a2", kNat, 7, 65535, false, false, kSdp},
              {"a3 across the wrap", kNat, 7, 0, false, false, kSdp},
              {"gap restarts at 1", kNat, 7, 5, false, false, kSdp},
              {"b2", kNat, 7, 6, false, false, kSdp},
              {"other source restarts", kOther, 7, 7, false, false, kSdp},
              {"back: restarts again", kNat, 7, 8, false, false, kSdp},
              {"other ssrc restarts", kNat, 8, 9, false, false, kSdp},
              {"c2", kNat, 8, 10, false, false, kSdp},
              {"c3", kNat, 8, 11, false, false, kSdp},
              {"c4 latches", kNat, 8, 12, false, true, kNat},
          });
}

TEST(Latch, SdpAddressAndAuthenticatedPacketsLatchAtOnce) {
  Latch l;
  l.Anchor(kSdp);
  // The IPv4-mapped form of the description's address is the same address.
  Play(l, {{"from sdp", A("::ffff:192.0.2.10", 4000), 1, 1, false, true, kSdp}});

  Latch s;
  s.Anchor(kSdp);
  Play(s, {{"authenticated from elsewhere", kNat, 1, 1, true, true, kNat}});
  EXPECT_TRUE(s.IsPeer(kNat));
  EXPECT_TRUE(s.IsPeer(kSdp));
  EXPECT_FALSE(s.IsPeer(kOther));
}

TEST(Latch, AnchorKeepsOrReleasesTheLatch) {
  Latch l;
  EXPECT_TRUE(l.Remote().Empty());
  EXPECT_FALSE(l.IsPeer(kSdp));
  l.Anchor(kSdp);
  // Taken after Anchor, which already raised the counter, so the later comparison sees only the
  // latch's move to kNat.
  const auto g0 = l.Generation();
  ASSERT_TRUE(l.Admit(kNat, 1, 1, true));
  EXPECT_GT(l.Generation(), g0);
  l.Anchor(kSdp);  // the same description again
  EXPECT_TRUE(l.Latched());
  EXPECT_EQ(l.Remote(), kNat);
  const auto moved = A("192.0.2.10", 4002);
  l.Anchor(moved);  // a new port releases and applies at once
  EXPECT_FALSE(l.Latched());
  EXPECT_EQ(l.Remote(), moved);
  // Unauthenticated on purpose: the formerly latched source must begin probing again, so its first
  // packet is refused.
  Play(l, {{"old latch gone", kNat, 1, 2, false, false, moved}});
}

}  // namespace
}  // namespace tovu::deviceaudio
