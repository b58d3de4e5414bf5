/*
 * Runs the G.722 codec both through bare State functions (Analyse, EncodeBands, DecodeBands,
 * Encode, Decode) and through the encoder and decoder objects that G722() hands out. The vector
 * tests read word files and demand exact equality; the others synthesise loud, speech-like or
 * random signals and check clamping, lengths, delay, level and scale bounds. Adaptation and filter
 * history live in the State or coder object and carry over between calls, so a stream has to pass
 * through one object in order, and an independent stream starts with a new one.
 */
#include "infrastructure/vorsa/media/codec/g722/g722.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "infrastructure/vorsa/media/codec/g722/state.hpp"

namespace tovu::g722 {
namespace {

constexpr int kRate = 16000;
// The encoder makes 160 bytes of one frame, which is why the decoding loop steps by kFrame / 2.
constexpr std::size_t kFrame = 320;  // 20 ms

// Clamping comes before the rounding and narrowing, so 40000.0 becomes 32767 instead of wrapping
// to a negative sample.
std::int16_t Clip(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))); }

// Voiced "syllables": a gliding pitch with harmonics under a syllable
// envelope, plus breath noise and pauses.
std::vector<std::int16_t> SpeechLike(double seconds, std::uint32_t seed) {
  // The seed fixes the generator's sequence, but the standard leaves the normal distribution's
  // algorithm to the library, so exact samples can differ between standard libraries.
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, 300.0);
  const std::size_t n = static_cast<std::size_t>(seconds * kRate);
  std::vector<std::int16_t> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double syllable = std::fmod(t, 0.37) / 0.37;
    // A half sine covers the first 80% of each 0.37 s syllable; in the rest the envelope is 0 and
    // only the noise remains.
    const double env = syllable < 0.8 ? std::sin(std::numbers::pi * syllable / 0.8) : 0.0;
    const double f0 = 110 + 60 * std::sin(2 * std::numbers::pi * 0.7 * t);
    // The pitch moves between 50 and 170 Hz, so phase is summed step by step; f0 * t would bend
    // the glide. The 20th harmonic peaks at 3400 Hz, well below the 8000 Hz limit of this rate.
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
  // k makes f0 * exp(k * t) arrive at f1 when t equals seconds; for a 2 s sweep it is ln(158) / 2,
  // about 2.53.
  const double f0 = 50, f1 = 7900, k = std::log(f1 / f0) / seconds;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate;
    // The phase is the integral of the momentary frequency f0 * exp(k * t). Multiplying that
    // frequency by t instead would sweep too fast and overshoot f1.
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

// Little-endian 16-bit words of one of the ITU test sequences in testdata/.
std::vector<std::int16_t> Words(const std::string& name) {
  std::ifstream in(std::string(TOVU_G722_TESTDATA) + "/" + name, std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  // A fatal assertion needs a function returning void, so a missing file is recorded here and the
  // caller goes on with an empty vector.
  EXPECT_FALSE(bytes.empty()) << "cannot read " << name;
  std::vector<std::int16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The shift binds tighter than the or: bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF give -1
    // after narrowing. An odd last byte is ignored.
    words[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  return words;
}

// Equal sequences, or where they first part.
template <typename A, typename B>
::testing::AssertionResult SameSequence(const A& got, const B& want) {
  // Comparing lengths first keeps want[i] in range below.
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << "length " << got.size() << ", want " << want.size();
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The casts let bytes be compared with words and print as numbers; a uint8_t would be streamed
    // as a character.
    if (static_cast<int>(got[i]) != static_cast<int>(want[i])) {
      return ::testing::AssertionFailure() << "at " << i << ": " << static_cast<int>(got[i]) << ", want "
                                           << static_cast<int>(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

// In the sub-band sequences a word with bit 0 set marks a reset: the coder
// starts afresh and the expected output there is the word 1.
bool IsReset(std::int16_t word) { return (word & 1) != 0; }

// Encoder, QMF bypassed: each 15-bit sample goes to both sub-band encoders.
TEST(G722Vectors, SubBandEncoder) {
  for (const auto& [input, expected] : {std::pair{"bt1c1.xmt", "bt2r1.cod"}, {"bt1c2.xmt", "bt2r2.cod"}}) {
    SCOPED_TRACE(input);
    const auto in = Words(input);
    const auto want = Words(expected);
    ASSERT_EQ(in.size(), want.size());
    State st;
    std::vector<std::int16_t> got(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (IsReset(in[i])) {
        // A fresh State brings det back to 32 and 8 and zeroes the rest. The reset word takes up a
        // place in the output but is not coded.
        st = State{};
        got[i] = 1;
        continue;
      }
      // The shift drops the flag bit and keeps the sign, so -32768 becomes -16384, the lower limit
      // of a sub-band sample.
      const int x = in[i] >> 1;
      // The code goes in the high byte, leaving bit 0 clear, so a coded word cannot be mistaken
      // for the reset word 1. Code 0xFA is stored as 0xFA00, or -1536.
      got[i] = static_cast<std::int16_t>(EncodeBands(st, {x, x}) << 8);
    }
    EXPECT_TRUE(SameSequence(got, want));
  }
}

// Decoder at 64 kbit/s, QMF bypassed: the reconstructed sub-band samples.
TEST(G722Vectors, SubBandDecoder) {
  struct Case {
    const char* codes;
    const char* low;
    const char* high;
  };
  // The first two code files are the expected outputs of the encoder test, so those sequences run
  // through both halves of the coder.
  for (const Case c : {Case{"bt2r1.cod", "bt3l1.rc1", "bt3h1.rc0"}, Case{"bt2r2.cod", "bt3l2.rc1", "bt3h2.rc0"},
                       Case{"bt1d3.cod", "bt3l3.rc1", "bt3h3.rc0"}}) {
    SCOPED_TRACE(c.codes);
    const auto codes = Words(c.codes);
    const auto want_low = Words(c.low);
    const auto want_high = Words(c.high);
    State st;
    std::vector<std::int16_t> low(codes.size()), high(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (IsReset(codes[i])) {
        st = State{};
        low[i] = high[i] = 1;
        continue;
      }
      const SubBands r = DecodeBands(st, static_cast<std::uint8_t>(static_cast<std::uint16_t>(codes[i]) >> 8));
      // Doubling a 15-bit sample fits 16 bits (-32768..32766) and leaves bit 0 clear, which keeps
      // it distinct from the reset word.
      low[i] = static_cast<std::int16_t>(r.low * 2);
      high[i] = static_cast<std::int16_t>(r.high * 2);
    }
    EXPECT_TRUE(SameSequence(low, want_low)) << "low band";
    EXPECT_TRUE(SameSequence(high, want_high)) << "high band";
  }
}

// The whole codec with both QMFs, 20 ms at a time as the engine drives it.
TEST(G722Vectors, FullCodec) {
  const auto pcm = Words("inpsp.bin");
  const auto code_words = Words("codspw.cod");
  const auto want_pcm = Words("outsp1.bin");
  std::vector<std::uint8_t> want_codes(code_words.size());
  // Here the code is in the low byte of each word, unlike the sub-band files, which hold it in the
  // high byte.
  for (std::size_t i = 0; i < code_words.size(); ++i) want_codes[i] = static_cast<std::uint8_t>(code_words[i]);

  // One encoder serves all blocks, since its history must continue across them. The block length
  // has to stay even: an odd one would lose a sample per call and shift every later pair.
  const auto enc = G722()->NewEncoder();
  std::vector<std::uint8_t> codes;
  for (std::size_t off = 0; off < pcm.size(); off += kFrame) {
    const auto bytes = enc->Encode(std::span(pcm).subspan(off, std::min(kFrame, pcm.size() - off)));
    codes.insert(codes.end(), bytes.begin(), bytes.end());
  }
  EXPECT_TRUE(SameSequence(codes, want_codes));

  // The decoder gets the reference codes, not the encoder's result, so a failure in one direction
  // does not spill into the other.
  const auto dec = G722()->NewDecoder();
  std::vector<std::int16_t> out;
  for (std::size_t off = 0; off < want_codes.size(); off += kFrame / 2) {
    const auto samples = dec->Decode(std::span(want_codes).subspan(off, std::min(kFrame / 2, want_codes.size() - off)));
    out.insert(out.end(), samples.begin(), samples.end());
  }
  EXPECT_TRUE(SameSequence(out, want_pcm));
}

std::vector<std::int16_t> Tone(double hz, std::size_t n) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = Clip(32767 * std::sin(2 * std::numbers::pi * hz * i / kRate));
  return out;
}

// Loud legal input drives the receive QMF past 16 bits; the output clamps
// instead of wrapping round to the other sign. Wherever the output is
// louder than half scale, the input around the same moment (the codec delays
// by 22 samples) has its sign.
TEST(G722, FullScaleOutputKeepsItsSign) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> pcm;
  };
  // The constants settle at a sub-band limit: the low taps sum to 8192, so 32767 gives 32767 *
  // 8192 >> 14 = 16383, and -32768 gives -16384.
  const Case cases[] = {
      {"constant 32767", std::vector<std::int16_t>(kRate, 32767)},
      {"constant -32768", std::vector<std::int16_t>(kRate, -32768)},
      {"0 dBFS sweep", Sweep(2.0, 32767)},
      {"0 dBFS 1 kHz", Tone(1000, kRate)},
      {"0 dBFS 2 kHz", Tone(2000, kRate)},
  };
  constexpr std::ptrdiff_t kDelay = 22;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = G722()->NewDecoder()->Decode(G722()->NewEncoder()->Encode(c.pcm));
    ASSERT_EQ(out.size(), c.pcm.size());
    const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
    // Without a sample at full scale the clamp might never have acted, and the sign check would
    // prove nothing.
    EXPECT_TRUE(*lo == -32768 || *hi == 32767) << "never reached full scale";
    for (std::ptrdiff_t j = 0; j < std::ssize(out); ++j) {
      // Quiet samples are skipped because near a zero crossing a small shift in time can change
      // the sign.
      if (std::abs(out[j]) < 16384) continue;
      bool same = false;
      // Five input samples are tried, two either side of the nominal delay: output 100 is compared
      // with inputs 76 to 80. Positions before the start count as 0 and match neither sign, so
      // loud output there fails.
      for (std::ptrdiff_t i = j - kDelay - 2; i <= j - kDelay + 2; ++i) {
        const int in = i >= 0 && i < std::ssize(c.pcm) ? c.pcm[i] : 0;
        same = same || (in > 0 && out[j] > 0) || (in < 0 && out[j] < 0);
      }
      ASSERT_TRUE(same) << "sample " << j << " is " << out[j];
    }
  }
}

// The transmit QMF can reach 25928 in magnitude from legal input; both
// sub-band samples are limited to 15 bits, and loud input reaches the limit.
TEST(G722, AnalysisLimitsSubBands) {
  for (const auto& pcm : {Sweep(2.0, 32767), FullScaleNoise(kRate, 4)}) {
    State st;
    int low_min = 0, low_max = 0, high_min = 0, high_max = 0;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      const SubBands x = Analyse(st, pcm[i], pcm[i + 1]);
      low_min = std::min(low_min, x.low);
      low_max = std::max(low_max, x.low);
      high_min = std::min(high_min, x.high);
      high_max = std::max(high_max, x.high);
    }
    EXPECT_GE(std::min(low_min, high_min), -16384);
    EXPECT_LE(std::max(low_max, high_max), 16383);
    // Touching any one of the four limits is enough; it shows that the bounds above held because
    // of limiting and not for want of loud input.
    EXPECT_TRUE(low_max == 16383 || low_min == -16384 || high_max == 16383 || high_min == -16384);
  }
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
  // The first results are discarded, as both encoders give 160 bytes. A carried sample would show
  // only now, by shifting the pairs of the second block.
  EXPECT_EQ(a->Encode(odd), b->Encode(odd));
}

// Encoding into the caller's room gives the same stream as Encode, block
// after block (the encoder's state carries over), and refuses room too small.
TEST(G722, EncodeIntoMatchesEncode) {
  const std::vector<std::int16_t> pcm = SpeechLike(0.2, 5);
  const auto a = G722()->NewEncoder();
  const auto b = G722()->NewEncoder();
  // The room exceeds the 160 bytes of a block, so the return value has to be the count written and
  // not the size of the room.
  std::vector<std::uint8_t> room(200, 0xEE);
  for (std::size_t off = 0; off + 320 <= pcm.size(); off += 320) {
    const auto block = std::span(pcm).subspan(off, 320);
    const std::vector<std::uint8_t> want = a->Encode(block);
    ASSERT_EQ(b->EncodeInto(block, room), 160u);
    ASSERT_EQ(std::vector<std::uint8_t>(room.begin(), room.begin() + 160), want) << off;
  }
  // One byte short of 160 is refused with 0, which is also the result for fewer than two samples.
  EXPECT_EQ(G722()->NewEncoder()->EncodeInto(std::span(pcm).first(320), std::span(room).first(159)), 0u);
}

TEST(G722, Info) {
  EXPECT_EQ(G722()->Info(), (codec::Info{"G722", 9, 8000, 16000, 1, "", codec::Kind::Audio}));
  EXPECT_EQ(G722()->Info().PCMRate(), 16000u);
  EXPECT_EQ(G722()->Info().RtpmapValue(), "G722/8000");
}

// The span must not be empty, or the division yields NaN.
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
  // The highest index read is 9599 + 64, inside the 16000 samples. A 1 kHz tone repeats every 16
  // samples, so lags 16 apart score nearly alike.
  for (int lag = 0; lag <= 64; ++lag) {
    double err = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      const double e = out[i + static_cast<std::size_t>(lag)] - sine[i];
      err += e * e;
    }
    // The comma joins both assignments under the if; a semicolon would update best_lag on every
    // pass.
    if (err < best_err) best_err = err, best_lag = lag;
  }
  EXPECT_LE(best_lag, 40);
  const double signal = Rms(std::span(sine).subspan(from, len));
  // signal * signal * len is the energy of the sine over the window, comparable with the summed
  // squared error; 30 dB means a ratio of 1000.
  const double snr_db = 10 * std::log10(signal * signal * len / best_err);
  EXPECT_GT(snr_db, 30.0) << "lag " << best_lag;
  const double level_db = 20 * std::log10(Rms(std::span(out).subspan(from + best_lag, len)) / signal);
  EXPECT_NEAR(level_db, 0.0, 0.5);

  // A decoder that already heard other audio starts differently: no reset.
  const auto used = G722()->NewDecoder();
  used->Decode(G722()->NewEncoder()->Encode(SpeechLike(0.5, 9)));
  const auto again = used->Decode(bytes);
  // Only the start is compared, because the predictors and scale factors leak their past and the
  // two outputs may draw together later.
  EXPECT_NE(std::vector(again.begin(), again.begin() + 64), std::vector(out.begin(), out.begin() + 64));
}

TEST(G722, ScaleFactorsStayInBounds) {
  // nb >> 6 indexes the scale tables, whose last entries are 18432 >> 6 = 288 and 22528 >> 6 =
  // 352; a larger nb would read past them. A failed assertion leaves only this lambda, and the
  // loops carry on.
  auto check = [](const State& st) {
    ASSERT_GE(st.band[0].nb, 0);
    ASSERT_LE(st.band[0].nb, 18432);
    ASSERT_GE(st.band[1].nb, 0);
    ASSERT_LE(st.band[1].nb, 22528);
  };
  std::vector<std::vector<std::int16_t>> inputs = {FullScaleNoise(kRate, 3), Sweep(1.0, 32767)};
  inputs.emplace_back(kRate);
  // Alternating extremes load the high band: once the window is full, the high sample is 65535 *
  // 4096 >> 14 = 16383 while the low one is -1.
  for (std::size_t i = 0; i < inputs.back().size(); ++i) inputs.back()[i] = i % 2 ? 32767 : -32768;
  for (const auto& pcm : inputs) {
    State enc;
    State dec;
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
      std::uint8_t byte = 0;
      // Going pair by pair exposes the state after every step, and gives the same stream as one
      // long call because the state carries over.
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
    // Keeping the low 8 bits reaches all 256 codes, in orders an encoder need not produce.
    DecodeBands(dec, static_cast<std::uint8_t>(rng()));
    check(dec);
  }
}

}  // namespace
}  // namespace tovu::g722
