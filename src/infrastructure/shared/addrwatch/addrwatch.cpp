/*
 * Polls an address through the caller's probe and reports each change. The constructor takes the
 * starting address itself, then a repeating timer runs ticks on State, whose mutex guards the
 * current address and the stop and tick flags but is released while probe and callback run. Stop
 * bars new ticks, waits out a running one and then stops the timer.
 */
#include "infrastructure/shared/addrwatch/addrwatch.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tovu::addrwatch {

struct Watch::State {
  Probe probe;
  ChangeFunc onChange;
  std::shared_ptr<base::Timer> timer;

  std::mutex mu;
  std::condition_variable idle;
  std::string current;
  bool stopped = false;
  bool ticking = false;
  std::thread::id tickThread;

  void Tick() {
    std::string from;
    {
      std::lock_guard lock(mu);
      if (stopped || ticking) return;
      ticking = true;
      tickThread = std::this_thread::get_id();
      from = current;
    }
    std::string now = probe();
    const bool changed = !now.empty() && now != from;
    if (changed) onChange(from, now);
    {
      std::lock_guard lock(mu);
      if (changed) current = std::move(now);
      ticking = false;
      tickThread = {};
    }
    idle.notify_all();
  }
};

Watch::Watch(base::Scheduler& scheduler, base::Scheduler::Duration interval, Probe probe, ChangeFunc onChange)
    : state_(std::make_shared<State>()) {
  state_->probe = std::move(probe);
  state_->onChange = std::move(onChange);
  state_->current = state_->probe();
  if (interval <= base::Scheduler::Duration::zero()) interval = kDefaultInterval;
  // The timer's function holds only a weak pointer: State owns the timer, so a shared one could
  // form a cycle.
  std::weak_ptr<State> weak = state_;
  auto timer = scheduler.Every(interval, [weak] {
    if (auto s = weak.lock()) s->Tick();
  });
  std::lock_guard lock(state_->mu);
  state_->timer = std::move(timer);
}

Watch::~Watch() { Stop(); }

void Watch::Stop() {
  std::shared_ptr<base::Timer> timer;
  {
    std::unique_lock lock(state_->mu);
    state_->stopped = true;
    timer = std::move(state_->timer);
    // A Stop called from the tick's own callback must not wait, since that tick cannot end until
    // the callback returns.
    if (state_->tickThread != std::this_thread::get_id()) {
      state_->idle.wait(lock, [&] { return !state_->ticking; });
    }
  }
  if (timer) timer->Stop();
}

void WatchIP(const base::Context& ctx, base::Scheduler& scheduler, base::Scheduler::Duration interval, Probe probe,
             ChangeFunc onChange) {
  Watch watch(scheduler, interval, std::move(probe), std::move(onChange));
  ctx.Wait();
}

}  // namespace tovu::addrwatch
