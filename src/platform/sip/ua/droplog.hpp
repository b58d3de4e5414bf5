// Counts messages dropped or refused, by reason, and logs the counts once per
// interval: a flood of bad packets writes one line per interval and reason,
// not one per packet. Internal to the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "base/scheduler.hpp"

namespace tovu::platform::sip::detail {

class DropLog {
 public:
  // With a scheduler and an interval, the first count after a flush arms
  // one timer that flushes an interval later: a quiet stack keeps no timer
  // and wakes no thread.
  explicit DropLog(base::Logger log, base::Scheduler* scheduler = nullptr,
                   std::chrono::nanoseconds interval = std::chrono::nanoseconds::zero())
      : state_(std::make_shared<State>(std::move(log))), scheduler_(scheduler), interval_(interval) {}
  ~DropLog() { Stop(); }
  DropLog(const DropLog&) = delete;
  DropLog& operator=(const DropLog&) = delete;

  // Counts one message under `reason` ("unreadable datagram", ...).
  void Count(std::string_view reason) {
    bool arm = false;
    {
      std::lock_guard lock(state_->mu);
      auto it = state_->pending.find(reason);
      if (it == state_->pending.end()) it = state_->pending.emplace(std::string(reason), 0).first;
      ++it->second;
      if (scheduler_ != nullptr && interval_.count() > 0 && !state_->armed && !state_->stopped) {
        state_->armed = true;
        arm = true;
      }
    }
    if (!arm) return;
    // Armed outside the lock: a scheduler may take locks of its own.
    auto timer = scheduler_->AfterFunc(interval_, [weak = std::weak_ptr<State>(state_)] {
      if (auto s = weak.lock()) s->Fire();
    });
    std::lock_guard lock(state_->mu);
    if (state_->stopped) {
      timer->Stop();
    } else {
      state_->timer = std::move(timer);
    }
  }

  // Logs what was counted since the last flush, one warning per reason.
  void Flush() { state_->Flush(); }

  // Ends the timer and logs what is left; later counts arm nothing.
  void Stop() {
    std::shared_ptr<base::Timer> timer;
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
      timer = std::move(state_->timer);
    }
    if (timer) timer->Stop();
    state_->Flush();
  }

 private:
  // Shared with a pending timer, which may fire while the owner goes away.
  struct State {
    explicit State(base::Logger l) : log(std::move(l)) {}
    void Fire() {
      {
        std::lock_guard lock(mu);
        armed = false;
        timer.reset();
      }
      Flush();
    }
    void Flush() {
      std::map<std::string, std::uint64_t, std::less<>> counts;
      {
        std::lock_guard lock(mu);
        counts.swap(pending);
      }
      for (const auto& [reason, n] : counts) {
        log.Warn("sip: messages dropped or refused", {{"reason", reason}, {"count", n}});
      }
    }
    base::Logger log;
    std::mutex mu;
    std::map<std::string, std::uint64_t, std::less<>> pending;
    bool armed = false;
    bool stopped = false;
    std::shared_ptr<base::Timer> timer;
  };

  std::shared_ptr<State> state_;
  base::Scheduler* scheduler_;
  std::chrono::nanoseconds interval_;
};

}  // namespace tovu::platform::sip::detail
