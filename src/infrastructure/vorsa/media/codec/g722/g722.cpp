#include "infrastructure/vorsa/media/codec/g722/g722.hpp"

#include <algorithm>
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

// SCALEL / SCALEH: the quantiser scale from the log scale factor.
int Scale(int nb, int shift_base) {
  const int wd1 = (nb >> 6) & 31;
  const int wd2 = shift_base - (nb >> 11);
  const int wd3 = wd2 >= 0 ? kIlb[wd1] >> wd2 : kIlb[wd1] << -wd2;
  return wd3 << 2;
}

void LowScale(Band& b, int ril) {
  b.nb = std::clamp(((b.nb * 127) >> 7) + kWl[kRl42[ril]], 0, 18432);
  b.det = Scale(b.nb, 8);
}

void HighScale(Band& b, int ihigh) {
  b.nb = std::clamp(((b.nb * 127) >> 7) + kWh[kRh2[ihigh]], 0, 22528);
  b.det = Scale(b.nb, 10);
}

// The predictor update of one sub-band with the quantised difference dx
// (RECONS, PARREC, UPPOL2, UPPOL1, UPZERO, DELAYA, FILTEP, FILTEZ, PREDIC).
// The sign and updated-coefficient work values live in locals; UPZERO, the
// zero-section delay and FILTEZ share one descending pass, which reads each
// old d[i] before it is shifted.
void Block4(Band& b, int dx) {
  b.d[0] = dx;
  b.r[0] = Saturate(b.s + dx);
  b.p[0] = Saturate(b.sz + dx);

  // UPPOL2
  const int sg0 = b.p[0] >> 15;
  const int sg1 = b.p[1] >> 15;
  const int sg2 = b.p[2] >> 15;
  const int wd1 = Saturate(b.a[1] * 4);
  int wd2 = sg0 == sg1 ? -wd1 : wd1;
  if (wd2 > 32767) wd2 = 32767;
  const int ap2 = std::clamp((wd2 >> 7) + (sg0 == sg2 ? 128 : -128) + ((b.a[2] * 32512) >> 15), -12288, 12288);

  // UPPOL1
  int ap1 = Saturate(((b.a[1] * 32640) >> 15) + (sg0 == sg1 ? 192 : -192));
  const int wd3 = Saturate(15360 - ap2);
  if (ap1 > wd3) {
    ap1 = wd3;
  } else if (ap1 < -wd3) {
    ap1 = -wd3;
  }

  // UPZERO, DELAYA of d and b, FILTEZ
  const int step = dx == 0 ? 0 : 128;
  const int sgd = dx >> 15;
  int sz = 0;
  for (int i = 6; i > 0; --i) {
    const int bp = Saturate(((b.d[i] >> 15) == sgd ? step : -step) + ((b.b[i] * 32640) >> 15));
    b.b[i] = bp;
    b.d[i] = b.d[i - 1];
    sz += (bp * Saturate(2 * b.d[i])) >> 15;
  }

  // DELAYA of r, p and a
  b.r[2] = b.r[1];
  b.r[1] = b.r[0];
  b.p[2] = b.p[1];
  b.p[1] = b.p[0];
  b.a[1] = ap1;
  b.a[2] = ap2;

  // FILTEP, FILTEZ, PREDIC
  b.sp = Saturate(((b.a[1] * Saturate(2 * b.r[1])) >> 15) + ((b.a[2] * Saturate(2 * b.r[2])) >> 15));
  b.sz = Saturate(sz);
  b.s = Saturate(b.sp + b.sz);
}

void ShiftQmf(State& st, int first, int second) {
  std::memmove(st.x.data(), st.x.data() + 2, 22 * sizeof(int));
  st.x[22] = first;
  st.x[23] = second;
}

std::uint8_t EncodePair(State& st, int first, int second) {
  ShiftQmf(st, first, second);
  int sumodd = 0;
  int sumeven = 0;
  for (int i = 0; i < 12; ++i) {
    sumodd += st.x[2 * i] * kH[i];
    sumeven += st.x[2 * i + 1] * kH[11 - i];
  }
  const int xlow = (sumeven + sumodd) >> 14;
  const int xhigh = (sumeven - sumodd) >> 14;

  // Low band: SUBTRA, QUANTL, INVQAL, LOGSCL, SCALEL.
  Band& lo = st.band[0];
  const int el = Saturate(xlow - lo.s);
  int wd = el >= 0 ? el : -(el + 1);
  // The smallest i in 1..29 with wd below its threshold, else 30; the
  // thresholds rise with i, so a binary search finds it.
  int lo_i = 1, hi_i = 30;
  while (lo_i < hi_i) {
    const int mid = (lo_i + hi_i) / 2;
    if (wd < (kQ6[mid] * lo.det) >> 12) {
      hi_i = mid;
    } else {
      lo_i = mid + 1;
    }
  }
  const int i = lo_i;
  const int ilow = el < 0 ? kIln[i] : kIlp[i];
  const int ril = ilow >> 2;
  const int dlow = (lo.det * kQm4[ril]) >> 15;
  LowScale(lo, ril);
  Block4(lo, dlow);

  // High band: SUBTRA, QUANTH, INVQAH, LOGSCH, SCALEH.
  Band& hi = st.band[1];
  const int eh = Saturate(xhigh - hi.s);
  wd = eh >= 0 ? eh : -(eh + 1);
  const int mih = wd >= (564 * hi.det) >> 12 ? 2 : 1;
  const int ihigh = eh < 0 ? kIhn[mih] : kIhp[mih];
  const int dhigh = (hi.det * kQm2[ihigh]) >> 15;
  HighScale(hi, ihigh);
  Block4(hi, dhigh);

  return static_cast<std::uint8_t>((ihigh << 6) | ilow);
}

class Encoder final : public codec::AudioEncoder {
 public:
  std::vector<std::uint8_t> Encode(std::span<const std::int16_t> pcm) override {
    std::vector<std::uint8_t> out(pcm.size() / 2);
    g722::Encode(st_, pcm, out.data());
    return out;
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

std::size_t Encode(State& st, std::span<const std::int16_t> pcm, std::uint8_t* out) {
  const std::size_t n = pcm.size() / 2;
  for (std::size_t j = 0; j < n; ++j) out[j] = EncodePair(st, pcm[2 * j], pcm[2 * j + 1]);
  return n;
}

RawPair DecodeRaw(State& st, std::uint8_t code) {
  const int ilow = code & 0x3F;
  const int ihigh = code >> 6;

  // Low band: INVQBL, RECONS, INVQAL, then the adaptation.
  Band& lo = st.band[0];
  const int rlow = std::clamp(lo.s + ((lo.det * kQm6[ilow]) >> 15), -16384, 16383);
  const int ril = ilow >> 2;
  const int dlow = (lo.det * kQm4[ril]) >> 15;
  LowScale(lo, ril);
  Block4(lo, dlow);

  // High band: INVQAH, RECONS, then the adaptation.
  Band& hi = st.band[1];
  const int dhigh = (hi.det * kQm2[ihigh]) >> 15;
  const int rhigh = std::clamp(dhigh + hi.s, -16384, 16383);
  HighScale(hi, ihigh);
  Block4(hi, dhigh);

  // Receive QMF.
  ShiftQmf(st, rlow + rhigh, rlow - rhigh);
  int xout1 = 0;
  int xout2 = 0;
  for (int i = 0; i < 12; ++i) {
    xout2 += st.x[2 * i] * kH[i];
    xout1 += st.x[2 * i + 1] * kH[11 - i];
  }
  return {xout1 >> 11, xout2 >> 11};
}

void Decode(State& st, std::span<const std::uint8_t> bytes, std::int16_t* out) {
  for (const std::uint8_t code : bytes) {
    const RawPair p = DecodeRaw(st, code);
    // Cut to 16 bits, not clamped: the output of an extreme stream wraps.
    *out++ = static_cast<std::int16_t>(p.first);
    *out++ = static_cast<std::int16_t>(p.second);
  }
}

const std::shared_ptr<const codec::AudioCodec>& G722() {
  static const std::shared_ptr<const codec::AudioCodec> c = std::make_shared<AudioCodec>();
  return c;
}

}  // namespace tovu::g722
