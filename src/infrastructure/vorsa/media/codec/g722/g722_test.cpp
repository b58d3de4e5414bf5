#include "infrastructure/vorsa/media/codec/g722/g722.hpp"

#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include <spandsp/telephony.h>
#include <spandsp/g722.h>

#include "infrastructure/vorsa/media/codec/g722/state.hpp"

namespace tovu::g722 {
namespace {

constexpr int kRate = 16000;
constexpr std::size_t kFrame = 320;  // 20 ms

std::int16_t Clip(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// Voiced "syllables": a gliding pitch with harmonics under a syllable
// envelope, plus breath noise and pauses.
std::vector<std::int16_t> SpeechLike(double seconds, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::int16_t> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double syllable = std::fmod(t, 0.37) / 0.37;
    const double env = syllable < 0.8 ? std::sin(std::numbers::pi * syllable / 0.8) : 0.0;
    const double f0 = 110 + 60 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * f0 / kRate;
    double v = 0;
    for (int h = 1; h <= 20; ++h) v += std::sin(h * phase) / h;
    out[i] = Clip(9000 * env * v + noise(rng));
  }
  return out;
}

// A logarithmic sweep from 50 Hz to 7.9 kHz at the given peak.
std::vector<std::int16_t> Sweep(double seconds, double peak) {
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::int16_t> out(n);
  const double f0 = 50, f1 = 7900, k = std::log(f1 / f0) / seconds;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    out[i] = Clip(peak * std::sin(2 * std::numbers::pi * f0 * (std::exp(k * t) - 1) / k));
  }
  return out;
}

std::vector<std::int16_t> FullScaleNoise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-32768, 32767);
  std::vector<std::int16_t> out(n);
  for (auto& s : out) s = static_cast<std::int16_t>(d(rng));
  return out;
}

// spandsp's G.722 at 64 kbit/s, 16 kHz, unpacked: the reference.
struct RefEncoder {
  g722_encode_state_t* st = g722_encode_init(nullptr, 64000, 0);
  ~RefEncoder() { g722_encode_free(st); }
  std::vector<std::uint8_t> Encode(std::span<const std::int16_t> pcm) {
    std::vector<std::uint8_t> out(pcm.size() / 2);
    out.resize(g722_encode(st, out.data(), pcm.data(), static_cast<int>(pcm.size())));
    return out;
  }
};
struct RefDecoder {
  g722_decode_state_t* st = g722_decode_init(nullptr, 64000, 0);
  ~RefDecoder() { g722_decode_free(st); }
  std::vector<std::int16_t> Decode(std::span<const std::uint8_t> bytes) {
    std::vector<std::int16_t> out(bytes.size() * 2);
    out.resize(g722_decode(st, out.data(), bytes.data(), static_cast<int>(bytes.size())));
    return out;
  }
};

struct Signal {
  const char* name;
  std::vector<std::int16_t> pcm;
};

std::vector<Signal> Signals() {
  std::vector<Signal> s;
  s.push_back({"speech", SpeechLike(4.0, 7)});
  s.push_back({"quiet sweep", Sweep(2.0, 300)});
  s.push_back({"speech-level sweep", Sweep(2.0, 8000)});
  s.push_back({"full-scale sweep", Sweep(2.0, 32767)});
  s.push_back({"full-scale noise", FullScaleNoise(2 * kRate, 11)});
  std::vector<std::int16_t> square(kRate);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 ? 32767 : -32768;
  s.push_back({"full-scale square", std::move(square)});
  s.push_back({"silence", std::vector<std::int16_t>(kRate)});
  return s;
}

// Frame by frame, as the engine drives it: our bytes equal spandsp's bytes,
// and our decoder gives spandsp's samples from them.
TEST(G722, BitExactWithReference) {
  for (const auto& sig : Signals()) {
    SCOPED_TRACE(sig.name);
    const auto enc = G722()->NewEncoder();
    const auto dec = G722()->NewDecoder();
    RefEncoder ref_enc;
    RefDecoder ref_dec;
    std::size_t frames = 0;
    for (std::size_t off = 0; off + kFrame <= sig.pcm.size(); off += kFrame, ++frames) {
      const std::span<const std::int16_t> frame(sig.pcm.data() + off, kFrame);
      const auto bytes = enc->Encode(frame);
      ASSERT_EQ(bytes, ref_enc.Encode(frame)) << "frame " << frames;
      ASSERT_EQ(dec->Decode(bytes), ref_dec.Decode(bytes)) << "frame " << frames;
    }
    EXPECT_GE(frames, 49u);
  }
}

// Arbitrary byte streams drive the decoder's QMF output beyond 16 bits. Our
// decoder deliberately cuts such samples to their low 16 bits (wrap-around)
// instead of saturating. spandsp 0.0.6 happens to wrap too; other reference
// builds saturate, so from the reference either is accepted there, from us
// only the wrap, and everywhere else the samples must be equal.
TEST(G722, DecoderWrapsOutOfRangeOutput) {
  std::mt19937 rng(5);
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<std::uint8_t> random(64000);
  for (auto& b : random) b = static_cast<std::uint8_t>(rng());
  streams.push_back(random);
  for (int c : {0x00, 0x20, 0x3F, 0x7F, 0xA0, 0xFF}) streams.emplace_back(8000, static_cast<std::uint8_t>(c));

  std::size_t overflowed = 0, ref_saturated = 0;
  for (const auto& bytes : streams) {
    State st;
    RefDecoder ref;
    const auto want = ref.Decode(bytes);
    std::vector<std::int16_t> ours(bytes.size() * 2);
    Decode(st, bytes, ours.data());
    State raw_st;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const RawPair p = DecodeRaw(raw_st, bytes[i]);
      for (int k = 0; k < 2; ++k) {
        const int raw = k == 0 ? p.first : p.second;
        const std::size_t at = 2 * i + static_cast<std::size_t>(k);
        ASSERT_EQ(ours[at], static_cast<std::int16_t>(raw)) << at;
        if (raw >= -32768 && raw <= 32767) {
          ASSERT_EQ(want[at], raw) << at;
          continue;
        }
        ++overflowed;
        const std::int16_t saturated = raw > 0 ? 32767 : -32768;
        ASSERT_TRUE(want[at] == static_cast<std::int16_t>(raw) || want[at] == saturated) << at;
        if (want[at] == saturated) ++ref_saturated;
      }
    }
  }
  EXPECT_GT(overflowed, 0u) << "no stream reached the wrap-around";
  RecordProperty("overflowed_samples", static_cast<int>(overflowed));
  RecordProperty("reference_saturated", static_cast<int>(ref_saturated));
}

TEST(G722, BlockLengths) {
  struct Case {
    std::size_t samples, bytes;
  };
  for (const Case c : {Case{320, 160}, Case{321, 160}, Case{1, 0}, Case{0, 0}, Case{2, 1}}) {
    const std::vector<std::int16_t> pcm(c.samples, 1000);
    EXPECT_EQ(G722()->NewEncoder()->Encode(pcm).size(), c.bytes) << c.samples;
  }
  const std::vector<std::uint8_t> bytes(160, 0xFA);
  EXPECT_EQ(G722()->NewDecoder()->Decode(bytes).size(), 320u);
  EXPECT_TRUE(G722()->NewDecoder()->Decode({}).empty());

  // The odd sample is dropped, not carried into the next call.
  std::vector<std::int16_t> odd = SpeechLike(0.1, 3);
  odd.resize(321);
  const auto a = G722()->NewEncoder();
  const auto b = G722()->NewEncoder();
  a->Encode(odd);
  b->Encode(std::span(odd).first(320));
  EXPECT_EQ(a->Encode(odd), b->Encode(odd));
}

TEST(G722, Info) {
  EXPECT_EQ(G722()->Info(), (codec::Info{"G722", 9, 8000, 16000, 1, "", codec::Kind::Audio}));
  EXPECT_EQ(G722()->Info().PCMRate(), 16000u);
  EXPECT_EQ(G722()->Info().RtpmapValue(), "G722/8000");
}

double Rms(std::span<const std::int16_t> s) {
  double sum = 0;
  for (const auto v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

TEST(G722, SineRoundTripKeepsLevelAfterShortDelay) {
  std::vector<std::int16_t> sine(kRate);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = Clip(8000 * std::sin(2 * std::numbers::pi * 1000 * i / kRate));
  const auto bytes = G722()->NewEncoder()->Encode(sine);
  const auto out = G722()->NewDecoder()->Decode(bytes);
  ASSERT_EQ(out.size(), sine.size());

  // Skip the adaptation start-up; find the codec delay by least error.
  const std::size_t from = 1600, len = 8000;
  int best_lag = -1;
  double best_err = 1e300;
  for (int lag = 0; lag <= 64; ++lag) {
    double err = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      const double e = out[i + static_cast<std::size_t>(lag)] - sine[i];
      err += e * e;
    }
    if (err < best_err) best_err = err, best_lag = lag;
  }
  EXPECT_LE(best_lag, 40);
  const double signal = Rms(std::span(sine).subspan(from, len));
  const double snr_db = 10 * std::log10(signal * signal * len / best_err);
  EXPECT_GT(snr_db, 30.0) << "lag " << best_lag;
  const double level_db = 20 * std::log10(Rms(std::span(out).subspan(from + best_lag, len)) / signal);
  EXPECT_NEAR(level_db, 0.0, 0.5);

  // A decoder that already heard other audio starts differently: no reset.
  const auto used = G722()->NewDecoder();
  used->Decode(G722()->NewEncoder()->Encode(SpeechLike(0.5, 9)));
  const auto again = used->Decode(bytes);
  EXPECT_NE(std::vector(again.begin(), again.begin() + 64), std::vector(out.begin(), out.begin() + 64));
}

TEST(G722, ScaleFactorsStayInBounds) {
  auto check = [](const State& st) {
    ASSERT_GE(st.band[0].nb, 0);
    ASSERT_LE(st.band[0].nb, 18432);
    ASSERT_GE(st.band[1].nb, 0);
    ASSERT_LE(st.band[1].nb, 22528);
  };
  std::vector<std::vector<std::int16_t>> inputs = {FullScaleNoise(kRate, 3), Sweep(1.0, 32767)};
  inputs.emplace_back(kRate);
  for (std::size_t i = 0; i < inputs.back().size(); ++i) inputs.back()[i] = i % 2 ? 32767 : -32768;
  for (const auto& pcm : inputs) {
    State enc;
    State dec;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      std::uint8_t byte = 0;
      Encode(enc, std::span(pcm).subspan(i, 2), &byte);
      check(enc);
      std::int16_t out[2];
      Decode(dec, std::span(&byte, 1), out);
      check(dec);
    }
  }
  // Random bytes on a decoder.
  std::mt19937 rng(2);
  State dec;
  for (int i = 0; i < 32000; ++i) {
    DecodeRaw(dec, static_cast<std::uint8_t>(rng()));
    check(dec);
  }
}

}  // namespace
}  // namespace tovu::g722
