/*
 * Shows an icon with a menu in the desktop's notification area and reports clicks and visibility
 * back to the program. Ayatana's setters wrap each change in a closure, and Post queues it for
 * GTK's thread, so changes apply in call order. The state sits in Shared, which queued closures
 * keep alive after the Ayatana object is gone. Start has to come first, since entries added before
 * its closure runs find no menu and are dropped. Stop raises a flag that turns waiting closures
 * into no-ops, then takes down the widgets and the picture files once.
 */
#include "platform/desktop/indicator/indicator.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/file.hpp"

namespace tovu::indicator {

namespace {

namespace fs = std::filesystem;

// Everything below is touched on GTK's thread only, except the atomics.
struct Shared {
  std::string id;
  base::Logger log;
  desktop::Indicator::Events events;
  // Goes from false to true once, in Stop, and is read before queued work or a click is acted on.
  std::atomic<bool> stopped{false};

  // Null until Start's closure has run and again after Teardown, hence the null tests in the
  // setters.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::vector<GtkWidget*> items;  // by handle; separators included
  std::vector<bool> checked;      // what each check entry should show
  bool settingMark = false;       // our own change of a check mark
  // Empty when the folder could not be made; SetIcon then does nothing.
  fs::path iconDir;
  std::set<std::string> written;  // icon names already in iconDir
  // Kept because SetIcon passes it along as the picture's description.
  std::string title;
  bool noHostLogged = false;

  ~Shared() { RemoveIcons(); }

  void RemoveIcons() {
    // With an error code remove_all reports failure without throwing, which matters because the
    // destructor comes through here.
    std::error_code ec;
    if (!iconDir.empty()) fs::remove_all(iconDir, ec);
    iconDir.clear();
  }
};

using SharedPtr = std::shared_ptr<Shared>;

struct Posted {
  SharedPtr s;
  std::function<void(Shared&)> fn;
};

gboolean RunPosted(gpointer data) {
  // Takes ownership first, so the closure is freed even when the stopped flag keeps it from
  // running.
  std::unique_ptr<Posted> p(static_cast<Posted*>(data));
  if (!p->s->stopped) p->fn(*p->s);
  return G_SOURCE_REMOVE;
}

// Queued on the default main context, in call order, even when the caller
// is GTK's own thread.
void Post(const SharedPtr& s, std::function<void(Shared&)> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new Posted{s, std::move(fn)}, nullptr);
}

// A change of the mark makes GTK emit "activate"; the flag lets OnActivate tell that from a user's
// click. The handle must belong to a check entry.
void SetMark(Shared& s, int item) {
  s.settingMark = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(s.items[item]), s.checked[item] ? TRUE : FALSE);
  s.settingMark = false;
}

// Points at Shared without owning a share: the entries go in Teardown, whose caller still holds
// one.
struct Activation {
  Shared* s;
  int item;
};

void OnActivate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  Shared& s = *a->s;
  if (s.settingMark || s.stopped) return;
  // GTK has already flipped a check entry's mark; the program decides it.
  if (GTK_IS_CHECK_MENU_ITEM(s.items[a->item])) SetMark(s, a->item);
  // The mark shows the program's value again by now and moves only if the program answers with
  // SetChecked.
  if (s.events.Clicked) s.events.Clicked(a->item);
}

// Shown hears of every report until Stop, while the log gets only the first one without a host.
void OnConnection(AppIndicator*, gboolean connected, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  if (s->events.Shown && !s->stopped) s->events.Shown(connected != FALSE);
  if (connected || s->noHostLogged) return;
  s->noHostLogged = true;
  s->log.Warn("tray: no notification-area host on the session bus; the icon is not shown");
}

fs::path MakeIconDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime != nullptr && *runtime != '\0' ? fs::path(runtime) : fs::temp_directory_path();
  // mkdtemp fills in the six X in place, so it needs a writable string. On failure the path
  // returned is empty.
  std::string tmpl = (base / "tovu-phone-icons-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// A name for the picture, the same for the same pixels.
std::string IconName(const desktop::Image& img) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (auto b : img.Rgba) h = (h ^ b) * 1099511628211ull;
  // Padded to 16 hex digits: a hash of 0xab gives "tovu-phone-00000000000000ab".
  return fmt::format("tovu-phone-{:016x}", h);
}

// The pixbuf borrows the pixels instead of copying them, so img has to outlive it and hold Height
// rows of Width * 4 bytes: a 16 by 16 picture has rows of 64 bytes, 1024 in all.
base::Status WritePng(const fs::path& path, const desktop::Image& img) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(img.Rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, img.Width, img.Height,
                                           img.Width * 4, nullptr, nullptr);
  gchar* buf = nullptr;
  gsize size = 0;
  GError* err = nullptr;
  const gboolean ok = gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", &err, nullptr);
  g_object_unref(pb);
  if (!ok) {
    std::string msg = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return base::Fail(base::Error("encode png: " + msg));
  }
  auto st = base::WriteFileAtomic(path, std::string_view(buf, size));
  g_free(buf);
  return st;
}

class Ayatana final : public desktop::Indicator {
 public:
  Ayatana(std::string id, base::Logger log) : s_(std::make_shared<Shared>()) {
    s_->id = std::move(id);
    s_->log = std::move(log);
  }
  ~Ayatana() override { Stop(); }

  void Start(Events events) override {
    Post(s_, [events = std::move(events)](Shared& s) {
      s.events = events;
      s.iconDir = MakeIconDir();
      // The host needs some icon name before the item registers; the real
      // picture follows with the first drawing.
      s.indicator = app_indicator_new_with_path(s.id.c_str(), s.id.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                                s.iconDir.c_str());
      // Without a host the item stays hidden, as documented: the library's
      // stand-in (an old-style status icon) reads past the end of the icon
      // theme's search path and brings the program down.
      APP_INDICATOR_GET_CLASS(s.indicator)->fallback = nullptr;
      g_signal_connect(s.indicator, "connection-changed", G_CALLBACK(OnConnection), &s);
      s.menu = gtk_menu_new();
      // A new menu carries a floating reference; sinking it leaves one of our own, which Teardown
      // drops.
      g_object_ref_sink(s.menu);
      app_indicator_set_menu(s.indicator, GTK_MENU(s.menu));
      app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_ACTIVE);
      if (s.events.Ready) s.events.Ready();
    });
  }

  int AddItem(desktop::ItemKind kind, std::string label, std::string, bool checked) override {
    // The handle is given out before the entry exists, so the caller need not wait for GTK's
    // thread. It is also the index into items and checked.
    const int handle = next_++;
    Post(s_, [kind, label = std::move(label), checked, handle](Shared& s) {
      if (s.menu == nullptr) return;
      GtkWidget* w = nullptr;
      switch (kind) {
        case desktop::ItemKind::Separator: w = gtk_separator_menu_item_new(); break;
        case desktop::ItemKind::Check: w = gtk_check_menu_item_new_with_label(label.c_str()); break;
        case desktop::ItemKind::Plain: w = gtk_menu_item_new_with_label(label.c_str()); break;
      }
      if (s.items.size() <= static_cast<std::size_t>(handle)) {
        // Two threads may queue their entries in another order than they drew handles: if 3 runs
        // before 2, slot 2 stays null until its own closure comes.
        s.items.resize(handle + 1, nullptr);
        s.checked.resize(handle + 1, false);
      }
      s.items[handle] = w;
      s.checked[handle] = checked;
      if (kind == desktop::ItemKind::Check) SetMark(s, handle);
      if (kind != desktop::ItemKind::Separator) {
        // The closure owns the Activation and deletes it when the entry's handler goes away.
        g_signal_connect_data(w, "activate", G_CALLBACK(OnActivate), new Activation{&s, handle},
                              [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                              GConnectFlags{});
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(s.menu), w);
      gtk_widget_show(w);
    });
    return handle;
  }

  void SetItemText(int item, std::string label, std::string) override {
    // Entries have no tooltips in the protocol: only the label changes.
    Post(s_, [item, label = std::move(label)](Shared& s) {
      if (auto* w = Item(s, item); w != nullptr && !GTK_IS_SEPARATOR_MENU_ITEM(w)) {
        gtk_menu_item_set_label(GTK_MENU_ITEM(w), label.c_str());
      }
    });
  }

  void SetChecked(int item, bool checked) override {
    Post(s_, [item, checked](Shared& s) {
      if (auto* w = Item(s, item); w != nullptr && GTK_IS_CHECK_MENU_ITEM(w)) {
        s.checked[item] = checked;
        SetMark(s, item);
      }
    });
  }

  void SetIcon(desktop::Image image) override {
    Post(s_, [image = std::move(image)](Shared& s) {
      if (s.indicator == nullptr || s.iconDir.empty()) return;
      const std::string name = IconName(image);
      // A picture used before is already on disk under the same name, so only the name is sent. A
      // failed write is not recorded, and the next call with that picture tries again.
      if (!s.written.contains(name)) {
        if (auto st = WritePng(s.iconDir / (name + ".png"), image); !st) {
          s.log.Warn("tray: icon picture not written", {{"err", st.error()}});
          return;
        }
        s.written.insert(name);
      }
      app_indicator_set_icon_full(s.indicator, name.c_str(), s.title.c_str());
    });
  }

  void SetTooltip(std::string text) override {
    Post(s_, [text = std::move(text)](Shared& s) {
      s.title = text;
      if (s.indicator != nullptr) app_indicator_set_title(s.indicator, text.c_str());
    });
  }

  void Stop() override {
    // Only the first caller gets false back and goes on, so Stop followed by the destructor tears
    // down once.
    if (s_->stopped.exchange(true)) return;
    // At the close GTK's loop may have ended already: then this thread
    // takes the context and tears down at once; otherwise the loop does.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          Teardown(**static_cast<SharedPtr*>(data));
          return G_SOURCE_REMOVE;
        },
        new SharedPtr(s_), [](gpointer data) { delete static_cast<SharedPtr*>(data); });
  }

 private:
  static GtkWidget* Item(Shared& s, int item) {
    // Null comes back for a handle out of range, for a slot not filled yet, and for every handle
    // once Teardown has cleared the list.
    if (item < 0 || static_cast<std::size_t>(item) >= s.items.size()) return nullptr;
    return s.items[item];
  }

  static void Teardown(Shared& s) {
    if (s.indicator != nullptr) {
      app_indicator_set_status(s.indicator, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(s.indicator);
      s.indicator = nullptr;
    }
    if (s.menu != nullptr) {
      gtk_widget_destroy(s.menu);
      g_object_unref(s.menu);
      s.menu = nullptr;
    }
    // The entries belonged to the menu and went with it, so these pointers are dead now.
    s.items.clear();
    s.RemoveIcons();
  }

  SharedPtr s_;
  std::atomic<int> next_{0};
};

}  // namespace

std::shared_ptr<desktop::Indicator> New(std::string id, base::Logger log) {
  return std::make_shared<Ayatana>(std::move(id), std::move(log));
}

}  // namespace tovu::indicator
