// A user agent built on the SIP stack under SIPp's load on loopback: calls
// (INVITE, 200, ACK, BYE) over UDP and TCP and an OPTIONS stream over UDP,
// optionally while hostile peers run beside it (invalid and random
// datagrams, 64 KB datagrams, 70 KB streams, a client that never reads,
// slow senders, idle connections). Counters: calls made and failed (SIPp's
// verdict), requests the stack refused (503) or dropped, connections it
// closed. Bounded in time; loopback only.
//
// BesideNonReaders: the calls of one well-behaved peer beside a flood of
// TCP peers that send OPTIONS as fast as they can and never read an answer
// (each reconnects when cut off, as a scanner would); counters as above.
//
//   TOVU_SIP_LOAD_RATE     calls or OPTIONS per second (default 500; OPTIONS: twice that)
//   TOVU_SIP_LOAD_SECONDS  length of each run (default 10)
//   TOVU_SIP_LOAD_HOSTILE  1: run the hostile peers beside the load
//   TOVU_SIP_LOAD_NONREADERS  peers that never read, for BesideNonReaders (default 64)
//
// Skips (with the reason) when SIPp is not installed.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/sip/sip.hpp"
#include "platform/sip/ua/rawpeer.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "platform/sip/ua/ua.hpp"

namespace sip = tovu::platform::sip;
namespace tp = sip::testpeer;
namespace raw = sip::rawpeer;
using namespace std::chrono_literals;

namespace {

int Env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The user agent under load: answers INVITE, BYE and OPTIONS 200 at once.
struct Agent {
  std::shared_ptr<sip::UserAgent> ua;
  std::unique_ptr<sip::Server> server;
  std::unique_ptr<sip::Listening> listening;

  Agent() {
    ua = *sip::UserAgent::Create({.name = "Tovu-Load", .tls = {}, .timers = {}, .limits = {}, .handler_threads = 16,
                                  .handler_queue = 4096, .log = tovu::base::Logger()});
    server = std::make_unique<sip::Server>(ua);
    auto answer = [](const sip::Request& req, std::shared_ptr<sip::ServerTransaction> tx) {
      sip::Response resp = sip::MakeResponse(req, 200);
      if (req.method == "INVITE") resp.headers.Append("Contact", "<sip:load@127.0.0.1>");
      (void)tx->Respond(std::move(resp));
    };
    for (const char* m : {"INVITE", "BYE", "OPTIONS"}) server->Handle(m, answer);
    server->Handle("ACK", [](const sip::Request&, std::shared_ptr<sip::ServerTransaction>) {});
    listening = std::move(*server->Listen("udp", "127.0.0.1:0"));
  }
  ~Agent() {
    listening.reset();
    ua->Close();
  }
};

// Hostile peers, each on a thread of its own until stopped.
class Hostile {
 public:
  explicit Hostile(std::uint16_t port) {
    Spawn([port](const std::atomic<bool>& stop) {  // invalid requests, random and oversized datagrams
      raw::Udp u;
      std::mt19937 rng(7);
      std::string junk(65000, 'x');
      const std::string bad = "INVITE sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(u.Port()) +
                              ";branch=z9hG4bKbad\r\nCall-ID: a\r\nCall-ID: b\r\nCSeq: 1 INVITE\r\n\r\n";
      while (!stop) {
        u.Send(port, bad);
        for (char& c : junk) c = static_cast<char>(rng());
        u.Send(port, std::string_view(junk).substr(0, rng() % 1400));
        u.Send(port, junk);
        while (u.Receive(0ms)) {
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    Spawn([port](const std::atomic<bool>& stop) {  // 70 KB streams
      while (!stop) {
        raw::Tcp t(port);
        t.Send("OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nX: " + std::string(70000, 'y'));
        t.Closed(200ms);
      }
    });
    Spawn([port](const std::atomic<bool>& stop) {  // a client that never reads
      for (std::uint64_t n = 0; !stop;) {
        raw::Tcp t(port);
        auto opt = [&n] {
          std::string b = std::to_string(++n);
          return "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bKhog" + b +
                 "\r\nFrom: <sip:h@h>;tag=1\r\nTo: <sip:x@x>\r\nCall-ID: hog" + b +
                 "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
        };
        while (!stop && t.Send(opt())) {
        }
        std::this_thread::sleep_for(500ms);  // cut off: comes back, as a scanner would
      }
    });
    Spawn([port](const std::atomic<bool>& stop) {  // 20 slow senders and 300 idle connections
      std::vector<std::unique_ptr<raw::Tcp>> slow, idle;
      for (int i = 0; i < 20; ++i) slow.push_back(std::make_unique<raw::Tcp>(port));
      for (int i = 0; i < 300; ++i) idle.push_back(std::make_unique<raw::Tcp>(port));
      const std::string msg = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\n";
      for (std::size_t n = 0; !stop; ++n) {
        for (auto& s : slow) s->Send(msg.substr(n % msg.size(), 1));
        for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
        // Closed ones come back, as a scanner's would.
        for (auto& s : slow) {
          if (s->Closed(0ms)) s = std::make_unique<raw::Tcp>(port);
        }
        for (auto& s : idle) {
          if (s->Closed(0ms)) s = std::make_unique<raw::Tcp>(port);
        }
      }
    });
  }
  ~Hostile() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  template <class F>
  void Spawn(F f) {
    threads_.emplace_back([this, f] { f(stop_); });
  }
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// TCP peers that send OPTIONS without end and never read, each on a thread
// of its own until stopped.
class NonReaders {
 public:
  NonReaders(std::uint16_t port, int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, i] {
        std::uint64_t n = 0;
        while (!stop_) {
          raw::Tcp t(port);
          if (!t.Connected()) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          ++connections_;
          timeval tv{.tv_sec = 0, .tv_usec = 200000};  // a stalled send wakes up to look at stop_
          ::setsockopt(t.Fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          std::string pending;
          while (!stop_) {
            if (pending.empty()) {
              const std::string b = std::to_string(i) + "-" + std::to_string(++n);
              pending = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:9;branch=z9hG4bKnr" + b +
                        "\r\nFrom: <sip:h@h>;tag=1\r\nTo: <sip:x@x>\r\nCall-ID: nr" + b +
                        "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
            }
            ssize_t sent = ::send(t.Fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
            if (sent > 0) {
              pending.erase(0, static_cast<std::size_t>(sent));
            } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
              continue;  // held up: the server stopped reading us
            } else {
              break;  // cut off: come back
            }
          }
        }
      });
    }
  }
  ~NonReaders() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  std::uint64_t Connections() const { return connections_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> connections_{0};
  std::vector<std::thread> threads_;
};

void Run(benchmark::State& state, const std::string& transport, bool options, int nonreaders = 0) {
  auto sipp = tp::Find("sipp");
  if (!sipp) {
    state.SkipWithError("sipp (Debian package sip-tester) is not installed");
    return;
  }
  const int rate = Env("TOVU_SIP_LOAD_RATE", 500) * (options ? 2 : 1);
  const int seconds = Env("TOVU_SIP_LOAD_SECONDS", 10);
  for (auto _ : state) {
    Agent agent;
    std::unique_ptr<Hostile> hostile;
    if (Env("TOVU_SIP_LOAD_HOSTILE", 0) == 1) {
      hostile = std::make_unique<Hostile>(agent.listening->Port());
    }
    std::unique_ptr<NonReaders> flood;
    if (nonreaders > 0) flood = std::make_unique<NonReaders>(agent.listening->Port(), nonreaders);
    if (hostile || flood) std::this_thread::sleep_for(2s);  // SIPp connects while the attack runs
    tp::TempDir dir;
    std::vector<std::string> argv = {*sipp, "127.0.0.1:" + std::to_string(agent.listening->Port()),
                                     "-i", "127.0.0.1", "-p", std::to_string(tp::FreePort()),
                                     "-t", transport == "UDP" ? "u1" : "t1",
                                     "-r", std::to_string(rate), "-m", std::to_string(rate * seconds),
                                     "-l", std::to_string(rate * 4), "-nostdin", "-timeout",
                                     std::to_string(seconds + 30), "-timeout_error", "-d", "0",
                                     "-trace_stat", "-stf", (dir.path() / "stat.csv").string()};
    if (options) {
      argv.insert(argv.end(), {"-sf", std::string(TOVU_SIP_LOAD_LAB_DIR) + "/uac_options.xml"});
    } else {
      argv.insert(argv.end(), {"-sn", "uac"});
    }
    tp::Process p(argv, dir.path() / "sipp.log", dir.path());
    int code = p.Wait(std::chrono::seconds(seconds + 60));
    if (code != 0) {  // what SIPp said about it, for the reader of the run
      std::string said = tp::ReadFile(dir.path() / "sipp.log");
      std::fprintf(stderr, "sipp exited %d:\n%s\n", code, said.substr(said.size() > 2000 ? said.size() - 2000 : 0).c_str());
    }
    hostile.reset();
    const double flood_connections = flood ? static_cast<double>(flood->Connections()) : 0;
    flood.reset();
    // The last line of SIPp's statistics: successful and failed calls.
    std::string stat = tp::ReadFile(dir.path() / "stat.csv");
    auto last = stat.rfind('\n', stat.size() - 2);
    std::string header = stat.substr(0, stat.find('\n'));
    std::string row = stat.substr(last == std::string::npos ? 0 : last + 1);
    auto column = [&](const std::string& name) -> double {
      std::size_t idx = 0, pos = 0;
      for (std::size_t at = 0; (at = header.find(';', pos)) != std::string::npos; pos = at + 1, ++idx) {
        if (header.substr(pos, at - pos) == name) break;
      }
      std::size_t c = 0, p2 = 0;
      for (; c < idx; ++c) p2 = row.find(';', p2) + 1;
      return std::atof(row.c_str() + p2);
    };
    auto stats = agent.ua->Stats();
    state.counters["sipp_exit"] = code;
    state.counters["calls_ok"] = column("SuccessfulCall(C)");
    state.counters["calls_failed"] = column("FailedCall(C)");
    // Why: an unexpected answer (a 503), UDP retransmissions run out, the
    // TCP connection failed; calls SIPp had not finished when it gave up.
    state.counters["failed_unexpected"] = column("FailedUnexpectedMessage(C)");
    state.counters["failed_retrans"] = column("FailedMaxUDPRetrans(C)");
    state.counters["failed_tcp"] = column("FailedTcpConnect(C)") + column("FailedTcpClosed(C)");
    state.counters["calls_unfinished"] =
        std::max(0.0, rate * seconds - column("SuccessfulCall(C)") - column("FailedCall(C)"));
    state.counters["refused_503"] = static_cast<double>(stats.transactions.refused + stats.busy);
    state.counters["busy_503"] = static_cast<double>(stats.busy);  // every handler busy (the rest: no room)
    state.counters["dropped"] = static_cast<double>(stats.transactions.dropped);
    state.counters["unreadable_answered"] = static_cast<double>(stats.transport.answered_unreadable);
    state.counters["unreadable_dropped"] = static_cast<double>(stats.transport.dropped_unreadable);
    if (nonreaders > 0) state.counters["nonreader_conns"] = flood_connections;
    state.counters["reads_paused"] = static_cast<double>(stats.transport.reads_paused);
    state.counters["conns_closed"] = static_cast<double>(stats.transport.connections_timed_out +
                                                         stats.transport.connections_evicted +
                                                         stats.transport.connections_overflowed);
  }
}

void BM_CallsUdp(benchmark::State& state) { Run(state, "UDP", false); }
void BM_CallsTcp(benchmark::State& state) { Run(state, "TCP", false); }
void BM_OptionsUdp(benchmark::State& state) { Run(state, "UDP", true); }
void BM_CallsUdpBesideNonReaders(benchmark::State& state) {
  Run(state, "UDP", false, Env("TOVU_SIP_LOAD_NONREADERS", 64));
}
void BM_CallsTcpBesideNonReaders(benchmark::State& state) {
  Run(state, "TCP", false, Env("TOVU_SIP_LOAD_NONREADERS", 64));
}

BENCHMARK(BM_CallsUdp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CallsTcp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_OptionsUdp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CallsUdpBesideNonReaders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CallsTcpBesideNonReaders)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
