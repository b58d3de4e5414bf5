// The icon through libayatana-appindicator, seen by a fake notification-area
// host on a private session bus: its item, title and picture, its dbusmenu
// and clicks on it.
#include "platform/desktop/indicator/indicator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fmt/format.h>
#include <future>

#include "platform/desktop/desktoptest/desktoptest.hpp"

namespace tovu::indicator {
namespace {

namespace fs = std::filesystem;
using desktop::ItemKind;

// Records, with a wait for the first of a message.
class WaitingHandler final : public base::Handler {
 public:
  bool Enabled(base::Level) const override { return true; }
  // Called on whichever thread logs, while the test's own thread waits, hence the lock and the
  // wake-up.
  void Handle(const base::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
    cv_.notify_all();
  }
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr>) const override { return nullptr; }
  // Returns as soon as the message has come once, or at the deadline. The result is the count at
  // that moment, so 0 means it never came.
  int WaitFor(const std::string& message) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, desktoptest::kDeadline, [&] { return Count(message) > 0; });
    return Count(message);
  }
  // Takes no lock: WaitFor calls it with mu_ held, and locking again would deadlock. The test
  // calls it directly only after the loop has worked off what Stop queued.
  int Count(const std::string& message) const {
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

// The 256 pixels give red each byte value once, with blue running the other way, so swapped
// channels or rows show up. Alpha alternates: pixel 0 is (0, 128, 255, 0) and pixel 1 is (1, 128,
// 254, 255), so colour lost under full transparency shows too.
desktop::Image Picture() {
  desktop::Image img{16, 16, {}};
  for (int i = 0; i < 16 * 16; ++i) {
    img.Rgba.insert(img.Rgba.end(), {static_cast<std::uint8_t>(i), 0x80, static_cast<std::uint8_t>(255 - i),
                                     static_cast<std::uint8_t>(i % 2 ? 0xFF : 0)});
  }
  return img;
}

// Puts the whole menu into one string, so a single comparison covers order, labels and marks, and
// a failure prints all of it. A plain entry reads "[|Abrir||-1] ", with -1 as the state of an
// entry without a mark.
std::string Describe(const std::vector<desktoptest::MenuEntry>& menu) {
  std::string out;
  for (const auto& e : menu) out += fmt::format("[{}|{}|{}|{}] ", e.Type, e.Label, e.ToggleType, e.ToggleState);
  return out;
}

// The body returns the text of the first failure, or an empty string when all went well. Without a
// desktop to run on, the test is skipped, not failed.
TEST(IndicatorOnTheBus, TheHostSeesTheItemItsPictureAndItsMenu) {
  std::string why;
  auto desktop = desktoptest::Desktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  const std::string failure = desktop->InLoop([](desktoptest::MainLoop& loop) -> std::string {
    std::string why;
    auto watcher = desktoptest::FakeTrayWatcher::Start(&why);
    if (!watcher) return why;
    auto ind = New("tovu-test");
    std::promise<void> ready;
    desktoptest::Recorder<int> clicks;
    desktoptest::Recorder<bool> shown;
    ind->Start({.Ready = [&] { ready.set_value(); },
                .Clicked = [&](int i) { clicks.Add(i); },
                .Shown = [&](bool on) { shown.Add(on); }});
    // Ready is called from GTK's loop, so this wait works only because the body runs on another
    // thread.
    if (ready.get_future().wait_for(desktoptest::kDeadline) != std::future_status::ready) return "never ready";
    const int open = ind->AddItem(ItemKind::Plain, "Abrir", "Abre a janela", false);
    ind->AddItem(ItemKind::Check, "Não perturbe", "", true);
    const int close = ind->AddItem(ItemKind::Check, "Fechar para a bandeja", "", false);
    ind->AddItem(ItemKind::Separator, "", "", false);
    ind->AddItem(ItemKind::Plain, "Sair", "", false);
    ind->SetIcon(Picture());
    ind->SetTooltip("Tovu Phone");
    const auto settled = [&] { loop.Invoke([] {}); };  // what was posted before has run
    settled();

    auto item = watcher->WaitForItem();
    if (!item) return "the item never registered";
    // Exactly one report is expected, and it has to be true.
    if (shown.WaitFor(1) != std::vector<bool>{true}) return "the host's showing was not reported";
    auto title = watcher->Property(*item, "Title");
    if (!title || *title != "Tovu Phone") return "title: " + title.value_or(title ? "" : title.error().Message());
    auto name = watcher->Property(*item, "IconName");
    auto dir = watcher->Property(*item, "IconThemePath");
    if (!name || !dir) return "no icon name or path";
    // Finds the picture as a host does: the icon's name plus ".png" in the folder the item
    // announces.
    auto png = desktoptest::ReadPng(fs::path(*dir) / (*name + ".png"));
    if (!png) return png.error().Message();
    if (*png != Picture()) return "the picture differs";

    auto menu = watcher->Menu(*item);
    if (!menu) return menu.error().Message();
    const std::string want =
        "[|Abrir||-1] [|Não perturbe|checkmark|1] [|Fechar para a bandeja|checkmark|0] [separator|||-1] "
        "[|Sair||-1] ";
    if (Describe(*menu) != want) return "menu: " + Describe(*menu);

    // A click on a check entry reaches the program and leaves its mark alone.
    if (auto st = watcher->Click(*item, (*menu)[2].ID); !st) return st.error().Message();
    if (clicks.WaitFor(1) != std::vector<int>{close}) return "the click did not arrive";
    settled();
    if ((*watcher->Menu(*item))[2].ToggleState != 0) return "the mark moved by itself";
    // Only the program's own call moves the mark, from 0 to 1 here.
    ind->SetChecked(close, true);
    ind->SetItemText(open, "Open", "Opens the window");
    settled();
    menu = watcher->Menu(*item);
    if (!menu || (*menu)[2].ToggleState != 1 || (*menu)[0].Label != "Open") return "after the setters: " + Describe(*menu);

    ind->Stop();
    // Stop may leave the teardown to the loop, so the loop has to run it before the bus and the
    // folder are looked at.
    settled();
    if (watcher->Property(*item, "Title")) return "the item is still on the bus";
    if (fs::exists(*dir)) return "the pictures' folder is still there";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// No fake watcher is started, so the item finds no host on the private bus.
TEST(IndicatorOnTheBus, NoHostIsLoggedOnce) {
  std::string why;
  auto desktop = desktoptest::Desktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  const std::string failure = desktop->InLoop([](desktoptest::MainLoop& loop) -> std::string {
    auto handler = std::make_shared<WaitingHandler>();
    auto ind = New("tovu-test", base::Logger(handler));
    desktoptest::Recorder<bool> shown;
    // Ready and Clicked stay empty on purpose: the indicator has to test a callback before it
    // calls it.
    ind->Start({.Ready = {}, .Clicked = {}, .Shown = [&](bool on) { shown.Add(on); }});
    ind->AddItem(ItemKind::Plain, "Sair", "", false);
    const std::string msg = "tray: no notification-area host on the session bus; the icon is not shown";
    if (handler->WaitFor(msg) != 1) return "not logged";
    // More than one report is fine as long as none of them is true.
    const std::vector<bool> reports = shown.WaitFor(1);
    if (reports.empty() || std::find(reports.begin(), reports.end(), true) != reports.end()) {
      return "no host was not reported";
    }
    ind->SetTooltip("Tovu Phone");
    ind->Stop();
    loop.Invoke([] {});
    // Counted again after a change and the teardown, since either could have brought a second
    // warning.
    return handler->Count(msg) == 1 ? "" : "logged more than once";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tovu::indicator
