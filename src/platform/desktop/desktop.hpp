// Narrow interfaces over the desktop facilities the program uses outside its
// window: global key grabs, notifications, the notification-area icon and the
// sign-in start entry. Each has a Linux implementation in a package of this
// folder (xcbkeys, notifyd, indicator, xdgautostart) and a fake in desktoptest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tovu::desktop {

// ---------------------------------------------------------------- global keys

// X modifier bits, as key events and grabs carry them.
inline constexpr std::uint16_t kShiftMask = 1 << 0;
inline constexpr std::uint16_t kLockMask = 1 << 1;  // Caps Lock
inline constexpr std::uint16_t kControlMask = 1 << 2;
inline constexpr std::uint16_t kMod1Mask = 1 << 3;  // Alt
inline constexpr std::uint16_t kMod2Mask = 1 << 4;  // Num Lock

// The X error a grab gets when another client holds the combination.
inline constexpr int kXBadAccess = 10;

struct KeyCombo {
  std::uint32_t Keysym = 0;     // X keysym: 0x61 for "a", 0x30 for "0"
  std::uint16_t Modifiers = 0;  // of kShiftMask, kControlMask, kMod1Mask

  friend bool operator==(const KeyCombo&, const KeyCombo&) = default;
};

// How the X server answered the grab of one combination.
struct GrabResult {
  bool Grabbed = false;
  int ErrorCode = 0;  // the X error of a refusal; 0 when none came with it

  friend bool operator==(const GrabResult&, const GrabResult&) = default;
};

// Keys grabbed on a connection and a thread of their own.
class KeyLoop {
 public:
  virtual ~KeyLoop() = default;
  // One result per combination given to Start, in the same order.
  virtual std::vector<GrabResult> Results() const = 0;
  // Releases the grabs and ends the loop, waiting at most `wait` for the
  // loop's thread (a press being handled holds it). True when it ended in
  // time; otherwise it ends on its own once the press returns. Later calls
  // do nothing and return true.
  virtual bool Stop(std::chrono::milliseconds wait) = 0;
};

class Keyboard {
 public:
  // Receives the position of the pressed combination; runs on the loop's
  // thread, one press at a time.
  using PressFunc = std::function<void(int index)>;
  virtual ~Keyboard() = default;
  // Grabs every combination in order and returns once each grab has been
  // answered. Fails when the display cannot be reached.
  virtual base::Result<std::unique_ptr<KeyLoop>> Start(std::vector<KeyCombo> combos, PressFunc press) = 0;
};

// ---------------------------------------------------------------- notifications

// What Notifier::Show wraps when nothing on the session bus shows
// notifications.
inline const base::Sentinel ErrNoNotificationServer{"no notification server"};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification under the program's name. Both texts are plain
  // text: whatever the server would read as markup is escaped.
  virtual base::Status Show(std::string_view summary, std::string_view body) = 0;
};

// ---------------------------------------------------------------- notification-area icon

// Pixels with straight alpha, 4 bytes (red, green, blue, alpha) each, the
// top row first.
struct Image {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> Rgba;

  friend bool operator==(const Image&, const Image&) = default;
};

enum class ItemKind { Plain, Check, Separator };

// An icon with a menu. Every call may come from any thread; the facility
// applies them in call order on its own thread.
class Indicator {
 public:
  struct Events {
    // The icon exists and entries may be added; once, on the facility's thread.
    std::function<void()> Ready;
    // An entry was chosen; on the facility's thread. A check entry keeps
    // its mark until SetChecked changes it.
    std::function<void(int item)> Clicked;
    // Whether a notification-area host shows the icon, at each change;
    // on the facility's thread. Until the first report it is not shown.
    std::function<void(bool shown)> Shown;
  };

  virtual ~Indicator() = default;
  virtual void Start(Events events) = 0;
  // The entry's handle. Entries appear in the order they are added; a
  // separator ignores its texts.
  virtual int AddItem(ItemKind kind, std::string label, std::string tooltip, bool checked) = 0;
  virtual void SetItemText(int item, std::string label, std::string tooltip) = 0;
  virtual void SetChecked(int item, bool checked) = 0;
  virtual void SetIcon(Image image) = 0;
  // The text the icon shows on hovering (or as its title where the host
  // shows no tooltips).
  virtual void SetTooltip(std::string text) = 0;
  // Removes the icon; nothing acts afterwards.
  virtual void Stop() = 0;
};

// ---------------------------------------------------------------- sign-in start

// The one file that makes the desktop start the program when the user signs in.
class AutostartFile {
 public:
  virtual ~AutostartFile() = default;
  // The file's content; nullopt when there is no file.
  virtual base::Result<std::optional<std::string>> Read() = 0;
  // Replaces the file whole, creating its folder when missing.
  virtual base::Status Write(std::string_view content) = 0;
  // Removes the file; a missing file is no error.
  virtual base::Status Remove() = 0;
};

}  // namespace tovu::desktop
