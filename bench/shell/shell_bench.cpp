// The desktop window on a headless desktop (Xvfb and a private session
// bus), through its test host over the real bridge:
//   - ExecToFirstSnapshot: from starting the program to the page's first
//     Snapshot call reaching the bridge (the page boots as the real one
//     does); counter first_snapshot_ms per start;
//   - TrivialRoundTrip: 1,001 calls of a trivial operation, each made as
//     soon as the one before has its answer in the page; one round trip is
//     the time between two calls reaching the host (the page's own clock is
//     coarsened to a millisecond); counters p50_us and p99_us over 1,000;
// and the desktop program itself (a fresh home each start, driven through
// its test control):
//   - ProgramExecToFirstSnapshot: as ExecToFirstSnapshot, for the program;
//   - ProgramIdleCpu: the share of one core used over 60 idle seconds once
//     the page has booted (its last call at boot, SetupState, came) and
//     settled, by the program's own process (program_cpu_pct) and by its
//     web processes together (web_cpu_pct); the goal for the program is at
//     most 0.5 %.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/shell/testhost/client.hpp"

namespace {

namespace fs = std::filesystem;
using tovu::shell::testhost::Client;
using tovu::shell::testhost::Json;
namespace desktoptest = tovu::desktoptest;

// A program under load may take well beyond the usual deadline to show its page.
constexpr std::chrono::seconds kStartLimit{90};
constexpr std::chrono::seconds kIdleWindow{60};
// A page that has just booted keeps its web process busy for a while
// (parsing, the first layouts, the engine's own caches and collections;
// about 40 s on a busy machine, from 1 % of a core down to 0.2-0.4 %).
constexpr std::chrono::seconds kPageSettle{40};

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
  c.Process().Wait(std::chrono::seconds(30));
}

using Launcher = std::unique_ptr<Client> (*)(desktoptest::Desktop&, benchmark::State&);

void FirstSnapshot(benchmark::State& state, Launcher launch) {
  auto* d = TheDesktop(state);
  if (d == nullptr) return;
  double totalMs = 0;
  for (auto _ : state) {
    const std::int64_t start = SteadyNs();
    auto c = launch(*d, state);
    if (!c) return;
    auto snap = c->WaitFor(IsSnapshot, kStartLimit);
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

void ExecToFirstSnapshot(benchmark::State& state) { FirstSnapshot(state, StartHost); }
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

std::unique_ptr<Client> StartProgram(desktoptest::Desktop& d, benchmark::State& state) {
  std::string why;
  fs::remove_all(d.Dir() / "home");
  auto c = Client::Start(d, TOVU_PROGRAM, TOVU_SHELL_LAB, {}, d.Dir() / "program.log", &why,
                         {"TOVU_TEST_CONTROL_FD=3"});
  if (!c) state.SkipWithError(why.c_str());
  return c;
}

// The fields of /proc/<pid>/stat after the process name (the state first);
// empty when the process is gone.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 > all.size()) return {};
  std::istringstream rest(all.substr(close + 2));
  std::vector<std::string> f;
  for (std::string x; rest >> x;) f.push_back(x);
  return f;
}

// utime + stime, in clock ticks; -1 when the process is gone.
long long CpuTicks(pid_t pid) {
  const auto f = StatFields(pid);
  return f.size() < 13 ? -1 : std::stoll(f[11]) + std::stoll(f[12]);
}

pid_t ParentOf(pid_t pid) {
  const auto f = StatFields(pid);
  return f.size() < 2 ? 0 : static_cast<pid_t>(std::stoi(f[1]));
}

// The program's descendants (its web and network processes).
std::vector<pid_t> Descendants(pid_t root) {
  std::vector<pid_t> out{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (std::find(out.begin(), out.end(), pid) != out.end()) continue;
      if (std::find(out.begin(), out.end(), ParentOf(pid)) != out.end()) {
        out.push_back(pid);
        grew = true;
      }
    }
  }
  out.erase(out.begin());
  return out;
}

void ProgramExecToFirstSnapshot(benchmark::State& state) { FirstSnapshot(state, StartProgram); }
BENCHMARK(ProgramExecToFirstSnapshot)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void ProgramIdleCpu(benchmark::State& state) {
  auto* d = TheDesktop(state);
  if (d == nullptr) return;
  for (auto _ : state) {
    auto c = StartProgram(*d, state);
    if (!c) return;
    if (!c->WaitForType("started", kStartLimit)) {
      state.SkipWithError("the program did not start");
      return;
    }
    if (!c->WaitFor([](const Json& j) { return j.value("type", "") == "op" && j.value("op", "") == "SetupState"; },
                    kStartLimit)) {
      state.SkipWithError("the page did not boot");
      return;
    }
    std::this_thread::sleep_for(kPageSettle);
    const pid_t pid = c->Process().Pid();
    const auto web = Descendants(pid);
    const long long p0 = CpuTicks(pid);
    long long w0 = 0;
    for (pid_t w : web) w0 += std::max(0LL, CpuTicks(w));
    const auto t0 = std::chrono::steady_clock::now();
    // Nothing to wait for but time itself: the window is the measurement.
    std::this_thread::sleep_until(t0 + kIdleWindow);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long long p1 = CpuTicks(pid);
    long long w1 = 0;
    for (pid_t w : web) w1 += std::max(0LL, CpuTicks(w));
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    state.counters["program_cpu_pct"] = 100.0 * static_cast<double>(p1 - p0) / hz / secs;
    state.counters["web_cpu_pct"] = 100.0 * static_cast<double>(w1 - w0) / hz / secs;
    state.counters["web_processes"] = static_cast<double>(web.size());
    Quit(*c);
  }
}
BENCHMARK(ProgramIdleCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
