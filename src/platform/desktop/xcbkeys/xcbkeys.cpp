#include "platform/desktop/xcbkeys/xcbkeys.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.hpp"

namespace tovu::xcbkeys {

namespace {

// Caps Lock and Num Lock change a combination's state without the user
// meaning another combination.
constexpr std::uint16_t kLockVariants[] = {0, desktop::kLockMask, desktop::kMod2Mask,
                                           desktop::kLockMask | desktop::kMod2Mask};
constexpr std::uint16_t kIgnoredState = desktop::kLockMask | desktop::kMod2Mask;

struct Grab {
  xcb_keycode_t keycode;
  std::uint16_t modifiers;  // without the lock bits
  int index;                // the combination's position
};

// What the loop's thread shares with the handle the caller holds.
struct LoopState {
  std::string display;
  std::vector<desktop::KeyCombo> combos;
  desktop::Keyboard::PressFunc press;
  int stopFd = -1;
  std::thread::id loopThread;
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;

  ~LoopState() {
    if (stopFd >= 0) ::close(stopFd);
  }

  void MarkEnded() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    cv.notify_all();
  }
};

class Connection {
 public:
  explicit Connection(const std::string& display) {
    conn_ = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_);
  }
  ~Connection() {
    if (syms_ != nullptr) xcb_key_symbols_free(syms_);
    xcb_disconnect(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Broken() const { return xcb_connection_has_error(conn_) != 0; }
  xcb_connection_t* get() const { return conn_; }

  xcb_window_t Root() const {
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_ && it.rem > 0; ++i) xcb_screen_next(&it);
    return it.data->root;
  }

  // The keycodes that produce keysym in the current keyboard mapping.
  std::vector<xcb_keycode_t> Keycodes(std::uint32_t keysym) {
    if (syms_ == nullptr) syms_ = xcb_key_symbols_alloc(conn_);
    std::vector<xcb_keycode_t> out;
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms_, keysym);
    for (xcb_keycode_t* c = codes; c != nullptr && *c != XCB_NO_SYMBOL; ++c) out.push_back(*c);
    std::free(codes);
    return out;
  }

  // Grabs the keycode with the modifiers under every lock state; the first
  // refusal's X error, ungrabbing the variants that succeeded.
  desktop::GrabResult GrabAll(xcb_window_t root, xcb_keycode_t keycode, std::uint16_t modifiers) {
    xcb_void_cookie_t cookies[std::size(kLockVariants)];
    for (std::size_t i = 0; i < std::size(kLockVariants); ++i) {
      cookies[i] = xcb_grab_key_checked(conn_, 1, root, modifiers | kLockVariants[i], keycode,
                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    desktop::GrabResult result{true, 0};
    bool granted[std::size(kLockVariants)] = {};
    for (std::size_t i = 0; i < std::size(kLockVariants); ++i) {
      xcb_generic_error_t* err = xcb_request_check(conn_, cookies[i]);
      granted[i] = err == nullptr;
      if (err != nullptr && result.Grabbed) result = {false, err->error_code};
      std::free(err);
    }
    if (!result.Grabbed) {
      for (std::size_t i = 0; i < std::size(kLockVariants); ++i) {
        if (granted[i]) xcb_ungrab_key(conn_, keycode, root, modifiers | kLockVariants[i]);
      }
      xcb_flush(conn_);
    }
    return result;
  }

  void UngrabAll(xcb_window_t root, const std::vector<Grab>& grabs) {
    for (const auto& g : grabs) {
      for (auto lock : kLockVariants) xcb_ungrab_key(conn_, g.keycode, root, g.modifiers | lock);
    }
    // A round trip: the server has handled the ungrabs when it answers, so a
    // key released here can be grabbed again by the next loop at once.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  int screen_ = 0;
  xcb_key_symbols_t* syms_ = nullptr;
};

std::uint8_t EventType(const xcb_generic_event_t* ev) { return ev->response_type & 0x7f; }

// Reads events until a stop is asked or the connection breaks, reporting
// the first press of each grabbed combination (not the repeats of a held key).
void EventLoop(Connection& c, LoopState& st, const std::vector<Grab>& grabs) {
  std::set<xcb_keycode_t> down;
  xcb_generic_event_t* pending = nullptr;
  while (true) {
    xcb_generic_event_t* ev = pending != nullptr ? std::exchange(pending, nullptr) : xcb_poll_for_event(c.get());
    if (ev == nullptr) {
      if (c.Broken()) return;
      pollfd fds[2] = {{xcb_get_file_descriptor(c.get()), POLLIN, 0}, {st.stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      continue;
    }
    const std::uint8_t type = EventType(ev);
    if (type == XCB_KEY_RELEASE) {
      const auto* rel = reinterpret_cast<xcb_key_release_event_t*>(ev);
      // A held key repeats as a release and a press with the same time.
      xcb_generic_event_t* next = xcb_poll_for_queued_event(c.get());
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(next);
      if (next != nullptr && EventType(next) == XCB_KEY_PRESS && press->detail == rel->detail &&
          press->time == rel->time) {
        std::free(next);
      } else {
        down.erase(rel->detail);
        pending = next;
      }
    } else if (type == XCB_KEY_PRESS) {
      const auto* press = reinterpret_cast<xcb_key_press_event_t*>(ev);
      if (down.insert(press->detail).second) {
        const std::uint16_t state = press->state & 0xff & ~kIgnoredState;
        for (const auto& g : grabs) {
          if (g.keycode == press->detail && g.modifiers == state) {
            st.press(g.index);
            break;
          }
        }
      }
    }
    std::free(ev);
  }
}

class XcbLoop final : public desktop::KeyLoop {
 public:
  XcbLoop(std::shared_ptr<LoopState> st, std::thread thread, std::vector<desktop::GrabResult> results)
      : st_(std::move(st)), thread_(std::move(thread)), results_(std::move(results)) {}
  ~XcbLoop() override { Stop(std::chrono::seconds(2)); }

  std::vector<desktop::GrabResult> Results() const override { return results_; }

  bool Stop(std::chrono::milliseconds wait) override {
    if (!thread_.joinable()) return true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(st_->stopFd, &one, sizeof one);
    if (std::this_thread::get_id() == st_->loopThread) {
      // Asked from a press: the loop ends when the press returns.
      thread_.detach();
      return false;
    }
    std::unique_lock lock(st_->mu);
    const bool ended = st_->cv.wait_for(lock, wait, [&] { return st_->ended; });
    lock.unlock();
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();  // it keeps its state alive and ends after the press
    }
    return ended;
  }

 private:
  std::shared_ptr<LoopState> st_;
  std::thread thread_;
  std::vector<desktop::GrabResult> results_;
};

using Started = base::Result<std::vector<desktop::GrabResult>>;

void Run(const std::shared_ptr<LoopState>& st, std::promise<Started>& started) {
  st->loopThread = std::this_thread::get_id();
  Connection c(st->display);
  if (c.Broken()) {
    // xcb's code tells a refused cookie or a missing socket apart.
    started.set_value(base::Fail(base::Errorf("xcb: cannot connect to the X display {} (xcb error {})",
                                              base::Quote(st->display.empty() ? "$DISPLAY" : st->display),
                                              xcb_connection_has_error(c.get()))));
    st->MarkEnded();
    return;
  }
  const xcb_window_t root = c.Root();
  std::vector<desktop::GrabResult> results;
  std::vector<Grab> grabs;
  for (std::size_t i = 0; i < st->combos.size(); ++i) {
    const auto& combo = st->combos[i];
    const auto codes = c.Keycodes(combo.Keysym);
    desktop::GrabResult r{false, 0};  // a key this keyboard does not have
    for (xcb_keycode_t code : codes) {
      r = c.GrabAll(root, code, combo.Modifiers);
      if (!r.Grabbed) break;
      grabs.push_back({code, combo.Modifiers, static_cast<int>(i)});
    }
    if (!r.Grabbed) {
      // Another keycode of the same key may have been grabbed already.
      std::vector<Grab> mine;
      for (auto it = grabs.begin(); it != grabs.end();) {
        if (it->index == static_cast<int>(i)) {
          mine.push_back(*it);
          it = grabs.erase(it);
        } else {
          ++it;
        }
      }
      if (!mine.empty()) c.UngrabAll(root, mine);
    }
    results.push_back(r);
  }
  started.set_value(std::move(results));
  EventLoop(c, *st, grabs);
  if (!c.Broken()) c.UngrabAll(root, grabs);
  st->MarkEnded();
}

class XcbKeyboard final : public desktop::Keyboard {
 public:
  explicit XcbKeyboard(std::string display) : display_(std::move(display)) {}

  base::Result<std::unique_ptr<desktop::KeyLoop>> Start(std::vector<desktop::KeyCombo> combos,
                                                        PressFunc press) override {
    auto st = std::make_shared<LoopState>();
    st->display = display_;
    st->combos = std::move(combos);
    st->press = std::move(press);
    st->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (st->stopFd < 0) return base::Fail(base::Error("xcb: eventfd failed"));
    std::promise<Started> started;
    auto result = started.get_future();
    std::thread thread([st, &started] { Run(st, started); });
    auto grabbed = result.get();
    if (!grabbed) {
      thread.join();
      return base::Fail(grabbed.error());
    }
    return std::unique_ptr<desktop::KeyLoop>(std::make_unique<XcbLoop>(st, std::move(thread), std::move(*grabbed)));
  }

 private:
  std::string display_;
};

}  // namespace

std::shared_ptr<desktop::Keyboard> New(std::string display) { return std::make_shared<XcbKeyboard>(std::move(display)); }

}  // namespace tovu::xcbkeys
