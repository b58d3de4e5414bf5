// The icon on a desktop: the real indicator under the tray's rules, seen by
// a fake notification-area host on a private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "infrastructure/presentation/tray/tray.hpp"
#include "platform/desktop/desktoptest/desktoptest.hpp"
#include "platform/desktop/indicator/indicator.hpp"

namespace tovu::tray {
namespace {

// Skips instead of failing where GLib cannot run under the sanitizer or no private desktop can be
// started.
TEST(TrayOnTheDesktop, TheHostSeesTheIconAndQuitReachesTheProgram) {
  if (desktoptest::kGlibUnderTsan) GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
  std::string why;
  auto desktop = desktoptest::Desktop::Start(&why);
  if (!desktop) GTEST_SKIP() << why;
  // The steps report the first problem as text, and an empty string means that all of them passed.
  const std::string failure = desktop->InLoop([](desktoptest::MainLoop& loop) -> std::string {
    std::string why;
    auto watcher = desktoptest::FakeTrayWatcher::Start(&why);
    if (!watcher) return why;

    // A promise can be set only once, so this also relies on OnQuit running a single time.
    std::promise<void> quit;
    Config cfg;
    cfg.Tooltip = "Tovu Phone";
    cfg.InitialDnd = true;
    cfg.OnQuit = [&] { quit.set_value(); };
    const std::map<std::string, std::string, std::less<>> pt = {
        {"tray.open", "Abrir"}, {"tray.dnd", "Não perturbe"}, {"tray.closeToTray", "Fechar para a bandeja"},
        {"tray.quit", "Sair"}};
    // The tooltip keys are not in the map and come back as empty text.
    cfg.Text = [&](std::string_view key) {
      auto it = pt.find(key);
      return it == pt.end() ? std::string() : it->second;
    };
    auto icon = Tray::Start(indicator::New("tovu-phone"), cfg);
    icon->SetRegistered(true);
    icon->SetMissed(true);

    auto item = watcher->WaitForItem();
    if (!item) return "the icon never registered";
    loop.Invoke([] {});  // the drawing posted so far has run
    if (watcher->Property(*item, "Title").value_or("") != "Tovu Phone") return "wrong title";
    auto name = watcher->Property(*item, "IconName");
    auto dir = watcher->Property(*item, "IconThemePath");
    if (!name || !dir) return "no picture";
    // The host is given a picture by name and folder, so the drawn pixels are read back from that
    // PNG file.
    auto png = desktoptest::ReadPng(std::filesystem::path(*dir) / (*name + ".png"));
    if (!png || *png != *Pixels(WithBadge(RegisteredIcon()))) return "the picture is not the badged registered icon";

    auto menu = watcher->Menu(*item);
    // Four entries from kMenu plus the separator put in before Quit.
    if (!menu || menu->size() != 5) return "the menu has not five entries";
    const auto& m = *menu;
    // The toggle states come from the configuration: InitialDnd is true, so 1, and CloseToTray
    // keeps its default false, so 0.
    if (m[0].Label != "Abrir" || m[1].Label != "Não perturbe" || m[1].ToggleState != 1 ||
        m[2].Label != "Fechar para a bandeja" || m[2].ToggleState != 0 || m[3].Type != "separator" ||
        m[4].Label != "Sair") {
      return "unexpected menu";
    }
    if (auto st = watcher->Click(*item, m[4].ID); !st) return st.error().Message();
    // OnQuit runs on the tray's click task, not inside Click, so the result has to be waited for,
    // up to a deadline.
    if (quit.get_future().wait_for(desktoptest::kDeadline) != std::future_status::ready) return "OnQuit not called";
    icon->Stop();
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace tovu::tray
