/*
 * Measures the loudness of audio blocks and keeps running totals from which a call's figures are
 * computed on demand. AddRx and AddTx sort each block by its FrameDbfs value and only ever add to
 * atomic counters; Snapshot turns the totals into ratios and averages without resetting them, so
 * the figures cover the accumulator's whole life.
 */
#include "infrastructure/vorsa/media/deviceaudio/sigstats.hpp"

#include <cmath>

namespace tovu::deviceaudio {

namespace {

constexpr std::int16_t kClip = 32000;
constexpr double kSilentDb = -50, kSpeechDb = -45;

double Ratio(std::uint64_t n, std::uint64_t d) { return d == 0 ? 0 : static_cast<double>(n) / static_cast<double>(d); }

}  // namespace

double FrameDbfs(std::span<const std::int16_t> pcm) {
  if (pcm.empty()) return -100;
  double sum = 0;
  for (const std::int16_t s : pcm) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(pcm.size()));
  // Also keeps log10 away from 0, whose infinite result could not be converted to an integer in
  // AddRx.
  if (rms < 1) return -100;
  return 20 * std::log10(rms / 32768.0);
}

void SignalAccumulator::AddRx(std::span<const std::int16_t> block) {
  if (block.empty()) return;
  rxFrames_.fetch_add(1, std::memory_order_relaxed);
  rxSamples_.fetch_add(block.size(), std::memory_order_relaxed);
  std::uint64_t clipped = 0;
  // The samples are compared as int, so -32768 needs no special case.
  for (const std::int16_t s : block) clipped += (s >= kClip || s <= -kClip) ? 1 : 0;
  rxClipped_.fetch_add(clipped, std::memory_order_relaxed);
  const double d = FrameDbfs(block);
  // Tenths of a dB let an integer counter hold the sum: -55 dB adds 550.
  const auto tenths = static_cast<std::uint64_t>(-10 * d);  // d <= 0: a positive number
  if (d <= kSilentDb) {
    rxSilent_.fetch_add(1, std::memory_order_relaxed);
    rxNoiseN_.fetch_add(1, std::memory_order_relaxed);
    rxNoiseDb_.fetch_add(tenths, std::memory_order_relaxed);
  } else if (d >= kSpeechDb) {
    rxSpeechN_.fetch_add(1, std::memory_order_relaxed);
    rxSpeechDb_.fetch_add(tenths, std::memory_order_relaxed);
  }
}

void SignalAccumulator::AddTx(std::span<const std::int16_t> frame) {
  if (frame.empty()) return;
  txFrames_.fetch_add(1, std::memory_order_relaxed);
  if (FrameDbfs(frame) >= kSpeechDb) txSpeechN_.fetch_add(1, std::memory_order_relaxed);
}

SignalFigures SignalAccumulator::Snapshot() const {
  SignalFigures f;
  // Each counter is loaded on its own, so a snapshot taken during AddRx may include only part of
  // that block.
  const auto frames = rxFrames_.load(), speechN = rxSpeechN_.load(), noiseN = rxNoiseN_.load();
  f.ClippingPct = Ratio(rxClipped_.load(), rxSamples_.load()) * 100;
  f.SilenceRatio = Ratio(rxSilent_.load(), frames);
  // The mean is taken over dB values, not power: 80 blocks at -20 dB sum to 16000 tenths, giving
  // -20.
  const double speech = speechN == 0 ? 0 : -(static_cast<double>(rxSpeechDb_.load()) / 10) / static_cast<double>(speechN);
  const double noise = noiseN == 0 ? 0 : -(static_cast<double>(rxNoiseDb_.load()) / 10) / static_cast<double>(noiseN);
  if (speechN != 0 && noiseN != 0) f.SnrDb = speech - noise;
  f.SpeechDbfs = speech;
  f.RxSpeech = Ratio(speechN, frames);
  f.TxSpeech = Ratio(txSpeechN_.load(), txFrames_.load());
  return f;
}

}  // namespace tovu::deviceaudio
