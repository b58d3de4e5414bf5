#include "base/scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "base/task.hpp"

namespace tovu::base {

bool Scheduler::WaitKick(const Context& ctx, Kick& kick, TimePoint until) {
  auto [wctx, cancel] = WithCancel(ctx);
  auto timer = AfterFunc(until - Now(), [cancel = cancel] { cancel(); });
  const bool kicked = kick.Wait(wctx);
  timer->Stop();
  cancel();
  return kicked;
}

bool ThreadScheduler::WaitKick(const Context& ctx, Kick& kick, TimePoint until) {
  return kick.WaitUntil(ctx, until);
}

struct ThreadScheduler::Entry {
  std::function<void()> fn;
  Duration period{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};
  // Its place in due_ while queued (both under the scheduler's mu_).
  bool queued = false;
  std::multimap<TimePoint, std::shared_ptr<Entry>>::iterator pos;
};

// The scheduler as its handles see it: cleared when it goes away.
struct ThreadScheduler::Link {
  std::mutex mu;
  ThreadScheduler* owner = nullptr;
};

class ThreadScheduler::Handle final : public Timer {
 public:
  Handle(std::shared_ptr<Entry> e, std::shared_ptr<Link> link) : entry_(std::move(e)), link_(std::move(link)) {}
  bool Stop() override {
    if (entry_->stopped.exchange(true)) return false;
    std::lock_guard lock(link_->mu);
    if (link_->owner != nullptr) link_->owner->Unqueue(entry_);
    return true;
  }

 private:
  std::shared_ptr<Entry> entry_;
  std::shared_ptr<Link> link_;
};

ThreadScheduler::ThreadScheduler(std::size_t workers) : link_(std::make_shared<Link>()) {
  link_->owner = this;
  {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) StartWorkerLocked(false);
  }
  timer_thread_ = std::jthread([this](std::stop_token st) { TimerLoop(st); });
}

ThreadScheduler::~ThreadScheduler() {
  {
    std::lock_guard lock(link_->mu);
    link_->owner = nullptr;
  }
  // The timer thread first: it is the one that starts workers.
  timer_thread_.request_stop();
  {
    std::lock_guard lock(mu_);
    timer_cv_.notify_all();
  }
  timer_thread_ = {};
  std::list<Worker> workers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& w : workers_) w.thread.request_stop();
    work_cv_.notify_all();
    workers = std::move(workers_);
  }
  workers.clear();  // joins
}

void ThreadScheduler::StartWorkerLocked(bool extra) {
  // Reap extra workers that have ended; their loops no longer touch mu_.
  for (auto it = workers_.begin(); it != workers_.end();) {
    it = it->done ? workers_.erase(it) : std::next(it);
  }
  if (extra) {
    // One extra start at a time: a burst of callbacks due together, with
    // every worker briefly busy, would otherwise start a thread per callback
    // although the busy workers are free again long before most of them
    // run. The new worker starts the next one if work still waits.
    if (stopping_ || starting_ > 0 || workers_.size() >= kMaxWorkers) return;
    ++starting_;
  }
  Worker& w = workers_.emplace_back();
  w.thread = std::jthread([this, self = &w, extra](std::stop_token st) { WorkerLoop(st, self, extra); });
}

ThreadScheduler& ThreadScheduler::Shared() {
  static ThreadScheduler instance;
  return instance;
}

std::shared_ptr<Timer> ThreadScheduler::AfterFunc(Duration d, std::function<void()> fn) {
  return Add(d, Duration{0}, std::move(fn));
}

std::shared_ptr<Timer> ThreadScheduler::Every(Duration period, std::function<void()> fn) {
  if (period <= Duration{0}) period = Duration{1};
  return Add(period, period, std::move(fn));
}

std::shared_ptr<Timer> ThreadScheduler::Add(Duration first, Duration period, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  e->period = period;
  {
    std::lock_guard lock(mu_);
    QueueLocked(Now() + std::max(first, Duration{0}), e);
  }
  timer_cv_.notify_all();
  return std::make_shared<Handle>(e, link_);
}

void ThreadScheduler::QueueLocked(TimePoint when, std::shared_ptr<Entry> e) {
  Entry& entry = *e;
  entry.pos = due_.emplace(when, std::move(e));
  entry.queued = true;
}

void ThreadScheduler::Unqueue(const std::shared_ptr<Entry>& e) {
  {
    std::lock_guard lock(mu_);
    if (!e->queued) return;
    e->queued = false;
    due_.erase(e->pos);
  }
  // The timer thread may be waiting for this one: it waits for the next.
  timer_cv_.notify_all();
}

std::size_t ThreadScheduler::Pending() {
  std::lock_guard lock(mu_);
  return due_.size();
}

void ThreadScheduler::TimerLoop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested()) {
    if (due_.empty()) {
      timer_cv_.wait(lock, st, [&] { return !due_.empty(); });
      continue;
    }
    const TimePoint next = due_.begin()->first;
    if (Now() < next) {
      // Woken early when the first timer changes: an earlier one came, or
      // the one waited for was stopped.
      timer_cv_.wait_until(lock, st, next, [&] { return due_.empty() || due_.begin()->first != next; });
      continue;
    }
    auto it = due_.begin();
    const TimePoint when = it->first;
    auto e = std::move(it->second);
    due_.erase(it);
    e->queued = false;
    if (e->stopped.load()) continue;
    if (e->period > Duration{0}) {
      // Fixed rate; periods already missed are skipped, not caught up.
      TimePoint again = when + e->period;
      const TimePoint now = Now();
      if (again <= now) again = now + (e->period - (now - when) % e->period);
      QueueLocked(again, e);
      if (e->running.load()) continue;  // the previous tick is still running
    }
    ready_.push_back(std::move(e));
    // Every worker busy (perhaps blocked): one more takes this at once.
    if (ready_.size() > idle_) StartWorkerLocked(true);
    work_cv_.notify_one();
  }
}

void ThreadScheduler::WorkerLoop(std::stop_token st, Worker* self, bool extra) {
  std::unique_lock lock(mu_);
  if (extra) --starting_;
  while (true) {
    ++idle_;
    const auto hasWork = [&] { return !ready_.empty(); };
    bool woke = true;
    if (extra) {
      woke = work_cv_.wait_for(lock, st, kIdleLinger, hasWork);
    } else {
      work_cv_.wait(lock, st, hasWork);
    }
    --idle_;
    if (st.stop_requested() || !woke) break;
    auto e = std::move(ready_.front());
    ready_.pop_front();
    // Still more waiting than free workers (this one may block in its
    // callback): the next extra worker starts now.
    if (ready_.size() > idle_) StartWorkerLocked(true);
    if (e->stopped.load() || e->running.exchange(true)) continue;
    lock.unlock();
    if (e->period == Duration{0}) e->stopped.store(true);
    e->fn();
    e->running.store(false);
    lock.lock();
  }
  if (!stopping_) self->done = true;
}

}  // namespace tovu::base
