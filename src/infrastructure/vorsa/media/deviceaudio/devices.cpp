/*
 * Turns the sound system's listings into device records, keeps the shared device choice and
 * reports changes in what is plugged in. AudioContext holds the backend and, under one mutex, the
 * selected IDs; OpenStarted opens and starts a stream on that backend. DeviceID links the two
 * sides: it writes a backend key as hex for callers, and ResolveDevice lists again to find the key
 * behind such an ID. Watch lists on a timer, compares DeviceSignature texts and pushes changes
 * into a queue of one until its context ends.
 */
#include <algorithm>

#include <fmt/ranges.h>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"

namespace tovu::deviceaudio {
namespace {

// AudioContext keeps an index into this array, not the text, so a new order changes what a stored
// index means.
constexpr std::array<std::string_view, 4> kProfiles = {"br", "eu", "na", "uk"};
constexpr std::size_t kMaxNameBytes = 256;

// At most kMaxNameBytes, never cutting a UTF-8 sequence.
std::string CutName(std::string_view name) {
  // Without a NUL, find gives npos and substr keeps the whole name.
  name = name.substr(0, name.find('\0'));
  if (name.size() <= kMaxNameBytes) return std::string(name);
  // name[n] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With 255 ASCII bytes and a two-byte é, byte 256 is 0xA9, so n steps back to 255 and
  // the é goes entirely.
  std::size_t n = kMaxNameBytes;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return std::string(name.substr(0, n));
}

}  // namespace

// ---------------------------------------------------------------------------
// AudioContext

void AudioContext::SetCaptureDevice(std::string id) {
  std::lock_guard lock(mu_);
  capture_ = std::move(id);
}
void AudioContext::SetPlaybackDevice(std::string id) {
  std::lock_guard lock(mu_);
  playback_ = std::move(id);
}
std::string AudioContext::CaptureDevice() const {
  std::lock_guard lock(mu_);
  return capture_;
}
std::string AudioContext::PlaybackDevice() const {
  std::lock_guard lock(mu_);
  return playback_;
}

bool AudioContext::SetToneProfile(std::string_view profile) {
  // The match is exact: "EU" is refused and the earlier profile stays.
  const auto it = std::find(kProfiles.begin(), kProfiles.end(), profile);
  if (it == kProfiles.end()) return false;
  profile_.store(static_cast<int>(it - kProfiles.begin()));
  return true;
}
std::string_view AudioContext::ToneProfile() const { return kProfiles[static_cast<std::size_t>(profile_.load())]; }

void AudioContext::SetKeyFeedback(KeyFeedback fn) {
  std::lock_guard lock(mu_);
  keyFeedback_ = std::move(fn);
}
void AudioContext::OfferKeyFeedback(const MediaSessionHandle& h, char32_t key) const {
  // Copied under the lock and called without it, so a callback that comes back into this context
  // does not deadlock.
  KeyFeedback fn;
  {
    std::lock_guard lock(mu_);
    fn = keyFeedback_;
  }
  if (fn) fn(h, key);
}

// Gives the backend's raw key, which DeviceID may have shortened. An empty ID, a failed listing
// and an absent device all give nullopt.
std::optional<std::string> AudioContext::ResolveDevice(bool capture, std::string_view id) const {
  if (id.empty()) return std::nullopt;
  auto list = backend_->Devices(capture);
  if (!list) return std::nullopt;
  for (const auto& d : *list) {
    if (DeviceID(d.Key) == id) return d.Key;
  }
  return std::nullopt;
}

base::Result<std::unique_ptr<audio::Stream>> AudioContext::OpenStarted(const audio::StreamConfig& cfg,
                                                                      audio::Callback cb) const {
  // A device that would not open where the system lists none of its kind
  // is said as such: the person needs to plug one in, not to retry.
  auto why = [this, &cfg](const base::Error& err) -> base::Error {
    auto none = [this](bool capture) {
      auto list = backend_->Devices(capture);
      // A listing that itself fails proves no absence, so the first error then stands.
      return list && list->empty();
    };
    if (cfg.Capture && none(true)) return base::Errorf("{}: {}", vorsa::port::ErrNoMicrophone, err);
    if (cfg.Playback && none(false)) return base::Errorf("{}: {}", vorsa::port::ErrNoSpeaker, err);
    return err;
  };
  auto dev = backend_->Open(cfg, std::move(cb));
  if (!dev) return base::Fail(why(dev.error()));
  if (auto st = (*dev)->Start(); !st) {
    (*dev)->Close();
    return base::Fail(why(st.error()));
  }
  return std::move(*dev);
}

base::Result<std::shared_ptr<AudioContext>> NewAudioContext() {
  auto backend = audio::NewSystemBackend();
  if (!backend) return base::Fail(base::Errorf("deviceaudio: init context: {}", backend.error()));
  return std::make_shared<AudioContext>(std::move(*backend));
}

// ---------------------------------------------------------------------------
// Devices

std::string DeviceID(std::string_view key) {
  while (!key.empty() && key.back() == '\0') key.remove_suffix(1);
  // An ID is never empty, because ResolveDevice reads an empty one as no selection.
  if (key.empty()) return "00";
  return fmt::format("{:02x}", fmt::join(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()), ""));
}

AudioDevice ToAudioDevice(const audio::DeviceInfo& d) {
  return AudioDevice{DeviceID(d.Key), CutName(d.Name), d.HostApi, d.IsDefault, d.IsCapture};
}

std::string DeviceSignature(const std::vector<AudioDevice>& devices) {
  std::vector<std::string> parts;
  parts.reserve(devices.size());
  // Hex holds neither * nor |, so the marks cannot be taken for part of an ID. Sorting makes the
  // order of the listing irrelevant.
  for (const auto& d : devices) parts.push_back(d.IsDefault ? d.ID + "*" : d.ID);
  std::sort(parts.begin(), parts.end());
  return fmt::format("{}", fmt::join(parts, "|"));
}

namespace {

base::Result<std::vector<AudioDevice>> ListDevices(const AudioContext& ctx) {
  auto cap = ctx.Backend().Devices(true);
  // One failed direction fails the whole list; half a list would look to Watch like unplugged
  // devices.
  if (!cap) return base::Fail(base::Errorf("deviceaudio: list capture: {}", cap.error()));
  auto play = ctx.Backend().Devices(false);
  if (!play) return base::Fail(base::Errorf("deviceaudio: list playback: {}", play.error()));
  std::vector<AudioDevice> out;
  out.reserve(cap->size() + play->size());
  for (const auto& d : *cap) out.push_back(ToAudioDevice(d));
  for (const auto& d : *play) out.push_back(ToAudioDevice(d));
  return out;
}

}  // namespace

base::Result<std::vector<AudioDevice>> Devices::List(const base::Context&) { return ListDevices(*ctx_); }

base::Status Devices::PlayTone(const base::Context&, std::string_view, const vorsa::port::TonePreset&) {
  return base::Fail(base::Errorf("{}: play tone", ErrUnsupported));
}

namespace {

struct WatchState {
  std::shared_ptr<vorsa::port::DeviceChangeQueue> q =
      std::make_shared<vorsa::port::DeviceChangeQueue>(1, base::Overflow::DropNew);
  std::mutex mu;  // serialises listings; guards the fields below
  // An empty list has the signature "" too, so last alone could not tell it from no listing yet.
  bool recorded = false;
  bool stopped = false;
  std::string last;
  std::shared_ptr<base::Timer> first, ticker;
  base::DoneHook hook;
};

}  // namespace

base::Result<std::shared_ptr<vorsa::port::DeviceChangeQueue>> Devices::Watch(const base::Context& ctx) {
  auto st = std::make_shared<WatchState>();
  std::weak_ptr<WatchState> weak = st;
  auto tick = [audio = ctx_, weak] {
    auto s = weak.lock();
    if (!s) return;
    auto list = ListDevices(*audio);
    std::lock_guard lock(s->mu);
    if (s->stopped || !list) return;  // a failed listing is skipped
    // Built before the list is moved into the queue.
    std::string sig = DeviceSignature(*list);
    if (s->recorded && sig != s->last) (void)s->q->Push(vorsa::port::DeviceChange{std::move(*list)});
    s->recorded = true;
    // Moves on even when the full queue drops the change, so a dropped change is not sent later.
    s->last = std::move(sig);
  };
  {
    // A tick that fires at once on another thread waits here until both timers are stored.
    std::lock_guard lock(st->mu);
    st->first = scheduler_.AfterFunc(std::chrono::nanoseconds(0), tick);
    st->ticker = scheduler_.Every(interval_, tick);
  }
  // The hook owns the state until the context ends; the timers only see it
  // weakly, so nothing outlives the end.
  auto hook = ctx.OnDone([st] {
    std::shared_ptr<base::Timer> first, ticker;
    {
      // A tick still waiting for mu then sees stopped and pushes nothing. The timers are stopped
      // after mu is released, so that tick can finish.
      std::lock_guard lock(st->mu);
      st->stopped = true;
      first = std::move(st->first);
      ticker = std::move(st->ticker);
    }
    if (first) first->Stop();
    if (ticker) ticker->Stop();
    st->q->Close();
  });
  std::lock_guard lock(st->mu);
  // On an ended context the hook has already run inside OnDone, which is also why mu is not held
  // across that call.
  if (!st->stopped) st->hook = std::move(hook);
  return st->q;
}

}  // namespace tovu::deviceaudio
