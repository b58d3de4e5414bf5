// The call's full-duplex device on a private PulseAudio server (null sink
// and its monitor) with 20 ms periods, as a call opens it:
// over 20 seconds of running, the CPU of the thread that runs the callback
// (cpu_pct, of one core, the callback's own work included), how often it
// was woken (wakeups_per_s, its voluntary context switches) and the
// callbacks per second (periods_per_s, 50 when every period is served). The
// arguments are the device's rate (8000 as calls run by default, 48000 for
// the wideband path) and the callback's work per period in microseconds (0,
// or about what a call's mixing takes). Skipped when pulseaudio is missing.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/audio/audio.hpp"
#include "platform/audio/audiotest/audiotest.hpp"

namespace {

struct ThreadFigures {
  double cpuSeconds = 0;
  long voluntary = 0;
};

ThreadFigures Figures(pid_t tid) {
  ThreadFigures f;
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the name in parentheses; utime and stime are the 14th and 15th.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  f.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream status(dir + "/status");
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) f.voluntary = std::stol(line.substr(24));
  }
  return f;
}

void DuplexDevice(benchmark::State& state) {
  std::string why;
  auto pulse = tovu::audiotest::PrivatePulse::Start(&why);
  if (!pulse) {
    state.SkipWithError(why.c_str());
    return;
  }
  auto backend = tovu::audio::NewSystemBackend();
  if (!backend) {
    state.SkipWithError(backend.error().Message().c_str());
    return;
  }
  constexpr double kSeconds = 20;
  for (auto _ : state) {
    std::atomic<pid_t> tid{0};
    std::atomic<long> periods{0};
    tovu::audio::StreamConfig cfg;
    cfg.SampleRate = static_cast<int>(state.range(0));
    cfg.FramesPerPeriod = cfg.SampleRate / 50;
    cfg.Playback = cfg.Capture = true;
    auto s = (*backend)->Open(cfg, [&](std::span<std::int16_t> out, std::span<const std::int16_t>) {
      tid.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
      periods.fetch_add(1, std::memory_order_relaxed);
      std::fill(out.begin(), out.end(), std::int16_t{0});
      // The call's own work in the callback, as time spent on the thread.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(state.range(1));
      while (std::chrono::steady_clock::now() < until) {
      }
    });
    if (!s || !(*s)->Start()) {
      state.SkipWithError("the duplex device did not open");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
    const pid_t t = tid.load();
    if (t == 0) {
      state.SkipWithError("no period in two seconds");
      return;
    }
    const ThreadFigures before = Figures(t);
    const long p0 = periods.load();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const ThreadFigures after = Figures(t);
    const long p1 = periods.load();
    (*s)->Close();
    state.counters["cpu_pct"] = 100 * (after.cpuSeconds - before.cpuSeconds) / kSeconds;
    state.counters["wakeups_per_s"] = static_cast<double>(after.voluntary - before.voluntary) / kSeconds;
    state.counters["periods_per_s"] = static_cast<double>(p1 - p0) / kSeconds;
  }
}
BENCHMARK(DuplexDevice)->Args({8000, 0})->Args({8000, 500})->Args({48000, 0})->Args({48000, 500})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
