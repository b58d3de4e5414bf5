// Internal: the SB-ADPCM state and the per-sample steps, shared by the codec
// value, its tests and benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tovu::g722 {

// The adaptive state of one sub-band, kept in the form the predictor update
// reads it: past quantised differences and the past reconstructed signal are
// stored doubled and saturated (the only way the filters use them), and the
// partially reconstructed signal only by its sign.
struct Band {
  int s = 0;    // signal estimate
  int sz = 0;   // zero-section estimate
  int a1 = 0;   // pole predictor coefficients
  int a2 = 0;
  int r1 = 0;   // saturate(2 × reconstructed signal) of the previous sample
  int p1 = 0;   // sign (0 or -1) of the partially reconstructed signal,
  int p2 = 0;   // one and two samples ago
  std::array<int, 6> b{};   // zero predictor coefficients b1..b6
  std::array<int, 6> d{};   // saturate(2 × quantised difference), 1..6 samples ago
  int nb = 0;   // logarithmic scale factor
  int det = 0;  // quantiser scale factor
};

// The 24-tap QMF delay line as a window sliding along a longer buffer: a
// sample pair costs two stores, and the window returns to the start of the
// buffer only once every few dozen pairs. An encoder keeps its input
// samples here, a decoder its pairs of sub-band samples (low, high).
struct DelayLine {
  static constexpr std::size_t kTaps = 24;
  std::array<std::int16_t, kTaps + 2 * 52> x{};
  std::size_t at = 0;  // the window is x[at .. at + 24), oldest first
};

// One encoder or one decoder.
struct State {
  std::array<Band, 2> band;  // 0 low, 1 high
  DelayLine qmf;

  State() {
    band[0].det = 32;
    band[1].det = 8;
  }
};

// A pair of sub-band samples, 15-bit each.
struct SubBands {
  int low;
  int high;
};

// The transmit QMF: splits the next pair of input samples into the two
// sub-band samples, each limited to -16384..16383.
SubBands Analyse(State& st, int first, int second);

// The two sub-band encoders alone (no QMF): one G.722 byte.
std::uint8_t EncodeBands(State& st, SubBands x);

// The two sub-band decoders alone (no QMF): the reconstructed sub-band
// samples of one byte, each limited to -16384..16383.
SubBands DecodeBands(State& st, std::uint8_t code);

// Appends one byte per pair of samples to out (which must have room for
// pcm.size() / 2 bytes); a trailing odd sample is dropped. Returns the count.
std::size_t Encode(State& st, std::span<const std::int16_t> pcm, std::uint8_t* out);

// Writes two samples per byte to out (room for 2 × bytes.size()), saturated
// to the 16-bit range.
void Decode(State& st, std::span<const std::uint8_t> bytes, std::int16_t* out);

}  // namespace tovu::g722
