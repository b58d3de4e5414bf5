// Timers. Code that waits for time takes a Scheduler so that tests can drive
// time by hand (testsupport::ManualScheduler); the program uses one
// ThreadScheduler: one timer thread, callbacks on a worker pool that grows
// when every worker is busy, so one blocked callback never holds up others.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tovu::base {

class Context;
class Kick;

class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents further firings; true when a pending firing was cancelled.
  // A callback already running is not waited for.
  virtual bool Stop() = 0;
};

class Scheduler {
 public:
  using Duration = std::chrono::nanoseconds;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Scheduler() = default;
  virtual TimePoint Now() const = 0;
  // Runs fn once after d.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // Runs fn every period; a tick that comes while the previous run is still
  // going, or that is already late, is dropped.
  virtual std::shared_ptr<Timer> Every(Duration period, std::function<void()> fn) = 0;
  // Blocks the calling thread until `kick` is signalled, ctx ends or this
  // scheduler's clock reaches `until`; true when kicked. Here a timer ends
  // the wait; a scheduler on the real clock lets the caller sleep until
  // `until` itself, so that no other thread wakes for it.
  virtual bool WaitKick(const Context& ctx, Kick& kick, TimePoint until);
};

// The timer thread only hands due callbacks to workers; it never runs one.
// `workers` threads are kept; when a callback falls due and no worker is
// free to take it (all are running callbacks, some perhaps blocked), one more
// worker is started at once, up to kMaxWorkers, and it ends after kIdleLinger
// without work. Extra workers start one at a time, each starting the next
// while work still waits. So a callback that blocks delays no other callback
// beyond the start of a few threads (well under a millisecond each), unless
// kMaxWorkers callbacks are blocked at the same time.
class ThreadScheduler final : public Scheduler {
 public:
  static constexpr std::size_t kMaxWorkers = 64;
  static constexpr std::chrono::seconds kIdleLinger{10};

  explicit ThreadScheduler(std::size_t workers = 4);
  ~ThreadScheduler() override;  // pending timers are dropped
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<Timer> Every(Duration period, std::function<void()> fn) override;
  // Sleeps in the caller: neither the timer thread nor a worker wakes.
  bool WaitKick(const Context& ctx, Kick& kick, TimePoint until) override;

  // The process-wide instance, for code that has no scheduler injected.
  static ThreadScheduler& Shared();

  // Timers waiting for their time. A stopped timer leaves at once, so the
  // timer thread never wakes for it and its function is released.
  std::size_t Pending();

 private:
  struct Entry;
  struct Link;
  class Handle;
  struct Worker {
    std::jthread thread;
    bool done = false;  // the loop has returned (set under mu_)
  };
  std::shared_ptr<Timer> Add(Duration first, Duration period, std::function<void()> fn);
  void TimerLoop(std::stop_token st);
  void WorkerLoop(std::stop_token st, Worker* self, bool extra);
  void StartWorkerLocked(bool extra);  // mu_ held; an extra one only below kMaxWorkers
  void QueueLocked(TimePoint when, std::shared_ptr<Entry> e);  // mu_ held
  void Unqueue(const std::shared_ptr<Entry>& e);

  std::mutex mu_;
  std::condition_variable_any timer_cv_;
  std::condition_variable_any work_cv_;
  std::multimap<TimePoint, std::shared_ptr<Entry>> due_;
  std::deque<std::shared_ptr<Entry>> ready_;
  std::list<Worker> workers_;  // stable addresses: each loop marks its own entry
  std::size_t idle_ = 0;       // workers waiting for work
  std::size_t starting_ = 0;   // extra workers started, not yet in their loop
  bool stopping_ = false;
  std::jthread timer_thread_;
  std::shared_ptr<Link> link_;  // lets a handle outlive its scheduler
};

}  // namespace tovu::base
