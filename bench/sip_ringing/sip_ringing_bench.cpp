// Memory of the SIP adapter under floods of incoming calls: SIPp sends 50
// INVITEs at once, over and over; the adapter rings at most its cap of them
// (16; the ring time-out is 1 s here), refuses the rest with 486 at once and
// lets the rung ones time out with 486. Heap in use is taken after a
// warm-up flood (the baseline: handler pools and caches grown), sampled
// during the floods (the peak) and taken again after the last one has
// settled (its transactions gone). Counters, in KiB unless named:
//   baseline, peak, after       heap in use (the allocator's own figure)
//   growth_per_flood_bytes      (after - baseline) / floods
//   rss_baseline, rss_after     resident set size
//   rang_max                    INVITEs that reached call control in one flood
// Loopback only; skips (with the reason) when SIPp is not installed.
//
//   TOVU_SIP_RINGING_FLOODS     floods after the warm-up (default 5)
//   TOVU_SIP_RINGING_SETTLE_MS  wait after a flood before measuring
//                               (default 20000: the transactions' 5 s
//                               linger after the ACK and the stack's other
//                               timers; shorter waits show them as growth)

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// g++ names AddressSanitizer with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define TOVU_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOVU_BENCH_ASAN 1
#endif
#endif

#if defined(TOVU_BENCH_ASAN)
// AddressSanitizer's allocator keeps its own count (its header is not
// installed with every compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "platform/sip/ua/testpeer.hpp"

namespace vsip = tovu::vorsa::sip;
namespace port = tovu::vorsa::port;
namespace tp = tovu::platform::sip::testpeer;
using namespace std::chrono_literals;

namespace {

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

std::size_t HeapInUse() {
#if defined(TOVU_BENCH_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

std::size_t Rss() {
  std::ifstream in("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Lets every call ring; counts what reaches it.
class RingingSink final : public port::SipEventSink {
 public:
  void OnDialogStateChanged(const tovu::base::Context&, const port::DialogStateChange&) override {}
  port::InviteDecision OnIncomingInvite(const tovu::base::Context&, const port::IncomingInvite&) override {
    ++invites;
    return {};
  }
  void OnIncomingMessage(const tovu::base::Context&, const port::IncomingMessage&) override {}
  bool OnIncomingRefer(const tovu::base::Context&, const port::IncomingRefer&) override { return false; }
  void OnMwiNotify(const tovu::base::Context&, const port::MwiSummary&) override {}
  void OnRegistrationStateChanged(const tovu::base::Context&, const port::RegStateChange&) override {}
  void OnUcNotify(const tovu::base::Context&, const port::UcEvent&) override {}

  std::atomic<int> invites{0};
};

void BM_RingingFlood(benchmark::State& state) {
  const bool tcp = state.range(0) == 1;
  auto sipp = tp::Find("sipp");
  if (!sipp) {
    state.SkipWithError("sipp (Debian package sip-tester) is not installed");
    return;
  }
  const int floods = Env("TOVU_SIP_RINGING_FLOODS", 5);
  const auto settle = std::chrono::milliseconds(Env("TOVU_SIP_RINGING_SETTLE_MS", 20000));
  static std::ofstream quiet("/dev/null");

  for (auto _ : state) {
    RingingSink sink;
    vsip::Deps deps;
    deps.Sink = &sink;
    deps.Secret = [](std::string_view) -> tovu::base::Result<std::string> { return std::string("secret"); };
    deps.Logger = tovu::base::Logger(tovu::base::JsonHandler::ToStream(quiet, tovu::base::Level::Error));
    vsip::Config cfg;
    cfg.LocalIP = "127.0.0.1";
    cfg.ListenAddr = "127.0.0.1:0";
    auto adapter = vsip::Adapter::New(tovu::base::Context::Background(), std::move(deps), std::move(cfg));
    if (!adapter || !(*adapter)->Listen()) {
      state.SkipWithError("the adapter did not start");
      return;
    }
    auto& a = **adapter;
    port::AccountSnapshot account;
    account.AccountID = "acc-1";
    account.AOR = "sip:alice@127.0.0.1";
    account.Registrar = "sip:127.0.0.1";
    account.Transport = tcp ? "tcp" : "udp";
    a.attachLine(account);  // a live line on loopback: the INVITEs pass screening
    a.SetCallTimers(1, 0);

    tp::TempDir dir;
    const auto& table = vsip::CallOps::Table(a);
    std::atomic<std::size_t> peak{0};
    int rang_max = 0;
    bool failed = false;
    auto flood = [&] {
      const int before = sink.invites.load();
      tp::Process p({*sipp, "127.0.0.1:" + std::to_string(a.BoundPort()), "-s", "alice", "-sf",
                     TOVU_SIP_RINGING_SCENARIO, "-i", "127.0.0.1", "-p", std::to_string(tp::FreePort()), "-t",
                     tcp ? "t1" : "u1", "-nostdin", "-timeout", "30", "-timeout_error", "-m", "50", "-l", "50", "-r",
                     "200", "-rp", "1000"},
                    dir.path() / "sipp.log", dir.path());
      std::atomic<bool> running{true};
      std::thread sampler([&] {
        while (running) {
          std::size_t now = HeapInUse();
          std::size_t seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(20ms);
        }
      });
      if (p.Wait(40s) != 0) failed = true;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while ((table.Size() > 0 || table.Ringing() > 0) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
      }
      running = false;
      sampler.join();
      rang_max = std::max(rang_max, sink.invites.load() - before);
      std::this_thread::sleep_for(settle);
    };

    flood();  // warm-up
    const std::size_t baseline = HeapInUse();
    const std::size_t rss_baseline = Rss();
    peak = baseline;
    for (int i = 0; i < floods; ++i) flood();
    const std::size_t after = HeapInUse();
    const std::size_t rss_after = Rss();
    a.Stop();
    if (failed) {
      state.SkipWithError(("SIPp saw a call fail:\n" + tp::ReadFile(dir.path() / "sipp.log")).c_str());
      return;
    }
    state.counters["baseline"] = static_cast<double>(baseline) / 1024;
    state.counters["peak"] = static_cast<double>(peak.load()) / 1024;
    state.counters["after"] = static_cast<double>(after) / 1024;
    state.counters["growth_per_flood_bytes"] =
        (static_cast<double>(after) - static_cast<double>(baseline)) / std::max(floods, 1);
    state.counters["rss_baseline"] = static_cast<double>(rss_baseline) / 1024;
    state.counters["rss_after"] = static_cast<double>(rss_after) / 1024;
    state.counters["rang_max"] = rang_max;
  }
}

BENCHMARK(BM_RingingFlood)->ArgName("tcp")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
