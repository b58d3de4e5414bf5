// An adapter on loopback for the call tests: listening on 127.0.0.1 at a
// free port, advertising 127.0.0.1. Used by the tests only.
#pragma once

#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/sip.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::vorsa::sip::callpeer {

inline std::shared_ptr<Adapter> LoopbackAdapter(port::SipEventSink* sink, testsupport::RecordingHandler& logs,
                                               SecretFunc secret, std::string transport = {}) {
  Deps deps;
  deps.Sink = sink;
  deps.Secret = std::move(secret);
  deps.Logger = logs.Logger();
  Config cfg;
  cfg.LocalIP = "127.0.0.1";
  cfg.ListenAddr = "127.0.0.1:0";
  cfg.Transport = std::move(transport);
  auto a = Adapter::New(base::Context::Background(), std::move(deps), std::move(cfg));
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  if (!a) return nullptr;
  auto st = (*a)->Listen();
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  return *a;
}

}  // namespace tovu::vorsa::sip::callpeer
