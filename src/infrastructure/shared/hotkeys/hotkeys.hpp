// System-wide hot keys behind the GlobalKeys port: the shortcuts become X
// key combinations held by a key loop of their own; registering again
// replaces the loop. Keys another program holds come back "taken" with
// code 1409, the code the shortcut service and the page show for it;
// other refusals come back "failed" with the X error code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "platform/desktop/desktop.hpp"

namespace tovu::hotkeys {

// The code of a combination another program holds.
inline constexpr int kCodeTaken = 1409;
// How long replacing or releasing the keys waits for a press being handled.
inline constexpr std::chrono::seconds kStopWait{2};

inline const base::Sentinel ErrUnsupported{"hotkeys: global hot keys are not available in this session"};

using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// Global hot keys need an X display and no Wayland session: under Wayland
// an X grab sees only the keys typed into X programs. ErrUnsupported,
// saying which, otherwise.
base::Status SessionSupport(const Getenv& getenv);

// The combination of a shortcut: its key ('A' to 'Z' or '0' to '9') as an X
// keysym with Control, Shift and Alt as asked; nullopt for any other key.
std::optional<desktop::KeyCombo> Combo(const shared::port::Shortcut& s);

// The port's outcome for the X server's answer to a grab.
shared::port::ShortcutOutcome Outcome(const desktop::GrabResult& r);

class GlobalKeys final : public shared::port::GlobalKeys {
 public:
  explicit GlobalKeys(std::shared_ptr<desktop::Keyboard> keyboard, base::Logger log = {},
                      std::chrono::milliseconds stopWait = kStopWait);
  ~GlobalKeys() override;

  // Releases what was registered, then registers the shortcuts; one outcome
  // per shortcut. fire gets the shortcut's position, on the key loop's
  // thread, so a long action holds back further presses.
  std::vector<shared::port::ShortcutOutcome> Register(const std::vector<shared::port::Shortcut>& shortcuts,
                                                      FireFunc fire) override;
  void Unregister() override;

 private:
  void StopLocked();

  std::shared_ptr<desktop::Keyboard> keyboard_;
  base::Logger log_;
  std::chrono::milliseconds stopWait_;
  std::mutex mu_;
  std::unique_ptr<desktop::KeyLoop> loop_;
};

// The composition root's: hot keys on this session's X display, or
// ErrUnsupported (the shortcut service is then left out).
base::Result<std::shared_ptr<shared::port::GlobalKeys>> ForThisSession(base::Logger log);

}  // namespace tovu::hotkeys
