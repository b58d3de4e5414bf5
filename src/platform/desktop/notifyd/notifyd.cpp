#include "platform/desktop/notifyd/notifyd.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <optional>

#include "base/utf8.hpp"

namespace tovu::notifyd {

namespace {

class Libnotify final : public desktop::Notifier {
 public:
  base::Status Show(std::string_view summary, std::string_view body) override {
    // libnotify keeps its state in globals without locks.
    std::lock_guard lock(mu_);
    if (!notify_is_initted() && !notify_init(std::string(kAppName).c_str())) {
      return base::Fail(base::Error("notify: libnotify did not start"));
    }
    if (!markup_) markup_ = AsksForMarkup();
    // D-Bus strings must be UTF-8: GLib refuses anything else with an
    // assertion and sends a placeholder, so the texts are made valid here.
    const std::string title = base::ToValidUtf8(summary);
    const std::string valid = base::ToValidUtf8(body);
    const std::string text = markup_.value_or(false) ? EscapeMarkup(valid) : valid;
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    GError* err = nullptr;
    const bool shown = notify_notification_show(n, &err) != FALSE;
    g_object_unref(n);
    if (shown) return {};
    // The server may be another one next time: ask it again then.
    markup_.reset();
    const bool noServer = err != nullptr && (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                             g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    const std::string message = err != nullptr ? err->message : "the notification was not shown";
    if (err != nullptr) g_error_free(err);
    if (noServer) return base::Fail(base::Errorf("{}: {}", desktop::ErrNoNotificationServer, message));
    return base::Fail(base::Error("notify: " + message));
  }

 private:
  // Whether the server reads markup in bodies; nullopt when it did not answer.
  static std::optional<bool> AsksForMarkup() {
    GList* caps = notify_get_server_caps();
    if (caps == nullptr) return std::nullopt;
    bool markup = false;
    for (GList* c = caps; c != nullptr; c = c->next) {
      if (std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
    }
    g_list_free_full(caps, g_free);
    return markup;
  }

  std::mutex mu_;
  std::optional<bool> markup_;
};

}  // namespace

std::shared_ptr<desktop::Notifier> New() { return std::make_shared<Libnotify>(); }

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tovu::notifyd
