// What traffic leaves behind in the SIP stack on loopback, once it has
// passed: threads and heap.
//
// UnacknowledgedInvites: a raw peer sends INVITEs to a dialog-layer server
// that answers 200, and never acknowledges them nor answers the BYEs that
// end them after 64*T1. Counters: threads at the start and at the peak
// (sampled every 100 ms until the last BYE has run out), BYEs received.
//   TOVU_SIP_LEFTOVERS_RATE     INVITEs per second (default 50)
//   TOVU_SIP_LEFTOVERS_SECONDS  length of the stream (default 30)
//   TOVU_SIP_LEFTOVERS_T1_MS    T1 of the server (default 500; Timer H and
//                               the BYE's own time-out are 64*T1)
//
// HeapAfterSilence: OPTIONS over TCP (and a quarter as many over UDP)
// answered 200 by a user agent, then silence. Counters in KiB: heap in use
// before, at the end of the stream, and after the silence (long enough for
// the UDP transactions' Timer J of 32 s to run).
//   TOVU_SIP_LEFTOVERS_OPTIONS_RATE  OPTIONS per second over TCP (default 4000)
//   TOVU_SIP_LEFTOVERS_OPTIONS_SECONDS  (default 20)
//   TOVU_SIP_LEFTOVERS_SILENCE_SECONDS  (default 40)

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "platform/sip/dialog/dialog.hpp"
#include "platform/sip/sip.hpp"
#include "platform/sip/ua/rawpeer.hpp"
#include "platform/sip/ua/ua.hpp"

namespace sip = tovu::platform::sip;
namespace dlg = tovu::platform::sip::dialog;
namespace raw = sip::rawpeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

std::size_t HeapKiB() {
  struct mallinfo2 m = mallinfo2();
  return (m.uordblks + m.hblkhd) / 1024;
}

std::string Request(std::string_view method, const std::string& to, const std::string& at, std::string_view transport,
                    const std::string& id) {
  return std::string(method) + " sip:load@" + to + " SIP/2.0\r\nVia: SIP/2.0/" + std::string(transport) + " " + at +
         ";branch=z9hG4bK" + id + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@" + at + ">;tag=p" + id +
         "\r\nTo: <sip:load@" + to + ">\r\nCall-ID: " + id + "\r\nCSeq: 1 " + std::string(method) +
         "\r\nContact: <sip:peer@" + at + ">\r\nContent-Length: 0\r\n\r\n";
}

void BM_UnacknowledgedInvites(benchmark::State& state) {
  const int rate = Env("TOVU_SIP_LEFTOVERS_RATE", 50);
  const int seconds = Env("TOVU_SIP_LEFTOVERS_SECONDS", 30);
  const auto t1 = std::chrono::milliseconds(Env("TOVU_SIP_LEFTOVERS_T1_MS", 500));
  for (auto _ : state) {
    auto ua = *sip::UserAgent::Create({.name = "Tovu-Leftovers",
                                       .tls = {},
                                       .timers = {.t1 = t1, .t2 = 4000ms, .t4 = 5000ms, .trying = 200ms},
                                       .limits = {},
                                       .handler_threads = 8,
                                       .handler_queue = 4096,
                                       .log = tovu::base::Logger()});
    sip::Server server(ua);
    auto listening = std::move(*server.Listen("udp", "127.0.0.1:0"));
    const std::string addr = listening->Bound();
    auto client = *sip::Client::Create(ua, {.kind = sip::ClientKind::Udp, .host = "127.0.0.1", .rport = true,
                                            .local_addr = addr});
    dlg::CacheOptions opts;
    opts.contact.uri = *sip::ParseUri("sip:load@" + addr);
    opts.t1 = t1;
    dlg::ServerCache cache(client, opts);
    server.Handle("INVITE", [&](const sip::Request& req, std::shared_ptr<sip::ServerTransaction> tx) {
      auto s = cache.ReadInvite(req, tx);
      if (!s) return;
      (void)(*s)->WriteResponse(sip::MakeResponse((*s)->InviteRequest(), 200, "OK"));
    });
    server.Handle("ACK", [&](const sip::Request& req, std::shared_ptr<sip::ServerTransaction> tx) {
      (void)cache.ReadAck(req, tx);
    });

    raw::Udp peer;
    const std::string at = "127.0.0.1:" + std::to_string(peer.Port());
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    const int baseline = Threads();
    std::atomic<int> peak{baseline};
    std::atomic<bool> stop{false};
    std::set<std::string> byes;
    std::thread reader([&] {
      while (!stop) {
        auto got = peer.Receive(100ms);
        if (got && got->starts_with("BYE ")) {
          const auto from = got->find("Call-ID: ");
          if (from != std::string::npos) byes.insert(got->substr(from, got->find('\r', from) - from));
        }
        peak = std::max(peak.load(), Threads());
      }
    });
    const int total = rate * seconds;
    const auto start = Clock::now();
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + i * 1000ms / rate);
      peer.Send(port, Request("INVITE", addr, at, "UDP", "noack-" + std::to_string(i)));
    }
    // The last BYE goes at 64*T1 after its INVITE and runs out 64*T1 later.
    std::this_thread::sleep_for(128 * t1 + 2s);
    stop = true;
    reader.join();
    state.counters["threads_baseline"] = baseline;
    state.counters["threads_peak"] = peak.load();
    state.counters["invites"] = total;
    state.counters["byes"] = static_cast<double>(byes.size());
    listening.reset();
    ua->Close();
  }
}

void BM_HeapAfterSilence(benchmark::State& state) {
  const int rate = Env("TOVU_SIP_LEFTOVERS_OPTIONS_RATE", 4000);
  const int seconds = Env("TOVU_SIP_LEFTOVERS_OPTIONS_SECONDS", 20);
  const int silence = Env("TOVU_SIP_LEFTOVERS_SILENCE_SECONDS", 40);
  for (auto _ : state) {
    auto ua = *sip::UserAgent::Create({.name = "Tovu-Leftovers",
                                       .tls = {},
                                       .timers = {},
                                       .limits = {},
                                       .handler_threads = 8,
                                       .handler_queue = 4096,
                                       .log = tovu::base::Logger()});
    sip::Server server(ua);
    server.Handle("OPTIONS", [](const sip::Request& req, std::shared_ptr<sip::ServerTransaction> tx) {
      (void)tx->Respond(sip::MakeResponse(req, 200));
    });
    auto listening = std::move(*server.Listen("udp", "127.0.0.1:0"));
    const std::string addr = listening->Bound();
    const auto port = static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    const std::size_t before = HeapKiB();

    raw::Tcp tcp(port);
    raw::Udp udp;
    const std::string tcp_at = "127.0.0.1:" + std::to_string(tcp.Port());
    const std::string udp_at = "127.0.0.1:" + std::to_string(udp.Port());
    std::atomic<bool> stop{false};
    std::thread drain([&] {  // the answers are read, so that the stream never stalls
      while (!stop) {
        (void)tcp.Receive(50ms);
        (void)udp.Receive(1ms);
      }
    });
    const int ticks = seconds * 100;  // bursts every 10 ms
    const auto start = Clock::now();
    int n = 0;
    for (int t = 0; t < ticks; ++t) {
      std::this_thread::sleep_until(start + t * 10ms);
      std::string burst;
      for (int k = 0; k < rate / 100; ++k, ++n) {
        burst += Request("OPTIONS", addr, tcp_at, "TCP", "opt-t" + std::to_string(n));
        if (k % 4 == 0) udp.Send(port, Request("OPTIONS", addr, udp_at, "UDP", "opt-u" + std::to_string(n)));
      }
      (void)tcp.Send(burst);
    }
    std::this_thread::sleep_for(500ms);  // the last answers leave
    const std::size_t end = HeapKiB();
    std::this_thread::sleep_for(std::chrono::seconds(silence));
    malloc_trim(0);
    const std::size_t after = HeapKiB();
    stop = true;
    drain.join();
    state.counters["heap_before_kib"] = static_cast<double>(before);
    state.counters["heap_end_of_stream_kib"] = static_cast<double>(end);
    state.counters["heap_after_silence_kib"] = static_cast<double>(after);
    state.counters["options"] = n;
    listening.reset();
    ua->Close();
  }
}

}  // namespace

BENCHMARK(BM_UnacknowledgedInvites)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HeapAfterSilence)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
