// Sound devices: the list of capture and playback devices, re-read on every
// call, and mono 16-bit streams (playback, capture or full duplex) that call
// back once per period on the backend's own thread.
//
// The system backend opens full-duplex streams (the call's device) straight
// on the PulseAudio server when one answers and both sides are its devices
// (or the defaults): one thread, where each captured period runs the
// callback and sends its playback at once.
// Everything else, and everything without a server, goes through PortAudio.
// PortAudio reads the device list only when it starts, so the list comes
// from the PulseAudio server's introspection when a server answers (every
// sink and source, by its server name), and from PortAudio's start-up list
// otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovu::audio {

struct DeviceInfo {
  // What Open takes to reach the device: "pulse:<server name>" for a
  // PulseAudio sink or source, "<host API>:<device name>" for a PortAudio one.
  std::string Key;
  std::string Name;     // for people
  std::string HostApi;  // "pulse", "ALSA", ...
  bool IsDefault = false;
  bool IsCapture = false;  // false: playback

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// Fills `out` (the period's playback frames; empty without a playback side)
// from `in` (the period's captured frames; empty without a capture side).
// Runs on the audio thread: it must not block. The frame count may differ
// from the period asked for.
using Callback = std::function<void(std::span<std::int16_t> out, std::span<const std::int16_t> in)>;

struct StreamConfig {
  int SampleRate = 8000;
  int FramesPerPeriod = 160;
  bool Playback = true;
  bool Capture = false;
  std::string PlaybackKey;  // empty: the system default
  std::string CaptureKey;   // empty: the system default
};

class Stream {
 public:
  virtual ~Stream() = default;  // closes
  virtual base::Status Start() = 0;
  // Stops the callbacks and releases the device; waits for a callback that
  // is running. Idempotent.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The devices of one direction as the system has them now. Safe while
  // streams run and from any thread.
  virtual base::Result<std::vector<DeviceInfo>> Devices(bool capture) = 0;
  virtual base::Result<std::unique_ptr<Stream>> Open(const StreamConfig& cfg, Callback cb) = 0;
  virtual std::string_view Name() const = 0;
};

// PulseAudio or PortAudio streams, PulseAudio or PortAudio device lists;
// library diagnostics on standard error are switched off.
base::Result<std::shared_ptr<Backend>> NewSystemBackend();

// The ALSA name of a PulseAudio sink or source through ALSA's pulse plugin,
// or empty when the name cannot be passed safely.
std::string PulseAlsaName(std::string_view serverName);

}  // namespace tovu::audio
