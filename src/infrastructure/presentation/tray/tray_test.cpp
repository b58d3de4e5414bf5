// The icon's pictures, menu and click rules over the fake facility.
#include "infrastructure/presentation/tray/tray.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop/desktoptest/desktoptest.hpp"

namespace tovu::tray {
namespace {

using desktop::ItemKind;
using desktoptest::FakeIndicator;
using namespace std::chrono_literals;

struct Px {
  std::uint8_t r, g, b, a;
  friend bool operator==(const Px&, const Px&) = default;
};
constexpr Px kClear{0, 0, 0, 0};
constexpr Px kRedPx{0xEF, 0x53, 0x50, 0xFF};
constexpr Px kGreyBluePx{0x78, 0x90, 0x9C, 0xFF};
constexpr Px kOrangePx{0xFB, 0x8C, 0x00, 0xFF};
constexpr Px kGreenPx{0x43, 0xA0, 0x47, 0xFF};

Px At(const desktop::Image& img, int row, int col) {
  // Pixels are stored row by row from the top, four bytes each: row 3, column 12 starts at (3 * 16
  // + 12) * 4 = 240.
  const auto* p = &img.Rgba[(row * img.Width + col) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// The badge's shape, written out apart from WithBadge so that a change there is noticed.
bool InBadge(int r, int c) { return (r - 3) * (r - 3) + (c - 12) * (c - 12) <= 9; }

TEST(TrayIcons, AreSixteenBySixteenIcoImages) {
  for (const Icon* icon : {&IdleIcon(), &RegisteredIcon()}) {
    const Icon& ico = *icon;
    EXPECT_THAT(std::vector<std::uint8_t>(ico.begin(), ico.begin() + 6), testing::ElementsAre(0, 0, 1, 0, 1, 0));
    EXPECT_EQ(ico[6], 16);
    EXPECT_EQ(ico[7], 16);
    EXPECT_EQ(ico[12], 32);                                              // bits per pixel
    // The size is stored low byte first: 0x68 and 0x04 give 0x468, which is 1128.
    EXPECT_EQ(ico[14] | ico[15] << 8, 1128);                             // image bytes
    EXPECT_EQ(ico[18], 22);                                              // where the image starts
    EXPECT_EQ(ico[22], 40);                                              // bitmap header
    EXPECT_EQ(ico[30], 32);                                              // height of pixels and mask
    // The mask begins after the header and pixels, at 62 + 1024 = 1086.
    EXPECT_TRUE(std::all_of(ico.begin() + 1086, ico.end(), [](auto b) { return b == 0; }));  // the mask
  }
  const auto idle = *Pixels(IdleIcon());
  const auto reg = *Pixels(RegisteredIcon());
  EXPECT_EQ(At(idle, 3, 0), kGreyBluePx);  // the earpiece
  EXPECT_EQ(At(idle, 0, 0), kClear);
  EXPECT_EQ(At(reg, 3, 0), kOrangePx);
  EXPECT_EQ(At(reg, 13, 13), kGreenPx);  // the status dot, lower right
  // The same place belongs to the handset in the idle picture, so the dot has to cover it.
  EXPECT_EQ(At(idle, 13, 13), kGreyBluePx);
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      if (InBadge(r, c)) {
        EXPECT_EQ(At(idle, r, c), kClear) << r << "," << c;  // the badge's corner is free
      }
    }
  }
}

TEST(TrayIcons, TheBadgeIsARedDiscInTheUpperRightCorner) {
  const std::vector<std::uint8_t> plain(RegisteredIcon().begin(), RegisteredIcon().end());
  const auto badged = WithBadge(plain);
  ASSERT_EQ(badged.size(), kIconBytes);
  int changed = 0;
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) {
      // The offset is worked out from the file layout and not through the tray's own code; row 3,
      // column 12 gives 878.
      const std::size_t at = 62 + (15 - r) * 64 + 4 * c;
      const std::vector<std::uint8_t> px(badged.begin() + at, badged.begin() + at + 4);
      if (InBadge(r, c)) {
        ++changed;
        EXPECT_THAT(px, testing::ElementsAre(0x50, 0x53, 0xEF, 0xFF)) << r << "," << c;
      } else {
        EXPECT_THAT(px, testing::ElementsAreArray(plain.begin() + at, plain.begin() + at + 4)) << r << "," << c;
      }
    }
  }
  // The disc's rows hold 1, 5, 5, 7, 5, 5 and 1 pixels.
  EXPECT_EQ(changed, 29);
  // The headers before the pixels and the mask after them must come through untouched.
  EXPECT_TRUE(std::equal(badged.begin(), badged.begin() + 62, plain.begin()));
  EXPECT_TRUE(std::equal(badged.begin() + 1086, badged.end(), plain.begin() + 1086));
  EXPECT_EQ(At(*Pixels(badged), 3, 12), kRedPx);

  // Too short to hold the pixels: unchanged, and no picture.
  const std::vector<std::uint8_t> shortIco(plain.begin(), plain.begin() + 1085);
  EXPECT_EQ(WithBadge(shortIco), shortIco);
  EXPECT_FALSE(Pixels(shortIco).has_value());
  const std::vector<std::uint8_t> pixelsOnly(plain.begin(), plain.begin() + 1086);
  EXPECT_NE(WithBadge(pixelsOnly), pixelsOnly);
}

// Gives each test a fake facility, a recorder shared by all callbacks so that their order can be
// checked, and a translator whose answers name the language in use.
class TrayTest : public testing::Test {
 protected:
  Config MakeConfig() {
    Config c;
    c.Tooltip = "Tovu Phone";
    c.CloseToTray = false;
    // Starts ticked, unlike close to tray, so mixing up the two marks would show.
    c.InitialDnd = true;
    c.OnOpen = [this] { calls_.Add("open"); };
    c.OnToggleDnd = [this](bool on) { calls_.Add(on ? "dnd on" : "dnd off"); };
    c.OnToggleCloseToTray = [this](bool on) { calls_.Add(on ? "close on" : "close off"); };
    c.OnQuit = [this] { calls_.Add("quit"); };
    c.OnShown = [this](bool shown) { calls_.Add(shown ? "host came" : "host went"); };
    // The prefix tells which language a text was asked in, for example "pt:tray.open". The lock is
    // shared with SetLang, so the language can change while another thread asks for a text.
    c.Text = [this](std::string_view key) {
      std::lock_guard lock(textMu_);
      return lang_ + ":" + std::string(key);
    };
    return c;
  }
  std::shared_ptr<Tray> StartReady() {
    auto t = Tray::Start(fake_, MakeConfig());
    // An EXPECT, because gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_TRUE(fake_->MakeReady());
    return t;
  }
  void SetLang(std::string l) {
    std::lock_guard lock(textMu_);
    lang_ = std::move(l);
  }

  std::shared_ptr<FakeIndicator> fake_ = std::make_shared<FakeIndicator>();
  desktoptest::Recorder<std::string> calls_;  // what the callbacks received, in order
  std::mutex textMu_;
  std::string lang_ = "pt";
};

TEST_F(TrayTest, ShowsTheMenuWithTranslatedEntries) {
  auto t = StartReady();
  const auto items = fake_->Items();
  // The separator takes position 3, so Quit is item 4 here although it is index 3 in kMenu.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].Kind, ItemKind::Plain);
  EXPECT_EQ(items[0].Label, "pt:tray.open");
  EXPECT_EQ(items[0].Tooltip, "pt:tray.openTip");
  EXPECT_EQ(items[1].Kind, ItemKind::Check);
  EXPECT_EQ(items[1].Label, "pt:tray.dnd");
  EXPECT_TRUE(items[1].Checked);  // InitialDnd
  EXPECT_EQ(items[2].Kind, ItemKind::Check);
  EXPECT_EQ(items[2].Label, "pt:tray.closeToTray");
  EXPECT_FALSE(items[2].Checked);
  EXPECT_EQ(items[3].Kind, ItemKind::Separator);
  EXPECT_EQ(items[4].Label, "pt:tray.quit");
  EXPECT_EQ(items[4].Tooltip, "pt:tray.quitTip");
  EXPECT_EQ(fake_->Tooltip(), "Tovu Phone");
  EXPECT_EQ(fake_->Icon(), Pixels(IdleIcon()));

  SetLang("en");
  // Changing the language alone does not touch the menu; the texts are asked for again here.
  t->Relabel();
  EXPECT_EQ(fake_->Items()[0].Label, "en:tray.open");
  EXPECT_EQ(fake_->Items()[2].Tooltip, "en:tray.closeToTrayTip");
  EXPECT_EQ(fake_->Items()[4].Label, "en:tray.quit");
}

TEST_F(TrayTest, WithoutATranslatorTheKeysAreShown) {
  Config c = MakeConfig();
  c.Text = nullptr;
  auto t = Tray::Start(fake_, c);
  ASSERT_TRUE(fake_->MakeReady());
  EXPECT_EQ(fake_->Items()[1].Label, "tray.dnd");
  EXPECT_EQ(fake_->Items()[1].Tooltip, "tray.dndTip");
}

TEST_F(TrayTest, SettersBeforeReadyDrawNothingButTheFirstDrawingShowsThem) {
  auto t = Tray::Start(fake_, MakeConfig());
  EXPECT_TRUE(fake_->Started());
  t->SetRegistered(true);
  t->SetMissed(true);
  t->SetDnd(false);
  t->SetCloseToTray(true);
  t->SetTooltip("Tovu Phone - 2 lines");
  t->Relabel();
  // Neither the setters nor Relabel may reach the facility before it has any items.
  EXPECT_EQ(fake_->Draws(), 0);
  EXPECT_TRUE(fake_->Items().empty());

  ASSERT_TRUE(fake_->MakeReady());
  EXPECT_EQ(fake_->Icon(), Pixels(WithBadge(RegisteredIcon())));
  EXPECT_EQ(fake_->Tooltip(), "Tovu Phone - 2 lines");
  // SetDnd(false) came before the first drawing and wins over InitialDnd, which was true.
  EXPECT_FALSE(fake_->Items()[1].Checked);
  EXPECT_TRUE(fake_->Items()[2].Checked);
}

TEST_F(TrayTest, TheBadgeSitsOnEitherPicture) {
  auto t = StartReady();
  t->SetRegistered(true);
  t->SetMissed(true);
  const auto both = *fake_->Icon();
  EXPECT_EQ(At(both, 3, 0), kOrangePx);
  EXPECT_EQ(At(both, 13, 13), kGreenPx);
  EXPECT_EQ(At(both, 3, 12), kRedPx);
  // Registration changes while a call is still missed, so the badge must be painted again on the
  // other picture.
  t->SetRegistered(false);
  const auto idle = *fake_->Icon();
  EXPECT_EQ(At(idle, 3, 0), kGreyBluePx);
  EXPECT_EQ(At(idle, 3, 12), kRedPx);
  t->SetMissed(false);
  EXPECT_EQ(fake_->Icon(), Pixels(IdleIcon()));
}

TEST_F(TrayTest, ClicksFollowTheMenuRules) {
  auto t = StartReady();
  // Do not disturb asks for the opposite and leaves its mark to the program.
  ASSERT_TRUE(fake_->Click(1));
  // Callbacks arrive on the click task, so the test waits for the number of calls it expects. The
  // mark is on at first, hence "dnd off".
  EXPECT_THAT(calls_.WaitFor(1), testing::ElementsAre("dnd off"));
  EXPECT_TRUE(fake_->Items()[1].Checked);
  t->SetDnd(false);
  EXPECT_FALSE(fake_->Items()[1].Checked);
  ASSERT_TRUE(fake_->Click(1));
  EXPECT_THAT(calls_.WaitFor(2), testing::ElementsAre("dnd off", "dnd on"));

  // Close to tray flips its own mark, twice back to the start.
  ASSERT_TRUE(fake_->Click(2));
  // Both clicks may be queued before the first is handled. Each reads the mark when its turn
  // comes, so they still give on and then off.
  ASSERT_TRUE(fake_->Click(2));
  EXPECT_THAT(calls_.WaitFor(4), testing::ElementsAre("dnd off", "dnd on", "close on", "close off"));
  // The mark is drawn before its callback runs, so after four recorded calls it is already up to
  // date.
  EXPECT_FALSE(fake_->Items()[2].Checked);

  ASSERT_TRUE(fake_->Click(0));
  ASSERT_TRUE(fake_->Click(3));  // the separator does nothing
  ASSERT_TRUE(fake_->Click(4));
  // Clicks are handled in order, so "quit" right after "open" shows that the separator's click was
  // passed over without ending the loop.
  EXPECT_THAT(calls_.WaitFor(6), testing::ElementsAre("dnd off", "dnd on", "close on", "close off", "open", "quit"));

  // After Quit the menu stays but no longer acts.
  ASSERT_TRUE(fake_->Click(0));
  t->Stop();
  // The recorder already holds six calls, so this does not wait; a seventh would mean that a click
  // after Quit still acted.
  EXPECT_EQ(calls_.WaitFor(6).size(), 6u);
}

TEST_F(TrayTest, StopActsOnce) {
  auto t = StartReady();
  const int draws = fake_->Draws();
  t->Stop();
  t->Stop();
  EXPECT_EQ(fake_->Stops(), 1);
  // Setters may still be called after Stop; the value is stored and nothing is drawn.
  t->SetMissed(true);
  EXPECT_EQ(fake_->Draws(), draws);
  // Dropping the last reference runs the destructor, which calls Stop again and must not reach the
  // facility.
  t.reset();
  EXPECT_EQ(fake_->Stops(), 1);
}

// Ready is not enough: only a host the facility reports shows the icon.
// Each change is told once; nothing after Stop.
TEST_F(TrayTest, ShownFollowsTheHostUntilStopped) {
  auto t = StartReady();
  // The menu and picture are set up by now, yet no host has been reported.
  EXPECT_FALSE(t->Shown());
  std::vector<bool> seen;
  // The repeated true is on purpose: four reports are only three changes, so OnShown is called
  // three times.
  for (bool host : {true, true, false, true}) {
    ASSERT_TRUE(fake_->HostShows(host));
    seen.push_back(t->Shown());
  }
  EXPECT_EQ(seen, (std::vector<bool>{true, true, false, true}));
  t->Stop();
  EXPECT_FALSE(t->Shown());
  (void)fake_->HostShows(false);
  // The host leaving after Stop adds no fourth record.
  EXPECT_EQ(calls_.WaitFor(3), (std::vector<std::string>{"host came", "host went", "host came"}));
}

// Four threads mix the setters to exercise the locking. The values checked are set after the
// joins, so the outcome does not depend on how the threads interleaved.
TEST_F(TrayTest, SettersFromManyThreadsLeaveTheLastValuesDrawn) {
  auto t = StartReady();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        t->SetMissed((k + i) % 2 == 0);
        t->SetRegistered(k % 3 == 0);
        t->SetTooltip("tip " + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  t->SetMissed(true);
  t->SetRegistered(false);
  EXPECT_EQ(fake_->Icon(), Pixels(WithBadge(IdleIcon())));
}

}  // namespace
}  // namespace tovu::tray
