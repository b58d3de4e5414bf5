// Test doubles for sound devices: a backend whose device list the test sets
// and whose streams the test clocks period by period, and a private
// PulseAudio server with a null sink for tests of the real backend.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.hpp"

namespace tovu::audiotest {

// One stream opened on the fake backend.
class FakeStream {
 public:
  FakeStream(audio::StreamConfig cfg, audio::Callback cb) : cfg_(std::move(cfg)), cb_(std::move(cb)) {}

  const audio::StreamConfig& Config() const { return cfg_; }
  bool Started() const;
  bool Closed() const;
  // Runs one period of `frames` frames through the callback with `in` as the
  // capture (zeros when shorter) and returns the playback it produced.
  std::vector<std::int16_t> Period(int frames, std::span<const std::int16_t> in = {});

 private:
  friend class FakeBackend;
  friend class FakeHandle;
  audio::StreamConfig cfg_;
  audio::Callback cb_;
  mutable std::mutex mu_;
  bool started_ = false;
  bool closed_ = false;
};

class FakeBackend final : public audio::Backend {
 public:
  void SetDevices(std::vector<audio::DeviceInfo> capture, std::vector<audio::DeviceInfo> playback);
  // The next listings of that direction fail with err (nullopt: they work).
  void FailList(bool capture, std::optional<base::Error> err);
  // The next `after` opens work, later ones fail with err (nullopt: all work).
  void FailOpen(std::optional<base::Error> err, int after = 0);
  void FailStart(std::optional<base::Error> err);

  base::Result<std::vector<audio::DeviceInfo>> Devices(bool capture) override;
  base::Result<std::unique_ptr<audio::Stream>> Open(const audio::StreamConfig& cfg, audio::Callback cb) override;
  std::string_view Name() const override { return "fake"; }

  // Every stream opened so far, in order, closed ones included.
  std::vector<std::shared_ptr<FakeStream>> Streams() const;
  // The streams not closed yet.
  std::vector<std::shared_ptr<FakeStream>> OpenStreams() const;
  int Listings() const;

 private:
  mutable std::mutex mu_;
  std::vector<audio::DeviceInfo> capture_, playback_;
  std::optional<base::Error> failCapture_, failPlayback_, failOpen_, failStart_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
  int listings_ = 0;
  int failOpenAfter_ = 0;
};

// A PulseAudio server of the test's own: its runtime folder under /tmp, a
// null sink "tovu_null" as default sink, its monitor as default source. While
// it runs, PULSE_SERVER points this process (and ALSA's pulse plugin) at it.
// Stopped by its process id.
class PrivatePulse {
 public:
  // nullptr with the reason when pulseaudio or pactl is missing or does not start.
  static std::unique_ptr<PrivatePulse> Start(std::string* whyNot);
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Runs pactl with the arguments against this server; its exit status and
  // standard output.
  int Pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;
  const std::string& Server() const { return server_; }

 private:
  PrivatePulse() = default;
  std::filesystem::path dir_;
  std::string server_;
  pid_t pid_ = -1;
  std::optional<std::string> oldServer_;
};

}  // namespace tovu::audiotest
