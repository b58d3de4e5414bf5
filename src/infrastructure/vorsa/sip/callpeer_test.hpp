// An adapter on loopback for the call tests: listening on 127.0.0.1 at a
// free port, advertising 127.0.0.1; and readers of the dialog changes a
// test sink got. Used by the tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "infrastructure/vorsa/sip/sip.hpp"
#include "testsupport/fakes.hpp"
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

// The dialog changes the sink got for one handle, in order.
inline std::vector<port::DialogStateChange> ChangesOf(const testsupport::FakeSipEventSink& sink,
                                                      const std::string& h) {
  std::vector<port::DialogStateChange> out;
  for (const auto& c : sink.DialogChanges()) {
    if (c.Dialog == h) out.push_back(c);
  }
  return out;
}

inline std::vector<port::DialogEventKind> KindsOf(const testsupport::FakeSipEventSink& sink, const std::string& h) {
  std::vector<port::DialogEventKind> out;
  for (const auto& c : ChangesOf(sink, h)) out.push_back(c.Kind);
  return out;
}

// Whether the sink gets a change of kind k for h within `limit`.
inline bool WaitKind(const testsupport::FakeSipEventSink& sink, const std::string& h, port::DialogEventKind k,
                     std::chrono::nanoseconds limit) {
  return sink.WaitUntil(
      [&] {
        auto ks = KindsOf(sink, h);
        return std::find(ks.begin(), ks.end(), k) != ks.end();
      },
      limit);
}

}  // namespace tovu::vorsa::sip::callpeer
