// CPU cost of one call's media: two engines on one fake-clocked device each
// call each other over loopback with G.722, echo cancelling and noise
// suppression on and SDES-SRTP, and 60 s of audio (3000 periods) go through
// both as fast as possible. Both ends run in this process, so one end's cost
// is half the process CPU time; the counter "core_pct_per_call" gives it as
// a percentage of one core in real time. The argument is the device's rate:
// 8000 Hz, or 48000 Hz as the desktop program runs it for G.722.
//
// Leaks over many calls: two long-lived engines make rounds of 100
// sequential calls, each opened, carried for half a second of audio with a
// key and a recording, and closed; resident memory, heap in use and open
// descriptors after every round are compared with the figures after a first
// warm-up round, and the second half of the rounds with the first.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "infrastructure/vorsa/media/codec/g722/g722.hpp"
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"
#include "platform/audio/audio.hpp"

namespace {

using namespace tovu;
using namespace tovu::deviceaudio;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A device the benchmark clocks by hand. Unlike the tests' fake it keeps
// no history of its streams, so memory figures show the engine's alone.
class ClockedDevice final : public audio::Backend {
 public:
  base::Result<std::vector<audio::DeviceInfo>> Devices(bool) override { return std::vector<audio::DeviceInfo>{}; }
  base::Result<std::unique_ptr<audio::Stream>> Open(const audio::StreamConfig& cfg, audio::Callback cb) override {
    std::lock_guard lock(mu_);
    cb_ = std::move(cb);
    out_.assign(static_cast<std::size_t>(cfg.FramesPerPeriod), 0);
    return std::unique_ptr<audio::Stream>(std::make_unique<Handle>(this));
  }
  std::string_view Name() const override { return "clocked"; }
  void Period(std::span<const std::int16_t> mic) {
    std::lock_guard lock(mu_);
    if (cb_) cb_(out_, mic);
  }

 private:
  struct Handle final : audio::Stream {
    explicit Handle(ClockedDevice* d) : dev(d) {}
    ~Handle() override { Close(); }
    base::Status Start() override { return {}; }
    void Close() override {
      std::lock_guard lock(dev->mu_);
      dev->cb_ = nullptr;
    }
    ClockedDevice* dev;
  };
  std::mutex mu_;
  audio::Callback cb_;
  std::vector<std::int16_t> out_;
};

struct Side {
  std::shared_ptr<ClockedDevice> dev = std::make_shared<ClockedDevice>();
  std::unique_ptr<Engine> engine;
  std::string handle;

  explicit Side(bool media48k = false) {
    Config cfg;
    cfg.Media48k = media48k;
    cfg.LocalIP = "127.0.0.1";
    cfg.PortMin = 45000;
    cfg.PortMax = 45998;
    cfg.Registry = codec::NewRegistry({g722::G722()});
    cfg.DSP = {.EchoCancel = true, .Denoise = true, .AGC = false};
    cfg.SrtpMode = "sdes-required";
    cfg.Audio = std::make_shared<AudioContext>(dev);
    cfg.ManualTransmit = true;
    engine = *Engine::New(std::move(cfg));
  }
  void Period(std::span<const std::int16_t> mic) {
    dev->Period(mic);
    engine->PumpTransmit();
  }
  std::uint64_t Received() { return (*engine->Get(handle))->Net().Stats().Counters.RxPackets; }
};

// a calls b; the handles go to each side.
void Connect(Side& a, Side& b) {
  const base::Context bg = base::Context::Background();
  vorsa::port::SessionSpec spec;
  auto off = a.engine->CreateSession(bg, spec);
  spec.RemoteOffer = off->Local.SDP;
  auto ans = b.engine->CreateSession(bg, spec);
  (void)b.engine->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP});
  (void)a.engine->ApplyRemoteSdp(bg, off->Handle, {ans->Local.SDP});
  a.handle = off->Handle;
  b.handle = ans->Handle;
}

// Speech-like microphone input, one block per period: noise in syllables of
// 100-300 ms with quiet gaps. Each end gets its own seed, so neither
// microphone carries what the other end plays: like two headsets, there is
// no echo path. (The same tones at both ends would hand each echo canceller
// a reference that predicts its microphone exactly, with no room between
// them, and its filter diverges and resets.)
std::vector<std::vector<std::int16_t>> Speech(int periods, unsigned seed, std::size_t frame = 160) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0, 1);
  std::uniform_int_distribution<int> syllable(5, 15);
  std::vector<std::vector<std::int16_t>> out(static_cast<std::size_t>(periods), std::vector<std::int16_t>(frame));
  bool on = true;
  int left = syllable(rng);
  for (auto& block : out) {
    if (left-- == 0) {
      on = !on;
      left = syllable(rng);
    }
    for (auto& x : block) x = static_cast<std::int16_t>(std::clamp(white(rng) * (on ? 4000 : 130), -32000.0, 32000.0));
  }
  return out;
}

void BM_CallMedia60s(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto frame = static_cast<std::size_t>(rate / 50);
  const auto speechA = Speech(250, 1, frame), speechB = Speech(250, 2, frame);  // 5 s each, repeated
  double pct = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Side a(rate == 48000), b(rate == 48000);
    Connect(a, b);
    state.ResumeTiming();
    const double cpu0 = ProcessCpuSeconds();
    for (int p = 0; p < 3000; ++p) {
      a.Period(speechA[static_cast<std::size_t>(p % 250)]);
      b.Period(speechB[static_cast<std::size_t>(p % 250)]);
      if (p % 25 == 24) {  // let the receive tasks keep up, as in real time
        while (a.Received() + 3 < static_cast<std::uint64_t>(p) || b.Received() + 3 < static_cast<std::uint64_t>(p))
          std::this_thread::sleep_for(std::chrono::microseconds(200));  // waiting costs no CPU
      }
    }
    const double cpu = ProcessCpuSeconds() - cpu0;
    pct = cpu / 2 / 60.0 * 100;
    state.PauseTiming();
    a.engine.reset();
    b.engine.reset();
    state.ResumeTiming();
  }
  state.counters["core_pct_per_call"] = pct;
}
BENCHMARK(BM_CallMedia60s)->Arg(8000)->Arg(48000)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

struct Footprint {
  double rssKB = 0, heapKB = 0, fds = 0;
};

Footprint Measure() {
  Footprint f;
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  f.rssKB = static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024;
  f.heapKB = static_cast<double>(mallinfo2().uordblks) / 1024;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++f.fds;
  }
  return f;
}

// Takes the recording and keeps nothing.
class NullSink final : public vorsa::port::WriteCloser {
 public:
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes) override { return bytes.size(); }
  base::Status Close() override { return {}; }
};

void OneCall(Side& a, Side& b, const std::vector<std::vector<std::int16_t>>& micA,
             const std::vector<std::vector<std::int16_t>>& micB) {
  Connect(a, b);
  (void)b.engine->StartRecording(b.handle, std::make_shared<NullSink>());
  (void)a.engine->SendDtmf(a.handle, U'5');
  for (std::size_t p = 0; p < 25; ++p) {
    a.Period(micA[p]);
    b.Period(micB[p]);
  }
  for (int i = 0; i < 500 && b.Received() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)b.engine->StopRecording(b.handle);
  a.engine->Close(a.handle);
  b.engine->Close(b.handle);
}

void BM_HundredSequentialCalls(benchmark::State& state) {
  const auto micA = Speech(25, 3), micB = Speech(25, 4);
  Side a, b;
  for (int c = 0; c < 100; ++c) OneCall(a, b, micA, micB);  // warm-up: pools and caches reach their size
  const Footprint base = Measure();
  Footprint last = base;
  Footprint mid = base;  // after half the rounds: what growth remains once caches settle
  double worstRss = 0, worstHeap = 0, worstFds = 0;
  int round = 0;
  for (auto _ : state) {
    for (int c = 0; c < 100; ++c) OneCall(a, b, micA, micB);
    state.PauseTiming();
    last = Measure();
    if (++round == static_cast<int>(state.max_iterations / 2)) mid = last;
    worstRss = std::max(worstRss, last.rssKB - base.rssKB);
    worstHeap = std::max(worstHeap, last.heapKB - base.heapKB);
    worstFds = std::max(worstFds, last.fds - base.fds);
    state.ResumeTiming();
  }
  state.counters["rss_kb_base"] = base.rssKB;
  state.counters["rss_kb_growth"] = last.rssKB - base.rssKB;
  state.counters["rss_kb_growth_max"] = worstRss;
  state.counters["heap_kb_base"] = base.heapKB;
  state.counters["heap_kb_growth"] = last.heapKB - base.heapKB;
  state.counters["heap_kb_growth_max"] = worstHeap;
  state.counters["heap_kb_growth_second_half"] = last.heapKB - mid.heapKB;
  state.counters["rss_kb_growth_second_half"] = last.rssKB - mid.rssKB;
  state.counters["fds_base"] = base.fds;
  state.counters["fds_growth"] = last.fds - base.fds;
  state.counters["fds_growth_max"] = worstFds;
}
BENCHMARK(BM_HundredSequentialCalls)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
