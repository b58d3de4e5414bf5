// Page calls from many threads at once, through the dispatcher's pool,
// while the bus forwards events and the desktop side calls hooks; and what
// the bridge writes to the log while secrets pass through it.
#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/vorsa/messaging/messaging.hpp"
#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/shared/eventbus/eventbus.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ts = testsupport;

class DispatchConcurrencyTest : public testing::BridgeFixture {
 protected:
  DispatchConcurrencyTest() {
    AddAccount(ts::TestAccount(1));
    d.Bus = bus;  // events leave from the bus's own worker
    d.Focus.MaxConcurrent = -1;
  }

  // Runs one call through the pool and waits for its reply.
  Json Submit(Dispatcher& disp, std::string op, std::string args) {
    std::promise<Reply> done;
    auto reply = done.get_future();
    disp.Submit(std::move(op), std::move(args), [&done](Reply r) { done.set_value(std::move(r)); });
    if (reply.wait_for(ts::kWaitTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "no reply";
      return Json();
    }
    Reply r = reply.get();
    EXPECT_FALSE(r.Rejected) << r.Json;
    return r.Rejected ? Json() : Json::parse(r.Json);
  }

  std::shared_ptr<eventbus::Bus> bus = std::make_shared<eventbus::Bus>(f.Log());
};

TEST_F(DispatchConcurrencyTest, EightThreadsCallWhileEventsFlow) {
  Start();
  Dispatcher disp(*app, 2);  // fewer workers than callers: the pool grows

  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  constexpr int kMarkers = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Json placed = Submit(disp, "PlaceCall", R"(["", "60)" + std::to_string(10 + t) + R"(", "dialer-key"])");
        if (placed["ok"] != true) {
          ++failures;
          continue;
        }
        const std::string callID = placed["data"]["callId"];
        f.Sip->Answer(*registry->Dialog(call::ID(callID)));  // the far end answers on this thread
        const std::string id = "[\"" + callID + "\"]";
        // Another thread's resume may put this call on hold meanwhile (one
        // active call at a time), so these may fail, but only as refusals.
        for (const char* op : {"HoldCall", "ResumeCall", "MuteCall", "UnmuteCall"}) {
          Json r = Submit(disp, op, id);
          if (r["ok"] != true && !r["error"]["code"].get<std::string>().starts_with("CALL_")) ++failures;
        }
        if (Submit(disp, "Snapshot", "[]")["ok"] != true) ++failures;
        if (Submit(disp, "SetDnd", t % 2 ? R"(["reject486"])" : R"(["off"])")["ok"] != true) ++failures;
        if (Submit(disp, "HangupCall", id)["ok"] != true) ++failures;
      }
    });
  }
  auto publishMarker = [&](int i) {
    bus->Publish(std::make_shared<messaging::EventMessageReceived>("A1", "6002", std::to_string(i), "hi",
                                                                    ts::FakeClock::DefaultStart()));
  };
  // Meanwhile the desktop side calls hooks and another component publishes.
  std::thread desktop([&] {
    for (int i = 0; i + 1 < kMarkers; ++i) {
      publishMarker(i);
      if (i % 20 == 0) {
        app->OnRegistrationStateChanged({ts::TestULID(1), true, 200, "OK", std::nullopt, std::nullopt});
        app->SetMCPRuntime("https://127.0.0.1:8766/mcp", "t" + std::to_string(i));
        app->SetMeetMeRooms({{std::to_string(i), "room"}});
      }
    }
  });
  for (auto& c : callers) c.join();
  desktop.join();
  EXPECT_EQ(failures.load(), 0);

  // The last marker, published once everything else is: it arrives, and the
  // markers that arrived did so in the order they were published. A full
  // queue drops its oldest events, so a marker followed by a queue's worth of
  // the callers' events may be gone, and only one published last must arrive.
  publishMarker(kMarkers - 1);
  const std::string last = std::to_string(kMarkers - 1);
  ASSERT_TRUE(shell->WaitFor([&](const testing::RecordingShell::Event& e) {
    return e.Name == "message:received" && Json::parse(e.Payload)["messageId"] == last;
  })) << "events dropped by the bus: " << bus->Dropped();
  int previous = -1;
  for (const Json& p : shell->Payloads("message:received")) {
    const int n = std::stoi(p["messageId"].get<std::string>());
    EXPECT_GT(n, previous);
    previous = n;
  }
  EXPECT_EQ(registry->Len(), 0);
}

TEST_F(DispatchConcurrencyTest, SecretsPassingThroughAreNeverLogged) {
  const std::string password = "hunter2-secret-pw";
  const std::string token = "K7qZbF1s9wXoTn3Lr5aPd2Yv8cHe0uJmQiGk4BtRyWl";
  Start();
  Dispatcher disp(*app);
  app->SetMCPRuntime("https://127.0.0.1:8766/mcp", token);

  Submit(disp, "SaveAccount",
         R"(["", "Office", "6001", "pbx.example.com", "", "", "", "udp", 300, 30, "", ")" + password + R"("])");
  Json snap = Submit(disp, "Snapshot", "[]");
  EXPECT_EQ(snap["data"]["mcp"]["token"], token);  // it did pass through
  // Rejected calls carrying the secret in the wrong place.
  for (const std::string& args : {R"([{"password": ")" + password + R"("}])", "[\"" + password + "\", true, 3, 4]"}) {
    std::promise<Reply> done;
    auto reply = done.get_future();
    disp.Submit("HoldCall", args, [&done](Reply r) { done.set_value(std::move(r)); });
    ASSERT_EQ(reply.wait_for(ts::kWaitTimeout), std::future_status::ready);
    Reply r = reply.get();
    EXPECT_TRUE(r.Rejected);
    EXPECT_THAT(r.Json, Not(HasSubstr(password)));
  }
  // Events go out through the same paths.
  Submit(disp, "PlaceCall", R"(["", "6002", "dialer-key"])");
  ASSERT_TRUE(shell->WaitForEvents(1));

  ASSERT_FALSE(f.LogRecords.Records().empty());
  for (const base::Record& r : f.LogRecords.Records()) {
    std::string line = r.message;
    for (const base::Attr& a : r.attrs) line += " " + a.key + "=" + base::LogValueText(a.value);
    EXPECT_THAT(line, Not(HasSubstr(token))) << line;
    EXPECT_THAT(line, Not(HasSubstr(password))) << line;
  }
}

}  // namespace
}  // namespace tovu::uibridge
