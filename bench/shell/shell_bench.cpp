// The desktop window on a headless desktop (Xvfb and a private session
// bus), through its test host over the real bridge:
//   - ExecToFirstSnapshot: from starting the program to the page's first
//     Snapshot call reaching the bridge (the page boots as the real one
//     does); counter first_snapshot_ms per start;
//   - TrivialRoundTrip: 1,001 calls of a trivial operation, each made as
//     soon as the one before has its answer in the page; one round trip is
//     the time between two calls reaching the host (the page's own clock is
//     coarsened to a millisecond); counters p50_us and p99_us over 1,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/shell/testhost/client.hpp"

namespace {

namespace fs = std::filesystem;
using tovu::shell::testhost::Client;
using tovu::shell::testhost::Json;
namespace desktoptest = tovu::desktoptest;

std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One headless desktop for the whole run.
desktoptest::Desktop* TheDesktop(benchmark::State& state) {
  static std::string whyNot;
  static std::unique_ptr<desktoptest::Desktop> desktop = desktoptest::Desktop::Start(&whyNot);
  if (!desktop) state.SkipWithError(("no headless desktop: " + whyNot).c_str());
  return desktop.get();
}

std::unique_ptr<Client> StartHost(desktoptest::Desktop& d, benchmark::State& state) {
  std::string why;
  auto c = Client::Start(d, TOVU_SHELL_TESTHOST, TOVU_SHELL_LAB, {"--lab", TOVU_SHELL_LAB}, d.Dir() / "host.log", &why);
  if (!c) state.SkipWithError(why.c_str());
  return c;
}

bool IsSnapshot(const Json& j) { return j.value("type", "") == "op" && j.value("op", "") == "Snapshot"; }

void Quit(Client& c) {
  c.Request(Json{{"cmd", "quit"}});
  c.Process().Wait(desktoptest::kDeadline);
}

void ExecToFirstSnapshot(benchmark::State& state) {
  auto* d = TheDesktop(state);
  if (d == nullptr) return;
  double totalMs = 0;
  for (auto _ : state) {
    const std::int64_t start = SteadyNs();
    auto c = StartHost(*d, state);
    if (!c) return;
    auto snap = c->WaitFor(IsSnapshot);
    if (!snap) {
      state.SkipWithError("the page did not call Snapshot");
      return;
    }
    const double ms = static_cast<double>((*snap)["t"].get<std::int64_t>() - start) / 1e6;
    state.SetIterationTime(ms / 1e3);
    totalMs += ms;
    Quit(*c);
  }
  state.counters["first_snapshot_ms"] = totalMs / static_cast<double>(state.iterations());
}
BENCHMARK(ExecToFirstSnapshot)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void TrivialRoundTrip(benchmark::State& state) {
  auto* d = TheDesktop(state);
  if (d == nullptr) return;
  auto c = StartHost(*d, state);
  if (!c) return;
  if (!c->WaitFor(IsSnapshot)) {
    state.SkipWithError("the page did not boot");
    return;
  }
  std::vector<double> us;
  auto isLevels = [](const Json& j) { return j.value("type", "") == "op" && j.value("op", "") == "CallLevels"; };
  for (auto _ : state) {
    Json r = c->Request(Json{{"cmd", "js"},
                             {"body",
                              "for (let i = 0; i < 1001; i++) await window.uibridge.App.CallLevels();"
                              "return true;"}});
    if (!r.value("ok", false)) {
      state.SkipWithError(("the calls failed: " + r.dump()).c_str());
      return;
    }
    std::int64_t previous = 0;
    for (int i = 0; i < 1001; ++i) {
      auto op = c->WaitFor(isLevels);
      if (!op) {
        state.SkipWithError("a call did not reach the host");
        return;
      }
      const auto t = (*op)["t"].get<std::int64_t>();
      if (i > 0) us.push_back(static_cast<double>(t - previous) / 1e3);
      previous = t;
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  Quit(*c);
}
BENCHMARK(TrivialRoundTrip)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
