#include "infrastructure/vorsa/media/deviceaudio/jitter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovu::deviceaudio {
namespace {

std::vector<std::int16_t> Frame(std::int16_t v, std::size_t n = 4) { return std::vector<std::int16_t>(n, v); }

std::int16_t PullFirst(JitterBuffer& jb, std::size_t n = 4) {
  std::vector<std::int16_t> out(n, 123);
  jb.Pull(out);
  return out[0];
}

TEST(JitterBuffer, PrimesAtTargetThenPlaysInOrderAndConcealsDecaying) {
  JitterBuffer jb(2, 8, 8);
  jb.Insert(10, Frame(100), 0);
  EXPECT_EQ(PullFirst(jb), 0);  // filling: silence, not counted
  EXPECT_EQ(jb.ConcealRatio(), 0.0);
  jb.Insert(11, Frame(200), 0);
  EXPECT_EQ(PullFirst(jb), 100);
  EXPECT_EQ(PullFirst(jb), 200);
  EXPECT_EQ(PullFirst(jb), 150);  // 3/4 of the last frame
  EXPECT_EQ(PullFirst(jb), 112);  // 150 * 3 / 4, truncated
  EXPECT_EQ(jb.ConcealRatio(), 0.5);
  // A concealment asked for another length than the last frame is silence.
  EXPECT_EQ(PullFirst(jb, 3), 0);
}

TEST(JitterBuffer, LateAndDuplicateFrames) {
  JitterBuffer jb(2, 8, 8);
  jb.Insert(100, Frame(1), 0);
  jb.Insert(101, Frame(2), 0);
  jb.Insert(101, Frame(9), 0);  // duplicate: dropped, not late
  EXPECT_EQ(PullFirst(jb), 1);
  jb.Insert(99, Frame(7), 0);  // behind the play position
  EXPECT_EQ(jb.Snapshot().Late, 1u);
  EXPECT_EQ(PullFirst(jb), 2);
}

TEST(JitterBuffer, TargetFollowsJitter) {
  struct Case {
    double jitterMs;
    int target;
  } cases[] = {{0, 2}, {4.9, 2}, {5, 3}, {14, 3}, {15, 4}, {200, 8}};
  for (const auto& c : cases) {
    JitterBuffer jb(2, 8, 4);
    jb.Insert(1, Frame(1), c.jitterMs);
    EXPECT_EQ(jb.Snapshot().Target, c.target) << c.jitterMs;
  }
}

TEST(JitterBuffer, ResynchronisesOnlyWhenEmptyAndFarAhead) {
  // After the buffer ran dry: > 64 ahead starts over, <= 64 is awaited.
  for (int jump : {64, 65}) {
    JitterBuffer jb(1, 8, 4);
    jb.Insert(500, Frame(1), 0);
    EXPECT_EQ(PullFirst(jb), 1);  // play position now 501
    jb.Insert(static_cast<std::uint16_t>(501 + jump), Frame(5), 0);
    if (jump > 64) {
      EXPECT_EQ(PullFirst(jb), 5) << jump;
    } else {
      for (int i = 0; i < jump; ++i) PullFirst(jb);  // concealed numbers
      EXPECT_EQ(PullFirst(jb), 5) << jump;
      EXPECT_EQ(jb.Snapshot().Concealed, static_cast<std::uint64_t>(jump));
    }
  }
  // With frames still held a big jump is concealed up to, not resynchronised.
  JitterBuffer jb(1, 8, 4);
  jb.Insert(10, Frame(1), 0);
  jb.Insert(11, Frame(2), 0);
  jb.Insert(100, Frame(3), 0);
  EXPECT_EQ(PullFirst(jb), 1);
  EXPECT_EQ(PullFirst(jb), 2);
  for (int i = 12; i < 100; ++i) PullFirst(jb);
  EXPECT_EQ(PullFirst(jb), 3);
}

TEST(JitterBuffer, WrapsAndResets) {
  JitterBuffer jb(2, 8, 4);
  jb.Insert(65535, Frame(1), 0);
  jb.Insert(0, Frame(2), 0);
  jb.Insert(1, Frame(3), 0);
  EXPECT_EQ(PullFirst(jb), 1);
  EXPECT_EQ(PullFirst(jb), 2);
  EXPECT_EQ(PullFirst(jb), 3);
  EXPECT_EQ(jb.Snapshot().Concealed, 0u);

  jb.Reset();
  EXPECT_FALSE(jb.Snapshot().Primed);
  EXPECT_EQ(PullFirst(jb), 0);
  jb.Insert(9000, Frame(4), 0);  // starts over anywhere
  jb.Insert(9001, Frame(5), 0);
  EXPECT_EQ(PullFirst(jb), 4);
}

}  // namespace
}  // namespace tovu::deviceaudio
