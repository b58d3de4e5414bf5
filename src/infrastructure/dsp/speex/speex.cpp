/*
 * Wraps the speexdsp echo canceller, preprocessor and resampler in objects that own their native
 * state. New sets up the states and the output buffer once; Process then sends each frame through
 * echo cancellation, when possible, and on to the preprocessor. A null state pointer is the signal
 * for pass-through, both after a failed creation and after Close. The preprocessor may hold a
 * pointer to the echo canceller, which dictates the order of release.
 */
#include "infrastructure/dsp/speex/speex.hpp"

#include <algorithm>
#include <utility>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

namespace tovu::speex {

namespace detail {
void EchoFree::operator()(SpeexEchoState_* st) const { speex_echo_state_destroy(st); }
void PrepFree::operator()(SpeexPreprocessState_* st) const { speex_preprocess_state_destroy(st); }
void ResamplerFree::operator()(SpeexResamplerState_* st) const { speex_resampler_destroy(st); }
}  // namespace detail

ProcessorConfig ProcessorConfig::Default() {
  return {.FrameSize = 160,
          .SampleRate = 8000,
          .EchoTail = 1024,
          .EchoCancel = true,
          .Denoise = true,
          .AGC = true,
          .AGCLevel = 8000,
          .NoiseSuppressDB = -25,
          .EchoSuppressDB = -40};
}

// The source is left without a preprocessor, so its Process hands frames back untouched.
Processor::Processor(Processor&& other) noexcept
    : echo_(std::move(other.echo_)),
      prep_(std::move(other.prep_)),
      frame_(std::exchange(other.frame_, 0)),
      out_(std::move(other.out_)) {}

Processor& Processor::operator=(Processor&& other) noexcept {
  if (this != &other) {
    // Assigning the members directly would free the old echo canceller first, while the old
    // preprocessor still points at it.
    Close();
    echo_ = std::move(other.echo_);
    prep_ = std::move(other.prep_);
    frame_ = std::exchange(other.frame_, 0);
    out_ = std::move(other.out_);
  }
  return *this;
}

void Processor::Close() {
  // The preprocessor points at the echo canceller, so it goes first.
  prep_.reset();
  // From here Process returns mic, whatever frame_ and out_ still hold.
  echo_.reset();
}

Processor New(const ProcessorConfig& cfg) {
  Processor p;
  // The empty Processor passes audio through instead of reporting an error.
  if (cfg.FrameSize <= 0 || cfg.SampleRate <= 0) return p;
  if (cfg.EchoCancel && cfg.EchoTail > 0) {
    // If this yields null, setup continues and frames get preprocessing only.
    p.echo_.reset(speex_echo_state_init(cfg.FrameSize, cfg.EchoTail));
    if (p.echo_) {
      int rate = cfg.SampleRate;
      speex_echo_ctl(p.echo_.get(), SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
  }
  p.prep_.reset(speex_preprocess_state_init(cfg.FrameSize, cfg.SampleRate));
  if (p.prep_) {
    SpeexPreprocessState* st = p.prep_.get();
    int denoise = cfg.Denoise ? 1 : 0;
    int agc = cfg.AGC ? 1 : 0;
    // speexdsp reads this setting through a float pointer, the others through an int pointer.
    float level = static_cast<float>(cfg.AGCLevel);
    int noise = cfg.NoiseSuppressDB;
    int echo = cfg.EchoSuppressDB;
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_DENOISE, &denoise);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC, &agc);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noise);
    speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echo);
    // Linked, the preprocessor also suppresses the echo the canceller leaves.
    if (p.echo_) speex_preprocess_ctl(st, SPEEX_PREPROCESS_SET_ECHO_STATE, p.echo_.get());
  }
  p.frame_ = static_cast<std::size_t>(cfg.FrameSize);
  // Sized here once, so Process need not allocate.
  p.out_.assign(p.frame_, 0);
  return p;
}

std::span<const std::int16_t> Processor::Process(std::span<const std::int16_t> mic,
                                                 std::span<const std::int16_t> ref) {
  if (!prep_ || mic.size() != frame_) return mic;
  if (echo_ && ref.size() == frame_) {
    speex_echo_cancellation(echo_.get(), mic.data(), ref.data(), out_.data());
  } else {
    // The preprocessor works in place and mic is read-only, so the frame is copied first.
    std::copy(mic.begin(), mic.end(), out_.begin());
  }
  speex_preprocess_run(prep_.get(), out_.data());
  return out_;
}

base::Result<Resampler> NewResampler(int in_rate, int out_rate, int quality) {
  for (const auto& [what, rate] : {std::pair{"input", in_rate}, {"output", out_rate}}) {
    if (rate < kMinRate || rate > kMaxRate) {
      return base::Fail(
          base::Errorf("{}: {} rate {} Hz is outside {}..{} Hz", ErrUnsupportedRate, what, rate, kMinRate, kMaxRate));
    }
  }
  Resampler r;
  r.in_rate_ = in_rate;
  r.out_rate_ = out_rate;
  int err = RESAMPLER_ERR_SUCCESS;
  std::unique_ptr<SpeexResamplerState_, detail::ResamplerFree> st(
      speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate), static_cast<spx_uint32_t>(out_rate), quality, &err));
  // On failure st_ stays null, but both rates are already set.
  if (st && err == RESAMPLER_ERR_SUCCESS) r.st_ = std::move(st);
  return r;
}

std::size_t Resampler::MaxOut(std::size_t in) const {
  if (!st_) return in;
  // The product is formed in 64 bits before dividing. For 160 samples from 8000 to 48000 Hz this
  // gives 960 + 16 = 976, the extra leaving room above the truncated quotient.
  return static_cast<std::size_t>(in * static_cast<std::uint64_t>(out_rate_) / static_cast<std::uint64_t>(in_rate_)) + 16;
}

std::size_t Resampler::ProcessInto(std::span<const std::int16_t> pcm, std::span<std::int16_t> out) {
  if (pcm.empty() || out.empty()) return 0;
  if (!st_) {
    const std::size_t n = std::min(pcm.size(), out.size());
    std::copy_n(pcm.begin(), n, out.begin());
    return n;
  }
  auto in_len = static_cast<spx_uint32_t>(pcm.size());
  auto out_len = static_cast<spx_uint32_t>(out.size());
  // Both lengths go in as the sizes available and come back as the amounts used, so out_len ends
  // as the count written.
  speex_resampler_process_int(st_.get(), 0, pcm.data(), &in_len, out.data(), &out_len);
  return out_len;
}

std::vector<std::int16_t> Resampler::Process(std::span<const std::int16_t> pcm) {
  std::vector<std::int16_t> out(MaxOut(pcm.size()));
  // Trims the generous buffer to the samples written.
  out.resize(ProcessInto(pcm, out));
  return out;
}

}  // namespace tovu::speex
