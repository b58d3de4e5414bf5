/*
 * Turns shortcuts into X key grabs and reports an outcome for each. Register converts them with
 * Combo, starts a key loop for those that convert, and uses Outcome to put the loop's answers back
 * at the shortcuts' own positions. The running loop is kept in loop_ under mu_, and both Register
 * and Unregister stop it through StopLocked. ForThisSession checks the environment before it
 * builds the keyboard.
 */
#include "infrastructure/shared/hotkeys/hotkeys.hpp"

#include <cstdlib>

#include "platform/desktop/xcbkeys/xcbkeys.hpp"

namespace tovu::hotkeys {

namespace {

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

base::Status SessionSupport(const Getenv& getenv) {
  // Treats a variable that is set but empty like one that is unset.
  const auto set = [&](std::string_view name) { return !getenv(name).value_or("").empty(); };
  // Tested before DISPLAY, because a Wayland session running XWayland sets DISPLAY too.
  if (set("WAYLAND_DISPLAY") || getenv("XDG_SESSION_TYPE").value_or("") == "wayland") {
    return base::Fail(base::Errorf("{}: a Wayland session", ErrUnsupported));
  }
  if (!set("DISPLAY")) return base::Fail(base::Errorf("{}: no X display", ErrUnsupported));
  return {};
}

std::optional<desktop::KeyCombo> Combo(const shared::port::Shortcut& s) {
  std::uint32_t keysym = 0;
  if (s.Key >= 'A' && s.Key <= 'Z') {
    // For example 'E': 0x45 - 0x41 + 0x61 = 0x65, the keysym of 'e'.
    keysym = s.Key - 'A' + 'a';  // letters grab by their lower-case keysym
  } else if (s.Key >= '0' && s.Key <= '9') {
    keysym = s.Key;
  } else {
    return std::nullopt;
  }
  std::uint16_t mods = 0;
  if (s.Ctrl) mods |= desktop::kControlMask;
  if (s.Shift) mods |= desktop::kShiftMask;
  if (s.Alt) mods |= desktop::kMod1Mask;
  return desktop::KeyCombo{keysym, mods};
}

shared::port::ShortcutOutcome Outcome(const desktop::GrabResult& r) {
  if (r.Grabbed) return {std::string(shared::port::kShortcutRegistered), 0};
  if (r.ErrorCode == desktop::kXBadAccess) return {std::string(shared::port::kShortcutTaken), kCodeTaken};
  return {std::string(shared::port::kShortcutFailed), r.ErrorCode};
}

GlobalKeys::GlobalKeys(std::shared_ptr<desktop::Keyboard> keyboard, base::Logger log,
                       std::chrono::milliseconds stopWait)
    : keyboard_(std::move(keyboard)), log_(std::move(log)), stopWait_(stopWait) {}

GlobalKeys::~GlobalKeys() { Unregister(); }

std::vector<shared::port::ShortcutOutcome> GlobalKeys::Register(const std::vector<shared::port::Shortcut>& shortcuts,
                                                                FireFunc fire) {
  std::lock_guard lock(mu_);
  // The old keys go first, so a combination in both sets is not still held by the old loop when
  // the new one asks for it.
  StopLocked();
  // Every outcome starts as failed with code 0; shortcuts without a combination, or without an
  // answer, keep it.
  std::vector<shared::port::ShortcutOutcome> out(shortcuts.size(),
                                                 {std::string(shared::port::kShortcutFailed), 0});
  std::vector<desktop::KeyCombo> combos;
  std::vector<int> positions;  // the shortcut of each combination
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    if (auto c = Combo(shortcuts[i])) {
      combos.push_back(*c);
      positions.push_back(static_cast<int>(i));
    }
  }
  if (combos.empty()) return out;
  // The callback outlives this call, so it owns copies. If the first of three shortcuts has no
  // combination, positions is {1, 2} and loop index 1 fires position 2.
  auto loop = keyboard_->Start(combos, [positions, fire = std::move(fire)](int index) {
    if (index >= 0 && static_cast<std::size_t>(index) < positions.size()) fire(positions[index]);
  });
  if (!loop) {
    log_.Warn("hotkeys: the keys could not be grabbed", {{"err", loop.error()}});
    return out;
  }
  const auto results = (*loop)->Results();
  for (std::size_t i = 0; i < results.size() && i < positions.size(); ++i) out[positions[i]] = Outcome(results[i]);
  loop_ = std::move(*loop);
  return out;
}

void GlobalKeys::Unregister() {
  std::lock_guard lock(mu_);
  StopLocked();
}

// The caller holds mu_. Moving the loop out leaves loop_ empty even when the stop times out.
void GlobalKeys::StopLocked() {
  if (!loop_) return;
  auto loop = std::move(loop_);
  if (!loop->Stop(stopWait_)) {
    log_.Warn("hotkeys: a key press still running holds the old keys; going on without waiting",
              {{"waited", stopWait_}});
  }
}

base::Result<std::shared_ptr<shared::port::GlobalKeys>> ForThisSession(base::Logger log) {
  if (auto st = SessionSupport(ProcessEnv); !st) return base::Fail(st.error());
  return std::shared_ptr<shared::port::GlobalKeys>(std::make_shared<GlobalKeys>(xcbkeys::New(), std::move(log)));
}

}  // namespace tovu::hotkeys
