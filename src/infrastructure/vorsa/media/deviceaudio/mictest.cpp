/*
 * Runs a microphone check on one duplex stream: each callback turns the captured period into a 0
 * to 100 level and, if loopback is on, plays it back. Start and Stop guard device_ with mu_, while
 * the callback shares only the atomically accessed loopback_ and level_ with them.
 */
#include <algorithm>
#include <cmath>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"
#include "infrastructure/vorsa/media/deviceaudio/sigstats.hpp"

namespace tovu::deviceaudio {

int MicLevel(std::span<const std::int16_t> pcm) {
  const double dbfs = FrameDbfs(pcm);
  if (dbfs <= -100) return 0;  // empty or an RMS below 1
  // Maps -60..0 dBFS linearly to 0..100, so -30 gives 50; quieter or louder values are clamped.
  return std::clamp(static_cast<int>(std::lround((dbfs + 60) / 60 * 100)), 0, 100);
}

MicTest::MicTest(std::shared_ptr<AudioContext> ctx) : ctx_(std::move(ctx)) {
  buf_.reserve(8 * kPeriodFrames);  // the callback grows it only for unusually long periods
}

base::Status MicTest::Start(bool loopback) {
  std::lock_guard lock(mu_);
  // Stored before the device check, so calling Start again switches loopback on a running stream
  // without reopening it.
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
    // Taken out under the lock but closed after it is released, so closing does not hold up mu_.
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
  // Silences whatever was not copied: the whole period without loopback, or the tail when the
  // input is shorter.
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), std::int16_t{0});
}

}  // namespace tovu::deviceaudio
