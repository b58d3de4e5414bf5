// A SIP server of the project's stack on loopback, serving the handlers a
// test gives; stopped when the object goes. Used by the tests only.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <string>

#include "base/task.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "platform/sip/ua/ua.hpp"

namespace tovu::vorsa::sip::testserver {

class LoopbackServer {
 public:
  // network: "udp" (UDP and TCP on one port) or "tcp".
  LoopbackServer(const std::string& network, const std::map<std::string, platform::sip::Handler>& handlers)
      : ua_(*platform::sip::UserAgent::Create({})), server_(ua_) {
    for (const auto& [method, h] : handlers) server_.Handle(method, h);
    std::promise<std::string> ready;
    auto bound = ready.get_future();
    task_ = base::Task(base::Context::Background(), [this, network, &ready](const base::Context& ctx) {
      auto r = server_.ListenAndServe(ctx, network, "127.0.0.1:0", [&](const std::string& b) { ready.set_value(b); });
      if (!r) ready.set_value("");
    });
    addr_ = bound.get();
  }
  ~LoopbackServer() {
    task_.Stop();
    ua_->Close();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "127.0.0.1:port"; empty when it could not listen.
  const std::string& Addr() const { return addr_; }

 private:
  std::shared_ptr<platform::sip::UserAgent> ua_;
  platform::sip::Server server_;
  base::Task task_;
  std::string addr_;
};

// An adapter on loopback: LocalIP 127.0.0.1, listener at 127.0.0.1:0 (once
// Listen is called), the secret resolver answering `secret`.
inline base::Result<std::shared_ptr<Adapter>> LoopbackAdapter(port::SipEventSink* sink, base::Logger log,
                                                              std::shared_ptr<DnsLookups> dns = nullptr,
                                                              std::optional<platform::sip::TlsConfig> tls = {},
                                                              std::string secret = "") {
  Deps deps;
  deps.Sink = sink;
  deps.Secret = [secret](std::string_view) -> base::Result<std::string> { return secret; };
  deps.Logger = std::move(log);
  deps.Dns = std::move(dns);
  Config cfg;
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.LocalIP = "127.0.0.1";
  cfg.TLS = std::move(tls);
  return Adapter::New(base::Context::Background(), std::move(deps), std::move(cfg));
}

}  // namespace tovu::vorsa::sip::testserver
