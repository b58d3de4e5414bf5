/*
 * Turns 16-bit samples into G.711 bytes by arithmetic and back by table look-up. The expansion
 * functions run at compile time to fill one 256-entry table per law. One coder class serves both
 * laws and both directions, with a flag set by PCMU or PCMA choosing the law.
 */
#include "infrastructure/vorsa/media/codec/g711/g711.hpp"

#include <array>
#include <bit>

namespace tovu::g711 {
namespace {

// Negative samples use their ones' complement as magnitude, as G.191 does;
// so -1 compresses like 0 rather than like +1.
constexpr int Magnitude(std::int16_t x) { return x >= 0 ? x : ~static_cast<int>(x); }

// The code is stored inverted. For 0x80, c is 0x7F, so e is 7, mantissa 15 and step 1024: 16384 +
// 15360 + 512 - 132 = 32124, positive because the top bit is set.
constexpr std::int16_t ExpandUlaw(std::uint8_t code) {
  const int c = static_cast<std::uint8_t>(~code);
  const int e = (c >> 4) & 7;
  const int mantissa = c & 15;
  const int step = 4 << (e + 1);
  const int v = (128 << e) + step * mantissa + step / 2 - 132;
  return static_cast<std::int16_t>((code & 0x80) ? v : -v);
}

// The XOR undoes the inversion of every other bit. 0xAA gives e 7 and mantissa 15 + 16 = 31, so
// 504 << 6 = 32256.
constexpr std::int16_t ExpandAlaw(std::uint8_t code) {
  const int c = (code ^ 0x55) & 0x7F;
  const int e = c >> 4;
  int mantissa = c & 15;
  if (e > 0) mantissa += 16;
  int m = mantissa * 16 + 8;
  if (e > 1) m <<= (e - 1);
  return static_cast<std::int16_t>((code & 0x80) ? m : -m);
}

template <std::int16_t (*F)(std::uint8_t)>
constexpr std::array<std::int16_t, 256> Table() {
  std::array<std::int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = F(static_cast<std::uint8_t>(i));
  return t;
}

constexpr auto kUlaw = Table<ExpandUlaw>();
constexpr auto kAlaw = Table<ExpandAlaw>();

// Encoder and decoder at once: G.711 keeps nothing between packets.
class Coder final : public codec::AudioEncoder, public codec::AudioDecoder {
 public:
  explicit Coder(bool alaw) : alaw_(alaw) {}

  std::vector<std::uint8_t> Encode(std::span<const std::int16_t> pcm) override {
    std::vector<std::uint8_t> out(pcm.size());
    EncodeInto(pcm, out);
    return out;
  }

  std::size_t EncodeInto(std::span<const std::int16_t> pcm, std::span<std::uint8_t> out) override {
    // Checked first, so a short out is left unwritten.
    if (out.size() < pcm.size()) return 0;
    for (std::size_t i = 0; i < pcm.size(); ++i) out[i] = alaw_ ? LinearToAlaw(pcm[i]) : LinearToUlaw(pcm[i]);
    return pcm.size();
  }

  std::vector<std::int16_t> Decode(std::span<const std::uint8_t> payload) override {
    const auto& table = alaw_ ? kAlaw : kUlaw;
    std::vector<std::int16_t> out(payload.size());
    // A byte cannot exceed 255, so each code has an entry.
    for (std::size_t i = 0; i < payload.size(); ++i) out[i] = table[payload[i]];
    return out;
  }

 private:
  bool alaw_;
};

class AudioCodec final : public codec::AudioCodec {
 public:
  AudioCodec(codec::Info info, bool alaw) : info_(std::move(info)), alaw_(alaw) {}
  codec::Info Info() const override { return info_; }
  std::unique_ptr<codec::AudioDecoder> NewDecoder() const override { return std::make_unique<Coder>(alaw_); }
  std::unique_ptr<codec::AudioEncoder> NewEncoder() const override { return std::make_unique<Coder>(alaw_); }

 private:
  codec::Info info_;
  bool alaw_;
};

}  // namespace

// For 1000, m is 250 + 33 = 283, s is 4 and the low bits are 14, giving 0x4E and with the sign bit
// 0xCE, which expands to 988.
std::uint8_t LinearToUlaw(std::int16_t x) {
  int m = (Magnitude(x) >> 2) + 33;
  // Without the cap 32767 would give 8224, an s of 9 and a negative segment.
  if (m > 8191) m = 8191;
  const int s = 1 + std::bit_width(static_cast<unsigned>(m >> 6));  // 1..8
  int code = ((8 - s) << 4) | (15 - ((m >> s) & 15));
  if (x >= 0) code |= 0x80;
  return static_cast<std::uint8_t>(code);
}

// For 1000, m starts at 62 and is halved once to 31 with e 2, giving 47, then 0xAF with the sign
// bit and 0xFA after the XOR; that expands to 1008.
std::uint8_t LinearToAlaw(std::int16_t x) {
  int m = Magnitude(x) >> 4;  // 0..2047
  if (m > 15) {
    int e = 1;
    while (m > 31) {
      m >>= 1;
      ++e;
    }
    m = m - 16 + (e << 4);
  }
  if (x >= 0) m |= 0x80;
  return static_cast<std::uint8_t>(m ^ 0x55);
}

std::int16_t UlawToLinear(std::uint8_t code) { return kUlaw[code]; }
std::int16_t AlawToLinear(std::uint8_t code) { return kAlaw[code]; }

const std::shared_ptr<const codec::AudioCodec>& PCMU() {
  // Built on the first call, once even with several threads, and kept, so the returned reference
  // stays valid.
  static const std::shared_ptr<const codec::AudioCodec> c =
      std::make_shared<AudioCodec>(codec::Info{"PCMU", 0, 8000, 0, 1, "", codec::Kind::Audio}, false);
  return c;
}

const std::shared_ptr<const codec::AudioCodec>& PCMA() {
  static const std::shared_ptr<const codec::AudioCodec> c =
      std::make_shared<AudioCodec>(codec::Info{"PCMA", 8, 8000, 0, 1, "", codec::Kind::Audio}, true);
  return c;
}

}  // namespace tovu::g711
