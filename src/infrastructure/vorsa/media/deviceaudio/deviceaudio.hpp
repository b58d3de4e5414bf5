// The machine's sound devices as the phone uses them: the device list and its
// watch, the call-progress tones, the ringer and the microphone test. Each of
// these opens streams of its own (8000 Hz, mono, 20 ms periods) on the
// sound device layer, next to the call's shared device. The media engine's
// transport pieces (SRTP, DTLS-SRTP, latching, RTCP, receive statistics and
// the per-session network transport) come in through the headers below; the engine
// itself is engine.hpp.
//
// AudioContext is what they share with the media engine: the device layer,
// the devices the user chose, the tone profile, the ring volume and the way
// key feedback reaches a call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/port/port.hpp"
#include "infrastructure/vorsa/media/deviceaudio/dtls.hpp"
#include "infrastructure/vorsa/media/deviceaudio/latch.hpp"
#include "infrastructure/vorsa/media/deviceaudio/rtcp.hpp"
#include "infrastructure/vorsa/media/deviceaudio/rxstats.hpp"
#include "infrastructure/vorsa/media/deviceaudio/srtp.hpp"
#include "infrastructure/vorsa/media/deviceaudio/transport.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "platform/audio/audio.hpp"

namespace tovu::deviceaudio {

using vorsa::port::AudioDevice;
using vorsa::port::MediaSessionHandle;
using vorsa::port::ToneKind;

inline const base::Sentinel ErrUnsupported{"deviceaudio: unsupported"};

// The private devices' format: 8000 Hz, 160-frame (20 ms) periods.
inline constexpr int kRate = 8000;
inline constexpr int kPeriodFrames = 160;

class AudioContext {
 public:
  explicit AudioContext(std::shared_ptr<audio::Backend> backend) : backend_(std::move(backend)) {}

  audio::Backend& Backend() const { return *backend_; }

  // The chosen devices by their AudioDevice ID; empty: the system default.
  // Read when a device opens.
  void SetCaptureDevice(std::string id);
  void SetPlaybackDevice(std::string id);
  std::string CaptureDevice() const;
  std::string PlaybackDevice() const;

  // "br", "eu", "na" or "uk"; false (and no change) for anything else.
  bool SetToneProfile(std::string_view profile);
  std::string_view ToneProfile() const;

  // 0..100 (clamped); read on every ring period.
  void SetRingGain(int gain) { ringGain_.store(std::clamp(gain, 0, 100)); }
  const std::atomic<int>& RingGain() const { return ringGain_; }

  // How a dialled key's tone reaches a live call's playback: installed by the
  // media engine; it must not block and drops what it cannot take.
  using KeyFeedback = std::function<void(const MediaSessionHandle&, char32_t)>;
  void SetKeyFeedback(KeyFeedback fn);
  void OfferKeyFeedback(const MediaSessionHandle& h, char32_t key) const;

  // The device layer's key of the device of that direction whose ID is
  // exactly `id`; nullopt for an empty id, a failed listing or no match (the
  // caller then opens the system default).
  std::optional<std::string> ResolveDevice(bool capture, std::string_view id) const;

  // Opens a stream and starts it; one that does not start is closed. The
  // errors are the device layer's own, wrapped in port::ErrNoMicrophone (or
  // ErrNoSpeaker) when the system lists no device of a side the stream needs.
  base::Result<std::unique_ptr<audio::Stream>> OpenStarted(const audio::StreamConfig& cfg, audio::Callback cb) const;

 private:
  std::shared_ptr<audio::Backend> backend_;
  mutable std::mutex mu_;
  std::string capture_, playback_;
  KeyFeedback keyFeedback_;
  std::atomic<int> profile_{0};
  std::atomic<int> ringGain_{100};
};

// A context over the system's sound devices; "deviceaudio: init context: %w".
base::Result<std::shared_ptr<AudioContext>> NewAudioContext();

// ---------------------------------------------------------------------------
// Device list and watch

// The ID: the device key's bytes in lower-case hex, trailing zero bytes
// dropped, at least one byte written.
std::string DeviceID(std::string_view key);
AudioDevice ToAudioDevice(const audio::DeviceInfo& d);
// Each ID followed by "*" for a default device, sorted, joined with "|":
// names and order do not count as a change.
std::string DeviceSignature(const std::vector<AudioDevice>& devices);

class Devices final : public vorsa::port::AudioDevices {
 public:
  // The watch lists on `scheduler` every `interval`.
  explicit Devices(std::shared_ptr<AudioContext> ctx, base::Scheduler& scheduler = base::ThreadScheduler::Shared(),
                   std::chrono::nanoseconds interval = std::chrono::seconds(2))
      : ctx_(std::move(ctx)), scheduler_(scheduler), interval_(interval) {}

  // Capture devices first, then playback devices, each in the system's order.
  base::Result<std::vector<AudioDevice>> List(const base::Context& ctx) override;
  base::Status PlayTone(const base::Context& ctx, std::string_view deviceID,
                        const vorsa::port::TonePreset& preset) override;
  // Lists at once and then every interval; the first listing is only
  // recorded; every later one whose signature differs is offered to the
  // one-slot queue without waiting (dropped while an earlier change waits).
  // The queue closes when ctx ends.
  base::Result<std::shared_ptr<vorsa::port::DeviceChangeQueue>> Watch(const base::Context& ctx) override;

 private:
  std::shared_ptr<AudioContext> ctx_;
  base::Scheduler& scheduler_;
  std::chrono::nanoseconds interval_;
};

// ---------------------------------------------------------------------------
// Call-progress tones and key feedback

struct Cadence {
  int FrequencyHz = 0;
  double OnSeconds = 0;
  double OffSeconds = 0;

  friend bool operator==(const Cadence&, const Cadence&) = default;
};
// The tone of a kind in a profile; unknown profiles play "br", unknown kinds
// play ringback.
Cadence CadenceOf(ToneKind kind, std::string_view profile);

struct DtmfFrequencies {
  int RowHz = 0;
  int ColumnHz = 0;

  friend bool operator==(const DtmfFrequencies&, const DtmfFrequencies&) = default;
};
// The row and column of a key (A-D also in lower case); nullopt for others.
std::optional<DtmfFrequencies> DtmfPair(char32_t key);

inline constexpr double kToneAmplitude = 7864.08;  // 0.24 of full scale

class Tones final : public vorsa::port::TonePlayer {
 public:
  explicit Tones(std::shared_ptr<AudioContext> ctx) : ctx_(std::move(ctx)) {}
  ~Tones() override { StopTone(); }

  void FeedbackDtmf(const MediaSessionHandle& h, char32_t key) override { ctx_->OfferKeyFeedback(h, key); }
  // With a tone playing, a different kind restarts the cadence and the same
  // kind changes nothing; otherwise opens a playback device on the chosen
  // device (else the default).
  base::Status StartTone(ToneKind kind) override;
  void StopTone() override;

  // The device callback: one period of the selected tone.
  void OnData(std::span<std::int16_t> out);

 private:
  std::shared_ptr<AudioContext> ctx_;
  std::atomic<int> kind_{0};
  std::atomic<bool> reset_{false};
  std::mutex mu_;
  std::unique_ptr<audio::Stream> device_;
  double phase_ = 0;        // radians; the callback's own
  std::int64_t pos_ = 0;    // samples since the cadence started; the callback's own
};

// ---------------------------------------------------------------------------
// Ringer

inline constexpr double kRingAmplitude = 9174.76;  // 0.28 of full scale
inline constexpr std::size_t kMaxRingtoneBytes = 10 * 1024 * 1024;

// A ringtone file as 8000 Hz mono samples: RIFF/WAVE, linear PCM, 16 bits,
// any channel count (averaged) and rate (converted), at most 10 MiB.
base::Result<std::vector<std::int16_t>> LoadRingWav(const std::filesystem::path& path);
// The same for the file's bytes.
base::Result<std::vector<std::int16_t>> DecodeRingWav(std::string_view file);

// The sample source of one ring device: the ringtone looped, or the
// generated ring (425 Hz, 1 s on, 4 s off); both scaled by the ring gain.
class RingGen {
 public:
  RingGen(std::shared_ptr<const std::vector<std::int16_t>> samples, const std::atomic<int>* gain)
      : samples_(std::move(samples)), gain_(gain) {}
  void OnData(std::span<std::int16_t> out);

 private:
  std::shared_ptr<const std::vector<std::int16_t>> samples_;  // null: the generated ring
  const std::atomic<int>* gain_;                              // null: 100
  std::size_t idx_ = 0;
  double phase_ = 0;
  std::int64_t pos_ = 0;  // samples within the 5-second cycle
};

class Ring final : public vorsa::port::RingController {
 public:
  Ring(std::shared_ptr<AudioContext> ctx, base::Logger log = {}) : ctx_(std::move(ctx)), log_(std::move(log)) {}
  ~Ring() override { StopRing(); }

  void SetRingDevice(std::string id);
  void SetRingtone(std::string path, bool ringOnBoth);
  // Rings unless already ringing. An unusable ringtone falls back to the
  // generated ring with a warning; only the first device's failure is
  // returned; a second (default) device that fails is a warning.
  base::Status StartRing(const base::Context& ctx, const vorsa::port::RingProfile& profile) override;
  void StopRing() override;

  std::size_t OpenDevices();

 private:
  base::Result<std::unique_ptr<audio::Stream>> OpenRingDevice(const std::string& id,
                                                              std::shared_ptr<const std::vector<std::int16_t>> samples);

  std::shared_ptr<AudioContext> ctx_;
  base::Logger log_;
  std::mutex mu_;
  std::string deviceID_;
  std::string ringtonePath_;
  bool ringOnBoth_ = false;
  std::vector<std::unique_ptr<audio::Stream>> devices_;
};

// ---------------------------------------------------------------------------
// Microphone test

// 0 for an empty block or an RMS below 1; else the RMS in dBFS mapped from
// -60..0 onto 0..100, rounded and clamped.
int MicLevel(std::span<const std::int16_t> pcm);

class MicTest final : public vorsa::port::MicMonitor {
 public:
  explicit MicTest(std::shared_ptr<AudioContext> ctx);
  ~MicTest() override { Stop(); }

  // Opens a duplex device on the chosen devices (each else the default);
  // while running only switches loopback.
  base::Status Start(bool loopback) override;
  int Level() override { return level_.load(); }
  void Stop() override;

  // The device callback: measures the captured period and plays it back
  // (loopback) or plays silence.
  void OnData(std::span<std::int16_t> out, std::span<const std::int16_t> in);

 private:
  std::shared_ptr<AudioContext> ctx_;
  std::atomic<int> level_{0};
  std::atomic<bool> loopback_{false};
  std::mutex mu_;
  std::unique_ptr<audio::Stream> device_;
  std::vector<std::int16_t> buf_;  // the callback's own
};

}  // namespace tovu::deviceaudio
