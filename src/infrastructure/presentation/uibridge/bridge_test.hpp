// Shared by the package's tests: a shell that records what reaches the
// window, a resolver fake, and a fixture that builds App over the real
// call-control use cases and the port fakes.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/vorsa/accounts/fakes_test.hpp"
#include "application/vorsa/usecase/sip_events.hpp"
#include "application/vorsa/usecase/testfixture.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::uibridge::testing {

namespace ts = testsupport;

// Records wire events and window requests in one ordered log:
// "event <name>", "unminimise", "show", "keepAbove on", "keepAbove off",
// "quit".
class RecordingShell final : public Shell {
 public:
  struct Event {
    std::string Name;
    std::string Payload;
  };

  void EmitEvent(std::string_view name, std::string_view payloadJson) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(name), std::string(payloadJson)});
      log_.push_back("event " + std::string(name));
    }
    cv_.notify_all();
  }
  void Unminimise() override { Note("unminimise"); }
  void Show() override { Note("show"); }
  void SetKeepAbove(bool above) override { Note(above ? "keepAbove on" : "keepAbove off"); }
  void Quit() override { Note("quit"); }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  // The payloads of the events named `name`, parsed.
  std::vector<Json> Payloads(std::string_view name) const {
    std::vector<Json> out;
    for (const Event& e : Events()) {
      if (e.Name == name) out.push_back(e.Payload.empty() ? Json() : Json::parse(e.Payload));
    }
    return out;
  }
  bool WaitForEvents(std::size_t n, std::chrono::nanoseconds timeout = ts::kWaitTimeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
  }
  // Waits until an event matching pred has been emitted.
  bool WaitFor(const std::function<bool(const Event&)>& pred,
               std::chrono::nanoseconds timeout = ts::kWaitTimeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return std::any_of(events_.begin(), events_.end(), pred); });
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    log_.clear();
  }

 private:
  void Note(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> log_;
};

// Names the peers it was told about.
class MapResolver final : public vorsa::port::ContactResolver {
 public:
  void Add(std::string peer, vorsa::port::ContactRef ref) {
    std::lock_guard lock(mu_);
    refs_[std::move(peer)] = std::move(ref);
  }
  std::optional<vorsa::port::ContactRef> ResolvePeer(const base::Context&, std::string_view peer) override {
    std::lock_guard lock(mu_);
    auto it = refs_.find(std::string(peer));
    if (it == refs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, vorsa::port::ContactRef> refs_;
};

// App over the real use cases, the port fakes (the call-control fixture's
// record `d`) and the real account service over the fake repository. The fake bus delivers synchronously, so wire
// events have left once the publishing call returns. The SIP fake reports
// to the real SIP event intake: a test plays the far end through f.Sip.
class BridgeFixture : public usecase::testing::DepsFixture {
 protected:
  BridgeFixture() {
    // The base fixture's account is the tests' to add.
    (void)f.Accounts->Delete(base::Context::Background(), account::ID(ts::TestULID(1)));
    d.Policies = policies;
    intake = std::make_shared<usecase::SipEvents>(d);
    f.Sip->Attach(*intake);  // by reference: the intake holds the fake

    accounts::Deps ad;
    ad.Repo = f.Accounts;
    ad.Secrets = secrets;
    ad.Lines = std::make_shared<accounts::testing::FakeLines>();
    ad.UoW = f.UoW;
    ad.Clock = f.Clock;
    ad.IDs = f.IDs;
    ad.Bus = f.Bus;
    ad.Log = f.Log();
    accountService = std::make_shared<accounts::Service>(ad);
  }

  // The record a test starts from: every service of this fixture, the
  // mirrors at plain values.
  BridgeDeps Deps() {
    BridgeDeps b;
    b.Calls = d;
    b.Log = f.Log();
    b.Accounts = accountService;
    b.Voicemail = voicemail;
    b.Resolver = resolver;
    return b;
  }

  // Puts an account into the repository and refreshes the service's default.
  void AddAccount(const account::SipAccount& a) {
    f.Accounts->Put(a);
    accountService->Refresh(base::Context::Background());
  }

  App& Start(BridgeDeps deps) {
    app = std::make_unique<App>(std::move(deps));
    app->Startup(base::Context::Background(), shell);
    return *app;
  }
  App& Start() { return Start(Deps()); }

  // The envelope of a page call that was not rejected.
  Json Call(std::string_view op, std::string_view args = "[]") {
    Reply r = app->Invoke(op, args);
    EXPECT_FALSE(r.Rejected) << op << ": " << r.Json;
    return r.Rejected ? Json() : Json::parse(r.Json);
  }

  std::shared_ptr<usecase::PolicyStore> policies = std::make_shared<usecase::PolicyStore>();
  std::shared_ptr<usecase::VoicemailStatus> voicemail = std::make_shared<usecase::VoicemailStatus>(f.Bus, f.Clock);
  std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
  std::shared_ptr<accounts::testing::FakeSecrets> secrets = std::make_shared<accounts::testing::FakeSecrets>();
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<usecase::SipEvents> intake;
  std::shared_ptr<accounts::Service> accountService;
  std::unique_ptr<App> app;
};

// Equality of JSON with the expected text, key order included; the message
// shows both as text.
inline ::testing::AssertionResult SameJson(const Json& got, std::string_view want) {
  const Json w = Json::parse(want);
  if (Dump(got) == Dump(w)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n got: " << Dump(got) << "\nwant: " << Dump(w);
}

}  // namespace tovu::uibridge::testing
