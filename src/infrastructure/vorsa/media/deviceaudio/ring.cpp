/*
 * Produces the ringing sound, a looped ringtone or a generated tone of one second on and four off,
 * and plays it on one or two output streams. StartRing loads the file, opens the streams and keeps
 * them in devices_ under mu_; from then on each stream's callback pulls samples from its own
 * RingGen until StopRing closes it. Changed settings count from the next StartRing that opens
 * devices.
 */
#include <cmath>
#include <numbers>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"

namespace tovu::deviceaudio {
namespace {

constexpr int kRingHz = 425;
constexpr std::int64_t kRingOn = kRate;         // 1 s
constexpr std::int64_t kRingCycle = 5 * kRate;  // 5 s

// g x v / 100 toward zero for 1..99, v at 100, 0 at 0.
std::int16_t Scale(int g, int v) {
  if (g <= 0) return 0;
  if (g >= 100) return static_cast<std::int16_t>(v);
  return static_cast<std::int16_t>(g * v / 100);
}

}  // namespace

void RingGen::OnData(std::span<std::int16_t> out) {
  const int g = gain_ ? gain_->load() : 100;
  if (samples_) {
    // A sample is read before the wrap is checked, so samples_ must hold at least one;
    // DecodeRingWav refuses an empty result.
    const auto& s = *samples_;
    for (auto& o : out) {
      o = Scale(g, s[idx_]);
      if (++idx_ >= s.size()) idx_ = 0;
    }
    return;
  }
  static constexpr double kStep = 2 * std::numbers::pi * kRingHz / kRate;
  for (auto& o : out) {
    if (pos_ < kRingOn) {
      o = Scale(g, static_cast<int>(std::sin(phase_) * kRingAmplitude));
      phase_ += kStep;
      // The phase stands still during the pause. One second holds 425 whole periods, so a burst
      // ends, and the next begins, near a zero crossing.
      if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    } else {
      o = 0;
    }
    if (++pos_ >= kRingCycle) pos_ -= kRingCycle;
  }
}

void Ring::SetRingDevice(std::string id) {
  std::lock_guard lock(mu_);
  deviceID_ = std::move(id);
}

void Ring::SetRingtone(std::string path, bool ringOnBoth) {
  std::lock_guard lock(mu_);
  ringtonePath_ = std::move(path);
  ringOnBoth_ = ringOnBoth;
}

std::size_t Ring::OpenDevices() {
  std::lock_guard lock(mu_);
  return devices_.size();
}

base::Result<std::unique_ptr<audio::Stream>> Ring::OpenRingDevice(
    const std::string& id, std::shared_ptr<const std::vector<std::int16_t>> samples) {
  audio::StreamConfig cfg;
  cfg.SampleRate = kRate;
  cfg.FramesPerPeriod = kPeriodFrames;
  cfg.PlaybackKey = ctx_->ResolveDevice(false, id).value_or("");
  // Two devices share the samples but not the position: a common RingGen would be advanced by both
  // callbacks.
  auto gen = std::make_shared<RingGen>(std::move(samples), &ctx_->RingGain());
  return ctx_->OpenStarted(cfg, [gen](std::span<std::int16_t> out, std::span<const std::int16_t>) { gen->OnData(out); });
}

base::Status Ring::StartRing(const base::Context&, const vorsa::port::RingProfile& profile) {
  std::lock_guard lock(mu_);
  if (!devices_.empty()) return {};
  const std::string& path = profile.RingtonePath.empty() ? ringtonePath_ : profile.RingtonePath;
  std::shared_ptr<const std::vector<std::int16_t>> samples;
  if (!path.empty()) {
    if (auto wav = LoadRingWav(path)) {
      samples = std::make_shared<const std::vector<std::int16_t>>(std::move(*wav));
    } else {
      log_.Warn("deviceaudio: ringtone file unusable -- using the generated tone", {{"path", path}, {"err", wav.error()}});
    }
  }
  const std::string& id = profile.DeviceID.empty() ? deviceID_ : profile.DeviceID;
  auto first = OpenRingDevice(id, samples);
  if (!first) return base::Fail(first.error());
  devices_.push_back(std::move(*first));
  // An empty id already means the default device, so a second stream would only double it.
  if ((profile.AlsoDefaultDevice || ringOnBoth_) && !id.empty()) {
    if (auto second = OpenRingDevice("", samples)) {
      devices_.push_back(std::move(*second));
    } else {
      log_.Warn("deviceaudio: ring-on-both: default device unavailable", {{"err", second.error()}});
    }
  }
  return {};
}

void Ring::StopRing() {
  std::vector<std::unique_ptr<audio::Stream>> devs;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it, so mu_ is not held during Close; a second call
    // finds nothing to close.
    devs.swap(devices_);
  }
  for (auto& d : devs) d->Close();
}

}  // namespace tovu::deviceaudio
