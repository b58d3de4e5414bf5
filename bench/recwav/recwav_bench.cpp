// The recorder's two costs: what handing over one block costs the audio
// callback (a copy into the ring), and whether the writer keeps up with ten minutes of call
// audio handed over 50 and 200 times faster than real time (a 20 ms block
// every 400 or 100 µs), including the close (header, sync, hash).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "infrastructure/vorsa/media/recwav/recwav.hpp"

namespace {

using namespace std::chrono;
using tovu::recwav::Files;
using tovu::recwav::Sink;

std::filesystem::path Dir() {
  return std::filesystem::temp_directory_path() / ("tovu-recwav-bench-" + std::to_string(::getpid()));
}

// One accepted block through the ring: the audio thread's copy in, then the
// writer's take-out (without the file).
void BM_Write(benchmark::State& state) {
  tovu::recwav::BlockRing ring(tovu::recwav::kQueueBlocks);
  const std::vector<std::uint8_t> block(320, 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ring.TryPush(block));
    benchmark::DoNotOptimize(ring.Front());
    ring.Pop();
  }
}
BENCHMARK(BM_Write);

// The argument is how many times faster than real time.
void BM_TenMinutes(benchmark::State& state) {
  const auto gap = duration_cast<nanoseconds>(milliseconds(20)) / state.range(0);
  constexpr int kBlocks = 10 * 60 * 50;
  const std::vector<std::uint8_t> block(320, 7);
  double dropped = 0, closeMs = 0;
  for (auto _ : state) {
    std::filesystem::remove_all(Dir());
    Files files(Dir());
    auto rec = files.Create("01JF0000000000000000000002").value();
    auto next = steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) {
      (void)rec.Sink->Write(block);
      next += gap;
      std::this_thread::sleep_until(next);
    }
    dropped += static_cast<double>(dynamic_cast<Sink&>(*rec.Sink).Dropped());
    const auto t0 = steady_clock::now();
    (void)rec.Sink->Close();
    closeMs += duration<double, std::milli>(steady_clock::now() - t0).count();
  }
  state.counters["dropped"] = dropped;
  state.counters["close_ms"] = benchmark::Counter(closeMs, benchmark::Counter::kAvgIterations);
  std::filesystem::remove_all(Dir());
}
BENCHMARK(BM_TenMinutes)->Arg(50)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
