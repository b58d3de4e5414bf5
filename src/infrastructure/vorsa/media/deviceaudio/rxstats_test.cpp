/*
 * Feeds packets with chosen sequence numbers and clock values into RxStats and compares the loss,
 * extended sequence and jitter with figures worked out by hand; the MOS estimate is checked from a
 * table. Each scenario builds its own RxStats, because counts and jitter build up in the object.
 * TakeReceptionData starts a new interval, so where it is called within a test matters, while
 * Snapshot can be read in between.
 */
#include "infrastructure/vorsa/media/deviceaudio/rxstats.hpp"

#include <gtest/gtest.h>

namespace tovu::deviceaudio {
namespace {

TEST(MosEstimate, Table) {
  struct Case {
    double jitter, loss, rtt, want;
  };
  const Case cases[] = {
      {0, 0, 0, 4.4},     {0, 1, 0, 4.3},   {10, 5, 100, 3.9}, {0, 0, 400, 4.2},
      {0, 30, 0, 2.1},    {0, 100, 0, 1.2}, {200, 50, 1000, 1.0},
      {-5, -1, 0, 4.4},   // negative inputs count as 0
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(MosEstimateRTT(c.jitter, c.loss, c.rtt), c.want) << c.jitter << "/" << c.loss << "/" << c.rtt;
  }
}

TEST(RxStats, SequenceWrapKeepsCountsRight) {
  RxStats s;
  for (int i = 0; i < 100; ++i) {
    // The cast wraps modulo 65536: i = 35 gives 65535 and i = 36 gives 0, so the 100 numbers are
    // consecutive and none is lost.
    const auto seq = static_cast<std::uint16_t>(65500 + i);
    s.OnPacket(seq, 160u * i, 160u * i);
  }
  const ReceptionData d = s.TakeReceptionData();
  EXPECT_EQ(d.ExtHighestSeq, 65536u + 63u);  // one cycle, max seq 63
  EXPECT_EQ(d.CumulativeLost, 0u);
  EXPECT_EQ(d.FractionLost, 0);
  EXPECT_EQ(s.Snapshot().LossPercent, 0);
}

TEST(RxStats, LossFractionAndDuplicates) {
  RxStats s;
  // 1 to 5 makes five expected and four received: one lost, 20 percent.
  for (std::uint16_t seq : {1, 2, 4, 5}) s.OnPacket(seq, 0, 0);
  EXPECT_DOUBLE_EQ(s.Snapshot().LossPercent, 20);
  ReceptionData d = s.TakeReceptionData();
  EXPECT_EQ(d.FractionLost, 51);  // 1 * 256 / 5
  EXPECT_EQ(d.CumulativeLost, 1u);
  // No packet came since the previous call, so the fraction drops to 0 while the cumulative count
  // stays 1.
  d = s.TakeReceptionData();
  EXPECT_EQ(d.FractionLost, 0);
  EXPECT_EQ(d.CumulativeLost, 1u);

  // Duplicates push received above expected: never a negative loss.
  RxStats dup;
  for (std::uint16_t seq : {7, 8, 8, 8, 9}) dup.OnPacket(seq, 0, 0);
  EXPECT_EQ(dup.Snapshot().LossPercent, 0);
  d = dup.TakeReceptionData();
  EXPECT_EQ(d.CumulativeLost, 0u);
  EXPECT_EQ(d.FractionLost, 0);

  // A late packet (behind max) and a huge jump leave the maximum alone.
  RxStats late;
  for (std::uint16_t seq : {100, 101, 99, 40000}) late.OnPacket(seq, 0, 0);
  EXPECT_EQ(late.TakeReceptionData().ExtHighestSeq, 101u);

  RxStats none;
  EXPECT_EQ(none.TakeReceptionData().ExtHighestSeq, 0u);
  EXPECT_EQ(none.Snapshot().JitterMs, 0);
}

TEST(RxStats, JitterFollowsTransitChanges) {
  RxStats s(8000);
  std::uint32_t ts = 1000, arrival = 5000;
  for (int i = 0; i < 5; ++i, ts += 160, arrival += 160) EXPECT_EQ(s.OnPacket(static_cast<std::uint16_t>(i), ts, arrival), 0);
  // One packet 160 ticks late, then back on time.
  EXPECT_DOUBLE_EQ(s.OnPacket(5, ts, arrival + 160), 10);
  ts += 160;
  arrival += 160;
  // Returning on time is a transit change of 160 again: 10 + (160 - 10) / 16 = 19.375.
  EXPECT_DOUBLE_EQ(s.OnPacket(6, ts, arrival), 19.375);
  EXPECT_DOUBLE_EQ(s.Snapshot().JitterMs, 19.375 / 8);
  ts += 160;
  arrival += 160;
  EXPECT_DOUBLE_EQ(s.OnPacket(7, ts, arrival), 19.375 * 15 / 16);
  EXPECT_EQ(s.TakeReceptionData().Jitter, 18u);  // 18.16 rounded

  // Transit across the 32-bit wrap of the arrival clock is still small.
  RxStats w(8000);
  // 0xFFFFFF60 is 160 below 2^32, so both transits are -160 and their difference is 0.
  w.OnPacket(1, 0, 0xFFFFFF60u);
  EXPECT_DOUBLE_EQ(w.OnPacket(2, 160, 0), 0);

  RxStats opus(48000);
  opus.OnPacket(1, 0, 0);
  // The transit grows by 480 ticks; a sixteenth is 30 ticks, at 48 ticks per ms.
  opus.OnPacket(2, 960, 960 + 480);
  EXPECT_DOUBLE_EQ(opus.Snapshot().JitterMs, 30.0 / 48);
}

}  // namespace
}  // namespace tovu::deviceaudio
