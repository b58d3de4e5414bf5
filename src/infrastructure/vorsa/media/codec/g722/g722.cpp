#include "infrastructure/vorsa/media/codec/g722/g722.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "infrastructure/vorsa/media/codec/g722/state.hpp"

namespace tovu::g722 {
namespace {

constexpr int kH[12] = {3, -11, 12, 32, -210, 951, 3876, -805, 362, -156, 53, -11};
constexpr int kQ6[32] = {0,    35,   72,   110,  150,  190,  233,  276,  323,  370,  422,
                         473,  530,  587,  650,  714,  786,  858,  940,  1023, 1121, 1219,
                         1339, 1458, 1612, 1765, 1980, 2195, 2557, 2919, 0,    0};
constexpr int kIln[32] = {0,  63, 62, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19,
                          18, 17, 16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  0};
constexpr int kIlp[32] = {0,  61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47,
                          46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 0};
constexpr int kQm4[16] = {0,     -20456, -12896, -8968, -6288, -4240, -2584, -1200,
                          20456, 12896,  8968,   6288,  4240,  2584,  1200,  0};
constexpr int kRl42[16] = {0, 7, 6, 5, 4, 3, 2, 1, 7, 6, 5, 4, 3, 2, 1, 0};
constexpr int kWl[8] = {-60, -30, 58, 172, 334, 538, 1198, 3042};
constexpr int kIlb[32] = {2048, 2093, 2139, 2186, 2233, 2282, 2332, 2383, 2435, 2489, 2543,
                          2599, 2656, 2714, 2774, 2834, 2896, 2960, 3025, 3091, 3158, 3228,
                          3298, 3371, 3444, 3520, 3597, 3676, 3756, 3838, 3922, 4008};
constexpr int kQm6[64] = {
    -136,   -136,   -136,   -136,   -24808, -21904, -19008, -16704, -14984, -13512, -12280,
    -11192, -10232, -9360,  -8576,  -7856,  -7192,  -6576,  -6000,  -5456,  -4944,  -4464,
    -4008,  -3576,  -3168,  -2776,  -2400,  -2032,  -1688,  -1360,  -1040,  -728,   24808,
    21904,  19008,  16704,  14984,  13512,  12280,  11192,  10232,  9360,   8576,   7856,
    7192,   6576,   6000,   5456,   4944,   4464,   4008,   3576,   3168,   2776,   2400,
    2032,   1688,   1360,   1040,   728,    432,    136,    -432,   -136};
constexpr int kIhn[3] = {0, 1, 0};
constexpr int kIhp[3] = {0, 3, 2};
constexpr int kQm2[4] = {-7408, -1616, 7408, 1616};
constexpr int kRh2[4] = {2, 1, 2, 1};
constexpr int kWh[3] = {0, -214, 798};

constexpr int Saturate(int v) { return std::clamp(v, -32768, 32767); }

// The 15-bit range of sub-band samples.
constexpr int Limit(int v) { return std::clamp(v, -16384, 16383); }

// wl[rl42[ril]]: the low-band log scale step of each 4-bit code.
constexpr std::array<int, 16> kWlOfRil = [] {
  std::array<int, 16> t{};
  for (std::size_t ril = 0; ril < t.size(); ++ril) t[ril] = kWl[kRl42[ril]];
  return t;
}();

// wh[rh2[ihigh]].
constexpr std::array<int, 4> kWhOfIh = [] {
  std::array<int, 4> t{};
  for (std::size_t ih = 0; ih < t.size(); ++ih) t[ih] = kWh[kRh2[ih]];
  return t;
}();

// SCALEL / SCALEH: the quantiser scale depends on nb >> 6 only, so each is a
// table over that (nb at most 18432 low, 22528 high).
template <std::size_t N>
constexpr std::array<int, N> ScaleTable(int shift_base) {
  std::array<int, N> t{};
  for (std::size_t k = 0; k < N; ++k) {
    const int wd1 = static_cast<int>(k & 31);
    const int wd2 = shift_base - static_cast<int>(k >> 5);
    const int wd3 = wd2 >= 0 ? kIlb[wd1] >> wd2 : kIlb[wd1] << -wd2;
    t[k] = wd3 << 2;
  }
  return t;
}
constexpr auto kDetLow = ScaleTable<18432 / 64 + 1>(8);
constexpr auto kDetHigh = ScaleTable<22528 / 64 + 1>(10);

// q6 for the threshold search, its last two entries repeating the highest
// threshold so that a search over 32 entries needs no bounds check.
constexpr std::array<int, 32> kQ6Search = [] {
  std::array<int, 32> t{};
  for (std::size_t k = 0; k < 30; ++k) t[k] = kQ6[k];
  t[30] = t[31] = kQ6[29];
  return t;
}();

// The QMF taps over the delay line, two per sample pair. The encoder's
// window holds input samples: the low band is sumodd + sumeven, the high
// band sumeven - sumodd. The decoder's window holds (low, high) sub-band
// pairs, whose sum and difference the filter would take: each output sample
// is one dot product over the pairs.
using Taps = std::array<std::int16_t, DelayLine::kTaps>;
constexpr Taps MakeTaps(int even_sign, bool even_mirrored, int odd_sign, bool odd_mirrored) {
  Taps t{};
  for (int i = 0; i < 12; ++i) {
    t[2 * i] = static_cast<std::int16_t>(even_sign * kH[even_mirrored ? 11 - i : i]);
    t[2 * i + 1] = static_cast<std::int16_t>(odd_sign * kH[odd_mirrored ? 11 - i : i]);
  }
  return t;
}
constexpr Taps kLowTaps = MakeTaps(1, false, 1, true);
constexpr Taps kHighTaps = MakeTaps(-1, false, 1, true);
constexpr Taps kFirstOutTaps = MakeTaps(1, true, -1, true);
constexpr Taps kSecondOutTaps = MakeTaps(1, false, 1, false);

// Exact: 24 products of 16-bit values whose taps sum to 12964 in magnitude
// stay far inside 32 bits.
inline int Dot(const std::int16_t* x, const Taps& taps) {
  int acc = 0;
  for (std::size_t j = 0; j < DelayLine::kTaps; ++j) acc += x[j] * taps[j];
  return acc;
}

// Moves the window on by one pair and returns it.
inline const std::int16_t* Push(DelayLine& q, int first, int second) {
  std::size_t at = q.at + 2;
  if (at + DelayLine::kTaps > q.x.size()) {
    std::memcpy(q.x.data(), q.x.data() + at, (DelayLine::kTaps - 2) * sizeof(std::int16_t));
    at = 0;
  }
  q.x[at + DelayLine::kTaps - 2] = static_cast<std::int16_t>(first);
  q.x[at + DelayLine::kTaps - 1] = static_cast<std::int16_t>(second);
  q.at = at;
  return q.x.data() + at;
}

inline void LowScale(Band& b, int ril) {
  b.nb = std::clamp(((b.nb * 127) >> 7) + kWlOfRil[ril], 0, 18432);
  b.det = kDetLow[b.nb >> 6];
}

inline void HighScale(Band& b, int ihigh) {
  b.nb = std::clamp(((b.nb * 127) >> 7) + kWhOfIh[ihigh], 0, 22528);
  b.det = kDetHigh[b.nb >> 6];
}

// The predictor update of one sub-band with the quantised difference dx
// (RECONS, PARREC, UPPOL2, UPPOL1, UPZERO, DELAYA, FILTEP, FILTEZ, PREDIC).
// Only the saturations that can bite are kept: the coefficients stay in
// their ranges (b within 16 bits, |a2| <= 12288, |a1| <= 15360 + 12288), so
// the zero-coefficient update and UPPOL1 never overflow 16 bits. A value's
// sign is that of its saturated double, which is what the delay holds.
[[gnu::always_inline]] inline void Block4(Band& b, int dx) {
  const int d0 = Saturate(2 * dx);
  const int sg0 = (b.sz + dx) >> 31;  // sign of PARREC
  const int r0 = Saturate(2 * (b.s + dx));

  // UPPOL2
  const int wd1 = Saturate(b.a1 * 4);
  const int wd2 = sg0 == b.p1 ? std::min(-wd1, 32767) : wd1;
  const int ap2 = std::clamp((wd2 >> 7) + (sg0 == b.p2 ? 128 : -128) + ((b.a2 * 32512) >> 15), -12288, 12288);

  // UPPOL1
  const int wd3 = 15360 - ap2;
  const int ap1 = std::clamp(((b.a1 * 32640) >> 15) + (sg0 == b.p1 ? 192 : -192), -wd3, wd3);

  // UPZERO, DELAYA of d and b, FILTEZ in one descending pass, which reads
  // each old d before it moves on.
  const int step = dx == 0 ? 0 : 128;
  const int sgd = dx >> 31;
  int sz = 0;
#pragma GCC unroll 6
  for (std::size_t k = 6; k-- > 0;) {
    const int bp = ((b.d[k] >> 31) == sgd ? step : -step) + ((b.b[k] * 32640) >> 15);
    b.b[k] = bp;
    b.d[k] = k > 0 ? b.d[k - 1] : d0;
    sz += (bp * b.d[k]) >> 15;
  }

  // FILTEP, FILTEZ, PREDIC, and DELAYA of r, p and a.
  const int sp = Saturate(((ap1 * r0) >> 15) + ((ap2 * b.r1) >> 15));
  b.sz = Saturate(sz);
  b.s = Saturate(sp + b.sz);
  b.a1 = ap1;
  b.a2 = ap2;
  b.r1 = r0;
  b.p2 = b.p1;
  b.p1 = sg0;
}

// QUANTL's interval: the smallest i in 1..29 with wd < (q6[i] × det) >> 12,
// else 30. That is one more than the number of thresholds at or below wd,
// which a fixed five-step binary search counts; wd < (q × det) >> 12 holds
// exactly when (wd + 1) << 12 <= q × det.
inline int LowInterval(int wd, int det) {
  const int w = (wd + 1) << 12;
  std::size_t below = 0;
  for (std::size_t step = 16; step > 0; step >>= 1) {
    if (kQ6Search[below + step] * det < w) below += step;
  }
  return std::min(static_cast<int>(below) + 1, 30);
}

inline std::uint8_t EncodeSubBands(State& st, int xlow, int xhigh) {
  // Low band: SUBTRA, QUANTL, INVQAL, LOGSCL, SCALEL.
  Band& lo = st.band[0];
  const int el = Saturate(xlow - lo.s);
  const int i = LowInterval(el ^ (el >> 31), lo.det);  // wd = el, or -(el + 1) below 0
  const int ilow = el < 0 ? kIln[i] : kIlp[i];
  const int ril = ilow >> 2;
  const int dlow = (lo.det * kQm4[ril]) >> 15;
  LowScale(lo, ril);
  Block4(lo, dlow);

  // High band: SUBTRA, QUANTH, INVQAH, LOGSCH, SCALEH.
  Band& hi = st.band[1];
  const int eh = Saturate(xhigh - hi.s);
  const int mih = (eh ^ (eh >> 31)) >= (564 * hi.det) >> 12 ? 2 : 1;
  const int ihigh = eh < 0 ? kIhn[mih] : kIhp[mih];
  const int dhigh = (hi.det * kQm2[ihigh]) >> 15;
  HighScale(hi, ihigh);
  Block4(hi, dhigh);

  return static_cast<std::uint8_t>((ihigh << 6) | ilow);
}

inline SubBands AnalyseAt(State& st, int first, int second) {
  const std::int16_t* w = Push(st.qmf, first, second);
  return {Limit(Dot(w, kLowTaps) >> 14), Limit(Dot(w, kHighTaps) >> 14)};
}

inline SubBands DecodeSubBands(State& st, std::uint8_t code) {
  const int ilow = code & 0x3F;
  const int ihigh = code >> 6;

  // Low band: INVQBL, RECONS, INVQAL, then the adaptation.
  Band& lo = st.band[0];
  const int rlow = Limit(lo.s + ((lo.det * kQm6[ilow]) >> 15));
  const int ril = ilow >> 2;
  const int dlow = (lo.det * kQm4[ril]) >> 15;
  LowScale(lo, ril);
  Block4(lo, dlow);

  // High band: INVQAH, RECONS, then the adaptation.
  Band& hi = st.band[1];
  const int dhigh = (hi.det * kQm2[ihigh]) >> 15;
  const int rhigh = Limit(dhigh + hi.s);
  HighScale(hi, ihigh);
  Block4(hi, dhigh);
  return {rlow, rhigh};
}

class Encoder final : public codec::AudioEncoder {
 public:
  std::vector<std::uint8_t> Encode(std::span<const std::int16_t> pcm) override {
    std::vector<std::uint8_t> out(pcm.size() / 2);
    g722::Encode(st_, pcm, out.data());
    return out;
  }

  std::size_t EncodeInto(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) override {
    if (out.size() < pcm.size() / 2) return 0;
    return g722::Encode(st_, pcm, out.data());
  }

 private:
  State st_;
};

class Decoder final : public codec::AudioDecoder {
 public:
  std::vector<std::int16_t> Decode(std::span<const std::uint8_t> payload) override {
    std::vector<std::int16_t> out(payload.size() * 2);
    g722::Decode(st_, payload, out.data());
    return out;
  }

 private:
  State st_;
};

class AudioCodec final : public codec::AudioCodec {
 public:
  codec::Info Info() const override { return {"G722", 9, 8000, 16000, 1, "", codec::Kind::Audio}; }
  std::unique_ptr<codec::AudioDecoder> NewDecoder() const override { return std::make_unique<Decoder>(); }
  std::unique_ptr<codec::AudioEncoder> NewEncoder() const override { return std::make_unique<Encoder>(); }
};

}  // namespace

SubBands Analyse(State& st, int first, int second) { return AnalyseAt(st, first, second); }

std::uint8_t EncodeBands(State& st, SubBands x) { return EncodeSubBands(st, x.low, x.high); }

SubBands DecodeBands(State& st, std::uint8_t code) { return DecodeSubBands(st, code); }

std::size_t Encode(State& st, std::span<const std::int16_t> pcm, std::uint8_t* out) {
  const std::size_t n = pcm.size() / 2;
  for (std::size_t j = 0; j < n; ++j) {
    const SubBands x = AnalyseAt(st, pcm[2 * j], pcm[2 * j + 1]);
    out[j] = EncodeSubBands(st, x.low, x.high);
  }
  return n;
}

void Decode(State& st, std::span<const std::uint8_t> bytes, std::int16_t* out) {
  for (const std::uint8_t code : bytes) {
    const SubBands r = DecodeSubBands(st, code);
    // Receive QMF. Loud legal streams can take the sum past 16 bits: clamp,
    // as a wrapped sample would click with the wrong sign.
    const std::int16_t* w = Push(st.qmf, r.low, r.high);
    *out++ = static_cast<std::int16_t>(Saturate(Dot(w, kFirstOutTaps) >> 11));
    *out++ = static_cast<std::int16_t>(Saturate(Dot(w, kSecondOutTaps) >> 11));
  }
}

const std::shared_ptr<const codec::AudioCodec>& G722() {
  static const std::shared_ptr<const codec::AudioCodec> c = std::make_shared<AudioCodec>();
  return c;
}

}  // namespace tovu::g722
