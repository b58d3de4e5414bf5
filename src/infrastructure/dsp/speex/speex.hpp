// Voice processing over speexdsp: echo cancellation with noise suppression and
// gain control for one microphone frame at a time, and a mono resampler.
// Both own their native state and release it exactly once; a state speexdsp
// will not create leaves an object that passes audio through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.hpp"

struct SpeexEchoState_;
struct SpeexPreprocessState_;
struct SpeexResamplerState_;

namespace tovu::speex {

// A resampler rate outside kMinRate..kMaxRate Hz.
inline const base::Sentinel ErrUnsupportedRate{"unsupported sample rate"};
inline constexpr int kMinRate = 8000;
inline constexpr int kMaxRate = 192000;

struct ProcessorConfig {
  int FrameSize = 0;         // samples per frame
  int SampleRate = 0;        // Hz
  int EchoTail = 0;          // echo canceller filter length, samples
  bool EchoCancel = false;
  bool Denoise = false;
  bool AGC = false;
  int AGCLevel = 0;          // target level
  int NoiseSuppressDB = 0;   // negative
  int EchoSuppressDB = 0;    // negative

  // 160 samples at 8000 Hz, 1024-sample tail, everything on, AGC level 8000,
  // noise -25 dB, echo -40 dB.
  static ProcessorConfig Default();
};

namespace detail {
struct EchoFree {
  void operator()(SpeexEchoState_* st) const;
};
struct PrepFree {
  void operator()(SpeexPreprocessState_* st) const;
};
struct ResamplerFree {
  void operator()(SpeexResamplerState_* st) const;
};
}  // namespace detail

// Cleans one microphone frame per call. Used by one thread at a time.
class Processor {
 public:
  Processor() = default;  // no state: passes frames through
  Processor(Processor&& other) noexcept;
  Processor& operator=(Processor&& other) noexcept;
  ~Processor() { Close(); }

  // mic cleaned against ref (what the loudspeaker played for the same
  // period). A mic frame of the wrong length comes back as mic itself; a ref
  // of the wrong length (or no echo canceller) means preprocessing only.
  // The result lives in a buffer the next call overwrites: copy to keep it.
  std::span<const std::int16_t> Process(std::span<const std::int16_t> mic, std::span<const std::int16_t> ref);

  // Releases the preprocessor, then the echo canceller; idempotent.
  void Close();

 private:
  friend Processor New(const ProcessorConfig& cfg);

  std::unique_ptr<SpeexEchoState_, detail::EchoFree> echo_;
  std::unique_ptr<SpeexPreprocessState_, detail::PrepFree> prep_;
  std::size_t frame_ = 0;
  std::vector<std::int16_t> out_;
};

// Never fails; a preprocessor is made even when denoise and AGC are off.
Processor New(const ProcessorConfig& cfg);

// Mono 16-bit rate conversion; keeps filter history so blocks join cleanly.
class Resampler {
 public:
  Resampler() = default;
  Resampler(Resampler&&) noexcept = default;
  Resampler& operator=(Resampler&&) noexcept = default;
  ~Resampler() = default;

  // The converted block (its length may differ by a sample from the exact
  // ratio); a copy of pcm when there is no state.
  std::vector<std::int16_t> Process(std::span<const std::int16_t> pcm);

  // The same conversion into caller-owned room, for threads that must not
  // allocate: converts as much of pcm as fits and returns the samples
  // written. Room for MaxOut(pcm.size()) samples always takes the whole
  // block. Without state it copies what fits.
  std::size_t ProcessInto(std::span<const std::int16_t> pcm, std::span<std::int16_t> out);
  std::size_t MaxOut(std::size_t in) const;

  int InRate() const { return in_rate_; }
  int OutRate() const { return out_rate_; }

  // Releases the state; later blocks pass through. Idempotent.
  void Close() { st_.reset(); }

 private:
  friend base::Result<Resampler> NewResampler(int in_rate, int out_rate, int quality);

  std::unique_ptr<SpeexResamplerState_, detail::ResamplerFree> st_;
  int in_rate_ = 0;
  int out_rate_ = 0;
};

// Every caller uses quality 5. Either rate outside kMinRate..kMaxRate Hz is
// refused with ErrUnsupportedRate: rates come from file headers, and an
// absurd one would make each block's output huge or take seconds. A state
// speexdsp will not create (a bad quality) gives a pass-through Resampler
// that still reports both rates.
base::Result<Resampler> NewResampler(int in_rate, int out_rate, int quality);

}  // namespace tovu::speex
