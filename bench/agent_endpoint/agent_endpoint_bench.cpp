// The agent endpoint on loopback, over the real command layer and call
// control on fake SIP and media ports:
//   - McpHealthRoundTrip: 10,000 tools/call of qiv_health on one kept
//     connection; counters p50_us and p99_us (goal: p99 at most 2 ms);
//   - RestListCalls: 10,000 GET /api/calls; resident memory (kB) and open
//     descriptors before and after (no growth wanted);
//   - StopWith32Streams: Stop with 32 sessions streaming; counter stop_ms
//     (bound: 2,000);
//   - SlowSendersAgentServed: 140 connections without the token hold a
//     partial header (all taken by the server) while the agent makes 20
//     requests, each on a new connection with 500 ms to answer; counters
//     served (of 20) and p50_ms of those served;
//   - ChunkedPostWithoutToken: a 100 MB chunked POST without the token;
//     the answer's status, resident memory before and after and its peak
//     (kB);
//   - HugeHeaderSection: 10 MB of header lines of 8 KB without the token;
//     the same counters.
// bench_agent_endpoint_sdk (sdk_health.mjs) measures tools/call through the
// official MCP client over TLS.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "infrastructure/presentation/mcp/client_test/accepted.hpp"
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

// A field of /proc/self/status in kB: "VmRSS", or "VmHWM" (the peak).
long StatusKB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long ResidentKB() { return StatusKB("VmRSS"); }

// Starts the peak anew at the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A blocking loopback connection to the port; -1 when refused.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The status code of the answer on fd; 0 when none came.
int AnswerStatus(int fd) {
  std::string got;
  char buf[512];
  while (got.find("\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

// Sends a request without the token: `head`, then `piece` `times` over
// (until the server stops taking it), then `tail`; reports the answer and
// the memory it cost.
void Unauthorized(benchmark::State& state, const std::string& head, const std::string& piece, int times,
                  const std::string& tail) {
  Endpoint ep;
  const long before = ResidentKB();
  ResetPeak();
  int status = 0;
  double sentMB = 0;
  for (auto _ : state) {
    const int fd = Connect(ep.port);
    bool ok = SendAll(fd, head);
    for (int i = 0; ok && i < times; ++i) {
      ok = SendAll(fd, piece);
      if (ok) sentMB += static_cast<double>(piece.size()) / (1 << 20);
    }
    if (ok) SendAll(fd, tail);
    status = AnswerStatus(fd);
    ::close(fd);
  }
  state.counters["status"] = status;
  state.counters["sent_mb"] = sentMB;
  state.counters["rss_kb_before"] = static_cast<double>(before);
  state.counters["rss_kb_after"] = static_cast<double>(ResidentKB());
  state.counters["rss_kb_peak"] = static_cast<double>(StatusKB("VmHWM"));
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

void SlowSendersAgentServed(benchmark::State& state) {
  auto ep = std::make_unique<Endpoint>();
  std::vector<int> slow;
  for (int i = 0; i < 140; ++i) {
    slow.push_back(Connect(ep->port));
    SendAll(slow.back(), "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    mcp::clienttest::Accepted(ep->port, 20s);
  }
  int served = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    for (int i = 0; i < 20; ++i) {
      httplib::Client cli("127.0.0.1", ep->port);
      cli.set_connection_timeout(0, 500'000);
      cli.set_read_timeout(0, 500'000);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = cli.Get("/api/calls", ep->Headers());
      if (r && r->status == 200) {
        ++served;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    }
  }
  for (int fd : slow) ::close(fd);
  state.counters["slow_senders"] = static_cast<double>(slow.size());
  state.counters["served"] = served;
  state.counters["p50_ms"] = ms.empty() ? 0 : Percentile(ms, 0.50);
}

void ChunkedPostWithoutToken(benchmark::State& state) {
  const std::string piece = fmt::format("{:x}\r\n{}\r\n", 1 << 16, std::string(1 << 16, ' '));
  Unauthorized(state,
               "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n",
               piece, 1600, "0\r\n\r\n");
}

void HugeHeaderSection(benchmark::State& state) {
  Unauthorized(state, "GET /api/calls HTTP/1.1\r\nHost: 127.0.0.1\r\n",
               fmt::format("X-Pad: {}\r\n", std::string(8000, 'a')), 1280, "\r\n");
}

}  // namespace

BENCHMARK(McpHealthRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RestListCalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StopWith32Streams)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(SlowSendersAgentServed)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ChunkedPostWithoutToken)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(HugeHeaderSection)->Iterations(1)->Unit(benchmark::kMillisecond);
