// shell_testhost: the window over the real bridge App (with fakes behind it),
// driven through a control socket on descriptor 3 (client.hpp speaks its
// protocol). It serves, besides the page's files:
//   /test/<file>   the files of the --lab folder (test pages);
//   /rec/<id>      the --rec file under the id "REC1" (with or without ".wav");
//   /avatar/<name> a few fixed bytes;
//   /i18n/<lang>.json  a small catalog;
// and reports every page call ("op"), the start ("started"), later starts
// ("secondInstance"), close requests ("beforeClose") and the shutdown hook.
//
//   shell_testhost [--start PATH] [--lab DIR] [--rec FILE] [--close-to-tray] [ARGS...]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/accounts/fakes_test.hpp"
#include "application/vorsa/callreg/callreg.hpp"
#include "domain/vorsa/messaging/messaging.hpp"
#include "platform/desktop/shell/internal.hpp"
#include "testsupport/fakes.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
namespace shell = tovu::shell;
namespace base = tovu::base;
namespace ts = tovu::testsupport;
using tovu::uibridge::App;

// A reader thread takes JSON commands from the control descriptor and Host::Handle runs them in
// order, while main keeps the window's loop on its own thread. Commands that touch the toolkit are
// posted to that loop through OnMain and answered there or in a later callback, so answers may
// come out of order and carry the request's id. Dialog commands block threads of their own and end
// in a report without an id. Host::Build wires the fakes, the bridge and the hooks before the
// window runs; main joins the reader and the dialog threads before it drops the dispatcher and the
// app.
constexpr int kControlFd = 3;

// On Linux the steady clock counts from one origin for the whole machine, so a driver in another
// process can compare these times with its own.
std::int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes whole lines to the control socket, one writer at a time.
class Control {
 public:
  // Called from the main loop, the control reader and the dialog threads. Invalid UTF-8 is
  // replaced on the way out, because dump would otherwise throw on it.
  void Send(const Json& j) {
    const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    // Held until the line is out: send may take just part of it, and a second writer would then
    // land in the middle of the JSON.
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the process.
      // The rest of the line is then dropped.
      const ssize_t n = ::send(kControlFd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The copied id is what the client matches on. A body without "ok" counts as success, so
  // {"opened": true} goes out with "ok": true added; failures set "ok" to false themselves.
  void Answer(const Json& req, Json body) {
    body["id"] = req["id"];
    if (!body.contains("ok")) body["ok"] = true;
    Send(body);
  }

 private:
  std::mutex mu_;
};

// The account store: List can be held until a number of callers wait in it
// at once, which proves that page calls run side by side.
class GatedAccounts final : public tovu::vorsa::port::AccountRepo {
 public:
  explicit GatedAccounts(std::shared_ptr<ts::FakeAccountRepo> repo) : repo_(std::move(repo)) {}

  // Starts a new round. After Arm(3) the first two List calls wait, the third brings waiting_ to 3
  // and opens the gate; with 0 later calls pass straight through.
  void Arm(int n) {
    std::lock_guard lock(mu_);
    need_ = n;
    waiting_ = 0;
    opened_ = false;
  }
  // "waiting" counts the callers that entered since Arm. It does not go down when they leave, so
  // after an opened round of three it still reads 3.
  Json State() {
    std::lock_guard lock(mu_);
    return Json{{"opened", opened_}, {"waiting", waiting_}};
  }

  // This call and the next three go straight to the fake; the gate is in List alone.
  base::Result<std::vector<tovu::account::SipAccount>> AllEnabled(const base::Context& ctx) override {
    return repo_->AllEnabled(ctx);
  }
  base::Result<tovu::account::SipAccount> ByID(const base::Context& ctx, const tovu::account::ID& id) override {
    return repo_->ByID(ctx, id);
  }
  base::Status Delete(const base::Context& ctx, const tovu::account::ID& id) override { return repo_->Delete(ctx, id); }
  base::Status Save(const base::Context& ctx, const tovu::account::SipAccount& a) override {
    return repo_->Save(ctx, a);
  }
  base::Result<std::vector<tovu::account::SipAccount>> List(const base::Context& ctx) override {
    {
      // The lock's scope ends before the repository is asked, so released callers are not lined up
      // behind one another again. The wait itself also gives the mutex up, which lets the next
      // caller in to be counted.
      std::unique_lock lock(mu_);
      if (need_ > 0) {
        ++waiting_;
        if (waiting_ >= need_) {
          opened_ = true;
          // Disarms the gate, so calls after the opening neither wait nor count.
          need_ = 0;
          cv_.notify_all();
        } else {
          // The safety net only: the test fails when the gate does not open.
          cv_.wait_for(lock, std::chrono::seconds(15), [&] { return opened_; });
        }
      }
    }
    // Also reached after a wait that timed out: the call then still returns the accounts, and
    // "opened" stays false in State.
    return repo_->List(ctx);
  }

 private:
  std::shared_ptr<ts::FakeAccountRepo> repo_;
  std::mutex mu_;
  std::condition_variable cv_;
  int need_ = 0;
  int waiting_ = 0;
  bool opened_ = false;
};

// The extension is compared as written, so "a.HTML" is served as application/octet-stream.
std::string TypeOfFile(const fs::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".wav") return "audio/wav";
  return "application/octet-stream";
}

// Serves a file through the shell's resource helper, as the program's
// recording handler does.
shell::AssetResponse ServePath(const shell::AssetRequest& req, const fs::path& path, const std::string& type) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return shell::TextResponse(404, "404 page not found");
  // The descriptor gets its owner before the checks below, so the early return closes it too.
  auto file = std::make_shared<const shell::OpenFile>(fd);
  struct stat st {};
  // Opening a folder for reading succeeds, so the regular-file test is what turns a folder into a
  // 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return shell::TextResponse(404, "404 page not found");
  // Fractions of a second are left out because HTTP dates carry whole seconds.
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return shell::ServeFile(req, type, file, static_cast<std::uint64_t>(st.st_size), mtime);
}

// Builds a middleware in two steps: the outer function receives the next handler, the inner one
// decides per request. With the prefix "/rec/", "/rec/REC1" goes to h and "/index.html" goes on to
// next.
shell::AssetMiddleware Prefix(std::string prefix, std::function<shell::AssetResponse(const shell::AssetRequest&)> h) {
  return [prefix = std::move(prefix), h = std::move(h)](shell::AssetHandler next) -> shell::AssetHandler {
    // prefix and h are copied so that the middleware can wrap more than one handler; next is this
    // call's own and can be moved.
    return [prefix, h, next = std::move(next)](const shell::AssetRequest& req) {
      return req.Path.starts_with(prefix) ? h(req) : next(req);
    };
  };
}

// A dialog as a person sees it: its kind, title, and for a file chooser
// its proposed name and filters, for a message its text and buttons.
Json Describe(GtkWidget* wd) {
  Json d;
  const char* title = gtk_window_get_title(GTK_WINDOW(wd));
  // GTK gives null for a window without a title, and a null char pointer must not become a JSON
  // string.
  d["title"] = title ? title : "";
  if (GTK_IS_FILE_CHOOSER(wd)) {
    GtkFileChooser* fc = GTK_FILE_CHOOSER(wd);
    d["kind"] = gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SAVE ? "save" : "open";
    if (d["kind"] == "save") {
      // The name is a fresh copy that has to be freed; in open mode there is no proposed name to
      // ask for.
      gchar* name = gtk_file_chooser_get_current_name(fc);
      d["name"] = name ? name : "";
      g_free(name);
    }
    Json filters = Json::array();
    GSList* list = gtk_file_chooser_list_filters(fc);
    for (GSList* f = list; f != nullptr; f = f->next) {
      GtkFileFilter* ff = GTK_FILE_FILTER(f->data);
      // The filter's patterns are read through its variant form, so the report shows them in
      // GVariant text notation.
      GVariant* v = gtk_file_filter_to_gvariant(ff);
      gchar* text = g_variant_print(v, FALSE);
      filters.push_back(Json{{"name", gtk_file_filter_get_name(ff)}, {"variant", text}});
      g_free(text);
      g_variant_unref(v);
    }
    // The list is the caller's, the filters in it belong to the chooser: just the list is freed.
    g_slist_free(list);
    d["filters"] = filters;
    // gboolean is an int; without the cast the JSON would hold 1 or 0 in place of true or false.
    d["modal"] = static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(wd)));
  } else if (GTK_IS_MESSAGE_DIALOG(wd)) {
    d["kind"] = "message";
    gchar* text = nullptr;
    g_object_get(wd, "text", &text, nullptr);
    d["text"] = text ? text : "";
    g_free(text);
    d["modal"] = static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(wd)));
  }
  return d;
}

// Hooks, asset handlers and posted commands keep a pointer to this object, so it must stay in
// place until the window has ended and the threads are joined.
struct Host {
  Control control;
  std::string start = "/test/bridge.html";
  fs::path lab;
  fs::path rec;
  // Atomic because the control reader sets it while the before-close hook reads it on the main
  // loop.
  std::atomic<bool> closeToTray{false};
  // Goes to true once and is not set back: from then on a close request is no longer turned into
  // hiding.
  std::atomic<bool> quitting{false};
  std::vector<std::string> args;
  std::vector<std::thread> askers;  // dialog requests (the control reader's)

  // Guards seen: asset handlers add to it from several worker threads while the control reader
  // copies it.
  std::mutex seenMu;
  Json seen = Json::array();  // asset requests: path and range

  std::shared_ptr<ts::FakeEventBus> bus = std::make_shared<ts::FakeEventBus>();
  std::shared_ptr<ts::FakeAccountRepo> repo = std::make_shared<ts::FakeAccountRepo>();
  // Built from repo, so it has to be declared after it. Both point to the same fake, one with the
  // gate and one without.
  std::shared_ptr<GatedAccounts> gated = std::make_shared<GatedAccounts>(repo);
  std::shared_ptr<tovu::accounts::Service> accounts;
  std::unique_ptr<App> app;
  std::unique_ptr<tovu::uibridge::Dispatcher> dispatcher;
  std::shared_ptr<shell::Window> window;

  // A request without a Range header is noted with an empty range. Requests for the page's own
  // files match none of the prefixes and are not noted.
  void Note(const shell::AssetRequest& req) {
    std::lock_guard lock(seenMu);
    seen.push_back(Json{{"path", req.Path}, {"range", req.HeaderValue("Range").value_or("")}});
  }

  // The four prefixes exclude one another, so their order does not change which handler answers.
  std::vector<shell::AssetMiddleware> Assets() {
    return {
        Prefix("/avatar/",
               [this](const shell::AssetRequest& req) {
                 Note(req);
                 // 8 is the length of "/avatar/": "/avatar/bob" gives the bytes "avatar:bob".
                 return shell::ServeBytes(req, "image/png", "avatar:" + req.Path.substr(8));
               }),
        Prefix("/rec/",
               [this](const shell::AssetRequest& req) {
                 Note(req);
                 // "/rec/REC1.wav" loses the 5 characters of "/rec/", then the 4 of ".wav", and
                 // leaves "REC1".
                 std::string id = req.Path.substr(5);
                 if (id.ends_with(".wav")) id.resize(id.size() - 4);
                 if (id != "REC1" || rec.empty()) return shell::TextResponse(404, "404 page not found");
                 return ServePath(req, rec, "audio/wav");
               }),
        Prefix("/i18n/",
               [this](const shell::AssetRequest& req) {
                 Note(req);
                 if (req.Path != "/i18n/pt-BR.json") return shell::TextResponse(404, "404 page not found");
                 return shell::ServeBytes(req, "application/json", R"({"hello":"olá"})");
               }),
        Prefix("/test/",
               [this](const shell::AssetRequest& req) {
                 Note(req);
                 // Keeping just the last part of the path holds the lookup in the lab folder
                 // itself: "/test/a/b.html" reads b.html there. A bare "/test/" names the folder
                 // and ends as a 404.
                 const fs::path p = lab / fs::path(req.Path.substr(6)).filename();
                 return ServePath(req, p, TypeOfFile(p));
               }),
    };
  }

  // Call once, after the command line is read, since start and args are copied from here. The
  // order follows the dependencies: accounts, app, dispatcher over the app, then the window whose
  // hooks use them.
  void Build() {
    tovu::accounts::Deps ad;
    // The service gets the gated store, so account listings made through it meet the gate.
    ad.Repo = gated;
    ad.Secrets = std::make_shared<tovu::accounts::testing::FakeSecrets>();
    ad.Lines = std::make_shared<tovu::accounts::testing::FakeLines>();
    ad.Clock = std::make_shared<ts::TestClock>();
    ad.IDs = std::make_shared<ts::FakeIDs>();
    ad.Bus = bus;
    accounts = std::make_shared<tovu::accounts::Service>(ad);

    tovu::uibridge::BridgeDeps b;
    b.Calls.Bus = bus;
    b.Calls.Registry = std::make_shared<tovu::callreg::Registry>();
    b.Accounts = accounts;
    b.Args = args;
    app = std::make_unique<App>(std::move(b));
    dispatcher = std::make_unique<tovu::uibridge::Dispatcher>(*app);

    shell::Options o;
    o.StartPath = start;
    o.Assets = Assets();
    o.Call = [this](std::string op, std::string argsJson, std::function<void(tovu::uibridge::Reply)> done) {
      // Reported before the operation is submitted, so the time is that of the page's call and not
      // of its end. It also has to read op before the next line moves it away.
      control.Send(Json{{"type", "op"}, {"op", op}, {"t", SteadyNs()}});
      dispatcher->Submit(std::move(op), std::move(argsJson), std::move(done));
    };
    o.OnSecondInstance = [this](const std::vector<std::string>& a, const std::string& cwd) {
      control.Send(Json{{"type", "secondInstance"}, {"args", a}, {"cwd", cwd}});
      app->FocusFromSecondInstance(a);
    };
    o.OnStartup = [this](const base::Context& ctx) {
      // window is read through this when the hook runs; it is still empty while the hook is being
      // set up.
      app->Startup(ctx, window);
      control.Send(Json{{"type", "started"}, {"t", SteadyNs()}});
    };
    o.OnBeforeClose = [this](const base::Context&) {
      // With closeToTray on, a plain close gives keep = true and the window hides; after "quit"
      // the same request gives false and the window closes for good.
      const bool keep = !quitting && closeToTray;
      if (keep) window->Hide();
      control.Send(Json{{"type", "beforeClose"}, {"keep", keep}});
      return keep;
    };
    o.OnShutdown = [this](const base::Context&) { control.Send(Json{{"type", "shutdown"}}); };
    window = shell::Window::New(std::move(o));
    // Once the toolkit runs: every dialog is reported as it shows.
    window->Internals().queue->Post([this](shell::Window::Impl&) {
      // The "map" signal exists once the widget class has been initialised; taking a reference
      // forces that, as the lookup below would otherwise find nothing.
      g_type_class_unref(g_type_class_ref(GTK_TYPE_WIDGET));
      // An emission hook sees the signal of every widget, so dialogs are noticed without the code
      // that opens them taking part.
      g_signal_add_emission_hook(
          g_signal_lookup("map", GTK_TYPE_WIDGET), 0,
          [](GSignalInvocationHint*, guint, const GValue* params, gpointer data) -> gboolean {
            // The first parameter of a signal emission is the object that emitted it.
            auto* wd = GTK_WIDGET(g_value_get_object(&params[0]));
            if (GTK_IS_FILE_CHOOSER_DIALOG(wd) || GTK_IS_MESSAGE_DIALOG(wd)) {
              Json d = Describe(wd);
              d["type"] = "dialogShown";
              static_cast<Host*>(data)->control.Send(d);
            }
            // TRUE keeps the hook installed; FALSE would remove it after the first widget shown.
            return TRUE;
          },
          this, nullptr);
    });
  }

  // ---- commands

  // Runs fn on the main loop; fn answers the request itself.
  void OnMain(const Json& req, std::function<void(shell::Window::Impl&, const Json&)> fn) {
    // The request is copied into the closure because the reader's own is gone by the time the main
    // loop gets to it.
    const bool posted =
        window->Internals().queue->Post([req, fn = std::move(fn)](shell::Window::Impl& w) { fn(w, req); });
    // A refused post means fn will not run, so the answer is given here and the client need not
    // wait for its deadline.
    if (!posted) control.Answer(req, Json{{"ok", false}, {"error", "the window is closed"}});
  }

  // The body runs as that of an async function: "return 1 + 1" answers 2, and a returned promise
  // is awaited first. The answer therefore comes from the completion callback, after this closure
  // has returned.
  void Js(const Json& req) {
    OnMain(req, [this](shell::Window::Impl& w, const Json& r) {
      if (w.view == nullptr) {
        control.Answer(r, Json{{"ok", false}, {"error", "no page"}});
        return;
      }
      // Carries the request across the asynchronous call; allocated with new below and taken over
      // by the callback's unique_ptr, which frees it on each way out.
      struct Pending {
        Host* host;
        Json req;
      };
      const std::string body = r.value("body", "");
      shell::Wk().webkit_web_view_call_async_javascript_function(
          w.view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* err = nullptr;
            JSCValue* v = shell::Wk().webkit_web_view_call_async_javascript_function_finish(shell::AsWebView(source), result, &err);
            // No value means that the script threw or could not run; the error's message becomes
            // the answer.
            if (v == nullptr) {
              p->host->control.Answer(p->req, Json{{"ok", false}, {"error", err ? err->message : "?"}});
              g_clear_error(&err);
              return;
            }
            Json value;
            // undefined has no JSON form, so value stays null and the client receives "value":
            // null.
            if (!shell::Wk().jsc_value_is_undefined(v)) {
              char* text = shell::Wk().jsc_value_to_json(v, 0);
              value = Json::parse(text ? text : "null", nullptr, false);
              g_free(text);
            }
            g_object_unref(v);
            p->host->control.Answer(p->req, Json{{"value", value}});
          },
          new Pending{this, r});
    });
  }

  void WindowState(const Json& req) {
    OnMain(req, [this](shell::Window::Impl& w, const Json& r) {
      if (w.window == nullptr) {
        control.Answer(r, Json{{"ok", false}, {"error", "no window"}});
        return;
      }
      GtkWindow* win = GTK_WINDOW(w.window);
      int dw = 0, dh = 0, mw = 0, mh = 0, aw = 0, ah = 0;
      // Three sizes are read: the default is the size asked for, the size request is the minimum,
      // and the last is the size the window has now.
      gtk_window_get_default_size(win, &dw, &dh);
      gtk_widget_get_size_request(w.window, &mw, &mh);
      gtk_window_get_size(win, &aw, &ah);
      control.Answer(r, Json{{"title", gtk_window_get_title(win)},
                             {"visible", static_cast<bool>(gtk_widget_get_visible(w.window))},
                             {"default", {dw, dh}},
                             {"minimum", {mw, mh}},
                             {"size", {aw, ah}},
                             {"keepAbove", false}});
    });
  }

  // The answer is sent after the PNG is written, so the client can open the file at "path" as soon
  // as it has it.
  void Screenshot(const Json& req) {
    OnMain(req, [this](shell::Window::Impl& w, const Json& r) {
      struct Pending {
        Host* host;
        Json req;
      };
      shell::Wk().webkit_web_view_get_snapshot(
          w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> p(static_cast<Pending*>(data));
            GError* err = nullptr;
            cairo_surface_t* s = shell::Wk().webkit_web_view_get_snapshot_finish(shell::AsWebView(source), result, &err);
            if (s == nullptr) {
              p->host->control.Answer(p->req, Json{{"ok", false}, {"error", err ? err->message : "?"}});
              g_clear_error(&err);
              return;
            }
            const std::string path = p->req.value("path", "");
            const cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
            // The sizes must be read before the surface is destroyed on the line after next. They
            // are sent even when the write failed and "ok" is false.
            const int width = cairo_image_surface_get_width(s);
            const int height = cairo_image_surface_get_height(s);
            cairo_surface_destroy(s);
            p->host->control.Answer(p->req, Json{{"ok", st == CAIRO_STATUS_SUCCESS}, {"width", width}, {"height", height}});
          },
          new Pending{this, r});
    });
  }

  // Answers the open dialog as a person would: a path, a button or cancel.
  void Respond(const Json& req) {
    OnMain(req, [this](shell::Window::Impl&, const Json& r) {
      GtkWidget* dialog = nullptr;
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l != nullptr; l = l->next) {
        GtkWidget* wd = GTK_WIDGET(l->data);
        // The loop does not stop at a match, so with several visible dialogs the last one in the
        // list is answered.
        if (gtk_widget_get_visible(wd) && (GTK_IS_FILE_CHOOSER(wd) || GTK_IS_MESSAGE_DIALOG(wd))) dialog = wd;
      }
      g_list_free(tops);
      if (dialog == nullptr) {
        control.Answer(r, Json{{"ok", false}, {"error", "no dialog"}});
        return;
      }
      if (r.contains("button")) {
        // The number is passed to GTK as the response id. "button" goes before "path" when a
        // request holds both.
        gtk_dialog_response(GTK_DIALOG(dialog), r["button"].get<int>());
      } else if (r.contains("path")) {
        GtkFileChooser* fc = GTK_FILE_CHOOSER(dialog);
        const fs::path p = r["path"].get<std::string>();
        // A file to save need not exist, so it is given as folder and name: "/tmp/a/out.wav"
        // becomes "/tmp/a" and "out.wav", and the dialog can be accepted at once.
        if (gtk_file_chooser_get_action(fc) == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
          gtk_file_chooser_set_current_name(fc, p.filename().c_str());
          gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        } else {
          // The chooser selects a file once it has read its folder.
          g_signal_connect(dialog, "selection-changed", G_CALLBACK(+[](GtkFileChooser* c, gpointer) {
                             // The signal also comes when nothing is selected; accepting waits
                             // until there is a file name.
                             if (gchar* f = gtk_file_chooser_get_filename(c)) {
                               g_free(f);
                               gtk_dialog_response(GTK_DIALOG(c), GTK_RESPONSE_ACCEPT);
                             }
                           }),
                           nullptr);
          // Selected after the handler is connected, so that the change it causes is not missed.
          gtk_file_chooser_select_filename(fc, p.c_str());
        }
      } else {
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
      }
      // Says that the response was given, not that the dialog has ended: an open dialog may still
      // be reading its folder. The dialog's outcome is the "dialogAnswer" report.
      control.Answer(r, Json::object());
    });
  }

  // Asks for a dialog from a thread of its own, as a page call does; the
  // answer comes later as a "dialogAnswer" report.
  void Dialog(const Json& req) {
    // Answered before the dialog is asked for: the reader must be free again to receive the
    // "respond" command that will end it.
    control.Answer(req, Json::object());
    // The thread is kept so that main can join it, and it works on its own copy of the request.
    askers.emplace_back([this, req] {
      const std::string kind = req.value("kind", "open");
      base::Result<std::string> got;
      if (kind == "message") {
        shell::MessageDialog m;
        m.Kind = shell::MessageKind::Question;
        m.Title = req.value("title", "");
        m.Message = req.value("message", "");
        m.Buttons = req.value("buttons", std::vector<std::string>{});
        got = window->Message(m);
      } else {
        shell::FileDialog f;
        f.Title = req.value("title", "");
        f.DefaultName = req.value("defaultName", "");
        for (const auto& x : req.value("filters", Json::array())) f.Filters.push_back({x.value("name", ""), x.value("patterns", "")});
        got = kind == "save" ? window->SaveFile(f) : window->OpenFile(f);
      }
      // A cancelled dialog is a success with an empty value; the error case covers a window that
      // does not run or closes meanwhile.
      if (got) {
        control.Send(Json{{"type", "dialogAnswer"}, {"value", *got}});
      } else {
        control.Send(Json{{"type", "dialogAnswer"}, {"error", got.error().Message()}});
      }
    });
  }

  // Runs on the control reader's thread, so a command that blocked here would hold up those behind
  // it.
  void Handle(const Json& req) {
    const std::string cmd = req.value("cmd", "");
    if (cmd == "js") return Js(req);
    if (cmd == "window") return WindowState(req);
    if (cmd == "screenshot") return Screenshot(req);
    if (cmd == "respond") return Respond(req);
    if (cmd == "dialog") return Dialog(req);
    if (cmd == "close") {
      return OnMain(req, [this](shell::Window::Impl& w, const Json& r) {
        // Answered before the close is asked for, so the answer precedes the reports that the
        // close sets off.
        control.Answer(r, Json::object());
        gtk_window_close(GTK_WINDOW(w.window));  // as the window's close button
      });
    }
    if (cmd == "quit") {  // as the notification-area icon's Quit
      // Set before Quit, because the before-close hook reads it: with closeToTray on, the window
      // would otherwise hide instead of closing.
      quitting = true;
      app->Quit();
      return control.Answer(req, Json::object());
    }
    if (cmd == "closeToTray") {
      closeToTray = req.value("on", false);
      return control.Answer(req, Json::object());
    }
    if (cmd == "publish") {
      const int n = req.value("count", 0);
      // The loop index goes into each event as text, so a count of 3 sends "0", "1" and "2" and a
      // gap or a swap can be seen on the other side.
      for (int i = 0; i < n; ++i) {
        bus->Publish(std::make_shared<tovu::messaging::EventMessageReceived>(
            "A1", "sip:6002@example.com", std::to_string(i), "hi", std::chrono::system_clock::now()));
      }
      return control.Answer(req, Json::object());
    }
    if (cmd == "gate") {
      gated->Arm(req.value("n", 0));
      return control.Answer(req, Json::object());
    }
    if (cmd == "gateState") return control.Answer(req, gated->State());
    if (cmd == "requests") {
      std::lock_guard lock(seenMu);
      return control.Answer(req, Json{{"requests", seen}});
    }
    // An unknown command still gets an answer, which spares the client the wait until its
    // deadline.
    control.Answer(req, Json{{"ok", false}, {"error", "unknown command"}});
  }

  // A stream socket keeps no message borders, so bytes are gathered until a newline. Two lines in
  // one chunk are handled one after the other, and a half line stays in buf for the next read.
  void ReadControl() {
    std::string buf;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(kControlFd, chunk, sizeof chunk, 0);
      // Ends the thread when the client closes its side, on an error, or when main shuts the
      // socket down.
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        Json req = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        // Parsing runs without exceptions: a malformed line gives a discarded value, which is no
        // object and is passed over without an answer.
        if (req.is_object()) Handle(req);
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Host host;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The value must follow: "--start" as the last argument fails this test and ends among the
    // plain arguments.
    if (a == "--start" && i + 1 < argc) {
      host.start = argv[++i];
    } else if (a == "--lab" && i + 1 < argc) {
      host.lab = argv[++i];
    } else if (a == "--rec" && i + 1 < argc) {
      host.rec = argv[++i];
    } else if (a == "--close-to-tray") {
      host.closeToTray = true;
    } else {
      // Whatever is not an option of the host is kept in order and handed to both the bridge and
      // Window::Run.
      host.args.push_back(a);
    }
  }
  host.Build();
  // Without a control socket the host runs alone (started by hand).
  const bool controlled = ::fcntl(kControlFd, F_GETFD) >= 0;
  std::thread reader;
  // Started after Build, since commands use the window and the app, and before Run, which holds
  // this thread until the window has closed.
  if (controlled) reader = std::thread([&host] { host.ReadControl(); });
  const int code = host.window->Run(host.args);
  // Sent after Run has returned and before the socket is shut down, so the client still learns the
  // exit code.
  host.control.Send(Json{{"type", "exit"}, {"code", code}});
  if (controlled) {
    ::shutdown(kControlFd, SHUT_RDWR);
    // The shutdown above makes a blocked recv return. The reader has to end before the dialog
    // threads are joined, because it is the one that adds to askers.
    reader.join();
  }
  // Every dialog was answered or failed when the window closed.
  for (auto& t : host.askers) t.join();
  // The dispatcher was built over the app and goes first, so it does not outlive what it submits
  // calls to.
  host.dispatcher.reset();
  host.app.reset();
  return code;
}
