/*
 * Paints the tray pictures into ICO bytes and keeps a menu and icon in step with the program's
 * state. Setters store a value and then redraw under mu_ from all stored values; before the
 * facility is ready they only store, and OnReady makes the first drawing. Clicks travel the other
 * way: the facility's thread pushes item ids into a queue, and a task pops them and calls the
 * program's callbacks. Stop closes the queue, the facility and that task, and from then on nothing
 * is drawn.
 */
#include "infrastructure/presentation/tray/tray.hpp"

namespace tovu::tray {

namespace {

constexpr int kSide = 16;

// The handset, drawn on a 16 by 16 grid, top row first; the upper right
// corner stays free for the missed-call badge.
constexpr std::array<std::string_view, kSide> kHandset = {
    "................",  //
    "................",  //
    ".###............",  //
    "#####...........",  //
    "#####...........",  //
    ".####...........",  //
    "..###...........",  //
    "..###...........",  //
    "...###..........",  //
    "....###.........",  //
    ".....####..##...",  //
    "......#########.",  //
    ".......########.",  //
    ".........#####..",  //
    "................",  //
    "................",  //
};

struct Rgb {
  std::uint8_t r, g, b;
};
constexpr Rgb kGreyBlue{0x78, 0x90, 0x9C};
constexpr Rgb kOrange{0xFB, 0x8C, 0x00};
constexpr Rgb kGreen{0x43, 0xA0, 0x47};
constexpr Rgb kRed{0xEF, 0x53, 0x50};

// Writes the lowest byte first, as ICO files need: 1128 is 0x468 and becomes 68 04 00 00.
constexpr void Put32(Icon& a, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) a[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Rows are stored bottom up, 64 bytes each: row 15 starts at 62 and row 0 at 1022. Row 3, column
// 12 is 62 + 12 * 64 + 48 = 878.
constexpr std::size_t PixelAt(int row, int col) { return kPixelsAt + (kSide - 1 - row) * kSide * 4 + col * 4; }

// The caller must make sure that the span holds the pixel; there is no bounds check here.
constexpr void Paint(std::span<std::uint8_t> a, int row, int col, Rgb c) {
  const std::size_t at = PixelAt(row, col);
  a[at] = c.b;
  a[at + 1] = c.g;
  a[at + 2] = c.r;
  a[at + 3] = 0xFF;
}

// The array starts as zeros, so unpainted pixels stay fully transparent and the mask at the end
// stays empty.
constexpr Icon MakeIcon(Rgb handset, bool statusDot) {
  Icon a{};
  a[2] = 1;  // an icon
  a[4] = 1;  // one image
  a[6] = kSide;
  a[7] = kSide;
  a[10] = 1;   // planes
  a[12] = 32;  // bits per pixel
  // 40 + 1024 + 64 = 1128, which with the 22 bytes before the image makes up kIconBytes, 1150.
  Put32(a, 14, 40 + kSide * kSide * 4 + 64);  // the image's bytes
  Put32(a, 18, 22);                           // where they start
  Put32(a, 22, 40);                           // the bitmap header's size
  Put32(a, 26, kSide);
  Put32(a, 30, 2 * kSide);  // the pixels and the mask
  a[34] = 1;
  a[36] = 32;
  Put32(a, 42, kSide * kSide * 4 + 64);
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      if (kHandset[r][c] == '#') Paint(a, r, c, handset);
      // Painted after the handset because the two overlap, for example at row 13, column 13.
      // Radius 2 gives a dot of 13 pixels.
      if (statusDot && (r - 13) * (r - 13) + (c - 13) * (c - 13) <= 4) Paint(a, r, c, kGreen);
    }
  }
  return a;
}

constexpr Icon kIdle = MakeIcon(kGreyBlue, false);
constexpr Icon kRegistered = MakeIcon(kOrange, true);

}  // namespace

const Icon& IdleIcon() { return kIdle; }
const Icon& RegisteredIcon() { return kRegistered; }

std::vector<std::uint8_t> WithBadge(std::span<const std::uint8_t> ico) {
  std::vector<std::uint8_t> out(ico.begin(), ico.end());
  // 62 + 1024 = 1086 bytes are enough; the mask is not needed for painting. Pixels uses the same
  // limit.
  if (ico.size() < kPixelsAt + kSide * kSide * 4) return out;
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      if ((r - 3) * (r - 3) + (c - 12) * (c - 12) <= 9) Paint(out, r, c, kRed);
    }
  }
  return out;
}

std::optional<desktop::Image> Pixels(std::span<const std::uint8_t> ico) {
  if (ico.size() < kPixelsAt + kSide * kSide * 4) return std::nullopt;
  desktop::Image img{kSide, kSide, {}};
  img.Rgba.reserve(kSide * kSide * 4);
  for (int r = 0; r < kSide; ++r) {
    for (int c = 0; c < kSide; ++c) {
      const std::size_t at = PixelAt(r, c);
      // Reorders blue, green, red, alpha into red, green, blue, alpha.
      img.Rgba.insert(img.Rgba.end(), {ico[at + 2], ico[at + 1], ico[at], ico[at + 3]});
    }
  }
  return img;
}

// ---------------------------------------------------------------- Tray

Tray::Tray(std::shared_ptr<desktop::Indicator> facility, Config config)
    : facility_(std::move(facility)), config_(std::move(config)) {
  // Starting values only: setters called before the facility is ready overwrite them, and the
  // first drawing uses the result.
  dnd_ = config_.InitialDnd;
  closeTray_ = config_.CloseToTray;
  tipBase_ = config_.Tooltip;
}

std::shared_ptr<Tray> Tray::Start(std::shared_ptr<desktop::Indicator> facility, Config config) {
  // The shared pointer must exist before the facility starts, since OnReady calls weak_from_this.
  std::shared_ptr<Tray> t(new Tray(std::move(facility), std::move(config)));
  // The tray owns the facility, so callbacks holding the tray strongly would form a cycle and its
  // destructor would not run.
  std::weak_ptr<Tray> weak = t;
  t->facility_->Start({
      .Ready =
          [weak] {
            if (auto self = weak.lock()) self->OnReady();
          },
      // Never blocks the facility's thread; the click loop acts.
      .Clicked = [clicks = t->clicks_](int item) { clicks->Push(item); },
      .Shown =
          [weak](bool shown) {
            auto self = weak.lock();
            // exchange gives the previous value, so a repeated report ends here and OnShown hears
            // only changes, and none after Stop.
            if (!self || self->shown_.exchange(shown) == shown || self->stopped_) return;
            if (self->config_.OnShown) self->config_.OnShown(shown);
          },
  });
  return t;
}

Tray::~Tray() { Stop(); }

std::string Tray::Text(std::string_view key) const {
  return config_.Text ? config_.Text(key) : std::string(key);
}

void Tray::OnReady() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (auto img = Pixels(IdleIcon())) facility_->SetIcon(std::move(*img));
  facility_->SetTooltip(tipBase_);
  for (std::size_t i = 0; i < kMenu.size(); ++i) {
    const auto& m = kMenu[i];
    // The separator's id is not kept, so a click on it matches no entry in HandleClick.
    if (m.entry == Entry::Quit) facility_->AddItem(desktop::ItemKind::Separator, "", "", false);
    const bool check = m.entry == Entry::Dnd || m.entry == Entry::CloseToTray;
    // These ticks come from the configuration and may be out of date by now, for example after
    // SetDnd(false) with InitialDnd true. DrawLocked below sets the current ones.
    const bool ticked = m.entry == Entry::Dnd ? config_.InitialDnd : config_.CloseToTray;
    items_[i] = facility_->AddItem(check ? desktop::ItemKind::Check : desktop::ItemKind::Plain, Text(m.label),
                                   Text(m.tooltip), check && ticked);
  }
  ready_ = true;
  // The loop holds the icon only while it handles a click, so dropping the
  // icon ends it.
  clickLoop_ = base::Task(base::Context::Background(),
                          [weak = weak_from_this(), clicks = clicks_](const base::Context& ctx) {
                            while (auto item = clicks->Pop(ctx)) {
                              auto self = weak.lock();
                              if (!self || !self->HandleClick(*item)) return;
                            }
                          });
  DrawLocked();
}

void Tray::Render() {
  std::lock_guard lock(mu_);
  if (ready_ && !stopped_) DrawLocked();
}

// Setters store before they take mu_, and the flags are read here under it, so whichever thread
// draws last draws the newest values.
void Tray::DrawLocked() {
  const Icon& base = registered_ ? RegisteredIcon() : IdleIcon();
  auto img = missed_ ? Pixels(WithBadge(base)) : Pixels(base);
  if (img) facility_->SetIcon(std::move(*img));
  facility_->SetTooltip(tipBase_);
  const bool close = closeTray_;
  // The indexes 1 and 2 rely on kMenu's order, Dnd second and CloseToTray third; reordering the
  // menu means changing them too.
  facility_->SetChecked(items_[1], dnd_);
  facility_->SetChecked(items_[2], close);
  closeMark_ = close;
}

void Tray::SetTooltip(std::string text) {
  {
    std::lock_guard lock(mu_);
    tipBase_ = std::move(text);
  }
  Render();
}

void Tray::SetRegistered(bool on) {
  registered_ = on;
  Render();
}

void Tray::SetDnd(bool on) {
  dnd_ = on;
  Render();
}

void Tray::SetCloseToTray(bool on) {
  closeTray_ = on;
  Render();
}

void Tray::SetMissed(bool on) {
  missed_ = on;
  Render();
}

void Tray::Relabel() {
  std::lock_guard lock(mu_);
  // Before the facility is ready there are no items to rename, and OnReady asks for the texts
  // itself.
  if (!ready_ || stopped_) return;
  for (std::size_t i = 0; i < kMenu.size(); ++i) {
    facility_->SetItemText(items_[i], Text(kMenu[i].label), Text(kMenu[i].tooltip));
  }
}

// Runs on the click task. mu_ is released before the callbacks are called, so they can use the
// setters, which lock it again.
bool Tray::HandleClick(int item) {
  std::optional<Entry> chosen;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < kMenu.size(); ++i) {
      if (items_[i] == item) chosen = kMenu[i].entry;
    }
  }
  if (!chosen) return true;
  switch (*chosen) {
    case Entry::Open:
      if (config_.OnOpen) config_.OnOpen();
      return true;
    case Entry::Dnd:
      // The mark follows only when the program calls SetDnd.
      if (config_.OnToggleDnd) config_.OnToggleDnd(!dnd_);
      return true;
    case Entry::CloseToTray: {
      bool now = false;
      {
        std::lock_guard lock(mu_);
        // The click inverts the mark the user saw: unticked gives true, and once that is drawn the
        // next click gives false.
        now = !closeMark_;
      }
      // Stored and drawn before the callback, so the program finds the mark already changed.
      SetCloseToTray(now);
      if (config_.OnToggleCloseToTray) config_.OnToggleCloseToTray(now);
      return true;
    }
    case Entry::Quit:
      // The menu stays but no longer acts.
      clicks_->Close();
      if (config_.OnQuit) config_.OnQuit();
      return false;
  }
  return true;
}

// The task is moved out under the lock but stopped outside it, because a click still being handled
// may need mu_ to finish. The exchange lets a single caller through, so the destructor can call
// this again.
void Tray::Stop() {
  base::Task loop;
  {
    std::lock_guard lock(mu_);
    if (stopped_.exchange(true)) return;
    loop = std::move(clickLoop_);
  }
  clicks_->Close();
  facility_->Stop();
  loop.Stop();
}

}  // namespace tovu::tray
