#include <algorithm>
#include <cmath>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"

namespace tovu::deviceaudio {

int MicLevel(std::span<const std::int16_t> pcm) {
  if (pcm.empty()) return 0;
  double sum = 0;
  for (const std::int16_t s : pcm) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(pcm.size()));
  if (rms < 1) return 0;
  const double dbfs = 20 * std::log10(rms / 32768.0);
  return std::clamp(static_cast<int>(std::lround((dbfs + 60) / 60 * 100)), 0, 100);
}

MicTest::MicTest(std::shared_ptr<AudioContext> ctx) : ctx_(std::move(ctx)) {
  buf_.reserve(8 * kPeriodFrames);  // the callback grows it only for unusually long periods
}

base::Status MicTest::Start(bool loopback) {
  std::lock_guard lock(mu_);
  loopback_.store(loopback);
  if (device_) return {};
  audio::StreamConfig cfg;
  cfg.SampleRate = kRate;
  cfg.FramesPerPeriod = kPeriodFrames;
  cfg.Playback = true;
  cfg.Capture = true;
  cfg.PlaybackKey = ctx_->ResolveDevice(false, ctx_->PlaybackDevice()).value_or("");
  cfg.CaptureKey = ctx_->ResolveDevice(true, ctx_->CaptureDevice()).value_or("");
  auto dev =
      ctx_->OpenStarted(cfg, [this](std::span<std::int16_t> out, std::span<const std::int16_t> in) { OnData(out, in); });
  if (!dev) return base::Fail(dev.error());
  device_ = std::move(*dev);
  return {};
}

void MicTest::Stop() {
  std::unique_ptr<audio::Stream> dev;
  {
    std::lock_guard lock(mu_);
    dev = std::move(device_);
  }
  if (dev) dev->Close();
  level_.store(0);
}

void MicTest::OnData(std::span<std::int16_t> out, std::span<const std::int16_t> in) {
  buf_.assign(in.begin(), in.end());
  level_.store(MicLevel(buf_));
  std::size_t copied = 0;
  if (loopback_.load()) {
    copied = std::min(in.size(), out.size());
    std::copy_n(in.begin(), copied, out.begin());
  }
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), std::int16_t{0});
}

}  // namespace tovu::deviceaudio
