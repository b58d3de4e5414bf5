// What the registration line tests share: an adapter on loopback whose
// lines run on a manual scheduler with a fixed jitter, a secret store fake,
// the sink, and every log line the adapter writes (debug included).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "application/shared/port/port.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"

namespace tovu::vorsa::sip::reglab {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;


// A context that ends after d (its cancel function is kept to the end).
inline base::Context Within(std::chrono::milliseconds d) {
  static std::mutex mu;
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(kBg, d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

// The password a store error carries as its payload: it must never show.
struct LeakyPayload {
  std::string secret;
};

// The secret store port over a map; counts reads.
class FakeSecrets final : public shared::port::SecretStore {
 public:
  base::Status Delete(std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return {};
  }
  base::Result<std::string> Get(std::string_view key) override {
    std::lock_guard lock(mu_);
    ++reads_;
    auto it = values_.find(std::string(key));
    if (it == values_.end()) {
      return base::Fail(base::Error("keyring locked").WithPayload(LeakyPayload{fail_payload_}));
    }
    return it->second;
  }
  base::Status Put(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(value);
    return {};
  }
  int Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }
  void FailWith(std::string payload) {
    std::lock_guard lock(mu_);
    fail_payload_ = std::move(payload);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
  std::string fail_payload_;
  int reads_ = 0;
};

class Harness {
 public:
  Harness() = default;
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() { Close(); }

  void Start(std::optional<psip::TlsConfig> tls = {}) {
    auto json = std::make_shared<base::JsonHandler>(
        [this](std::string_view line) {
          std::lock_guard lock(log_mu_);
          log_.emplace_back(line);
        },
        base::Level::Debug);
    Deps deps;
    deps.Sink = &sink;
    deps.Presence = &sink;
    deps.Secret = [this](std::string_view ref) { return secrets.Get(ref); };
    deps.Logger = base::Logger(json);
    deps.Scheduler = &sched;
    deps.Random = [] { return 0.5; };  // back-off waits are exactly 1 s, 2 s, 4 s ...
    auto made = Adapter::New(kBg, deps, {.UserAgent = "", .ListenAddr = "127.0.0.1:0", .LocalIP = "127.0.0.1",
                                         .Transport = "", .TLS = std::move(tls), .StunServer = ""});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    adapter = *made;
    ASSERT_TRUE(adapter->Listen().has_value());
  }

  void Close() {
    if (!adapter) return;
    adapter->UnregisterAll(Within(3s));
    adapter->Stop();
    adapter.reset();
  }

  // Waits until the sink holds n registration reports and returns them.
  std::vector<port::RegStateChange> Reports(std::size_t n) {
    EXPECT_TRUE(sink.WaitUntil([&] { return sink.Registrations().size() >= n; }, 30s))
        << "reports: " << sink.Registrations().size() << " of " << n;
    return sink.Registrations();
  }

  // Waits until the lines have exactly n timers set (they are waiting).
  bool Timers(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (sched.Pending() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::vector<std::string> LogLines() const {
    std::lock_guard lock(log_mu_);
    return log_;
  }
  // The labels of the SIP trace records, in order.
  std::vector<std::string> TraceLabels() const {
    constexpr std::string_view kMsg = "\"msg\":\"sip trace: ";
    std::vector<std::string> out;
    for (const std::string& line : LogLines()) {
      auto at = line.find(kMsg);
      if (at == std::string::npos) continue;
      at += kMsg.size();
      out.push_back(line.substr(at, line.find('"', at) - at));
    }
    return out;
  }

  testsupport::ManualScheduler sched;
  testsupport::FakeSipEventSink sink;
  FakeSecrets secrets;
  std::shared_ptr<Adapter> adapter;

 private:
  mutable std::mutex log_mu_;
  std::vector<std::string> log_;
};

// SIPp playing one scenario from lab/sipp once, on a free UDP port: as a
// server when no remote is given, else sending to the remote.
class Sipp {
 public:
  explicit Sipp(std::string program) : program_(std::move(program)) {}
  ~Sipp() {
    if (proc_) proc_->Stop();
  }

  void Start(const std::string& scenario, const std::string& remote = {}) {
    scenario_ = scenario;
    port_ = tp::FreePort();
    std::vector<std::string> argv{program_, "-sf", (kLab / "sipp" / scenario).string(), "-i", "127.0.0.1", "-p",
                                  std::to_string(port_), "-t", "u1", "-m", "1", "-nostdin", "-trace_err",
                                  "-error_file", (dir_.path() / "errors.log").string()};
    if (!remote.empty()) argv.push_back(remote);
    proc_ = std::make_unique<tp::Process>(argv, dir_.path() / "sipp.log", dir_.path());
    EXPECT_TRUE(proc_->Started());
    if (remote.empty()) {
      EXPECT_TRUE(tp::WaitUdp(port_, 5s));
    }
  }
  std::uint16_t Port() const { return port_; }
  // SIPp ran its scenario to the end without an error.
  void ExpectDone(std::chrono::milliseconds limit = 10s) {
    ASSERT_TRUE(proc_);
    EXPECT_EQ(proc_->Wait(limit), 0) << scenario_ << ":\n"
                                     << tp::ReadFile(dir_.path() / "sipp.log")
                                     << tp::ReadFile(dir_.path() / "errors.log");
  }

 private:
  std::string program_;
  tp::TempDir dir_;
  std::uint16_t port_ = 0;
  std::string scenario_;
  std::unique_ptr<tp::Process> proc_;
};

inline port::AccountSnapshot Account(std::string id, const std::string& registrar, std::string transport = "udp",
                                     std::string user = "alice") {
  return {.AccountID = id,
          .AOR = "sip:" + user + "@127.0.0.1",
          .AuthUsername = user,
          .SecretRef = "secret/" + id,
          .Registrar = registrar,
          .OutboundProxy = "",
          .Transport = std::move(transport),
          .ExpiresSeconds = 300,
          .KeepAliveSeconds = 3600,
          .UserAgent = ""};
}

}  // namespace tovu::vorsa::sip::reglab
