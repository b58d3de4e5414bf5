// The notification-area icon: its picture (idle, registered, with a red
// missed-call badge), its tooltip and its menu (open, do not disturb,
// close to tray, quit), drawn through a desktop::Indicator. Menu choices
// reach the program's callbacks on a task of the icon's own, never on the
// facility's thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/queue.hpp"
#include "base/task.hpp"
#include "platform/desktop/desktop.hpp"

namespace tovu::tray {

// ---------------------------------------------------------------- pictures

// A 16 by 16 ICO with one 32-bit image: a 6-byte header, a 16-byte
// directory entry, a 40-byte bitmap header, 16 rows of 16 pixels (blue,
// green, red, alpha) from the bottom row up starting at byte 62, and the
// 64-byte mask.
inline constexpr std::size_t kIconBytes = 1150;
inline constexpr std::size_t kPixelsAt = 62;
using Icon = std::array<std::uint8_t, kIconBytes>;

// A grey-blue handset.
const Icon& IdleIcon();
// An orange handset with a green dot in the lower right corner.
const Icon& RegisteredIcon();

// A copy with an opaque red (#EF5350) disc of radius 3 centred on row 3,
// column 12 (29 pixels, the upper right corner); an image too short to
// hold the pixels is returned unchanged.
std::vector<std::uint8_t> WithBadge(std::span<const std::uint8_t> ico);

// The pixels of such an ICO, top row first; nullopt when it is too short.
std::optional<desktop::Image> Pixels(std::span<const std::uint8_t> ico);

// ---------------------------------------------------------------- the icon

// The menu's entries, top to bottom, with their label and tooltip keys.
enum class Entry { Open, Dnd, CloseToTray, Quit };
struct EntryKeys {
  Entry entry;
  std::string_view label;
  std::string_view tooltip;
};
inline constexpr std::array<EntryKeys, 4> kMenu{{
    {Entry::Open, "tray.open", "tray.openTip"},
    {Entry::Dnd, "tray.dnd", "tray.dndTip"},
    {Entry::CloseToTray, "tray.closeToTray", "tray.closeToTrayTip"},
    {Entry::Quit, "tray.quit", "tray.quitTip"},
}};

struct Config {
  std::string Tooltip;
  bool CloseToTray = false;
  bool InitialDnd = false;
  std::function<void()> OnOpen;
  std::function<void(bool wanted)> OnToggleDnd;
  std::function<void(bool now)> OnToggleCloseToTray;
  std::function<void()> OnQuit;
  // A notification-area host came to show the icon (true) or went away
  // (false); at each change, on the facility's thread.
  std::function<void(bool shown)> OnShown;
  // A key's text; the key itself is shown without it.
  std::function<std::string(std::string_view key)> Text;
  // (The facility logs what goes wrong in the notification area; it takes
  // the session logger itself.)
};

class Tray : public std::enable_shared_from_this<Tray> {
 public:
  // Starts the facility and returns at once; the icon appears when the
  // facility is ready. Until then setters only store their values.
  static std::shared_ptr<Tray> Start(std::shared_ptr<desktop::Indicator> facility, Config config);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Each stores its value and redraws; any thread.
  void SetTooltip(std::string text);
  void SetRegistered(bool on);
  void SetDnd(bool on);
  void SetCloseToTray(bool on);
  void SetMissed(bool on);
  // The entries' texts again, after a language change.
  void Relabel();
  // Removes the icon and ends the menu; only the first call acts.
  void Stop();
  // Whether a notification-area host shows the icon now (not before the
  // facility says so): without one nothing can bring a hidden window back.
  bool Shown() const { return shown_ && !stopped_; }

 private:
  Tray(std::shared_ptr<desktop::Indicator> facility, Config config);
  std::string Text(std::string_view key) const;
  void OnReady();
  void Render();
  void DrawLocked();  // mu_ held, ready
  // False once the menu no longer acts (after Quit).
  bool HandleClick(int item);

  const std::shared_ptr<desktop::Indicator> facility_;
  const Config config_;
  std::atomic<bool> registered_{false};
  std::atomic<bool> dnd_{false};
  std::atomic<bool> closeTray_{false};
  std::atomic<bool> missed_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> shown_{false};

  std::mutex mu_;  // the tooltip, the entries, the drawing
  std::string tipBase_;
  std::array<int, kMenu.size()> items_{};
  bool closeMark_ = false;  // the close-to-tray entry's check mark as last drawn

  const std::shared_ptr<base::BoundedQueue<int>> clicks_ =
      std::make_shared<base::BoundedQueue<int>>(16, base::Overflow::DropNew);
  base::Task clickLoop_;
};

}  // namespace tovu::tray
