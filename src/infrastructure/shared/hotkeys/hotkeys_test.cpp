// The shortcut-to-combination rules and the register/replace/release cycle,
// over the fake keyboard.
#include "infrastructure/shared/hotkeys/hotkeys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::hotkeys {
namespace {

using shared::port::Shortcut;
using shared::port::ShortcutOutcome;
using namespace std::chrono_literals;

// Spelled out rather than taken from the port's constants, so a change of a text or of code 1409
// fails here.
const ShortcutOutcome kRegistered{"registered", 0};
const ShortcutOutcome kTaken{"taken", 1409};
const ShortcutOutcome kFailed0{"failed", 0};

constexpr Shortcut kCtrlShiftA{.Ctrl = true, .Shift = true, .Alt = false, .Key = 'A'};
constexpr Shortcut kCtrlShiftE{.Ctrl = true, .Shift = true, .Alt = false, .Key = 'E'};

TEST(HotkeyCombo, TakesLettersAndDigitsWithTheirModifiers) {
  using desktop::KeyCombo;
  struct Case {
    Shortcut in;
    std::optional<KeyCombo> want;
  };
  // Keysyms here equal ASCII codes: 'A' must come out as 0x61, 'Z' as 0x7a, and '0' stays 0x30.
  // The refused keys lie outside both accepted ranges; 'a' (0x61), for one, is above 'Z' (0x5a).
  const Case cases[] = {
      {kCtrlShiftA, KeyCombo{0x61, desktop::kControlMask | desktop::kShiftMask}},
      {{.Ctrl = false, .Shift = false, .Alt = false, .Key = 'Z'}, KeyCombo{0x7a, 0}},  // a bare key
      {{.Ctrl = false, .Shift = false, .Alt = true, .Key = '0'}, KeyCombo{0x30, desktop::kMod1Mask}},
      {{.Ctrl = true, .Shift = false, .Alt = true, .Key = '9'},
       KeyCombo{0x39, desktop::kControlMask | desktop::kMod1Mask}},
      {{.Ctrl = true, .Shift = false, .Alt = false, .Key = 'a'}, std::nullopt},  // lower case
      {{.Ctrl = true, .Shift = false, .Alt = false, .Key = '%'}, std::nullopt},
      {{.Ctrl = true, .Shift = false, .Alt = false, .Key = 0x70}, std::nullopt},  // F1's key code
      {{.Ctrl = true, .Shift = false, .Alt = false, .Key = 0}, std::nullopt},
  };
  // The key is printed as a number because some cases, such as 0, have no printable character.
  for (const auto& c : cases) EXPECT_EQ(Combo(c.in), c.want) << int(c.in.Key);
}

TEST(HotkeyOutcome, MapsTheServersAnswer) {
  EXPECT_EQ(Outcome({true, 0}), kRegistered);
  // Bad access is the one error whose X code is replaced, by 1409; the next case shows another
  // code passed through unchanged.
  EXPECT_EQ(Outcome({false, desktop::kXBadAccess}), kTaken);
  EXPECT_EQ(Outcome({false, 2}), (ShortcutOutcome{"failed", 2}));  // BadValue
  EXPECT_EQ(Outcome({false, 0}), kFailed0);
}

TEST(HotkeySession, NeedsAnXDisplayWithoutWayland) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // "" when supported
  };
  // Covers empty variables counting as unset, and either Wayland sign overruling a usable DISPLAY.
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, ""},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", ""}}, ""},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, ""},
      {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, "a Wayland session"},
      {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}}, "a Wayland session"},
      {{}, "no X display"},
      {{{"DISPLAY", ""}}, "no X display"},
  };
  for (const auto& c : cases) {
    // Answers from the case's map, so the process environment is neither read nor changed. A
    // missing name gives nullopt, which differs from an empty value.
    auto st = SessionSupport([&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    });
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      // The sentinel must still be recognisable after the reason has been appended to its text.
      EXPECT_TRUE(base::Is(st.error(), ErrUnsupported));
      EXPECT_THAT(st.error().Message(), testing::EndsWith(c.error));
    }
  }
}

// Collects the fired positions for the test to wait on.
shared::port::GlobalKeys::FireFunc Into(desktoptest::Recorder<int>& fired) {
  return [&fired](int i) { fired.Add(i); };
}

TEST(HotkeyRegister, ReportsEachShortcutAndFiresItsPosition) {
  auto kb = std::make_shared<desktoptest::FakeKeyboard>();
  // Set before Register, since the answers are read while registering.
  kb->Answer(*Combo(kCtrlShiftA), {false, desktop::kXBadAccess});
  GlobalKeys keys(kb);
  desktoptest::Recorder<int> fired;
  const Shortcut lower{.Ctrl = true, .Shift = true, .Alt = false, .Key = 'a'};
  // The lower-case key has no combination, so the keyboard gets A and E as 0 and 1, standing for
  // positions 1 and 2. The first outcome keeps its initial failed, 0.
  const auto got = keys.Register({lower, kCtrlShiftA, kCtrlShiftE}, Into(fired));
  EXPECT_THAT(got, testing::ElementsAre(kFailed0, kTaken, kRegistered));
  // Only the valid shortcuts reach the keyboard; a press maps back to the
  // shortcut's own position.
  EXPECT_THAT(kb->Grabbed(), testing::ElementsAre(*Combo(kCtrlShiftA), *Combo(kCtrlShiftE)));
  // Index 1 is E among the grabbed combinations, and E is the third shortcut, so position 2 must
  // fire.
  ASSERT_TRUE(kb->Press(1));
  EXPECT_THAT(fired.WaitFor(1), testing::ElementsAre(2));
}

TEST(HotkeyRegister, ReplacesTheKeysOfTheLastRegistration) {
  auto kb = std::make_shared<desktoptest::FakeKeyboard>();
  GlobalKeys keys(kb);
  desktoptest::Recorder<int> first;
  desktoptest::Recorder<int> second;
  EXPECT_THAT(keys.Register({kCtrlShiftA, kCtrlShiftE}, Into(first)),
              testing::ElementsAre(kRegistered, kRegistered));
  EXPECT_THAT(keys.Register({kCtrlShiftE}, Into(second)), testing::ElementsAre(kRegistered));
  // The number is how many combinations were started. "stop" has to stand between the starts: the
  // old loop is released before the new one grabs.
  EXPECT_THAT(kb->Journal(), testing::ElementsAre("start 2", "stop", "start 1"));
  // Index 0 was A in the first loop and is E in the second, so the press must go to the second
  // callback.
  ASSERT_TRUE(kb->Press(0));
  EXPECT_THAT(second.WaitFor(1), testing::ElementsAre(0));

  keys.Unregister();
  EXPECT_THAT(kb->Journal(), testing::ElementsAre("start 2", "stop", "start 1", "stop"));
  // With the loop stopped no key is held, and the press finds nobody to take it.
  EXPECT_FALSE(kb->Press(0));
  keys.Unregister();  // nothing registered: returns at once
  EXPECT_EQ(kb->Journal().size(), 4u);
}

TEST(HotkeyRegister, AKeyboardThatCannotStartFailsEveryShortcut) {
  auto kb = std::make_shared<desktoptest::FakeKeyboard>();
  // Makes Start return an error, so Register logs it once and leaves both outcomes at failed, 0.
  kb->FailStart(base::Error("xcb: cannot connect to the X display \":9\""));
  testsupport::RecordingHandler log;
  GlobalKeys keys(kb, log.Logger());
  EXPECT_THAT(keys.Register({kCtrlShiftA, kCtrlShiftE}, [](int) {}), testing::ElementsAre(kFailed0, kFailed0));
  ASSERT_EQ(log.WithMessage("hotkeys: the keys could not be grabbed").size(), 1u);
  // No shortcut the keyboard could take: nothing is started at all.
  EXPECT_THAT(keys.Register({{.Ctrl = true, .Shift = false, .Alt = false, .Key = '%'}}, [](int) {}),
              testing::ElementsAre(kFailed0));
  // Neither registration leaves an entry: the first start failed and the second was never
  // attempted.
  EXPECT_TRUE(kb->Journal().empty());
}

TEST(HotkeyRegister, APressStillRunningDoesNotHoldUpTheNextRegistration) {
  auto kb = std::make_shared<desktoptest::FakeKeyboard>();
  testsupport::RecordingHandler log;
  // Shortens the wait for a busy press to 20 ms, so the test does not sit through the default two
  // seconds.
  GlobalKeys keys(kb, log.Logger(), 20ms);
  // Shared ownership keeps the promises alive for the callback, which goes on running on the old
  // loop after its registration was replaced.
  auto inPress = std::make_shared<std::promise<void>>();
  auto pressDone = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  // A shared future can be copied into the callback, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  keys.Register({kCtrlShiftA}, [inPress, pressDone, released](int) {
    inPress->set_value();
    released.wait();
    pressDone->set_value();
  });
  ASSERT_TRUE(kb->Press(0));
  // The press must be inside the callback before registering again; otherwise the old loop could
  // stop in time and no warning would be logged.
  ASSERT_EQ(inPress->get_future().wait_for(10s), std::future_status::ready);
  // The old loop is busy in the press: registering goes on after the wait.
  EXPECT_THAT(keys.Register({kCtrlShiftE}, [](int) {}), testing::ElementsAre(kRegistered));
  EXPECT_EQ(log.WithMessage("hotkeys: a key press still running holds the old keys; going on without waiting").size(),
            1u);
  // Let go only after the second registration has returned, which shows that it did not need the
  // press to end. The old callback must then still finish.
  release.set_value();
  EXPECT_EQ(pressDone->get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tovu::hotkeys
