// Small concurrency pieces for long-lived loops: a one-slot kick, a done
// signal, and a task (a thread that runs a loop until its context ends).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/context.hpp"

namespace tovu::base {

// A one-slot wake-up: signals coalesce until the waiter takes them.
class Kick {
 public:
  void Signal() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  // Takes a pending kick without waiting.
  bool TryTake() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }

  // Waits for a kick until `until` or until ctx ends; true when kicked.
  bool WaitUntil(const Context& ctx, Context::Clock::time_point until) {
    DoneHook hook = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return pending_ || ctx.Done(); });
    return std::exchange(pending_, false);
  }

  bool Wait(const Context& ctx) { return WaitUntil(ctx, Context::Clock::time_point::max()); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// Closed once; anyone may wait for it.
class DoneSignal {
 public:
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  // True when closed within d.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ = false;
};

// A thread running body(ctx) with a child of `parent`. Stop() cancels the
// context and joins; the destructor stops. The body returns when ctx ends.
class Task {
 public:
  Task() = default;
  Task(const Context& parent, std::function<void(const Context&)> body) {
    auto [ctx, cancel] = WithCancel(parent);
    cancel_ = std::move(cancel);
    thread_ = std::jthread([ctx = ctx, body = std::move(body), done = done_] {
      body(ctx);
      done->Close();
    });
  }
  Task(Task&&) = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Stop();
      cancel_ = std::move(other.cancel_);
      thread_ = std::move(other.thread_);
      done_ = std::move(other.done_);
    }
    return *this;
  }
  ~Task() { Stop(); }

  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // a body stopping its own task must not join itself
      } else {
        thread_.join();
      }
    }
  }

  // Closed when the body has returned.
  const DoneSignal& Done() const { return *done_; }

 private:
  CancelFunc cancel_;
  std::shared_ptr<DoneSignal> done_ = std::make_shared<DoneSignal>();
  std::jthread thread_;
};

}  // namespace tovu::base
