// The window's inside, shared by window.cpp, dialogs.cpp and the test host:
// the toolkit objects and the queue that hands work to the main loop. Only
// this package includes it (it brings in GTK and WebKit).
#pragma once

#include "platform/desktop/shell/webkit.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/shell/shell.hpp"

namespace tovu::shell {

// The one way onto the main loop: work posted from any thread runs there in
// the order it was posted. Wire events are work items too, so they keep
// their place among the window requests; consecutive events go to the page
// together. Once closed (on the main loop), posted work is dropped.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  using Work = std::function<void(Window::Impl&)>;
  struct Event {
    std::string Name;
    std::string Payload;
  };

  explicit MainQueue(Window::Impl& owner) : owner_(&owner) {}
  // False when the queue is closed (the work is dropped).
  bool Post(Work work);
  bool PostEvent(std::string name, std::string payload);
  // Nothing posted runs from now on; called on the main loop (or once it
  // has ended).
  void Close();
  bool Closed() const;

 private:
  struct Item {
    Work Fn;  // empty: an event
    Event Ev;
  };
  static int Drain(void* data);
  bool Push(Item item);
  void RunPending();

  mutable std::mutex mu_;
  std::deque<Item> items_;  // under mu_
  bool scheduled_ = false;  // under mu_: a drain is on its way
  bool closed_ = false;     // under mu_
  std::atomic<Window::Impl*> owner_;  // null once closed
};

// A dialog a worker waits for.
struct DialogWait {
  std::mutex Mu;
  std::condition_variable Cv;
  bool Done = false;
  base::Result<std::string> Answer = std::string();
  GObject* Dialog = nullptr;  // the dialog while it shows; main loop only

  void Finish(base::Result<std::string> answer);
  base::Result<std::string> Wait();
};

// The registered application: the window runs on it.
class Instance {
 public:
  explicit Instance(GtkApplication* app) : app_(app) {}
  ~Instance() { g_object_unref(app_); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  GtkApplication* App() const { return app_; }

 private:
  GtkApplication* app_;
};

struct Window::Impl {
  explicit Impl(Options o);
  Impl(Options o, std::pair<base::Context, base::CancelFunc> window);
  ~Impl();

  // ---- on the main loop
  void Open();                   // the window and the page, at the first start
  bool RequestClose();           // the before-close hook; then maybe CloseForGood
  void CloseForGood();           // shutdown hook, window down, loop ends
  void DeliverEvents(std::vector<MainQueue::Event> batch);
  void Answer(std::uint64_t id, const uibridge::Reply& reply);
  void OnPageLoaded();

  // ---- any thread
  // Shows the dialog `make` builds on the main loop (it answers through the
  // wait it is given) and waits for the answer; fails when the window does
  // not run or on the main loop's own thread.
  base::Result<std::string> RunDialog(std::function<GObject*(GtkWindow* parent, std::shared_ptr<DialogWait>)> make);

  Options opts;
  base::Logger log;
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<MainQueue> queue;
  std::shared_ptr<const AssetHandler> assets;

  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;

  bool ran = false;      // Run was called
  bool opened = false;   // the window exists (main loop)
  bool started = false;  // the start hook was launched (main loop)
  bool closing = false;  // closing for good (main loop)
  int reloads = 0;       // of a page whose process ended (main loop)
  std::thread starter;

  struct PendingReply {
    WebKitScriptMessageReply* Reply = nullptr;
    JSCContext* Js = nullptr;
  };
  std::map<std::uint64_t, PendingReply> replies;  // main loop
  std::uint64_t nextReply = 0;
  std::vector<std::shared_ptr<DialogWait>> dialogs;  // main loop
};

// The page-side adapter: window.__uibridgeCall over the script message
// handler "uibridge" (with its reply), defined before the page's scripts.
std::string TransportScript();

}  // namespace tovu::shell
