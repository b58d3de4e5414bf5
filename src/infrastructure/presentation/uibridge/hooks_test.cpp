// The start of App and the hooks of the desktop side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/uibridge/bridge_test.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using testing::SameJson;
namespace ts = testsupport;

class HooksTest : public testing::BridgeFixture {};

// A store that can be read but not written. Update counts the attempt and fails without running
// the change it was given.
class FailingSettings final : public shared::port::SettingsStore {
 public:
  base::Result<shared::port::Settings> Load(const base::Context&) override { return shared::port::DefaultSettings(); }
  base::Status Update(const base::Context&, const ChangeFunc&) override {
    ++updates;
    return base::Fail(base::Error("settings.json: read-only file system"));
  }
  int updates = 0;
};

TEST_F(HooksTest, TelephonyStartsOnceAndAFailedStartIsLoggedOnly) {
  int starts = 0;
  BridgeDeps b = Deps();
  b.Start = [&](const base::Context&) -> base::Status {
    ++starts;
    return base::Fail(base::Error("sip: no route to registrar"));
  };
  Start(std::move(b));
  // The start hook must not run again, even though its first run failed.
  app->Startup(base::Context::Background(), shell);  // a second start changes nothing
  EXPECT_EQ(starts, 1);
  auto failed = f.LogRecords.WithMessage("telephony start failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(failed[0], "err"), "sip: no route to registrar");
  // Still started: events flow.
  f.Bus->Publish(std::make_shared<call::EventCallHeld>(call::ID("c1"), d.now()));
  EXPECT_EQ(shell->Payloads("call:held").size(), 1u);
}

TEST_F(HooksTest, WindowHooksNeedTheStartedPage) {
  app = std::make_unique<App>(Deps());
  app->BringToFront();
  app->Quit();
  app->Startup(base::Context::Background(), shell);
  // The two calls made before the start are dropped, not kept for later, so nothing has reached
  // the shell by now.
  EXPECT_TRUE(shell->Log().empty());
  app->Quit();
  app->BringToFront();
  // Bringing the window forward takes four shell calls in this order; keepAbove is switched on and
  // straight off again, so the window does not stay on top.
  EXPECT_THAT(shell->Log(), ElementsAre("quit", "unminimise", "show", "keepAbove on", "keepAbove off"));
}

TEST_F(HooksTest, MirrorHooksShowInTheSnapshot) {
  BridgeDeps b = Deps();
  b.NotifyMissed = true;
  b.MCP.ConfirmOutbound = true;
  b.MCP.AllowedTargets = {"60*"};
  b.MCP.RateLimitPerMin = 5;
  std::atomic<bool> trayShown{true};
  // Asked anew for each snapshot, which is why the change to false below shows without any event
  // or restart.
  b.TrayShown = [&] { return trayShown.load(); };
  Start(std::move(b));
  EXPECT_FALSE(app->NotifyIncomingEnabled());
  EXPECT_TRUE(app->NotifyMissedEnabled());

  app->SyncCloseToTray(true);
  EXPECT_EQ(Call("Snapshot")["data"]["ui"]["closeToTray"], true);
  // Whether a host shows the icon, as it is now.
  EXPECT_EQ(Call("Snapshot")["data"]["ui"]["trayShown"], true);
  trayShown = false;
  EXPECT_EQ(Call("Snapshot")["data"]["ui"]["trayShown"], false);

  std::vector<std::string> pushed;
  app->SetMCPGuardApply([&](bool confirm, const std::vector<std::string>& targets, int perMinute) {
    pushed.push_back(fmt::format("{} {} {}", confirm, fmt::join(targets, ","), perMinute));
  });
  // Setting the hook is itself enough to call it, with the values given at the start, so a late
  // listener does not miss them.
  EXPECT_THAT(pushed, ElementsAre("true 60* 5"));  // the current guard, at once

  app->EmitDeviceChange();
  auto events = shell->Events();
  // Exactly one event: neither the start nor SyncCloseToTray has sent any to the page.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name, "device:listChanged");
  EXPECT_EQ(events[0].Payload, "");
}

TEST_F(HooksTest, PersistWritesThroughTheStoreAndOnlyLogsItsFailure) {
  auto store = std::make_shared<FailingSettings>();
  BridgeDeps b = Deps();
  b.Settings = store;
  // A bare Core is enough here; persisting needs neither an App nor a window.
  Core withStore(std::move(b));
  withStore.persist([](shared::port::Settings& s) { s.UI.Theme = "light"; });
  EXPECT_EQ(store->updates, 1);
  EXPECT_EQ(f.LogRecords.WithMessage("settings: persist failed").size(), 1u);

  Core without(Deps());
  // Without a store the change function must not even be called.
  without.persist([](shared::port::Settings&) { FAIL() << "no store, no change"; });
}

}  // namespace
}  // namespace tovu::uibridge
