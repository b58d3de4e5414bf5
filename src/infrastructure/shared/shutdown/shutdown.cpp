/*
 * Runs a close as a chain of named, timed steps under a watchdog timer. The sequence and the
 * timer's callback share one state: the closing thread records the current step and its start
 * there, and the callback reads them to name the step it caught. Logging, step functions and the
 * exit call run outside the lock. Begin arms the timer, Step and Mark move the current step on,
 * and Finish disarms it; WindowClose::Run leaves Finish to its caller.
 */
#include "infrastructure/shared/shutdown/shutdown.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tovu::shutdown {

namespace {

using TimePoint = base::Scheduler::TimePoint;

std::int64_t WholeMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Milliseconds with microsecond resolution: 1234567ns is 1.234.
double Millis(std::chrono::nanoseconds d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

}  // namespace

void ExitProcess(int code) { std::_Exit(code); }

struct Sequence::State {
  State(base::Logger l, base::Scheduler& s, ExitFunc e, std::chrono::nanoseconds lim)
      : log(std::move(l)), scheduler(s), exit(std::move(e)), limit(lim) {}

  base::Logger log;
  base::Scheduler& scheduler;
  ExitFunc exit;
  std::chrono::nanoseconds limit;

  std::mutex mu;
  std::optional<TimePoint> began;
  std::string current;
  TimePoint since{};
  // Tells an open Mark from a running Step. Only a mark is closed by CloseMark, since Step logs
  // its own end.
  bool marked = false;
  bool finished = false;

  TimePoint Now() const { return scheduler.Now(); }

  void CloseMark() {
    std::string name;
    std::chrono::nanoseconds took{};
    {
      std::lock_guard lock(mu);
      if (!marked) return;
      took = Now() - since;
      name = std::exchange(current, std::string());
      marked = false;
    }
    log.Info("close step done", {{"step", name}, {"ms", Millis(took)}});
  }

  void Fire() {
    std::string step;
    std::chrono::nanoseconds in_step{}, after{};
    {
      std::lock_guard lock(mu);
      // Stopping a timer may come too late for a callback that has already started. This flag, set
      // under the same lock, makes such a callback return without ending the process.
      if (finished) return;
      const TimePoint now = Now();
      step = current;
      if (!current.empty()) in_step = now - since;
      // Begin sets this before arming the timer, so it holds a value here.
      after = now - *began;
    }
    log.Error("close: the watchdog ends the process", {{"step", step.empty() ? std::string("between steps") : step},
                                                       {"step_ms", WholeMillis(in_step)},
                                                       {"after_ms", WholeMillis(after)}});
    exit(kWatchdogExitCode);
  }
};

Sequence::Sequence(base::Logger log, base::Scheduler& scheduler, ExitFunc exit, std::chrono::nanoseconds limit)
    : state_(std::make_shared<State>(std::move(log), scheduler, std::move(exit), limit)) {}

// The watchdog's timer shares the state (and the state does not hold the
// timer): it keeps guarding a close whose sequence object is gone before
// Finish.
Sequence::~Sequence() = default;

const base::Logger& Sequence::Log() const { return state_->log; }

void Sequence::Begin() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->began || state_->finished) return;
    state_->began = state_->Now();
  }
  state_->log.Info("close started", {{"limit_ms", WholeMillis(state_->limit)}});
  auto timer = state_->scheduler.AfterFunc(state_->limit, [state = state_] { state->Fire(); });
  // The lock is not held while the timer is armed, so a callback that fires at once can take it
  // without a deadlock.
  std::lock_guard lock(state_->mu);
  watchdog_ = std::move(timer);
}

void Sequence::Step(std::string_view name, const std::function<void()>& fn) {
  state_->CloseMark();
  TimePoint start;
  {
    std::lock_guard lock(state_->mu);
    state_->current = name;
    state_->since = start = state_->Now();
    state_->marked = false;
  }
  state_->log.Info("close step started", {{"step", name}});
  // An empty function still logs a start and an end; leaving a step out of the log is up to the
  // caller.
  if (fn) fn();
  const auto took = state_->Now() - start;
  {
    std::lock_guard lock(state_->mu);
    // If fn opened a mark or another step, the name has changed and must stay for the watchdog to
    // report.
    if (state_->current == name) state_->current.clear();
  }
  state_->log.Info("close step done", {{"step", name}, {"ms", Millis(took)}});
}

void Sequence::Mark(std::string_view name) {
  state_->CloseMark();
  {
    std::lock_guard lock(state_->mu);
    state_->current = name;
    state_->since = state_->Now();
    state_->marked = true;
  }
  state_->log.Info("close step started", {{"step", name}});
}

void Sequence::Finish() {
  state_->CloseMark();
  std::optional<TimePoint> began;
  std::shared_ptr<base::Timer> watchdog;
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->finished = true;
    began = state_->began;
    watchdog = watchdog_;
  }
  // Stopped outside the lock: were Stop to wait for a running Fire, which needs that lock, neither
  // could go on.
  if (watchdog) watchdog->Stop();
  if (began) state_->log.Info("close done", {{"ms", Millis(state_->Now() - *began)}});
}

void WindowClose::Run(Sequence& seq) const {
  seq.Begin();
  seq.Step("global shortcuts", stop_shortcuts);
  if (stop_endpoint) {
    seq.Step("mcp server", [&] {
      // The limit works only if the function heeds its context; one that ignores it is left to the
      // watchdog.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kEndpointStopLimit);
      stop_endpoint(ctx);  // its error is of no use this late
    });
  }
  seq.Step("sip unregister", [&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kUnregisterLimit);
    if (unregister_all) unregister_all(ctx);
  });
  seq.Step("sip adapter", stop_sip);
  if (checkpoint_history || close_history) {
    seq.Step("history database", [&] {
      if (checkpoint_history) {
        // A failed checkpoint is only logged, so the database is still closed below.
        if (auto st = checkpoint_history(); !st) seq.Log().Warn("persistence: wal checkpoint failed", {{"err", st.error()}});
      }
      if (close_history) close_history();  // closed anyway; its error is ignored
    });
  }
  // Left open on purpose: the watchdog stays armed through the teardown, and Finish logs how long
  // it took.
  seq.Mark("window teardown");
}

}  // namespace tovu::shutdown
