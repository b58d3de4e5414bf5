// Following the machine's address: a probe asked at a fixed interval, and a
// callback for each change of the non-empty address it answers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/scheduler.hpp"

namespace tovu::addrwatch {

inline constexpr std::chrono::seconds kDefaultInterval{5};

// The current address as text; empty when there is none.
using Probe = std::function<std::string()>;
using ChangeFunc = std::function<void(const std::string& from, const std::string& to)>;

// Asks the probe once at once, then every interval (kDefaultInterval when
// the interval is 0 or less). An empty answer is ignored; a non-empty one
// that differs from the current address calls onChange(current, answer)
// and becomes current, so the first address after an empty start is a
// change from "". Probe and callback run on the scheduler, one tick at a
// time.
class Watch {
 public:
  Watch(base::Scheduler& scheduler, base::Scheduler::Duration interval, Probe probe, ChangeFunc onChange);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // No tick starts afterwards, and a tick in progress has finished when it
  // returns (unless called from that tick's own callback).
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A Watch that lives until ctx ends; returns then. The caller runs it on a
// task of its own.
void WatchIP(const base::Context& ctx, base::Scheduler& scheduler, base::Scheduler::Duration interval, Probe probe,
             ChangeFunc onChange);

}  // namespace tovu::addrwatch
