// Signal statistics of one call, gathered from the audio itself: how loud
// the received speech and silence are, how much clips, how much of each
// direction is speech.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace tovu::deviceaudio {

// Loudness of a block in dBFS (full scale 0); -100 for an empty block or an
// RMS below 1.
double FrameDbfs(std::span<const std::int16_t> pcm);

struct SignalFigures {
  double ClippingPct = 0, SilenceRatio = 0, SnrDb = 0, SpeechDbfs = 0, RxSpeech = 0, TxSpeech = 0;
};

// Counters fed by the device thread and read by the stats sampler; lock-free.
class SignalAccumulator {
 public:
  // A received block of one period, before the voice gain: silent at or
  // below -50 dBFS, speech at or above -45, neither in between.
  void AddRx(std::span<const std::int16_t> block);
  // A sent frame, after voice processing and gain.
  void AddTx(std::span<const std::int16_t> frame);
  // Every quotient with a zero divisor is 0.
  SignalFigures Snapshot() const;

 private:
  std::atomic<std::uint64_t> rxFrames_{0}, rxSilent_{0}, rxSamples_{0}, rxClipped_{0};
  std::atomic<std::uint64_t> rxSpeechN_{0}, rxSpeechDb_{0}, rxNoiseN_{0}, rxNoiseDb_{0};
  std::atomic<std::uint64_t> txFrames_{0}, txSpeechN_{0};
};

}  // namespace tovu::deviceaudio
