#include "infrastructure/vorsa/media/deviceaudio/sigstats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"

namespace tovu::deviceaudio {
namespace {

// A square wave whose RMS puts it at `dbfs`.
std::vector<std::int16_t> Square(double dbfs, std::size_t n = 160) {
  const auto a = static_cast<std::int16_t>(std::lround(std::min(32767.0, 32768 * std::pow(10, dbfs / 20))));
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(i % 2 ? -a : a);
  return v;
}

TEST(SignalLevels, LoudnessAndMeter) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> block;
    double dbfs;
    int level;
  };
  const Case cases[] = {
      {"empty", {}, -100, 0},
      {"zeros", std::vector<std::int16_t>(160), -100, 0},
      {"rms below one", {1, 0, 0, 0}, -100, 0},
      {"full scale", Square(0), 0, 100},
      {"half way", Square(-30), -30, 50},
      {"below the meter", Square(-70), -70, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(FrameDbfs(c.block), c.dbfs, 0.35);  // the amplitude is rounded to a sample
    EXPECT_EQ(MicLevel(c.block), c.level);
  }
}

TEST(SignalAccumulator, SilenceSpeechAndSnr) {
  SignalAccumulator acc;
  EXPECT_EQ(acc.Snapshot().SnrDb, 0);  // nothing measured: zeros, no division
  for (int i = 0; i < 20; ++i) acc.AddRx(Square(-55));
  for (int i = 0; i < 80; ++i) acc.AddRx(Square(-20));
  auto f = acc.Snapshot();
  EXPECT_DOUBLE_EQ(f.SilenceRatio, 0.2);
  EXPECT_DOUBLE_EQ(f.RxSpeech, 0.8);
  EXPECT_NEAR(f.SpeechDbfs, -20, 0.15);
  EXPECT_NEAR(f.SnrDb, 35, 0.15);
  EXPECT_EQ(f.ClippingPct, 0);

  // Between the two thresholds: measured, neither speech nor silence.
  acc.AddRx(Square(-48));
  f = acc.Snapshot();
  EXPECT_NEAR(f.SilenceRatio, 20.0 / 101, 1e-9);
  EXPECT_NEAR(f.RxSpeech, 80.0 / 101, 1e-9);

  // A full-scale block clips in every sample.
  SignalAccumulator loud;
  loud.AddRx(Square(0));
  EXPECT_DOUBLE_EQ(loud.Snapshot().ClippingPct, 100);
  EXPECT_EQ(loud.Snapshot().SnrDb, 0);  // speech without silence

  SignalAccumulator tx;
  tx.AddTx(Square(-20));
  tx.AddTx(Square(-60));
  tx.AddTx({});
  EXPECT_DOUBLE_EQ(tx.Snapshot().TxSpeech, 0.5);
}

}  // namespace
}  // namespace tovu::deviceaudio
