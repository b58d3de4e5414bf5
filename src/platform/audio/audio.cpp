#include "platform/audio/audio.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>
#include <pa_linux_alsa.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/format.hpp"

namespace tovu::audio {
namespace {

using Clock = std::chrono::steady_clock;

// How long one PulseAudio listing may take, connection included.
constexpr auto kPulseListTimeout = std::chrono::seconds(2);

// ---------------------------------------------------------------------------
// PulseAudio introspection

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
void QuietJack(const char*) {}

// PortAudio brings in the JACK client library, which prints to standard
// error whenever no JACK server runs. Its message hooks are looked up at run
// time: nothing else of ours uses JACK.
void SilenceJack() {
  using SetFn = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (auto fn = reinterpret_cast<SetFn>(::dlsym(RTLD_DEFAULT, name))) fn(&QuietJack);
  }
}

struct PulseListing {
  bool connected = false;
  bool serverInfoDone = false;
  bool listDone = false;
  std::string defaultSink, defaultSource;
  struct Entry {
    std::string name, description;
  };
  std::vector<Entry> entries;
};

// Runs the main loop until done() or the deadline; false on time-out.
template <class Pred>
bool RunUntil(pa_mainloop* m, Clock::time_point deadline, Pred done) {
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    if (pa_mainloop_prepare(m, static_cast<int>(left)) < 0) return false;
    if (pa_mainloop_poll(m) < 0) return false;
    if (pa_mainloop_dispatch(m) < 0) return false;
  }
  return true;
}

template <class Info>
void Collect(PulseListing* l, const Info* info, int eol) {
  if (eol != 0) {
    l->listDone = true;
    return;
  }
  if (info == nullptr) return;
  l->entries.push_back({info->name ? info->name : "", info->description ? info->description : ""});
}

// Lists the server's sinks or sources over one connection kept from listing
// to listing: the device watch lists both directions every two seconds for
// the life of the program, and a fresh connection each time (handshake,
// authentication, memory pool) cost far more than the listing itself. The
// main loop runs only inside a listing, under the lock, so the connection
// costs nothing in between.
class PulseLister {
 public:
  PulseLister() = default;
  PulseLister(const PulseLister&) = delete;
  PulseLister& operator=(const PulseLister&) = delete;
  ~PulseLister() { Drop(); }

  // nullopt when no server answers (the caller falls back to PortAudio's list).
  std::optional<base::Result<std::vector<DeviceInfo>>> Devices(bool capture) {
    std::lock_guard lock(mu_);
    const auto deadline = Clock::now() + kPulseListTimeout;
    // A kept connection may have been dropped by the server (it restarted,
    // say) since the last listing: then a fresh one gets one more try.
    for (;;) {
      const bool kept = ctx_ != nullptr;
      if (!kept && !Connect(deadline)) return std::nullopt;
      auto listed = List(capture, deadline);
      if (listed) return listed;
      const std::string why = pa_strerror(pa_context_errno(ctx_));
      Drop();
      if (!kept) {
        return base::Result<std::vector<DeviceInfo>>(base::Fail(base::Errorf("pulse: {}", base::Error(why))));
      }
    }
  }

 private:
  bool Good() const { return PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)); }

  bool Connect(Clock::time_point deadline) {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return false;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "tovu-phone device list");
    if (ctx_ == nullptr || pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      Drop();
      return false;
    }
    const bool settled =
        RunUntil(loop_, deadline, [&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY || !Good(); });
    if (!settled || pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      Drop();
      return false;
    }
    return true;
  }

  // The listing; nullopt when it failed (the connection is then dropped).
  std::optional<std::vector<DeviceInfo>> List(bool capture, Clock::time_point deadline) {
    PulseListing l;
    auto serverInfo = [](pa_context*, const pa_server_info* i, void* u) {
      auto* l = static_cast<PulseListing*>(u);
      if (i != nullptr) {
        l->defaultSink = i->default_sink_name ? i->default_sink_name : "";
        l->defaultSource = i->default_source_name ? i->default_source_name : "";
      }
      l->serverInfoDone = true;
    };
    pa_operation* op1 = pa_context_get_server_info(ctx_, serverInfo, &l);
    pa_operation* op2 =
        capture ? pa_context_get_source_info_list(
                      ctx_, [](pa_context*, const pa_source_info* i, int eol, void* u) {
                        Collect(static_cast<PulseListing*>(u), i, eol);
                      },
                      &l)
                : pa_context_get_sink_info_list(
                      ctx_, [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                        Collect(static_cast<PulseListing*>(u), i, eol);
                      },
                      &l);
    const auto done = [&] { return l.serverInfoDone && l.listDone; };
    const bool ok = op1 != nullptr && op2 != nullptr && RunUntil(loop_, deadline, [&] { return done() || !Good(); }) &&
                    done();
    // An answer that comes after we gave up must not reach `l`.
    for (pa_operation* op : {op1, op2}) {
      if (op == nullptr) continue;
      if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
      pa_operation_unref(op);
    }
    if (!ok) return std::nullopt;
    const std::string& def = capture ? l.defaultSource : l.defaultSink;
    std::vector<DeviceInfo> out;
    out.reserve(l.entries.size());
    for (auto& e : l.entries) {
      out.push_back(DeviceInfo{"pulse:" + e.name, e.description.empty() ? e.name : e.description, "pulse",
                               e.name == def, capture});
    }
    return out;
  }

  void Drop() {
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_ != nullptr) {
      pa_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  std::mutex mu_;
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// ---------------------------------------------------------------------------
// PortAudio

// Pa_Initialize and Pa_Terminate are counted by PortAudio itself; this keeps
// the library up while a backend or any of its streams lives, and serialises
// the calls PortAudio does not make thread-safe.
class PaLib {
 public:
  static base::Result<std::shared_ptr<PaLib>> Start() {
    std::lock_guard lock(Mu());
    snd_lib_error_set_handler(&QuietAlsa);
    SilenceJack();
    if (const PaError e = Pa_Initialize(); e != paNoError) {
      return base::Fail(base::Error(Pa_GetErrorText(e)));
    }
    return std::shared_ptr<PaLib>(new PaLib());
  }
  ~PaLib() {
    std::lock_guard lock(Mu());
    Pa_Terminate();
  }
  static std::mutex& Mu() {
    static std::mutex mu;
    return mu;
  }

 private:
  PaLib() = default;
};

std::string PaKey(const PaDeviceInfo* d) {
  const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
  return std::string(api ? api->name : "?") + ":" + (d->name ? d->name : "");
}

class PaStreamImpl final : public Stream {
 public:
  PaStreamImpl(std::shared_ptr<PaLib> lib, Callback cb) : lib_(std::move(lib)), cb_(std::move(cb)) {}
  ~PaStreamImpl() override { Close(); }

  base::Status Start() override {
    std::lock_guard lock(PaLib::Mu());
    if (stream_ == nullptr) return base::Fail(base::Error("stream closed"));
    if (const PaError e = Pa_StartStream(stream_); e != paNoError) {
      return base::Fail(base::Error(Pa_GetErrorText(e)));
    }
    return {};
  }
  void Close() override {
    std::lock_guard lock(PaLib::Mu());
    if (stream_ == nullptr) return;
    Pa_CloseStream(stream_);  // aborts a running stream and waits for its callback
    stream_ = nullptr;
  }

  static int OnPeriod(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamImpl*>(user);
    std::span<std::int16_t> o;
    std::span<const std::int16_t> i;
    if (out != nullptr && self->playback_) o = {static_cast<std::int16_t*>(out), frames};
    if (in != nullptr && self->capture_) i = {static_cast<const std::int16_t*>(in), frames};
    self->cb_(o, i);
    return paContinue;
  }

  std::shared_ptr<PaLib> lib_;
  Callback cb_;
  PaStream* stream_ = nullptr;
  bool playback_ = false;
  bool capture_ = false;
};

// A capture side and a playback side joined by a small single-producer,
// single-consumer ring: each playback period takes the oldest captured
// samples (silence for what has not arrived) and runs the callback with
// both. A full ring drops new samples, which bounds the added delay to a few
// periods. Neither side locks or allocates once running.
class Joiner {
 public:
  Joiner(Callback cb, std::size_t period) : cb_(std::move(cb)), ring_(4 * period), in_(4 * period) {}

  void Captured(std::span<const std::int16_t> in) {
    const std::size_t w = w_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(in.size(), ring_.size() - (w - r_.load(std::memory_order_acquire)));
    for (std::size_t i = 0; i < n; ++i) ring_[(w + i) % ring_.size()] = in[i];
    w_.store(w + n, std::memory_order_release);
  }

  void Play(std::span<std::int16_t> out) {
    if (out.size() > in_.size()) in_.resize(out.size());  // only for periods far longer than asked
    const std::size_t r = r_.load(std::memory_order_relaxed);
    const std::size_t n = std::min(out.size(), w_.load(std::memory_order_acquire) - r);
    for (std::size_t i = 0; i < n; ++i) in_[i] = ring_[(r + i) % ring_.size()];
    std::fill(in_.begin() + static_cast<std::ptrdiff_t>(n), in_.begin() + static_cast<std::ptrdiff_t>(out.size()), 0);
    r_.store(r + n, std::memory_order_release);
    cb_(out, std::span<const std::int16_t>(in_.data(), out.size()));
  }

  // Captured samples not played yet; only for the thread that plays.
  std::size_t Pending() const { return w_.load(std::memory_order_acquire) - r_.load(std::memory_order_relaxed); }

 private:
  Callback cb_;
  std::vector<std::int16_t> ring_;
  std::atomic<std::size_t> w_{0}, r_{0};
  std::vector<std::int16_t> in_;
};

// Full duplex as two PortAudio streams and a Joiner.
class Duplex final : public Stream {
 public:
  Duplex(Callback cb, std::size_t period) : join_(std::move(cb), period) {}
  ~Duplex() override { Close(); }

  base::Status Start() override {
    if (auto st = capture_->Start(); !st) return st;
    return playback_->Start();
  }
  void Close() override {
    if (playback_) playback_->Close();
    if (capture_) capture_->Close();
  }

  Joiner join_;
  std::unique_ptr<Stream> capture_, playback_;
};

// Full duplex straight on the PulseAudio server: a record stream and a
// playback stream on one threaded main loop, joined by a Joiner. The call's
// device runs for the whole call, and through PortAudio and ALSA's pulse
// plugin it took four threads handing each period on through pipes, with a
// capture thread that spun for most of a second at every start.
//
// Here the capture drives the playback: each captured period runs the
// callback once, on whole fresh samples, and its playback goes to the
// server at once. The server's requests (one per period consumed) then find
// the queue full: the write callback runs only to prime the queue and to
// top it up when the capture stalled or the playback clock runs faster, and
// a request that arrives apart from the capture costs a wake-up but no
// work. The opposite drift, or a burst of capture after a stall, would
// deepen the queue, so once a second the server's read position is fetched
// and periods beyond the depth are left out.
class PulseDuplex final : public Stream {
 public:
  PulseDuplex(Callback cb, std::size_t period) : join_(std::move(cb), period), out_(period) {}
  ~PulseDuplex() override { Close(); }

  // nullopt when no server answers (the caller then goes through PortAudio);
  // otherwise the open stream or the server's refusal.
  static std::optional<base::Result<std::unique_ptr<Stream>>> Open(const StreamConfig& cfg, Callback cb) {
    auto d = std::make_unique<PulseDuplex>(std::move(cb), static_cast<std::size_t>(std::max(cfg.FramesPerPeriod, 1)));
    if (!d->Connect()) return std::nullopt;
    if (auto st = d->OpenStreams(cfg); !st) return base::Result<std::unique_ptr<Stream>>(base::Fail(st.error()));
    return base::Result<std::unique_ptr<Stream>>(std::unique_ptr<Stream>(std::move(d)));
  }

  base::Status Start() override {
    if (loop_ == nullptr) return base::Fail(base::Error("stream closed"));
    pa_threaded_mainloop_lock(loop_);
    pa_operation* a = pa_stream_cork(rec_, 0, nullptr, nullptr);
    pa_operation* b = pa_stream_cork(play_, 0, nullptr, nullptr);
    for (pa_operation* op : {a, b}) {
      if (op != nullptr) pa_operation_unref(op);
    }
    const bool ok = a != nullptr && b != nullptr;
    const std::string why = ok ? "" : pa_strerror(pa_context_errno(ctx_));
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return base::Fail(base::Errorf("audio: start: {}", base::Error(why)));
    return {};
  }

  // Stopping the loop waits for a callback that is running.
  void Close() override {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    if (timing_ != nullptr) {
      pa_operation_cancel(timing_);
      pa_operation_unref(timing_);
      timing_ = nullptr;
    }
    for (pa_stream** st : {&rec_, &play_}) {
      if (*st == nullptr) continue;
      pa_stream_set_state_callback(*st, nullptr, nullptr);
      pa_stream_set_read_callback(*st, nullptr, nullptr);
      pa_stream_set_write_callback(*st, nullptr, nullptr);
      pa_stream_disconnect(*st);
      pa_stream_unref(*st);
      *st = nullptr;
    }
    if (ctx_ != nullptr) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

 private:
  // Periods queued for playback once the capture has written its period.
  static constexpr std::int64_t kDepth = 3;
  // Periods between two looks at the server's read position.
  static constexpr int kCheckEvery = 50;

  static void Signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  bool Connect() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return false;
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tovu-phone");
    if (ctx_ == nullptr) return false;
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* u) { Signal(u); }, loop_);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return false;
    }
    pa_context_state_t st;
    while ((st = pa_context_get_state(ctx_)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(st)) {
      pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_unlock(loop_);
    return st == PA_CONTEXT_READY;
  }

  std::size_t PeriodBytes() const { return out_.size() * sizeof(std::int16_t); }

  base::Status OpenStreams(const StreamConfig& cfg) {
    std::string playDev, recDev;
    if (!cfg.PlaybackKey.empty()) playDev = cfg.PlaybackKey.substr(6);
    if (!cfg.CaptureKey.empty()) recDev = cfg.CaptureKey.substr(6);
    for (const std::string* name : {&playDev, &recDev}) {
      if (!name->empty() && PulseAlsaName(*name).empty()) {
        return base::Fail(base::Errorf("audio: unusable device name {}", base::Quote(*name)));
      }
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, static_cast<std::uint32_t>(cfg.SampleRate), 1};
    const auto periodBytes = static_cast<std::uint32_t>(PeriodBytes());
    // Three periods asked for playback. The server splits that between the
    // device's buffer, (tlength - 2 minreq) / 2, and the stream's queue:
    // with half-period requests the device takes a whole period at a time
    // (so a monitor source hands over whole periods too, and the server asks
    // once per period); with whole-period requests it took half periods and
    // woke us twice as often.
    pa_buffer_attr playAttr{};
    playAttr.maxlength = static_cast<std::uint32_t>(-1);
    playAttr.tlength = 3 * periodBytes;
    playAttr.prebuf = static_cast<std::uint32_t>(-1);
    playAttr.minreq = periodBytes / 2;
    playAttr.fragsize = static_cast<std::uint32_t>(-1);
    pa_buffer_attr recAttr{};
    recAttr.maxlength = static_cast<std::uint32_t>(-1);
    recAttr.tlength = static_cast<std::uint32_t>(-1);
    recAttr.prebuf = static_cast<std::uint32_t>(-1);
    recAttr.minreq = static_cast<std::uint32_t>(-1);
    recAttr.fragsize = periodBytes;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);

    pa_threaded_mainloop_lock(loop_);
    rec_ = pa_stream_new(ctx_, "call capture", &spec, nullptr);
    play_ = pa_stream_new(ctx_, "call playback", &spec, nullptr);
    bool ok = rec_ != nullptr && play_ != nullptr;
    if (ok) {
      for (pa_stream* st : {rec_, play_}) pa_stream_set_state_callback(st, [](pa_stream*, void* u) { Signal(u); }, loop_);
      pa_stream_set_read_callback(rec_, &PulseDuplex::OnRead, this);
      pa_stream_set_write_callback(play_, &PulseDuplex::OnWrite, this);
      ok = pa_stream_connect_record(rec_, recDev.empty() ? nullptr : recDev.c_str(), &recAttr, flags) == 0 &&
           pa_stream_connect_playback(play_, playDev.empty() ? nullptr : playDev.c_str(), &playAttr, flags, nullptr,
                                      nullptr) == 0;
      while (ok && (pa_stream_get_state(rec_) != PA_STREAM_READY || pa_stream_get_state(play_) != PA_STREAM_READY)) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(rec_)) || !PA_STREAM_IS_GOOD(pa_stream_get_state(play_))) {
          ok = false;
          break;
        }
        pa_threaded_mainloop_wait(loop_);
      }
    }
    const std::string why = ok ? "" : pa_strerror(pa_context_errno(ctx_));
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return base::Fail(base::Errorf("audio: open: {}", base::Error(why)));
    return {};
  }

  // Takes what the server announced (no further look that would find
  // nothing) and plays each whole period as soon as it is in.
  static void OnRead(pa_stream* st, std::size_t announced, void* u) {
    auto* self = static_cast<PulseDuplex*>(u);
    std::size_t taken = 0;
    while (taken < announced) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(st, &data, &bytes) < 0 || bytes == 0) break;
      const std::size_t n = bytes / sizeof(std::int16_t);
      if (data != nullptr) {
        self->join_.Captured(std::span<const std::int16_t>(static_cast<const std::int16_t*>(data), n));
        self->PlayCaptured();
      } else {  // a hole in the capture: silence in its place
        std::fill(self->out_.begin(), self->out_.end(), std::int16_t{0});
        for (std::size_t left = n; left > 0;) {
          const std::size_t k = std::min(left, self->out_.size());
          self->join_.Captured(std::span<const std::int16_t>(self->out_.data(), k));
          self->PlayCaptured();
          left -= k;
        }
      }
      pa_stream_drop(st);
      taken += bytes;
    }
  }

  // One callback and one playback period per whole captured period.
  void PlayCaptured() {
    while (join_.Pending() >= out_.size()) {
      join_.Play(out_);
      if (excess_ > 0) {  // the queue is deeper than it should be: this period is left out
        --excess_;
        continue;
      }
      if (pa_stream_write(play_, out_.data(), PeriodBytes(), nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      if (++sinceCheck_ >= kCheckEvery && timing_ == nullptr) {
        sinceCheck_ = 0;
        timing_ = pa_stream_update_timing_info(play_, &PulseDuplex::OnTiming, this);
      }
    }
  }

  // Whole periods, as many as the server asks for beyond what was written
  // ahead, and one more: the queue is kept a period deeper than the
  // server's target (two periods of the three asked for; the device's
  // buffer holds the third), so that the server's next request is already
  // answered by the capture's period.
  static void OnWrite(pa_stream* st, std::size_t bytes, void* u) {
    auto* self = static_cast<PulseDuplex*>(u);
    const std::size_t period = self->PeriodBytes();
    for (std::size_t n = (bytes + period - 1) / period + 1; n > 0; --n) {
      self->join_.Play(self->out_);
      if (pa_stream_write(st, self->out_.data(), period, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    }
  }

  // The queue as the server has it now (all we wrote less all it read); a
  // period or more beyond the depth is left out of the next captures. The
  // depth is three periods, or the server's own target and the period
  // written ahead when a device that cannot go that low made the target
  // longer (left out, they would only be asked for again).
  static void OnTiming(pa_stream* st, int success, void* u) {
    auto* self = static_cast<PulseDuplex*>(u);
    if (self->timing_ != nullptr) {
      pa_operation_unref(self->timing_);
      self->timing_ = nullptr;
    }
    const pa_timing_info* t = success ? pa_stream_get_timing_info(st) : nullptr;
    if (t == nullptr || t->write_index_corrupt || t->read_index_corrupt) return;
    const auto period = static_cast<std::int64_t>(self->PeriodBytes());
    std::int64_t depth = kDepth * period;
    if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(st)) {
      depth = std::max(depth, static_cast<std::int64_t>(a->tlength) + period);
    }
    const std::int64_t over = t->write_index - t->read_index - depth;
    if (over >= period / 2) self->excess_ = (over + period / 2) / period;
  }

  Joiner join_;
  std::vector<std::int16_t> out_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* rec_ = nullptr;
  pa_stream* play_ = nullptr;
  pa_operation* timing_ = nullptr;
  int sinceCheck_ = 0;
  std::int64_t excess_ = 0;
};

class SystemBackend final : public Backend {
 public:
  explicit SystemBackend(std::shared_ptr<PaLib> lib) : lib_(std::move(lib)) {}

  base::Result<std::vector<DeviceInfo>> Devices(bool capture) override {
    if (auto pulse = pulse_.Devices(capture)) return std::move(*pulse);
    std::lock_guard lock(PaLib::Mu());
    const int n = Pa_GetDeviceCount();
    if (n < 0) return base::Fail(base::Error(Pa_GetErrorText(n)));
    const PaDeviceIndex def = capture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    std::vector<DeviceInfo> out;
    for (int i = 0; i < n; ++i) {
      const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
      if (d == nullptr || (capture ? d->maxInputChannels : d->maxOutputChannels) <= 0) continue;
      const PaHostApiInfo* api = Pa_GetHostApiInfo(d->hostApi);
      out.push_back(DeviceInfo{PaKey(d), d->name ? d->name : "", api ? api->name : "", i == def, capture});
    }
    return out;
  }

  base::Result<std::unique_ptr<Stream>> Open(const StreamConfig& cfg, Callback cb) override {
    if (!cfg.Playback && !cfg.Capture) return base::Fail(base::Error("audio: a stream needs a direction"));
    if (cfg.Playback && cfg.Capture) {
      const auto onServer = [](const std::string& key) { return key.empty() || key.starts_with("pulse:"); };
      if (onServer(cfg.PlaybackKey) && onServer(cfg.CaptureKey)) {
        if (auto d = PulseDuplex::Open(cfg, cb)) return std::move(*d);
      }
      return OpenDuplex(cfg, std::move(cb));
    }
    return OpenOne(cfg, std::move(cb));
  }

  std::string_view Name() const override { return "portaudio"; }

 private:
  // One PortAudio stream. PortAudio's own duplex streams stall after the
  // first period at 8000 Hz through ALSA's PulseAudio plugin, so full duplex
  // is made of two streams (see Duplex).
  base::Result<std::unique_ptr<Stream>> OpenOne(const StreamConfig& cfg, Callback cb) {
    auto s = std::make_unique<PaStreamImpl>(lib_, std::move(cb));
    s->playback_ = cfg.Playback;
    s->capture_ = cfg.Capture;
    std::lock_guard lock(PaLib::Mu());
    PaStreamParameters outP{}, inP{};
    PaAlsaStreamInfo outAlsa{}, inAlsa{};
    std::string outName, inName;
    if (cfg.Playback) {
      if (auto st = Resolve(cfg.PlaybackKey, false, outP, outAlsa, outName); !st) return base::Fail(st.error());
    }
    if (cfg.Capture) {
      if (auto st = Resolve(cfg.CaptureKey, true, inP, inAlsa, inName); !st) return base::Fail(st.error());
    }
    const PaError e = Pa_OpenStream(&s->stream_, cfg.Capture ? &inP : nullptr, cfg.Playback ? &outP : nullptr,
                                    cfg.SampleRate, static_cast<unsigned long>(cfg.FramesPerPeriod), paNoFlag,
                                    &PaStreamImpl::OnPeriod, s.get());
    if (e != paNoError) {
      s->stream_ = nullptr;
      return base::Fail(base::Errorf("audio: open: {}", base::Error(Pa_GetErrorText(e))));
    }
    return std::unique_ptr<Stream>(std::move(s));
  }

  base::Result<std::unique_ptr<Stream>> OpenDuplex(const StreamConfig& cfg, Callback cb) {
    auto d = std::make_unique<Duplex>(std::move(cb), static_cast<std::size_t>(std::max(cfg.FramesPerPeriod, 1)));
    StreamConfig capCfg = cfg, playCfg = cfg;
    capCfg.Playback = false;
    playCfg.Capture = false;
    Duplex* raw = d.get();
    auto cap =
        OpenOne(capCfg, [raw](std::span<std::int16_t>, std::span<const std::int16_t> in) { raw->join_.Captured(in); });
    if (!cap) return base::Fail(cap.error());
    auto play =
        OpenOne(playCfg, [raw](std::span<std::int16_t> out, std::span<const std::int16_t>) { raw->join_.Play(out); });
    if (!play) return base::Fail(play.error());
    d->capture_ = std::move(*cap);
    d->playback_ = std::move(*play);
    return std::unique_ptr<Stream>(std::move(d));
  }

  // Fills the parameters of one side; `alsaName` keeps the ALSA name alive.
  static base::Status Resolve(const std::string& key, bool capture, PaStreamParameters& p, PaAlsaStreamInfo& alsa,
                              std::string& alsaName) {
    p.channelCount = 1;
    p.sampleFormat = paInt16;
    p.hostApiSpecificStreamInfo = nullptr;
    const char* side = capture ? "capture" : "playback";
    if (key.empty()) {
      p.device = capture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
      if (p.device == paNoDevice) return base::Fail(base::Errorf("audio: no default {} device", side));
    } else if (key.starts_with("pulse:")) {
      alsaName = PulseAlsaName(std::string_view(key).substr(6));
      if (alsaName.empty()) return base::Fail(base::Errorf("audio: unusable device name {}", base::Quote(key)));
      if (Pa_HostApiTypeIdToHostApiIndex(paALSA) < 0) {
        return base::Fail(base::Error("audio: PulseAudio devices need PortAudio's ALSA host API"));
      }
      PaAlsa_InitializeStreamInfo(&alsa);
      alsa.deviceString = alsaName.c_str();
      p.device = paUseHostApiSpecificDeviceSpecification;
      p.hostApiSpecificStreamInfo = &alsa;
      p.suggestedLatency = 0.06;
      return {};
    } else {
      p.device = paNoDevice;
      const int n = Pa_GetDeviceCount();
      for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        if (d != nullptr && (capture ? d->maxInputChannels : d->maxOutputChannels) > 0 && PaKey(d) == key) {
          p.device = i;
          break;
        }
      }
      if (p.device == paNoDevice) return base::Fail(base::Errorf("audio: no {} device {}", side, base::Quote(key)));
    }
    const PaDeviceInfo* d = Pa_GetDeviceInfo(p.device);
    p.suggestedLatency = d ? (capture ? d->defaultLowInputLatency : d->defaultLowOutputLatency) : 0.06;
    return {};
  }

  std::shared_ptr<PaLib> lib_;
  PulseLister pulse_;
};

}  // namespace

std::string PulseAlsaName(std::string_view serverName) {
  if (serverName.empty()) return {};
  for (const char c : serverName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-' || c == ':' || c == '@' || c == '+';
    if (!ok) return {};
  }
  return "pulse:DEVICE=\"" + std::string(serverName) + "\"";
}

base::Result<std::shared_ptr<Backend>> NewSystemBackend() {
  auto lib = PaLib::Start();
  if (!lib) return base::Fail(lib.error());
  return std::shared_ptr<Backend>(std::make_shared<SystemBackend>(std::move(*lib)));
}

}  // namespace tovu::audio
