// Test doubles for the desktop: fakes of the facilities in
// platform/desktop/desktop.hpp for tests of the code above them, and a
// headless desktop for tests of the real facilities: an X server (Xvfb) and
// a D-Bus session bus of the test's own, started and stopped by process id,
// with fake desktop services on that bus.
//
// GLib keeps its first session-bus connection and GTK its first display for
// the life of a process, so code that uses them runs in a child process
// (Desktop::InChild) with the desktop's environment; the fake services and
// the GTK loop below are made inside that child.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace tovu::desktoptest {

// How long the tests wait for an event of the desktop before they give up.
inline constexpr std::chrono::seconds kDeadline{20};

// Under ThreadSanitizer, tests of facilities built on GLib skip: GLib's
// threads are not instrumented, so their hand-offs read as races.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kGlibUnderTsan = true;
#else
inline constexpr bool kGlibUnderTsan = false;
#endif

// Values that callbacks on other threads hand over, for a test to wait on.
template <class T>
class Recorder {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    got_.push_back(std::move(value));
    cv_.notify_all();
  }
  // What came so far once there are at least n (or the deadline passed).
  std::vector<T> WaitFor(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kDeadline, [&] { return got_.size() >= n; });
    return got_;
  }
  std::vector<T> All() const {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<T> got_;
};

// ================================================================ fakes

// Grabs succeed unless the test marks a combination as held by another
// client. Presses are made by the test and delivered on a thread of the
// loop, like the real loop's.
class FakeKeyboard final : public desktop::Keyboard {
 public:
  base::Result<std::unique_ptr<desktop::KeyLoop>> Start(std::vector<desktop::KeyCombo> combos,
                                                        PressFunc press) override;

  // Later grabs of `combo` get this answer.
  void Answer(desktop::KeyCombo combo, desktop::GrabResult result);
  // The next Start fails with err.
  void FailStart(base::Error err);

  // Presses combination `index` of the running loop, as the X server would;
  // false when no loop runs or it has no such combination. Returns once the
  // press has been handed to the loop, not once it is handled.
  bool Press(int index);
  // What happened, in order: "start <n combos>", "stop".
  std::vector<std::string> Journal() const;
  // The combinations of the running loop (empty when none runs).
  std::vector<desktop::KeyCombo> Grabbed() const;

 private:
  class Loop;
  mutable std::mutex mu_;
  std::vector<std::pair<desktop::KeyCombo, desktop::GrabResult>> answers_;
  std::optional<base::Error> failStart_;
  std::vector<std::string> journal_;
  std::shared_ptr<Loop> running_;
};

// Records every notification; Show fails while the test says so.
class FakeNotifier final : public desktop::Notifier {
 public:
  struct Shown {
    std::string Summary;
    std::string Body;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  base::Status Show(std::string_view summary, std::string_view body) override;
  void Fail(std::optional<base::Error> err);
  // Waits until at least n notifications were shown (or the deadline passed).
  std::vector<Shown> WaitFor(std::size_t n) const { return shown_.WaitFor(n); }
  std::vector<Shown> All() const { return shown_.All(); }

 private:
  std::mutex mu_;
  std::optional<base::Error> fail_;
  Recorder<Shown> shown_;
};

// An icon whose state the test reads and whose entries the test clicks.
// Ready and clicks are delivered on the thread that calls MakeReady and
// Click, as the real facility delivers them on its own thread.
class FakeIndicator final : public desktop::Indicator {
 public:
  struct Item {
    desktop::ItemKind Kind = desktop::ItemKind::Plain;
    std::string Label;
    std::string Tooltip;
    bool Checked = false;
  };

  void Start(Events events) override;
  int AddItem(desktop::ItemKind kind, std::string label, std::string tooltip, bool checked) override;
  void SetItemText(int item, std::string label, std::string tooltip) override;
  void SetChecked(int item, bool checked) override;
  void SetIcon(desktop::Image image) override;
  void SetTooltip(std::string text) override;
  void Stop() override;

  bool Started() const;
  // Runs the Ready event (false when Start has not been called).
  bool MakeReady();
  // Runs the Clicked event for the entry (false when stopped).
  bool Click(int item);
  // Runs the Shown event: a host came or went (false when not started).
  bool HostShows(bool shown);

  std::vector<Item> Items() const;
  std::optional<desktop::Image> Icon() const;
  std::string Tooltip() const;
  int Stops() const;
  // How many icon and tooltip changes reached the facility.
  int Draws() const;

 private:
  mutable std::mutex mu_;
  Events events_;
  bool started_ = false;
  int stops_ = 0;
  int draws_ = 0;
  std::vector<Item> items_;
  std::optional<desktop::Image> icon_;
  std::string tooltip_;
};

// The entry's file kept in memory; each operation can be made to fail.
class FakeAutostartFile final : public desktop::AutostartFile {
 public:
  base::Result<std::optional<std::string>> Read() override;
  base::Status Write(std::string_view content) override;
  base::Status Remove() override;

  void Set(std::optional<std::string> content);
  std::optional<std::string> Content() const;
  // The next operation named "read", "write" or "remove" fails with err.
  void Fail(std::string_view op, base::Error err);

 private:
  std::optional<base::Error> Take(std::string_view op);
  mutable std::mutex mu_;
  std::optional<std::string> content_;
  std::map<std::string, base::Error, std::less<>> fail_;
};

// ================================================================ processes

// The full path of a program in PATH, if any.
std::optional<std::string> FindProgram(std::string_view name);

// A child process with its output in a file; stopped by its process id
// (SIGTERM, then SIGKILL after two seconds) when the object goes, and
// killed by the system if the thread that started it ends first (a test
// that crashes leaves nothing running).
class Process {
 public:
  // argv[0] is looked up in PATH; `env` entries ("NAME=value") replace
  // those of this process's environment and earlier entries of the same
  // name, and "NAME=" removes one. With
  // fd3 >= 0 the child gets that descriptor as its descriptor 3.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& output, int fd3 = -1);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The exit code (128 + signal when killed by one), or nullopt when it has
  // not ended within `limit` (it keeps running).
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Stop();

 private:
  pid_t pid_ = -1;
};

// True while a process with this id exists (zombies included).
bool Alive(pid_t pid);

// ================================================================ the headless desktop

class MainLoop;

class Desktop {
 public:
  struct Options {
    bool X = true;    // an X server
    bool Bus = true;  // a D-Bus session bus
  };

  // nullptr, with the reason, when a program is missing or does not start.
  static std::unique_ptr<Desktop> Start(Options options, std::string* whyNot);
  static std::unique_ptr<Desktop> Start(std::string* whyNot) { return Start(Options{}, whyNot); }
  ~Desktop();  // stops the bus and the X server by pid and removes the folder
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const std::string& Display() const { return display_; }  // ":N"; empty without X
  const std::string& BusAddress() const { return bus_; }   // empty without a bus
  const std::filesystem::path& Dir() const { return dir_; }
  std::vector<pid_t> Pids() const;

  // The environment of a program on this desktop ("NAME=value"; an empty
  // value removes the variable): DISPLAY, XAUTHORITY,
  // DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, no Wayland, no accessibility
  // bus, GIO and GTK without desktop daemons.
  std::vector<std::string> Env() const;

  // Runs a program on this desktop to its end; its exit code, or -1 when it
  // could not start or did not end within the deadline (it is killed).
  int Run(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  // Runs body in a child process whose environment is this desktop's and
  // returns what body returned: "" for success, else what went wrong. A
  // child that crashes, exits otherwise or outlives the deadline (it is
  // killed) gives a text saying so.
  std::string InChild(const std::function<std::string()>& body) const;
  // InChild with the default main context's loop running (with GTK when
  // the desktop has an X server), as the program runs it.
  std::string InLoop(const std::function<std::string(MainLoop& loop)>& body) const;

 private:
  Desktop() = default;
  std::filesystem::path dir_;
  std::string display_;
  std::string bus_;
  std::unique_ptr<Process> x_;
  std::unique_ptr<Process> dbus_;
};

// ================================================================ inside the child

// The default main context's loop on a thread of its own, as the program's
// GTK loop runs it: the desktop facilities post their work there, and
// GLib's D-Bus proxies follow their services' owners through it.
class MainLoop {
 public:
  // With gtk, GTK is started first; nullptr, with the reason, when it
  // cannot open the display.
  static std::unique_ptr<MainLoop> Start(bool gtk, std::string* whyNot);
  ~MainLoop();  // quits the loop and joins its thread
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs fn on the loop's thread and waits for it.
  void Invoke(const std::function<void()>& fn);

 private:
  struct State;
  MainLoop() = default;
  std::shared_ptr<State> state_;
};

// A notification server (org.freedesktop.Notifications) on the session bus,
// on a connection and thread of its own, recording what it is asked to show.
class FakeNotificationServer {
 public:
  struct Notification {
    std::string AppName;
    std::string Summary;
    std::string Body;
    std::vector<std::string> Actions;  // identifier and label, in turn
  };
  // With bodyMarkup the server says it reads markup in bodies.
  static std::unique_ptr<FakeNotificationServer> Start(bool bodyMarkup, std::string* whyNot);
  ~FakeNotificationServer();

  // Waits until at least n notifications came (or the deadline passed).
  std::vector<Notification> WaitFor(std::size_t n) const;

 private:
  struct State;
  FakeNotificationServer() = default;
  std::shared_ptr<State> state_;
};

// One entry of a dbusmenu layout.
struct MenuEntry {
  int ID = 0;
  std::string Type;        // "separator", else "" (a standard entry)
  std::string Label;
  std::string ToggleType;  // "checkmark" for a check box, else ""
  int ToggleState = -1;    // 1 ticked, 0 not, -1 not given
  bool Visible = true;
};

// A notification-area host (org.kde.StatusNotifierWatcher) on the session
// bus, on a connection and thread of its own. It records the icons that
// register and reaches them as a panel would: their properties, their menu
// (dbusmenu GetLayout) and clicks on it (dbusmenu Event "clicked").
class FakeTrayWatcher {
 public:
  static std::unique_ptr<FakeTrayWatcher> Start(std::string* whyNot);
  ~FakeTrayWatcher();

  struct ItemRef {
    std::string Service;  // the bus name
    std::string Path;     // the object path
  };
  // Waits for the first icon to register.
  std::optional<ItemRef> WaitForItem() const;
  // A string or object-path property of the item (org.kde.StatusNotifierItem).
  base::Result<std::string> Property(const ItemRef& item, std::string_view name) const;
  // The top level of the item's menu, in order.
  base::Result<std::vector<MenuEntry>> Menu(const ItemRef& item) const;
  base::Status Click(const ItemRef& item, int id) const;

 private:
  struct State;
  FakeTrayWatcher() = default;
  std::shared_ptr<State> state_;
};

// A PNG file's pixels.
base::Result<desktop::Image> ReadPng(const std::filesystem::path& path);

}  // namespace tovu::desktoptest
