// Internal: the SB-ADPCM state and the per-sample steps, shared by the codec
// value, its tests and benchmarks.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace tovu::g722 {

// The adaptive state of one sub-band. The per-sample work values (signs,
// updated coefficients) are locals of the update, not state.
struct Band {
  int s = 0;    // signal estimate
  int sp = 0;   // pole-section estimate
  int sz = 0;   // zero-section estimate
  std::array<int, 3> r{};   // reconstructed signal, current and two past
  std::array<int, 3> a{};   // pole predictor coefficients (1, 2 used)
  std::array<int, 3> p{};   // partially reconstructed signal
  std::array<int, 7> d{};   // quantised difference, current and six past
  std::array<int, 7> b{};   // zero predictor coefficients (1..6 used)
  int nb = 0;   // logarithmic scale factor
  int det = 0;  // quantiser scale factor
};

// One encoder or one decoder.
struct State {
  std::array<Band, 2> band;  // 0 low, 1 high
  std::array<int, 24> x{};   // QMF delay line, oldest first

  State() {
    band[0].det = 32;
    band[1].det = 8;
  }
};

// Appends one byte per pair of samples to out (which must have room for
// pcm.size() / 2 bytes); a trailing odd sample is dropped. Returns the count.
std::size_t Encode(State& st, std::span<const std::int16_t> pcm, std::uint8_t* out);

// Two output samples of one byte before they are cut to 16 bits.
struct RawPair {
  int first;
  int second;
};
RawPair DecodeRaw(State& st, std::uint8_t code);

// Writes two samples per byte to out (room for 2 × bytes.size()).
void Decode(State& st, std::span<const std::uint8_t> bytes, std::int16_t* out);

}  // namespace tovu::g722
