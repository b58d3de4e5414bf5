// The hot keys on a real X server (Xvfb): presses made with xdotool, and a
// second X client that holds a combination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "infrastructure/shared/hotkeys/hotkeys.hpp"
#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/xcbkeys/xcbkeys.hpp"

namespace tovu::hotkeys {
namespace {

using shared::port::Shortcut;
using shared::port::ShortcutOutcome;

const Shortcut kAnswerKey{.Ctrl = true, .Shift = true, .Alt = false, .Key = 'A'};
const Shortcut kHangupKey{.Ctrl = true, .Shift = true, .Alt = false, .Key = 'E'};

class HotkeysOnX : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    desktop_ = desktoptest::Desktop::Start({.X = true, .Bus = false}, &why);
    if (!desktop_) GTEST_SKIP() << why;
    if (!desktoptest::FindProgram("xdotool")) GTEST_SKIP() << "xdotool is not installed";
    // XCB reads the cookie's file from the environment.
    for (const auto& kv : desktop_->Env()) {
      if (kv.starts_with("XAUTHORITY=")) ::setenv("XAUTHORITY", kv.c_str() + 11, 1);
    }
  }
  void TearDown() override { ::unsetenv("XAUTHORITY"); }

  std::unique_ptr<desktop::KeyLoop> HoldElsewhere(const Shortcut& s) {
    auto loop = xcbkeys::New(desktop_->Display())->Start({*Combo(s)}, [](int) {});
    EXPECT_TRUE(loop.has_value());
    EXPECT_TRUE(loop.has_value() && (*loop)->Results()[0].Grabbed);
    return loop ? std::move(*loop) : nullptr;
  }

  void Key(const std::string& combo) { ASSERT_EQ(desktop_->Run({"xdotool", "key", combo}), 0) << combo; }

  std::unique_ptr<desktoptest::Desktop> desktop_;
};

TEST_F(HotkeysOnX, APressFiresItsShortcutAndAHeldKeyIsTaken) {
  auto other = HoldElsewhere(kAnswerKey);  // another program holds Ctrl+Shift+A
  GlobalKeys keys(xcbkeys::New(desktop_->Display()));
  desktoptest::Recorder<int> fired;
  const auto fire = [&](int i) { fired.Add(i); };
  EXPECT_THAT(keys.Register({kAnswerKey, kHangupKey}, fire),
              testing::ElementsAre(ShortcutOutcome{"taken", 1409}, ShortcutOutcome{"registered", 0}));
  Key("ctrl+shift+e");
  EXPECT_THAT(fired.WaitFor(1), testing::ElementsAre(1));

  // Once the other program lets go, registering again gets both keys, the
  // one held by the first registration included.
  other->Stop(std::chrono::seconds(2));
  EXPECT_THAT(keys.Register({kAnswerKey, kHangupKey}, fire),
              testing::ElementsAre(ShortcutOutcome{"registered", 0}, ShortcutOutcome{"registered", 0}));
  Key("ctrl+shift+a");
  EXPECT_THAT(fired.WaitFor(2), testing::ElementsAre(1, 0));
  // Caps Lock on does not change the combination.
  Key("Caps_Lock");
  Key("ctrl+shift+e");
  EXPECT_THAT(fired.WaitFor(3), testing::ElementsAre(1, 0, 1));
  Key("Caps_Lock");

  // Released keys are free for other programs again.
  keys.Unregister();
  auto after = HoldElsewhere(kHangupKey);
  EXPECT_NE(after, nullptr);
}

TEST_F(HotkeysOnX, AnUnreachableDisplayFailsEveryShortcut) {
  GlobalKeys keys(xcbkeys::New(":4095"));
  EXPECT_THAT(keys.Register({kAnswerKey}, [](int) {}), testing::ElementsAre(ShortcutOutcome{"failed", 0}));
}

}  // namespace
}  // namespace tovu::hotkeys
