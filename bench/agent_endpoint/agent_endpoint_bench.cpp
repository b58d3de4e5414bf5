// The agent endpoint on loopback, over the real command layer and call
// control on fake SIP and media ports:
//   - McpHealthRoundTrip: 10,000 tools/call of qiv_health on one kept
//     connection; counters p50_us and p99_us (goal: p99 at most 2 ms);
//   - RestListCalls: 10,000 GET /api/calls; resident memory (kB) and open
//     descriptors before and after (no growth wanted);
//   - StopWith32Streams: Stop with 32 sessions streaming; counter stop_ms
//     (bound: 2,000).
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "infrastructure/presentation/mcp/client_test/fake_phone.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"
#include "infrastructure/presentation/mcp/mcp.hpp"

namespace mcp = tovu::mcp;
namespace base = tovu::base;
using namespace std::chrono_literals;

namespace {

constexpr int kCalls = 10'000;
const std::string kToken = "bench-token";

struct Endpoint {
  Endpoint() {
    mcp::Config cfg;
    cfg.RequireToken = true;
    cfg.Token = kToken;
    cfg.Version = "bench";
    cfg.APIHandler = phone.commands->RESTHandler();
    cfg.Log = base::Logger(std::make_shared<tovu::testsupport::RecordingHandler>());
    server = std::move(*mcp::Server::Start({phone.commands->Toolset()}, cfg));
    port = std::stoi(mcp::SplitHostPort(server->Addr())->Port);
  }
  httplib::Headers Headers(const std::string& session = "") const {
    httplib::Headers h{{"Authorization", "Bearer " + kToken}, {"Accept", "application/json, text/event-stream"}};
    if (!session.empty()) h.emplace("Mcp-Session-Id", session);
    return h;
  }
  std::string Initialize(httplib::Client& cli) const {
    auto r = cli.Post("/mcp", Headers(),
                      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
                      "application/json");
    return r && r->status == 200 ? r->get_header_value("Mcp-Session-Id") : "";
  }

  mcp::clienttest::FakePhone phone;
  std::unique_ptr<mcp::Server> server;
  int port = 0;
};

long ResidentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

int OpenFDs() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the listing's own descriptor
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

void McpHealthRoundTrip(benchmark::State& state) {
  Endpoint ep;
  httplib::Client cli("127.0.0.1", ep.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  const std::string session = ep.Initialize(cli);
  const auto headers = ep.Headers(session);
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qiv_health"}})";
  std::vector<double> us;
  us.reserve(kCalls);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Post("/mcp", headers, body, "application/json");
      const auto t1 = std::chrono::steady_clock::now();
      if (!r || r->status != 200) {
        state.SkipWithError("a call failed");
        return;
      }
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  state.counters["p50_us"] = Percentile(us, 0.50);
  state.counters["p99_us"] = Percentile(us, 0.99);
  state.counters["max_us"] = Percentile(us, 1.0);
}

void RestListCalls(benchmark::State& state) {
  Endpoint ep;
  httplib::Client cli("127.0.0.1", ep.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  for (int i = 0; i < 100; ++i) (void)cli.Get("/api/calls", ep.Headers());  // warm up
  const long rssBefore = ResidentKB();
  const int fdsBefore = OpenFDs();
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      auto r = cli.Get("/api/calls", ep.Headers());
      if (!r || r->status != 200) {
        state.SkipWithError("a request failed");
        return;
      }
    }
  }
  state.counters["rss_kb_before"] = static_cast<double>(rssBefore);
  state.counters["rss_kb_after"] = static_cast<double>(ResidentKB());
  state.counters["fds_before"] = fdsBefore;
  state.counters["fds_after"] = OpenFDs();
}

void StopWith32Streams(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto ep = std::make_unique<Endpoint>();
    std::vector<std::future<void>> streams;
    std::vector<std::shared_ptr<std::promise<void>>> opened;
    for (std::size_t i = 0; i < mcp::Streamable::kMaxSessions; ++i) {
      httplib::Client cli("127.0.0.1", ep->port);
      const std::string session = ep->Initialize(cli);
      auto open = std::make_shared<std::promise<void>>();
      opened.push_back(open);
      streams.push_back(std::async(std::launch::async, [&ep, session, open] {
        httplib::Client c("127.0.0.1", ep->port);
        c.set_read_timeout(60, 0);
        bool first = true;
        (void)c.Get(
            "/mcp", ep->Headers(session),
            [&](const httplib::Response&) {
              open->set_value();
              first = false;
              return true;
            },
            [](const char*, size_t) { return true; });
        if (first) open->set_value();
      }));
    }
    for (auto& o : opened) o->get_future().wait();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
    ep->server->Stop(ctx);
    cancel();
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    for (auto& s : streams) s.wait();
    state.counters["stop_ms"] = std::chrono::duration<double, std::milli>(t1 - t0).count();
    ep.reset();
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(McpHealthRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RestListCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StopWith32Streams)->Iterations(3)->Unit(benchmark::kMillisecond);
