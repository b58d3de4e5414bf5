// Test DNS: an in-memory fake of the look-ups, and dnsmasq on loopback
// serving records the test gives. Used by the tests only.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "infrastructure/vorsa/sip/resolve.hpp"
#include "platform/sip/ua/testpeer.hpp"

namespace tovu::vorsa::sip::testdns {

namespace tp = platform::sip::testpeer;
using namespace std::chrono_literals;

// Answers look-ups from the two public maps and keeps a log of every question, including those
// that fail. A test fills the maps before look-ups can run on other threads: the look-ups read
// them under mu_, but the test's own writes to them take no lock.
class FakeDns final : public DnsLookups {
 public:
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, std::vector<SrvRecord>> srv;  // by "_sip._udp.name"

  // The question is logged before the map is searched, so a miss shows in Asked() too. The host
  // must match its key exactly, letter case included.
  base::Result<std::vector<std::string>> LookupIPAddr(const base::Context&, std::string_view host) override {
    std::lock_guard lock(mu_);
    asked_.push_back("A " + std::string(host));
    auto it = hosts.find(std::string(host));
    if (it == hosts.end()) return base::Fail(base::Error("Domain name not found"));
    return it->second;
  }
  base::Result<std::vector<SrvRecord>> LookupSRV(const base::Context&, std::string_view service, std::string_view proto,
                                                 std::string_view name) override {
    // "sip", "udp" and "a.test" make "_sip._udp.a.test": this is the key into srv, and Asked()
    // shows it with "SRV " in front.
    std::string q = "_" + std::string(service) + "._" + std::string(proto) + "." + std::string(name);
    std::lock_guard lock(mu_);
    asked_.push_back("SRV " + q);
    auto it = srv.find(q);
    if (it == srv.end()) return base::Fail(base::Error("Domain name not found"));
    return it->second;
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
};

// dnsmasq serving `records` (dnsmasq option lines) on a free loopback port.
class Dnsmasq {
 public:
  // Nothing is thrown when the server cannot run: the reason goes into `failure`, which the test
  // has to check before it uses Server().
  explicit Dnsmasq(const std::string& records) {
    auto prog = tp::Find("dnsmasq");
    if (!prog) {
      failure = "dnsmasq is needed";
      return;
    }
    port = tp::FreePort();
    const passwd* pw = ::getpwuid(::geteuid());
    std::string conf = tp::ReadFile(std::filesystem::path(TOVU_VORSA_SIP_LAB_DIR) / "dnsmasq.conf.in");
    conf = tp::Replace(std::move(conf), "@PORT@", std::to_string(port));
    conf = tp::Replace(std::move(conf), "@USER@", pw ? pw->pw_name : "nobody");
    conf = tp::Replace(std::move(conf), "@RECORDS@", records);
    tp::WriteFile(dir.path() / "dnsmasq.conf", conf);
    // -k keeps dnsmasq in the foreground, so the process held here is the server itself and Stop
    // ends it.
    process = std::make_unique<tp::Process>(
        std::vector<std::string>{*prog, "-k", "-C", (dir.path() / "dnsmasq.conf").string()}, dir.path() / "dns.log",
        dir.path());
    // A started process may not serve yet, hence the wait for its UDP port. On failure the log is
    // read into `failure` first, then the process is dropped, which leaves the destructor nothing
    // to stop.
    if (!process->Started() || !tp::WaitUdp(port, 10s)) {
      failure = "dnsmasq did not start: " + tp::ReadFile(dir.path() / "dns.log");
      process.reset();
    }
  }
  ~Dnsmasq() {
    if (process) process->Stop();
  }
  std::string Server() const { return "127.0.0.1:" + std::to_string(port); }

  // Declared before `process` and so destroyed after it: the server's configuration and log live
  // in this folder.
  tp::TempDir dir;
  std::uint16_t port = 0;
  std::unique_ptr<tp::Process> process;
  std::string failure;
};

}  // namespace tovu::vorsa::sip::testdns
