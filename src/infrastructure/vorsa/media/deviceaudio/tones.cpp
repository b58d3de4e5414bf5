/*
 * Generates call-progress tones and maps keypad keys to their frequency pairs. StartTone opens one
 * playback stream, whose callback OnData writes the sine and its pauses; later calls only change
 * the kind while that stream stays open. The two sides share the atomics kind_ and reset_, and
 * OnData itself rewinds phase_ and pos_ when it finds a reset.
 */
#include <cmath>
#include <numbers>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"

namespace tovu::deviceaudio {

Cadence CadenceOf(ToneKind kind, std::string_view profile) {
  switch (kind) {
    case ToneKind::Notice:
      return {1000, 0.2, 0.8};
    case ToneKind::Test:
      return {1000, 1, 0};
    case ToneKind::Busy:
      if (profile == "eu") return {425, 0.5, 0.5};
      if (profile == "na") return {480, 0.5, 0.5};
      if (profile == "uk") return {400, 0.375, 0.375};
      return {425, 0.25, 0.25};
    default:  // ringback, and any unknown kind
      if (profile == "na") return {440, 2, 4};
      if (profile == "uk") return {400, 0.4, 2};
      return {425, 1, 4};
  }
}

std::optional<DtmfFrequencies> DtmfPair(char32_t key) {
  static constexpr int kRows[] = {697, 770, 852, 941};
  static constexpr int kCols[] = {1209, 1336, 1477, 1633};
  static constexpr std::u32string_view kKeys = U"123A456B789C*0#D";
  if (key >= U'a' && key <= U'd') key = key - U'a' + U'A';
  const auto i = kKeys.find(key);
  if (i == std::u32string_view::npos) return std::nullopt;
  // The keys lie row by row, four to a row: 5 is at index 5, so row 1 and column 1 give 770 and
  // 1336 Hz.
  return DtmfFrequencies{kRows[i / 4], kCols[i % 4]};
}

base::Status Tones::StartTone(ToneKind kind) {
  std::lock_guard lock(mu_);
  if (device_) {
    if (kind_.load() != static_cast<int>(kind)) {
      // The kind is stored before the reset: OnData takes the reset first, so a callback that sees
      // it also sees the new kind.
      kind_.store(static_cast<int>(kind));
      reset_.store(true);
    }
    return {};
  }
  kind_.store(static_cast<int>(kind));
  reset_.store(true);
  audio::StreamConfig cfg;
  cfg.SampleRate = kRate;
  cfg.FramesPerPeriod = kPeriodFrames;
  cfg.PlaybackKey = ctx_->ResolveDevice(false, ctx_->PlaybackDevice()).value_or("");
  auto dev = ctx_->OpenStarted(cfg, [this](std::span<std::int16_t> out, std::span<const std::int16_t>) { OnData(out); });
  // device_ stays empty on failure, so the next StartTone tries to open again.
  if (!dev) return base::Fail(dev.error());
  device_ = std::move(*dev);
  return {};
}

void Tones::StopTone() {
  std::unique_ptr<audio::Stream> dev;
  {
    std::lock_guard lock(mu_);
    dev = std::move(device_);
  }
  // Closed after mu_ is released, so StartTone is not blocked meanwhile.
  if (dev) dev->Close();
}

void Tones::OnData(std::span<std::int16_t> out) {
  if (reset_.exchange(false)) {
    phase_ = 0;
    pos_ = 0;
  }
  const Cadence c = CadenceOf(static_cast<ToneKind>(kind_.load()), ctx_->ToneProfile());
  // Whole samples keep the cadence exact over hours of ringing.
  const auto on = static_cast<std::int64_t>(std::llround(c.OnSeconds * kRate));
  const auto period = on + static_cast<std::int64_t>(std::llround(c.OffSeconds * kRate));
  const double step = 2 * std::numbers::pi * c.FrequencyHz / kRate;
  for (auto& s : out) {
    if (pos_ % period < on) {
      s = static_cast<std::int16_t>(std::sin(phase_) * kToneAmplitude);
      // The phase stands still in the gap, so the next burst continues the sine.
      phase_ += step;
      if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    } else {
      s = 0;
    }
    ++pos_;
  }
}

}  // namespace tovu::deviceaudio
