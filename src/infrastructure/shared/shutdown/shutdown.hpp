// The bounded close: the program releases its resources in named steps,
// logging the start and the duration of each, and a watchdog armed when the
// close begins ends the process with exit code 3 if the close has not
// finished within 8 seconds, naming the step it caught.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"

namespace tovu::shutdown {

inline constexpr std::chrono::seconds kLimit{8};
inline constexpr int kWatchdogExitCode = 3;
inline constexpr std::chrono::seconds kEndpointStopLimit{2};
inline constexpr std::chrono::seconds kUnregisterLimit{3};

using ExitFunc = std::function<void(int code)>;
// Ends the process at once: no static destructors run while other threads
// may still hold their locks. The session log is written unbuffered, so
// nothing logged is lost.
[[noreturn]] void ExitProcess(int code);

class Sequence {
 public:
  // `scheduler` times the watchdog and gives the clock; it must outlive the
  // sequence.
  Sequence(base::Logger log, base::Scheduler& scheduler, ExitFunc exit = ExitProcess,
           std::chrono::nanoseconds limit = kLimit);
  ~Sequence();
  Sequence(const Sequence&) = delete;
  Sequence& operator=(const Sequence&) = delete;

  // Starts the close once: logs "close started" and arms the watchdog. Later
  // calls, and calls after Finish, do nothing.
  void Begin();
  // Runs fn as the named step on this thread (closing an open mark first),
  // logging "close step started" and "close step done" with its duration.
  void Step(std::string_view name, const std::function<void()>& fn);
  // Opens a step without a function of its own (work outside the program's
  // control); the next Step, Mark or Finish closes it.
  void Mark(std::string_view name);
  // Closes an open mark, stops the watchdog and logs "close done" when the
  // close had begun. Later calls do nothing.
  void Finish();

  const base::Logger& Log() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::shared_ptr<base::Timer> watchdog_;  // guarded by the state's lock
};

// The part of the close that runs from the window's shutdown hook, before
// the window is torn down. An absent optional step is left out of the log.
struct WindowClose {
  std::function<void()> stop_shortcuts;                      // "global shortcuts"
  std::function<void(const base::Context&)> stop_endpoint;   // "mcp server", 2 s; absent when not running
  std::function<void(const base::Context&)> unregister_all;  // "sip unregister", 3 s
  std::function<void()> stop_sip;                            // "sip adapter"
  // "history database", absent when the database did not open: a
  // checkpoint that truncates the write-ahead log, then the close.
  std::function<base::Status()> checkpoint_history;
  std::function<void()> close_history;

  // Begin, the steps above, then the mark "window teardown".
  void Run(Sequence& seq) const;
};

}  // namespace tovu::shutdown
