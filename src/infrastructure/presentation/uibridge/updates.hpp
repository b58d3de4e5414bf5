// The bridge's side of updates: what the last check found, what is staged,
// the page's update operations, and the background work that keeps the
// installation current without the page (the check 2 s after start and
// about every 6 hours, a forced update installed as soon as no call is up,
// the crash-loop verdict at start and the health mark after 120 s).
//
// Waits run on the injected scheduler; work that blocks (checks, downloads,
// installation) runs on tasks of its own. Stop ends both and waits for them:
// App's destructor calls it before anything the work uses goes away.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/scheduler.hpp"
#include "base/task.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"
#include "infrastructure/shared/update/update.hpp"

namespace tovu::uibridge {

inline constexpr std::chrono::seconds kFirstCheckDelay{2};
inline constexpr std::chrono::hours kCheckInterval{6};
inline constexpr std::chrono::seconds kForcedRetry{60};
inline constexpr std::chrono::seconds kHealthyAfter{120};
inline constexpr std::chrono::milliseconds kQuitAfterInstall{1500};

// d plus the whole part (toward zero) of 0.1 * d * (2u - 1), for u in [0, 1).
std::chrono::nanoseconds JitteredInterval(std::chrono::nanoseconds d, double u);

class Updates : public std::enable_shared_from_this<Updates> {
 public:
  explicit Updates(Core& core);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The start-up hooks, in order: the first check, the periodic checks, the
  // crash-loop verdict and the health mark. Called once, by App::Startup.
  void Startup(const base::Context& window);
  // Cancels the timers and tasks and waits for them; later work is dropped.
  void Stop();

  // ---- page operations
  Json SystemInfo() const;
  Json CheckUpdate();
  Result DownloadUpdate();
  Result ApplyUpdate();

 private:
  struct Refusal {
    std::string Code;
    std::string Key;
    std::string Text;
  };

  std::string Running() const;
  int LiveCalls() const;
  const shared::update::Platform& Platform() const;

  // The status check: runs Check, keeps an available update, reports it
  // and takes a forced one up; answers the status record.
  Json Status(const base::Context& ctx);
  // One telemetry report, sent on the reporter's own task.
  void Report(std::string_view kind, std::string code = {}, std::int64_t durationMs = 0);
  // Downloads and verifies the artifact, telling the page the progress.
  base::Result<shared::update::Staged> Stage(const base::Context& ctx, const shared::update::Manifest& manifest);
  std::optional<Refusal> ApplyStagedNow();
  void ApplyMandatory(const shared::update::CheckResult& result);
  void ApplyWhenFree(bool first);
  void TrackStartAndHealth();
  void QuitSoon();
  void SchedulePeriodic();
  std::chrono::nanoseconds NextInterval();

  // ---- the background machinery
  // Runs fn on the scheduler after d, unless stopped meanwhile.
  void After(std::chrono::nanoseconds d, std::function<void()> fn);
  // Runs body on a task of its own under the work context; false once
  // stopped or before Startup.
  bool Spawn(std::function<void(const base::Context&)> body);
  bool Enter();
  void Leave();

  Core& c_;
  std::shared_ptr<base::Scheduler> timers_;

  std::atomic<bool> applyingMandatory_{false};

  std::mutex mu_;  // guards what follows; never held across a call out
  std::optional<shared::update::CheckResult> last_;  // the last check that found an update
  std::optional<shared::update::Staged> staged_;     // the last download, with its manifest
  std::set<std::string> staging_;                    // artifacts a DownloadUpdate is fetching
  bool started_ = false;
  bool stopped_ = false;
  base::Context work_ = base::Context::Background();  // the window's, ended by Stop too
  base::CancelFunc cancelWork_;
  std::uint64_t nextTimer_ = 0;
  std::map<std::uint64_t, std::shared_ptr<base::Timer>> pending_;
  std::vector<std::unique_ptr<base::Task>> tasks_;
  int running_ = 0;  // timer callbacks running now
  std::condition_variable idle_;
  std::mt19937_64 rng_{std::random_device{}()};
};

}  // namespace tovu::uibridge
