// Fake desktop services on the session bus, each on a connection and a
// GLib main loop of its own, for tests that run the real facilities.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <future>
#include <thread>

#include "platform/desktop/desktoptest/desktoptest.hpp"

namespace tovu::desktoptest {

namespace {

// Takes ownership of err and frees it, so the caller must not use it afterwards. Null is allowed
// and gives a general text.
std::string TakeError(GError* err) {
  std::string text = err != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// Registers the interface described by xml at path; "" or why not.
std::string RegisterObject(GDBusConnection* conn, const char* xml, const char* path,
                           const GDBusInterfaceVTable* vtable, gpointer data) {
  GError* err = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &err);
  if (node == nullptr) return "interface: " + TakeError(err);
  // Only the first interface in the XML is registered. GDBus delivers its calls in the main
  // context that is the thread's default at this point, so this has to run on the service's own
  // thread.
  const guint id = g_dbus_connection_register_object(conn, path, node->interfaces[0], vtable, data, nullptr, &err);
  // The registration holds its own reference to the interface, so the parsed node can go whether
  // or not it succeeded.
  g_dbus_node_info_unref(node);
  return id == 0 ? "register: " + TakeError(err) : "";
}

// Strings and object paths come back bare, because g_variant_print would put them in quotes. Other
// types are printed without type marks, so a boolean gives "true" and an int32 of 5 gives "5".
std::string VariantText(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(v, nullptr);
  }
  gchar* printed = g_variant_print(v, FALSE);
  std::string out = printed;
  g_free(printed);
  return out;
}

// GDBus checks incoming calls against this description before it passes them on, so Call can read
// arguments by position without testing their types. In Notify, 0 is the application, 3 the
// summary, 4 the body and 5 the actions.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// The properties are read-only, which is why the table in Start has a getter and no setter.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Named, not file-local: the services' states hold one.
// A private connection to the session bus with its own loop on a thread.
// Objects registered from setup dispatch their calls on that thread.
class BusService {
 public:
  using Setup = std::function<std::string(GDBusConnection* conn)>;

  // Connects, runs setup on the service's thread and asks for `name`;
  // "" when the service runs, else why not.
  std::string Run(const std::string& name, Setup setup) {
    std::promise<std::string> started;
    auto result = started.get_future();
    thread_ = std::thread([this, name, setup = std::move(setup), &started] {
      // The context must be the thread's default before Connect runs, as GDBus ties the objects
      // registered there to it. This keeps the service apart from the main loop of the code under
      // test.
      ctx_ = g_main_context_new();
      g_main_context_push_thread_default(ctx_);
      loop_ = g_main_loop_new(ctx_, FALSE);
      std::string failure = Connect(name, setup);
      // Noted before failure is moved into the promise, after which its content can no longer be
      // relied on.
      const bool ok = failure.empty();
      started.set_value(std::move(failure));
      // After a failed Connect the loop is not entered, and the thread goes straight to the
      // cleanup below.
      if (ok) g_main_loop_run(loop_);
      if (conn_ != nullptr) {
        // Closing the connection makes the bus release the service's name, so a later service can
        // take it.
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
      }
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
    });
    // Blocks until Connect has finished on the thread, so when Run returns "" the objects are
    // registered and the name is owned.
    std::string failure = result.get();
    // A failed service's thread is joined here, which leaves the destructor nothing to do.
    if (!failure.empty()) thread_.join();
    return failure;
  }

  ~BusService() {
    // Not joinable when Run was not called or has failed; loop_ may then be null or already
    // released.
    if (!thread_.joinable()) return;
    g_main_loop_quit(loop_);
    thread_.join();
  }

  // Usable from the time Run has succeeded until the destructor. Other threads may send calls on
  // it, as GDBus connections allow that.
  GDBusConnection* Conn() const { return conn_; }

 private:
  std::string Connect(const std::string& name, const Setup& setup) {
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address == nullptr) return "no session bus";
    GError* err = nullptr;
    // A connection of its own, not the process's shared one from g_bus_get, gives the service its
    // own unique name and lets it close without cutting off others. The message bus flag makes
    // GDBus do the Hello exchange that a bus expects.
    conn_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_ == nullptr) return "connect: " + TakeError(err);
    // Losing the bus must not end the test process.
    g_dbus_connection_set_exit_on_close(conn_, FALSE);
    // Setup comes before the name request, so a client that sees the name appear finds the object
    // already there.
    if (auto failure = setup(conn_); !failure.empty()) return failure;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
    if (reply == nullptr) return "request name: " + TakeError(err);
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    // 1 means that this connection is now the primary owner. When another connection holds the
    // name, the flag above makes the bus refuse at once, and that ends up here as an error.
    return answer == 1 ? "" : name + " is taken";
  }

  // The context, loop and connection below are created and released on this thread; Run hands its
  // result back through the promise.
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
};

// ---------------------------------------------------------------- FakeNotificationServer

struct FakeNotificationServer::State {
  // Set before the service starts and not changed later, so Call reads it without the lock.
  bool bodyMarkup = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Notification> got;
  // Declared last so that it is destroyed first: its destructor joins the thread, and no Call can
  // then touch mu, cv or got after they are gone.
  BusService service;

  static void Call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string_view m = method;
    if (m == "Notify") {
      const gchar* app = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      // The "&s" format gives pointers into params instead of copies, so they hold only as long as
      // params does.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      std::vector<std::string> actions;
      // This returns a new reference, which is released once the strings have been copied out of
      // the list.
      GVariant* list = g_variant_get_child_value(params, 5);
      for (gsize i = 0, n = g_variant_n_children(list); i < n; ++i) {
        const gchar* a = nullptr;
        g_variant_get_child(list, i, "&s", &a);
        actions.emplace_back(a);
      }
      g_variant_unref(list);
      guint32 id = 0;
      {
        std::lock_guard lock(self->mu);
        self->got.push_back({app, summary, body, std::move(actions)});
        // The id is the count after the insertion, so the first notification gets 1 and the second
        // 2. The protocol does not allow 0. The id to be replaced, argument 1, is ignored, so an
        // update is recorded as a further entry.
        id = static_cast<guint32>(self->got.size());
      }
      self->cv.notify_all();
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
    } else if (m == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      g_variant_builder_add(&caps, "s", "body");
      // Lets a test see how the sender acts with and without markup support.
      if (self->bodyMarkup) g_variant_builder_add(&caps, "s", "body-markup");
      // The "(as)" format uses up the builder, so it needs no clearing.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "tovu", "1", "1.2"));
    } else {
      // CloseNotification ends here: it is answered with no values, and got stays as it is.
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
};

std::unique_ptr<FakeNotificationServer> FakeNotificationServer::Start(bool bodyMarkup, std::string* whyNot) {
  std::unique_ptr<FakeNotificationServer> s(new FakeNotificationServer());
  s->state_ = std::make_shared<State>();
  s->state_->bodyMarkup = bodyMarkup;
  State* st = s->state_.get();
  // The interface has no properties, so the getter and setter are null.
  static const GDBusInterfaceVTable kVtable{&State::Call, nullptr, nullptr, {}};
  *whyNot = st->service.Run("org.freedesktop.Notifications", [st](GDBusConnection* conn) {
    return RegisterObject(conn, kNotificationsXml, "/org/freedesktop/Notifications", &kVtable, st);
  });
  // The state goes away with s, and the reason stays in whyNot, which is empty after a success.
  if (!whyNot->empty()) return nullptr;
  return s;
}

FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<FakeNotificationServer::Notification> FakeNotificationServer::WaitFor(std::size_t n) const {
  std::unique_lock lock(state_->mu);
  // The result of the wait is not looked at: after the deadline the caller gets what has arrived,
  // which may be fewer than n, so it should check the size. It may also be more than n.
  state_->cv.wait_for(lock, kDeadline, [&] { return state_->got.size() >= n; });
  return state_->got;
}

// ---------------------------------------------------------------- FakeTrayWatcher

struct FakeTrayWatcher::State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ItemRef> items;
  // Last for the same reason as in the notification server: the thread has to end before the
  // members it uses are destroyed.
  BusService service;

  static void Call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                   GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<State*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* arg = nullptr;
      // For a caller at ":1.5", the argument "/Foo" gives service ":1.5" and path "/Foo", while
      // "org.example.Item" gives that service with the path "/StatusNotifierItem".
      g_variant_get(params, "(&s)", &arg);
      // An item names either its object path (on the caller's connection)
      // or its bus name (with the standard path).
      ItemRef ref = arg[0] == '/' ? ItemRef{sender, arg} : ItemRef{arg, "/StatusNotifierItem"};
      {
        std::lock_guard lock(self->mu);
        self->items.push_back(ref);
      }
      self->cv.notify_all();
      // The two parts are joined without a separator, since the path brings its own slash: ":1.5"
      // and "/Foo" become ":1.5/Foo". Get lists the items in the same form.
      const std::string announced = ref.Service + ref.Path;
      // Sent after the lock is released; the null destination makes it a broadcast.
      g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", announced.c_str()),
                                    nullptr);
    }
    // RegisterStatusNotifierHost comes straight here: it is acknowledged and not recorded.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* Get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                       GError**, gpointer data) {
    auto* self = static_cast<State*>(data);
    const std::string_view p = property;
    // Always true, so that items take it that a tray is there to show them.
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // The one property left is RegisteredStatusNotifierItems.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu);
    for (const auto& item : self->items) g_variant_builder_add(&b, "s", (item.Service + item.Path).c_str());
    return g_variant_builder_end(&b);
  }

  // A method call to the item's connection; the reply or an error.
  base::Result<GVariant*> Ask(const ItemRef& item, const std::string& path, const char* iface, const char* method,
                              GVariant* params, const GVariantType* reply) const {
    GError* err = nullptr;
    // Blocks the calling thread for up to ten seconds, while the service's loop runs on and can
    // answer the item. A reply of another type than asked for is an error; a null type accepts
    // anything. On success the caller owns the reply and must unref it.
    GVariant* v = g_dbus_connection_call_sync(service.Conn(), item.Service.c_str(), path.c_str(), iface, method,
                                              params, reply, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &err);
    if (v == nullptr) return base::Fail(base::Error(std::string(method) + ": " + TakeError(err)));
    return v;
  }
};

std::unique_ptr<FakeTrayWatcher> FakeTrayWatcher::Start(std::string* whyNot) {
  std::unique_ptr<FakeTrayWatcher> w(new FakeTrayWatcher());
  w->state_ = std::make_shared<State>();
  State* st = w->state_.get();
  static const GDBusInterfaceVTable kVtable{&State::Call, &State::Get, nullptr, {}};
  *whyNot = st->service.Run("org.kde.StatusNotifierWatcher", [st](GDBusConnection* conn) {
    return RegisterObject(conn, kWatcherXml, "/StatusNotifierWatcher", &kVtable, st);
  });
  if (!whyNot->empty()) return nullptr;
  return w;
}

FakeTrayWatcher::~FakeTrayWatcher() = default;

std::optional<FakeTrayWatcher::ItemRef> FakeTrayWatcher::WaitForItem() const {
  std::unique_lock lock(state_->mu);
  // Of several items, the one registered first is returned on each call.
  if (!state_->cv.wait_for(lock, kDeadline, [&] { return !state_->items.empty(); })) return std::nullopt;
  return state_->items.front();
}

base::Result<std::string> FakeTrayWatcher::Property(const ItemRef& item, std::string_view name) const {
  // The view need not end in a null, hence the temporary string. It lives until the call is over,
  // and g_variant_new copies the text.
  auto v = state_->Ask(item, item.Path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", std::string(name).c_str()),
                       G_VARIANT_TYPE("(v)"));
  if (!v) return base::Fail(v.error());
  // The value comes wrapped in a variant. Taking it out gives a reference of its own, so both are
  // released below.
  GVariant* inner = nullptr;
  g_variant_get(*v, "(v)", &inner);
  std::string out = VariantText(inner);
  g_variant_unref(inner);
  g_variant_unref(*v);
  return out;
}

base::Result<std::vector<MenuEntry>> FakeTrayWatcher::Menu(const ItemRef& item) const {
  // The item names its menu's object path in a property, so this is asked for first, and a failure
  // there ends the call.
  auto path = Property(item, "Menu");
  if (!path) return base::Fail(path.error());
  // Parent 0 is the root, depth -1 asks for all levels, and the empty list of names asks for all
  // properties. Only the root's direct children are read below.
  auto v = state_->Ask(item, *path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                       G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!v) return base::Fail(v.error());
  std::vector<MenuEntry> out;
  // The reply holds a revision and then the root node. A node is its id, its properties and its
  // children, so child 2 of the root is the list of entries.
  GVariant* root = g_variant_get_child_value(*v, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // Each child is boxed in a variant and has to be unwrapped before its fields can be read.
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry e;
    g_variant_get_child(child, 0, "i", &e.ID);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* s = nullptr;
    // A lookup that finds nothing leaves its target alone and returns false, so a property the
    // menu did not send keeps the default of MenuEntry.
    if (g_variant_lookup(props, "type", "&s", &s)) e.Type = s;
    if (g_variant_lookup(props, "label", "&s", &s)) e.Label = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.ToggleType = s;
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) e.ToggleState = state;
    // The "b" format writes a gboolean, which is as wide as an int, so it cannot write into a bool
    // directly.
    gboolean visible = TRUE;
    if (g_variant_lookup(props, "visible", "b", &visible)) e.Visible = visible != FALSE;
    out.push_back(std::move(e));
    // The strings found above point into props, so it is released only after they have been used.
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*v);
  return out;
}

// The id is the ID of an entry from Menu. Success means that the item answered the event, not that
// the work it started is done.
base::Status FakeTrayWatcher::Click(const ItemRef& item, int id) const {
  auto path = Property(item, "Menu");
  if (!path) return base::Fail(path.error());
  auto v = state_->Ask(item, *path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!v) return base::Fail(v.error());
  g_variant_unref(*v);
  return {};
}

// ---------------------------------------------------------------- ReadPng

base::Result<desktop::Image> ReadPng(const std::filesystem::path& path) {
  GError* err = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (pb == nullptr) return base::Fail(base::Error("read png: " + TakeError(err)));
  desktop::Image img;
  img.Width = gdk_pixbuf_get_width(pb);
  img.Height = gdk_pixbuf_get_height(pb);
  const int channels = gdk_pixbuf_get_n_channels(pb);
  // Rows may be padded, so the stride can be more than width times channels. With 3 channels, a
  // width of 3 and a stride of 12, the pixel at x 1, y 2 starts at byte 2 * 12 + 1 * 3 = 27.
  const int stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  for (int y = 0; y < img.Height; ++y) {
    for (int x = 0; x < img.Width; ++x) {
      const guchar* p = px + y * stride + x * channels;
      // A picture without alpha gets 255, fully opaque, so Rgba has four bytes for each pixel
      // whatever the file holds.
      img.Rgba.insert(img.Rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar{255}});
    }
  }
  // The pixels belong to pb, so it can go only after the copy is complete.
  g_object_unref(pb);
  return img;
}

}  // namespace tovu::desktoptest
