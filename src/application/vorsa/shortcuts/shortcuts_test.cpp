/*
 * Runs the shortcut service against fakes of the key port, the live calls and the commands, with a
 * recorder for its log. Turning the keys on hands the fake port a handler; a simulated press sends
 * a binding index through it, the service picks a target among the scripted calls, and the fake
 * commands note what ran. A test must turn the keys on before it presses, since the handler
 * arrives with the registration.
 */
#include "application/vorsa/shortcuts/shortcuts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"

namespace tovu::shortcuts {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
namespace sport = shared::port;
namespace ts = testsupport;

class FakeKeys final : public sport::GlobalKeys {
 public:
  std::vector<sport::ShortcutOutcome> Register(const std::vector<sport::Shortcut>& keys, FireFunc fire) override {
    std::lock_guard lock(mu_);
    registered = keys;
    fire_ = std::move(fire);
    std::vector<sport::ShortcutOutcome> out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Outcomes match keys by position, and a key past the end of script counts as registered
      // with code 0. An empty script therefore means that both combinations are free.
      out.push_back(i < script.size() ? script[i] : sport::ShortcutOutcome{std::string(sport::kShortcutRegistered), 0});
    }
    return out;
  }
  void Unregister() override {
    std::lock_guard lock(mu_);
    ++unregisters;
  }
  // A press as the key thread delivers it; the handler is kept even after
  // Unregister, like a press already queued.
  void Press(int index) {
    FireFunc fire;
    {
      // The handler is copied under the lock and called after its release, so a press that leads
      // back into Register or Unregister does not wait on a mutex its own thread holds.
      std::lock_guard lock(mu_);
      fire = fire_;
    }
    fire(index);
  }

  std::vector<sport::ShortcutOutcome> script;
  std::vector<sport::Shortcut> registered;
  int unregisters = 0;

 private:
  std::mutex mu_;
  FireFunc fire_;
};

class FakeCalls final : public Calls {
 public:
  std::vector<call::Glance> Glances() override { return live; }
  std::vector<call::Glance> live;
};

class FakeCommands final : public Commands {
 public:
  base::Status Answer(const base::Context& ctx, std::string_view id) override { return Run(ctx, "answer", id); }
  base::Status Hangup(const base::Context& ctx, std::string_view id) override { return Run(ctx, "hangup", id); }
  std::vector<std::string> ran;
  bool fail = false;

 private:
  base::Status Run(const base::Context& ctx, std::string_view what, std::string_view id) {
    // An ended context fails before anything is recorded, so a press run with a cancelled context
    // shows up as a missing entry in ran.
    if (ctx.Done()) return base::Fail(base::Error("context ended"));
    ran.push_back(fmt::format("{} {}", what, id));
    if (fail) return base::Fail(base::Error("no such call"));
    return {};
  }
};

// A larger createdSec makes a newer call: 2 is one second younger than 1.
call::Glance G(std::string id, call::Direction d, call::State s, int createdSec) {
  return call::Glance{call::ID(std::move(id)), d, s, ts::FakeClock::DefaultStart() + std::chrono::seconds(createdSec)};
}

class ShortcutsTest : public ::testing::Test {
 protected:
  ShortcutsTest() : svc({keys, calls, commands, logs.Logger()}) {}

  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>();
  std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
  std::shared_ptr<FakeCommands> commands = std::make_shared<FakeCommands>();
  ts::RecordingHandler logs;
  // Declared last because members are built in declaration order: the fakes and the log recorder
  // must exist before the service takes them, and they outlast it on destruction.
  Service svc;
};

TEST(ComboTest, ModifiersComeInOneOrder) {
  EXPECT_EQ(Combo(true, true, true, 'A'), "Ctrl+Alt+Shift+A");
  EXPECT_EQ(Combo(true, true, false, 'E'), "Ctrl+Shift+E");
  EXPECT_EQ(Combo(false, false, false, '7'), "7");
}

TEST_F(ShortcutsTest, BothFreeRegisterWithoutWarning) {
  auto st = svc.SetEnabled(base::Context::Background(), true);
  EXPECT_TRUE(st.Enabled);
  EXPECT_THAT(st.Keys, ElementsAre(KeyStatus{"answer", "Ctrl+Shift+A", "registered", 0},
                                   KeyStatus{"hangup", "Ctrl+Shift+E", "registered", 0}));
  EXPECT_THAT(keys->registered, ElementsAre(sport::Shortcut{true, true, false, 'A'},
                                            sport::Shortcut{true, true, false, 'E'}));
  EXPECT_TRUE(logs.WithMessage("shortcuts: not registered").empty());
}

TEST_F(ShortcutsTest, ATakenComboIsReportedAndTheOtherStillWorks) {
  // The second outcome falls to hangup, the second binding. Its code has to reach both the status
  // and the warning unchanged.
  keys->script = {{"registered", 0}, {"taken", 1409}};
  auto st = svc.SetEnabled(base::Context::Background(), true);
  EXPECT_EQ(st.Keys[0].State, "registered");
  EXPECT_EQ(st.Keys[1], (KeyStatus{"hangup", "Ctrl+Shift+E", "taken", 1409}));
  auto warned = logs.WithMessage("shortcuts: not registered");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(warned[0], "combo"), "Ctrl+Shift+E");
  EXPECT_EQ(ts::RecordingHandler::AttrText(warned[0], "state"), "taken");
  EXPECT_EQ(ts::RecordingHandler::AttrText(warned[0], "code"), "1409");

  calls->live = {G("in-1", call::Direction::Inbound, call::State::IncomingRinging, 1)};
  keys->Press(0);
  EXPECT_THAT(commands->ran, ElementsAre("answer in-1"));
}

TEST_F(ShortcutsTest, PressesPickTheirTarget) {
  using D = call::Direction;
  using S = call::State;
  struct Case {
    std::string name;
    int index;
    std::vector<call::Glance> live;
    std::string ran;  // empty: nothing runs
  };
  // State outranks age for hang-up: "up" from second 1 wins over the newer "out" from second 2,
  // because only "up" is established. Between two ringing calls the newer one is answered.
  const std::vector<Case> cases = {
      {"answer takes the newest ringing call", 0,
       {G("old", D::Inbound, S::IncomingRinging, 1), G("new", D::Inbound, S::IncomingRinging, 2)}, "answer new"},
      {"hangup prefers the established call", 1,
       {G("up", D::Inbound, S::Established, 1), G("out", D::Outbound, S::Proceeding, 2)}, "hangup up"},
      {"hangup ends an outgoing call being set up", 1, {G("out", D::Outbound, S::Dialing, 2)}, "hangup out"},
      {"no live call", 0, {}, ""},
      {"index outside the table", 2, {G("up", D::Inbound, S::Established, 1)}, ""},
  };
  svc.SetEnabled(base::Context::Background(), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One service runs all the cases, so ran is emptied each time. The log is not, and the counts
    // after the loop are totals.
    commands->ran.clear();
    calls->live = c.live;
    keys->Press(c.index);
    if (c.ran.empty()) {
      EXPECT_TRUE(commands->ran.empty());
    } else {
      EXPECT_THAT(commands->ran, ElementsAre(c.ran));
    }
  }
  auto none = logs.WithMessage("shortcuts: no call for the key");
  // Two cases run nothing, but only the press without a live call leaves this record; index 2 is
  // past the two bindings and is dropped without it.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(none[0], "calls"), "0");
  EXPECT_EQ(logs.WithMessage("shortcuts: ran").size(), 3u);
}

TEST_F(ShortcutsTest, PressesOutliveTheCallerAndFailuresAreLogged) {
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    svc.SetEnabled(ctx, true);
    // Cancelled before the press: had the service kept ctx itself, the command would see an ended
    // context and ran would stay empty.
    cancel();
  }
  calls->live = {G("up", call::Direction::Outbound, call::State::Established, 1)};
  keys->Press(1);
  EXPECT_THAT(commands->ran, ElementsAre("hangup up"));

  commands->fail = true;
  keys->Press(1);
  auto failed = logs.WithMessage("shortcuts: the command failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(failed[0], "callId"), "up");
  EXPECT_EQ(ts::RecordingHandler::AttrText(failed[0], "action"), "hangup");
}

TEST_F(ShortcutsTest, OffIgnoresQueuedPressesAndStopKeepsTheFlag) {
  calls->live = {G("in-1", call::Direction::Inbound, call::State::IncomingRinging, 1)};
  svc.SetEnabled(base::Context::Background(), true);
  auto off = svc.SetEnabled(base::Context::Background(), false);
  EXPECT_FALSE(off.Enabled);
  EXPECT_EQ(off.Keys[0].State, "");
  EXPECT_EQ(keys->unregisters, 1);
  // A call is ringing and the fake still holds the handler, so only the service's own check keeps
  // this press from answering.
  keys->Press(0);
  EXPECT_TRUE(commands->ran.empty());

  svc.SetEnabled(base::Context::Background(), true);
  svc.Stop();
  auto st = svc.Status();
  EXPECT_TRUE(st.Enabled);
  EXPECT_EQ(st.Keys[1], (KeyStatus{"hangup", "Ctrl+Shift+E", "", 0}));
  // One release from turning the keys off and one from Stop; turning them on again adds none.
  EXPECT_EQ(keys->unregisters, 2);
}

}  // namespace
}  // namespace tovu::shortcuts
