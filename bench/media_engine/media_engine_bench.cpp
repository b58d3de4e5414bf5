// CPU cost of one call's media: two engines on one fake-clocked device each
// call each other over loopback with G.722, echo cancelling and noise
// suppression on and SDES-SRTP, and 60 s of audio (3000 periods) go through
// both as fast as possible. Both ends run in this process, so one end's cost
// is half the process CPU time; the counter "core_pct_per_call" gives it as
// a percentage of one core in real time.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "infrastructure/vorsa/media/codec/g722/g722.hpp"
#include "infrastructure/vorsa/media/deviceaudio/engine.hpp"
#include "platform/audio/audiotest/audiotest.hpp"

namespace {

using namespace tovu;
using namespace tovu::deviceaudio;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Side {
  std::shared_ptr<audiotest::FakeBackend> dev = std::make_shared<audiotest::FakeBackend>();
  std::unique_ptr<Engine> engine;
  std::string handle;

  Side() {
    Config cfg;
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
    dev->OpenStreams().front()->Period(160, mic);
    engine->PumpTransmit();
  }
  std::uint64_t Received() { return (*engine->Get(handle))->Net().Stats().Counters.RxPackets; }
};

void BM_CallMedia60s(benchmark::State& state) {
  const base::Context bg = base::Context::Background();
  std::vector<std::vector<std::int16_t>> speech(50, std::vector<std::int16_t>(160));
  for (int p = 0; p < 50; ++p) {
    for (int i = 0; i < 160; ++i) {
      const double t = (p * 160 + i) / 8000.0;
      speech[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>(6000 * std::sin(2 * std::numbers::pi * 440 * t) + 2000 * std::sin(2 * std::numbers::pi * 1900 * t));
    }
  }
  double pct = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Side a, b;
    vorsa::port::SessionSpec spec;
    auto off = a.engine->CreateSession(bg, spec);
    spec.RemoteOffer = off->Local.SDP;
    auto ans = b.engine->CreateSession(bg, spec);
    (void)b.engine->ApplyRemoteSdp(bg, ans->Handle, {off->Local.SDP});
    (void)a.engine->ApplyRemoteSdp(bg, off->Handle, {ans->Local.SDP});
    a.handle = off->Handle;
    b.handle = ans->Handle;
    state.ResumeTiming();
    const double cpu0 = ProcessCpuSeconds();
    for (int p = 0; p < 3000; ++p) {
      a.Period(speech[static_cast<std::size_t>(p % 50)]);
      b.Period(speech[static_cast<std::size_t>((p + 25) % 50)]);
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
BENCHMARK(BM_CallMedia60s)->Unit(benchmark::kMillisecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
