#include "infrastructure/dsp/speex/speex.hpp"

#include <climits>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include <speex/speex_preprocess.h>

namespace tovu::speex {
namespace {

std::vector<std::int16_t> Noise(std::size_t n, double sigma, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> d(0.0, sigma);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(std::clamp(d(rng), -32768.0, 32767.0));
  return out;
}

double Energy(std::span<const std::int16_t> s) {
  double sum = 0;
  for (const auto v : s) sum += static_cast<double>(v) * v;
  return sum;
}

ProcessorConfig PlainEcho() {
  auto cfg = ProcessorConfig::Default();
  cfg.Denoise = false;
  cfg.AGC = false;
  return cfg;
}

TEST(Processor, DefaultConfig) {
  const auto d = ProcessorConfig::Default();
  EXPECT_EQ(d.FrameSize, 160);
  EXPECT_EQ(d.SampleRate, 8000);
  EXPECT_EQ(d.EchoTail, 1024);
  EXPECT_TRUE(d.EchoCancel && d.Denoise && d.AGC);
  EXPECT_EQ(d.AGCLevel, 8000);
  EXPECT_EQ(d.NoiseSuppressDB, -25);
  EXPECT_EQ(d.EchoSuppressDB, -40);
}

TEST(Processor, WrongLengthFramePassesThroughUntouched) {
  auto p = New(ProcessorConfig::Default());
  const auto frame = Noise(160, 1000, 1);
  const auto first = p.Process(frame, frame);
  const std::vector<std::int16_t> kept(first.begin(), first.end());
  for (const std::size_t n : {159u, 161u, 0u}) {
    const auto mic = Noise(n, 1000, 2);
    const auto out = p.Process(mic, frame);
    EXPECT_EQ(out.data(), mic.data()) << n;
    EXPECT_EQ(out.size(), n);
    // speexdsp never ran: the last real result is still in the buffer.
    EXPECT_TRUE(std::equal(first.begin(), first.end(), kept.begin())) << n;
  }
}

TEST(Processor, ResultBufferIsReused) {
  auto p = New(ProcessorConfig::Default());
  const auto a = Noise(160, 1000, 3), b = Noise(160, 1000, 4);
  const auto ra = p.Process(a, a);
  const std::vector<std::int16_t> saved(ra.begin(), ra.end());
  const auto rb = p.Process(b, b);
  EXPECT_EQ(ra.data(), rb.data());
  EXPECT_NE(std::vector<std::int16_t>(ra.begin(), ra.end()), saved);
}

// Without a usable reference the canceller is skipped and the frame is only
// preprocessed: a short ref acts like no ref, a good ref changes the result,
// and with the canceller off the output is exactly a plain speexdsp
// preprocessor's.
TEST(Processor, NoEchoCancellerOrBadRefMeansPreprocessOnly) {
  auto short_ref = New(ProcessorConfig::Default());
  auto no_ref = New(ProcessorConfig::Default());
  auto good_ref = New(ProcessorConfig::Default());
  auto cfg = ProcessorConfig::Default();
  cfg.EchoCancel = false;
  auto no_echo = New(cfg);

  SpeexPreprocessState* plain = speex_preprocess_state_init(160, 8000);
  int on = 1;
  float level = 8000;
  int noise = -25, echo = -40;
  speex_preprocess_ctl(plain, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(plain, SPEEX_PREPROCESS_SET_AGC, &on);
  speex_preprocess_ctl(plain, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
  speex_preprocess_ctl(plain, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
  speex_preprocess_ctl(plain, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo);

  bool good_ref_differs = false;
  for (std::uint32_t i = 0; i < 50; ++i) {
    const auto mic = Noise(160, 2000, 10 + i);
    const auto ref = Noise(160, 2000, 100 + i);
    const auto a = short_ref.Process(mic, std::span(ref).first(159));
    const auto b = no_ref.Process(mic, {});
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << i;
    const auto c = good_ref.Process(mic, ref);
    if (!std::equal(a.begin(), a.end(), c.begin())) good_ref_differs = true;

    auto expect = mic;
    speex_preprocess_run(plain, expect.data());
    const auto d = no_echo.Process(mic, ref);
    ASSERT_TRUE(std::equal(d.begin(), d.end(), expect.begin(), expect.end())) << i;
  }
  speex_preprocess_state_destroy(plain);
  EXPECT_TRUE(good_ref_differs);
}

// Echo return loss enhancement over the last 2 s of 10 s at 8 kHz, the
// microphone hearing `far` through a delayed, attenuated two-tap path while
// the canceller is given `ref`.
double ErleDb(bool ref_is_far) {
  constexpr std::size_t kFrame = 160, kFrames = 500;
  const auto far = Noise(kFrame * kFrames, 3000, 42);
  const auto unrelated = Noise(kFrame * kFrames, 3000, 43);
  std::vector<std::int16_t> mic(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    const double v = (i >= 40 ? 0.5 * far[i - 40] : 0) + (i >= 90 ? -0.25 * far[i - 90] : 0);
    mic[i] = static_cast<std::int16_t>(v);
  }
  const auto& ref = ref_is_far ? far : unrelated;
  auto p = New(PlainEcho());
  double in_tail = 0, out_tail = 0;
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::span<const std::int16_t> m(mic.data() + f * kFrame, kFrame);
    const auto out = p.Process(m, std::span(ref).subspan(f * kFrame, kFrame));
    if (f >= kFrames - 100) {
      in_tail += Energy(m);
      out_tail += Energy(out);
    }
  }
  return 10 * std::log10(in_tail / std::max(out_tail, 1.0));
}

TEST(Processor, CancelsSyntheticEcho) {
  const double erle = ErleDb(true);
  EXPECT_GT(erle, 20.0);
  RecordProperty("erle_db", std::to_string(erle));
  // A reference unrelated to what the microphone hears removes nothing: the
  // reduction above is cancellation, not muting.
  EXPECT_NEAR(ErleDb(false), 0.0, 3.0);
}

// A call's echo path: far-end speech (noise in syllables of 100-300 ms)
// played, heard back by the microphone after `delay_ms`, 6 dB down, through
// a short room response, over near-end noise 40 dB below the far end. The
// echo return loss enhancement is measured once the canceller has had 2 s
// to converge; resets of the filter ("got slapped") show up on stderr.
struct EchoPath {
  double erle_db = 0;
  std::string warnings;
};

EchoPath OverEchoPath(int delay_ms) {
  constexpr std::size_t kFrame = 160, kRate = 8000, kFrames = 50 * 8;  // 8 s
  const std::size_t delay = kRate * static_cast<std::size_t>(delay_ms) / 1000;
  auto far = Noise(kFrame * kFrames, 4000, 7);
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> syllable(800, 2400);
  bool on = true;
  for (std::size_t i = 0; i < far.size();) {
    const std::size_t end = std::min(far.size(), i + syllable(rng));
    for (; i < end; ++i) far[i] = on ? far[i] : static_cast<std::int16_t>(far[i] / 30);
    on = !on;
  }
  const auto near = Noise(far.size(), 40, 13);
  constexpr double kRoom[] = {0.5, 0.2, -0.12, 0.06, -0.03};  // 0.5: -6 dB
  std::vector<std::int16_t> echo(far.size()), mic(far.size());
  for (std::size_t i = 0; i < far.size(); ++i) {
    double v = 0;
    for (std::size_t k = 0; k < std::size(kRoom); ++k) {
      if (i >= delay + 3 * k) v += kRoom[k] * far[i - delay - 3 * k];
    }
    echo[i] = static_cast<std::int16_t>(v);
    mic[i] = static_cast<std::int16_t>(std::clamp(v + near[i], -32768.0, 32767.0));
  }
  auto p = New(PlainEcho());
  double in = 0, out = 0;
  ::testing::internal::CaptureStderr();
  for (std::size_t f = 0; f < kFrames; ++f) {
    const std::span<const std::int16_t> m(mic.data() + f * kFrame, kFrame);
    const auto cleaned = p.Process(m, std::span<const std::int16_t>(far).subspan(f * kFrame, kFrame));
    if (f >= 2 * kRate / kFrame) {
      in += Energy(std::span<const std::int16_t>(echo).subspan(f * kFrame, kFrame));
      out += Energy(cleaned);
    }
  }
  EchoPath r;
  r.warnings = ::testing::internal::GetCapturedStderr();
  r.erle_db = 10 * std::log10(in / std::max(out, 1.0));
  return r;
}

TEST(Processor, CancelsEchoOverADelayedRoomPathWithoutResets) {
  for (int delay_ms : {40, 80, 120}) {
    const auto r = OverEchoPath(delay_ms);
    EXPECT_GE(r.erle_db, 20.0) << delay_ms << " ms";
    EXPECT_EQ(r.warnings.find("slapped"), std::string::npos) << delay_ms << " ms: " << r.warnings;
    RecordProperty("erle_db_" + std::to_string(delay_ms) + "ms", std::to_string(r.erle_db));
  }
}

TEST(Processor, CloseIsIdempotentAndMovesKeepState) {
  auto p = New(ProcessorConfig::Default());
  auto q = std::move(p);
  const auto frame = Noise(160, 1000, 5);
  EXPECT_EQ(p.Process(frame, frame).data(), frame.data());  // moved-from passes through
  EXPECT_NE(q.Process(frame, frame).data(), frame.data());
  q.Close();
  q.Close();
  EXPECT_EQ(q.Process(frame, frame).data(), frame.data());
  Processor empty;
  empty.Close();
  EXPECT_EQ(empty.Process(frame, frame).data(), frame.data());
}

TEST(Resampler, UpsamplesNarrowbandBlocks) {
  auto r = NewResampler(8000, 48000, 5).value();
  EXPECT_EQ(r.InRate(), 8000);
  EXPECT_EQ(r.OutRate(), 48000);
  std::size_t total = 0;
  for (int i = 0; i < 50; ++i) {
    const auto out = r.Process(Noise(160, 1000, static_cast<std::uint32_t>(i)));
    EXPECT_NEAR(static_cast<double>(out.size()), 960.0, 16.0);
    total += out.size();
  }
  EXPECT_NEAR(static_cast<double>(total), 48000.0, 16.0);
  EXPECT_TRUE(r.Process({}).empty());

  auto down = NewResampler(48000, 16000, 5).value();
  EXPECT_NEAR(static_cast<double>(down.Process(Noise(960, 1000, 9)).size()), 320.0, 16.0);
}

// Converting into the caller's room gives the very samples Process gives,
// block after block, and never writes past the room it was handed.
TEST(Resampler, ProcessIntoMatchesProcessWithinTheGivenRoom) {
  struct Case {
    int in, out, quality;
    std::size_t block;
  };
  for (const Case c : {Case{48000, 8000, 5, 960}, Case{8000, 48000, 5, 160}, Case{16000, 8000, 5, 320},
                       Case{8000, 48000, 11, 160}}) {  // quality 11: no state, a copy
    SCOPED_TRACE(testing::Message() << c.in << "->" << c.out << " q" << c.quality);
    auto viaVector = NewResampler(c.in, c.out, c.quality).value();
    auto viaRoom = NewResampler(c.in, c.out, c.quality).value();
    std::vector<std::int16_t> room(viaRoom.MaxOut(c.block) + 4, 0x5a5a);
    for (int i = 0; i < 10; ++i) {
      const auto block = Noise(c.block, 3000, static_cast<std::uint32_t>(i));
      const auto want = viaVector.Process(block);
      const std::size_t n = viaRoom.ProcessInto(block, std::span(room).first(room.size() - 4));
      ASSERT_EQ(std::vector<std::int16_t>(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n)), want);
      for (std::size_t k = room.size() - 4; k < room.size(); ++k) ASSERT_EQ(room[k], 0x5a5a);
    }
  }
  // Too little room converts a prefix and stops there.
  auto r = NewResampler(48000, 8000, 5).value();
  std::vector<std::int16_t> small(40, 0x5a5a);
  const std::size_t n = r.ProcessInto(Noise(960, 3000, 1), std::span(small).first(30));
  EXPECT_LE(n, 30u);
  EXPECT_EQ(small[30], 0x5a5a);
  EXPECT_EQ(r.ProcessInto({}, small), 0u);
}

TEST(Resampler, FailedCreationOrCloseCopiesInput) {
  const auto block = Noise(160, 1000, 7);
  struct Case {
    int in, out, quality;
  };
  for (const Case c : {Case{8000, 48000, 11}, Case{8000, 48000, -1}}) {
    auto r = NewResampler(c.in, c.out, c.quality).value();
    EXPECT_EQ(r.InRate(), c.in);
    EXPECT_EQ(r.OutRate(), c.out);
    EXPECT_EQ(r.Process(block), block) << c.in << "->" << c.out << " q" << c.quality;
  }
  auto r = NewResampler(8000, 16000, 5).value();
  EXPECT_NE(r.Process(block).size(), block.size());
  r.Close();
  r.Close();
  EXPECT_EQ(r.Process(block), block);
}

// A rate from a file header can be anything; outside 8000..192000 Hz it is
// refused up front rather than turned into a huge allocation or a slow block.
TEST(Resampler, RefusesRatesOutsideTheAudioRange) {
  struct Case {
    int in, out;
    const char* message;
  };
  for (const Case c : {
           Case{1, 8000, "unsupported sample rate: input rate 1 Hz is outside 8000..192000 Hz"},
           Case{7999, 8000, "unsupported sample rate: input rate 7999 Hz is outside 8000..192000 Hz"},
           Case{2'000'000'000, 8000, "unsupported sample rate: input rate 2000000000 Hz is outside 8000..192000 Hz"},
           Case{0, 48000, "unsupported sample rate: input rate 0 Hz is outside 8000..192000 Hz"},
           Case{INT_MIN, 8000, "unsupported sample rate: input rate -2147483648 Hz is outside 8000..192000 Hz"},
           Case{8000, 192001, "unsupported sample rate: output rate 192001 Hz is outside 8000..192000 Hz"},
           Case{8000, -5, "unsupported sample rate: output rate -5 Hz is outside 8000..192000 Hz"},
       }) {
    const auto r = NewResampler(c.in, c.out, 5);
    ASSERT_FALSE(r.has_value()) << c.in << "->" << c.out;
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedRate));
    EXPECT_EQ(r.error().Message(), c.message);
  }

  // The bounds themselves are rates like any other.
  auto wide = NewResampler(192000, 8000, 5).value();
  EXPECT_NEAR(static_cast<double>(wide.Process(Noise(4800, 1000, 8)).size()), 200.0, 16.0);
  auto narrow = NewResampler(8000, 192000, 5).value();
  EXPECT_NEAR(static_cast<double>(narrow.Process(Noise(160, 1000, 8)).size()), 3840.0, 16.0);
}

}  // namespace
}  // namespace tovu::speex
