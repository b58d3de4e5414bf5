// A SIP server of the project's stack on loopback, serving the handlers a
// test gives; stopped when the object goes. Used by the tests only.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <string>

#include "base/task.hpp"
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

}  // namespace tovu::vorsa::sip::testserver
