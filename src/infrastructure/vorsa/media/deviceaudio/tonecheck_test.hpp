// Test tones and a single-frequency power meter, shared by the engine's
// tests: who hears whom is told by the frequencies each party sends.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tovu::deviceaudio::tonecheck {

// One 20 ms period of a sine, continuing from the periods before it.
inline std::vector<std::int16_t> Sine(double hz, int amplitude, int period, int rate = 8000) {
  const int n = rate / 50;
  std::vector<std::int16_t> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(period * n + i) / rate;
    v[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
  }
  return v;
}

// The power of x at one frequency (Goertzel).
inline double Goertzel(std::span<const std::int16_t> x, double hz, int rate = 8000) {
  const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (auto v : x) {
    const double s = v + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

}  // namespace tovu::deviceaudio::tonecheck
