// Updates seen from the bridge: the status check, staging and installing,
// the forced update, the crash-loop verdict and the health mark, and the
// timers and tasks they run on.
#include "infrastructure/presentation/uibridge/updates.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tovu::uibridge {

namespace upd = shared::update;

namespace updwork {

constexpr std::string_view kProduct = "Tovu Phone";

// The key of one artifact: a second download of it joins the first.
std::string ArtifactKey(const upd::Manifest& m) {
  // The newline keeps the two parts apart. The same URL with a different hash gives another key,
  // so a republished file counts as a new artifact.
  return m.Signed.Artifact.URL + "\n" + m.Signed.Artifact.SHA256;
}

}  // namespace updwork

std::chrono::nanoseconds JitteredInterval(std::chrono::nanoseconds d, double u) {
  // u = 0 gives -10 %, u = 0.5 gives 0 and u near 1 approaches +10 %. For 6 h that means 5 h 24
  // min, 6 h and just under 6 h 36 min.
  const double spread = 0.1 * static_cast<double>(d.count()) * (2 * u - 1);
  return d + std::chrono::nanoseconds(static_cast<std::int64_t>(std::trunc(spread)));
}

Updates::Updates(Core& core) : c_(core), timers_(core.d.UpdTimers) {}

Updates::~Updates() { Stop(); }

// ---------------------------------------------------------------- machinery

void Updates::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  // Without an injected scheduler the waits run on the shared thread scheduler.
  base::Scheduler& sched = timers_ ? *timers_ : base::ThreadScheduler::Shared();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  const std::uint64_t id = ++nextTimer_;
  // A weak pointer, because pending_ holds the timers: a callback owning this object would keep it
  // alive through its own timer. The object must already be held by a shared_ptr when After is
  // called, otherwise the callback finds nothing and returns.
  std::weak_ptr<Updates> weak = weak_from_this();
  // Registered under the lock: the callback erases its entry only after it.
  pending_[id] = sched.AfterFunc(d, [weak, id, fn = std::move(fn)] {
    auto self = weak.lock();
    // Enter counts the callback as running, or turns it away once Stop has begun. From here self
    // keeps the object alive until after Leave, so fn may use a bare this.
    if (!self || !self->Enter()) return;
    {
      std::lock_guard l(self->mu_);
      self->pending_.erase(id);
    }
    fn();
    self->Leave();
  });
}

bool Updates::Spawn(std::function<void(const base::Context&)> body) {
  std::lock_guard lock(mu_);
  if (stopped_ || !started_) return false;
  // Finished tasks are dropped on each call, so the list does not grow with every check. Only
  // ended ones may go here: joining a running body under mu_ could deadlock, as bodies take mu_
  // too.
  std::erase_if(tasks_, [](const std::unique_ptr<base::Task>& t) { return t->Done().IsClosed(); });
  tasks_.push_back(std::make_unique<base::Task>(work_, std::move(body)));
  return true;
}

bool Updates::Enter() {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ++running_;
  return true;
}

void Updates::Leave() {
  {
    std::lock_guard lock(mu_);
    --running_;
  }
  // The notify comes after the lock is released. The caller in After still holds a shared_ptr, so
  // idle_ cannot be destroyed in between.
  idle_.notify_all();
}

// Must not be called from a timer callback or a task body: it waits for both and would wait for
// itself.
void Updates::Stop() {
  std::map<std::uint64_t, std::shared_ptr<base::Timer>> timers;
  std::vector<std::unique_ptr<base::Task>> tasks;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Set under the same lock that After, Spawn and Enter take, so nothing can be added once the
    // lists are swapped out. The waiting below happens without mu_, which the running work needs
    // to finish.
    stopped_ = true;
    timers.swap(pending_);
    tasks.swap(tasks_);
    cancel = cancelWork_;
  }
  for (auto& [id, t] : timers) t->Stop();
  // Empty if Startup never ran.
  if (cancel) cancel();
  {
    std::unique_lock lock(mu_);
    // Stopping a timer does not undo a callback that has already entered, so those are waited for.
    // A Spawn they attempt now returns false.
    idle_.wait(lock, [&] { return running_ == 0; });
  }
  tasks.clear();  // each task's context has ended: this joins them
}

// ---------------------------------------------------------------- shared steps

std::string Updates::Running() const { return c_.d.Build.Version.empty() ? "dev" : c_.d.Build.Version; }

// No registry counts as no calls, which leaves installation unblocked.
int Updates::LiveCalls() const { return c_.d.Calls.Registry ? c_.d.Calls.Registry->Len() : 0; }

const upd::Platform& Updates::Platform() const {
  return c_.d.UpdPlatform ? *c_.d.UpdPlatform : upd::SystemPlatform();
}

// Takes mu_ itself, so callers must have released it. The versions come from last_ and stay unset
// until a check has found an update; a duration of zero or less is left out.
void Updates::Report(std::string_view kind, std::string code, std::int64_t durationMs) {
  if (!c_.d.Reporter) return;
  upd::Event e;
  {
    std::lock_guard lock(mu_);
    if (last_) {
      e.FromVersion = last_->Current;
      e.ToVersion = last_->Latest;
    }
  }
  e.Event = std::string(kind);
  e.ErrorCode = std::move(code);
  if (durationMs > 0) e.DurationMs = durationMs;
  c_.d.Reporter->Post(std::move(e));
}

void Updates::QuitSoon() {
  After(kQuitAfterInstall, [this] {
    // The window is looked up when the timer fires, not when it is set: it may be gone by then.
    if (auto w = c_.window()) w->Sh->Quit();
  });
}

std::chrono::nanoseconds Updates::NextInterval() {
  // The lock protects the generator, whose state changes with each draw.
  std::lock_guard lock(mu_);
  // 53 random bits make a uniform number in [0, 1).
  const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
  return JitteredInterval(kCheckInterval, u);
}

// ---------------------------------------------------------------- status

Json Updates::SystemInfo() const {
  const auto& b = c_.d.Build;
  Json j = Json::object();
  j["product"] = updwork::kProduct;
  j["company"] = b.Maker;
  j["version"] = Running();
  j["commit"] = b.Commit;
  j["buildDate"] = b.BuildDate;
  j["platform"] = fmt::format("{}/{}", upd::kPlatform, upd::kArch);
  j["license"] = b.Maker;
  if (c_.d.SecretStore) j["secretStore"] = c_.d.SecretStore();
  return j;
}

Json Updates::Status(const base::Context& ctx) {
  const std::string current = Running();
  Json j = Json::object();
  j["current"] = current;
  // Without an updater the record is shorter: held, direction, notesUrl, enforcement and mandatory
  // are absent, and latest repeats the running version.
  if (!c_.d.Updater) {
    j["latest"] = current;
    j["updateAvailable"] = false;
    j["configured"] = false;
    j["checkFailed"] = false;
    j["channel"] = "stable";
    return j;
  }
  upd::Checked checked = c_.d.Updater->Check(ctx, current);
  const upd::CheckResult& r = checked.Result;
  // A service that has no release is a normal answer. Any other error sets checkFailed, yet the
  // rest of the record is still filled from the result.
  const bool failed = checked.Error && !base::Is(*checked.Error, upd::ErrUpdNoRelease);
  if (failed) c_.log.Warn("update: check failed", {{"err", *checked.Error}});
  if (r.UpdateAvailable) {
    {
      // Stored before the two calls below: Report reads its versions from last_, and a forced
      // installation later compares the staged file with the manifest kept here.
      std::lock_guard lock(mu_);
      last_ = r;
    }
    Report("update_decided");
    ApplyMandatory(r);
  } else if (r.Held) {
    Report("held", "downgrade_blocked");
  }
  j["latest"] = r.Latest;
  j["updateAvailable"] = r.UpdateAvailable;
  j["held"] = r.Held;
  j["direction"] = r.Direction;
  j["notesUrl"] = r.NotesURL;
  j["configured"] = r.Configured;
  j["checkFailed"] = failed;
  j["channel"] = "stable";
  j["enforcement"] = r.Enforcement;
  j["mandatory"] = r.Mandatory();
  return j;
}

// Runs the check on the calling thread and returns when it is done, including the hand-over of a
// forced update to its task.
Json Updates::CheckUpdate() { return Status(c_.bgCtx()); }

// ---------------------------------------------------------------- download

Result Updates::DownloadUpdate() {
  std::optional<upd::Manifest> manifest;
  bool notifyOnly = false;
  {
    // Copies are taken under the lock, so a check that replaces last_ meanwhile does not change
    // the manifest this request downloads.
    std::lock_guard lock(mu_);
    if (c_.d.Updater && last_ && last_->UpdateAvailable && last_->Manifest && !last_->Manifest->Signed.Version.empty()) {
      manifest = last_->Manifest;
      notifyOnly = last_->NotifyOnly();
    }
  }
  if (!manifest) return FailKey("UPD_NONE", "error.update.none", "no update available");
  if (c_.d.UpdatesDir.empty()) return FailKey("UPD_NO_DIR", "error.update.noFolder", "update folder unavailable");
  if (!c_.window()) return FailKey("UPD_NO_CTX", "error.update.starting", "the app is still starting");
  if (notifyOnly) {
    return FailKey("UPD_NOTIFY_ONLY", "error.update.notifyOnly",
                   "this version is only a notice: the issuer did not authorize the download");
  }
  // One download per artifact: a second request while it runs joins it.
  const std::string key = updwork::ArtifactKey(*manifest);
  {
    std::lock_guard lock(mu_);
    // insert reports false for a key already present. The joining request gets the same answer as
    // the first, and both learn the outcome from the events Stage emits.
    if (!staging_.insert(key).second) return Ok(Json{{"started", true}});
  }
  Report("download_started");
  const bool spawned = Spawn([this, m = *manifest, key](const base::Context& ctx) {
    (void)Stage(ctx, m);
    std::lock_guard lock(mu_);
    staging_.erase(key);
  });
  if (!spawned) {
    std::lock_guard lock(mu_);
    // A task that was not created cannot erase its key. Left in place, it would make later
    // requests for this artifact join a download that does not exist.
    staging_.erase(key);
  }
  return Ok(Json{{"started", true}});
}

base::Result<upd::Staged> Updates::Stage(const base::Context& ctx, const upd::Manifest& manifest) {
  const auto began = std::chrono::steady_clock::now();
  // Starts at -1 so that 0 % is sent too. Of 307200 bytes, 153600 and 154000 both give 50 and send
  // one event; 156672 gives 51 and sends the next. With an unknown total the percentage stays 0
  // and is sent once.
  std::int64_t lastPercent = -1;
  auto progress = [&](std::int64_t done, std::int64_t total) {
    const std::int64_t percent = total > 0 ? done * 100 / total : 0;
    if (percent == lastPercent) return;
    lastPercent = percent;
    c_.emitEvent("update:progress", Json{{"percent", percent}, {"done", done}, {"total", total}});
  };
  auto staged = c_.d.Updater->Download(ctx, manifest, c_.d.UpdatesDir, progress);
  if (!staged) {
    c_.log.Warn("update: download failed", {{"err", staged.error()}});
    Report("verify_failed",
           base::Is(staged.error(), release::update::ErrStagedMismatch) ? "UPD_VERIFY_FAILED" : "download_failed");
    c_.emitEvent("update:downloadFailed", Json{{"error", staged.error().Message()}});
    return staged;
  }
  {
    // Kept before update:downloaded goes out, so a page that answers the event with ApplyUpdate
    // finds the file staged.
    std::lock_guard lock(mu_);
    staged_ = *staged;
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  // At least 1 ms, because Report omits a duration of zero.
  Report("download_completed", "", std::max<std::int64_t>(took.count(), 1));
  c_.emitEvent("update:downloaded", Json{{"version", manifest.Signed.Version}});
  return staged;
}

// ---------------------------------------------------------------- install

Result Updates::ApplyUpdate() {
  // Only the user's request is refused during a call; a forced update waits in ApplyWhenFree
  // instead.
  if (LiveCalls() > 0) {
    Report("deferred", "call_in_progress");
    return FailKey("UPD_BUSY", "error.update.callInProgress", "a call is in progress");
  }
  if (auto refused = ApplyStagedNow()) return FailKey(refused->Code, refused->Key, refused->Text);
  return Ok(Json{{"applying", true}});
}

std::optional<Updates::Refusal> Updates::ApplyStagedNow() {
  std::optional<upd::Manifest> manifest;
  std::optional<upd::Staged> staged;
  {
    std::lock_guard lock(mu_);
    if (last_) manifest = last_->Manifest;
    staged = staged_;
  }
  // The file installed is the one downloaded for the update found last: a
  // file of an earlier release waits for a new download.
  if (!manifest || !staged || !(staged->Manifest == *manifest)) {
    return Refusal{"UPD_NOT_STAGED", "error.update.notDownloaded", "update not downloaded"};
  }
  Report("apply_started");
  if (auto st = upd::Apply(*staged, *manifest, Platform()); !st) {
    c_.log.Warn("update: apply failed", {{"err", st.error()}});
    Report("apply_failed", "UPD_APPLY_FAILED");
    // The key is empty because the text comes from the error itself.
    return Refusal{"UPD_APPLY", "", st.error().Message()};
  }
  // The version that installed the update is the one a crash loop of the
  // new one goes back to, however short it ran.
  if (c_.d.UpdState && upd::TracksHealth(c_.d.Build.Version)) c_.d.UpdState->MarkHealthy(c_.d.Build.Version);
  // The quit is delayed by 1.5 s, which lets ApplyUpdate return its answer first.
  QuitSoon();
  Report("apply_succeeded");
  return std::nullopt;
}

void Updates::ApplyMandatory(const upd::CheckResult& r) {
  if (!r.Mandatory() || !c_.window()) return;
  if (!c_.d.Updater || !r.Manifest || r.Manifest->Signed.Version.empty()) {
    c_.log.Warn("update: forced update cannot be applied", {{"reason", "UPD_NONE"}});
    return;
  }
  if (c_.d.UpdatesDir.empty()) {
    c_.log.Warn("update: forced update cannot be applied", {{"reason", "UPD_NO_DIR"}});
    return;
  }
  bool idle = false;
  // The flag stays set from here through download and waiting until the attempt ends, so checks
  // made meanwhile start no second one. Each way out must clear it, or no later check could take
  // up a forced update.
  if (!applyingMandatory_.compare_exchange_strong(idle, true)) return;  // one is being handled
  c_.log.Info("update: forced update", {{"from", r.Current}, {"to", r.Latest}, {"direction", r.Direction}});
  c_.emitEvent("update:mandatory", Json{{"current", r.Current},
                                        {"latest", r.Latest},
                                        {"direction", r.Direction},
                                        {"notesUrl", r.NotesURL}});
  // The manifest is copied, since r belongs to the check and is gone when the task runs.
  const bool spawned = Spawn([this, m = *r.Manifest](const base::Context& ctx) {
    if (!Stage(ctx, m)) {
      applyingMandatory_ = false;
      return;
    }
    ApplyWhenFree(true);
  });
  if (!spawned) applyingMandatory_ = false;
}

void Updates::ApplyWhenFree(bool first) {
  if (LiveCalls() == 0) {
    if (auto refused = ApplyStagedNow()) {
      c_.log.Warn("update: forced update failed to apply", {{"code", refused->Code}, {"err", refused->Text}});
    }
    // Cleared after a refusal as well: the next check that finds the forced update then starts
    // over with a new download.
    applyingMandatory_ = false;
    return;
  }
  // The next look is scheduled before the page hears of the wait.
  After(kForcedRetry, [this] {
    // The timer callback only starts a task, because installing blocks and would hold up the
    // scheduler.
    const bool spawned = Spawn([this](const base::Context& ctx) {
      if (ctx.Done()) {
        applyingMandatory_ = false;
        return;
      }
      ApplyWhenFree(false);
    });
    if (!spawned) applyingMandatory_ = false;
  });
  // Only the first look reports the wait. With a call lasting 210 s the looks come at 0, 60, 120,
  // 180 and 240 s: one report, and the last look installs.
  if (first) {
    Report("deferred", "call_in_progress");
    c_.emitEvent("update:mandatoryDeferred", Json{{"reason", "call_in_progress"}});
  }
}

// ---------------------------------------------------------------- start-up

void Updates::Startup(const base::Context& window) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    // Set together with work_, so Spawn cannot see a started object without its context. That
    // context ends with the window or with Stop, whichever comes first.
    started_ = true;
    auto [ctx, cancel] = base::WithCancel(window);
    work_ = ctx;
    cancelWork_ = cancel;
  }
  if (c_.d.Updater) {
    // This wait does not end with the window; the check itself does.
    After(kFirstCheckDelay, [this] {
      (void)Spawn([this](const base::Context& ctx) {
        Json status = Status(ctx);
        if (status.value("updateAvailable", false)) c_.emitEvent("update:available", status);
      });
    });
    SchedulePeriodic();
  }
  // Runs without an updater too: the crash-loop verdict needs no release service.
  TrackStartAndHealth();
}

void Updates::SchedulePeriodic() {
  After(NextInterval(), [this] {
    if (c_.bgCtx().Done()) return;
    // The next wait is set before this check starts, so a slow or failing check does not break the
    // chain.
    SchedulePeriodic();
    (void)Spawn([this](const base::Context& ctx) {
      Json status = Status(ctx);
      if (status.value("updateAvailable", false)) c_.emitEvent("update:available", status);
    });
  });
}

void Updates::TrackStartAndHealth() {
  const auto& state = c_.d.UpdState;
  const std::string version = c_.d.Build.Version;
  if (!state || !upd::TracksHealth(version)) return;
  // A positive UpdStarts is taken as the count and nothing is recorded here. Otherwise this start
  // is recorded and counted: two earlier recent starts make it 3.
  const int starts = c_.d.UpdStarts > 0 ? c_.d.UpdStarts : state->RecordStart(version, std::chrono::system_clock::now());
  const std::string lastGood = state->LastGoodVersion();
  const upd::Platform& platform = Platform();
  const upd::HealthVerdict verdict = upd::DecideHealth(version, starts, lastGood, upd::HasBackup(platform));
  if (verdict != upd::HealthVerdict::kNone) {
    const bool restore = verdict == upd::HealthVerdict::kRestore;
    c_.log.Warn("update: crash-loop detected", {{"version", version},
                                                {"starts", starts},
                                                {"lastGood", lastGood},
                                                {"verdict", restore ? "restore" : "warn"}});
    bool warn = !restore;
    if (restore) {
      upd::Restored restored = upd::RestoreBackup(platform);
      if (restored.Done) {
        QuitSoon();
        Report("rolled_back", "crash_loop_restored");
        c_.log.Warn("update: auto-restored previous binary",
                    {{"from", version}, {"err", restored.Error ? restored.Error->Message() : std::string()}});
        // Leaves before the health timer is set, so the version that was looping is not marked
        // healthy while the quit is pending.
        return;
      }
      c_.log.Error("update: auto-restore failed",
                   {{"err", restored.Error ? restored.Error->Message() : std::string("no backup")}});
      // A failed restore falls back to the warning, and the version still gets its chance at the
      // health mark below.
      warn = true;
    }
    if (warn) {
      Report("rolled_back", "crash_loop");
      c_.emitEvent("update:crashLoop", Json{{"version", version}, {"starts", starts}, {"lastGood", lastGood}});
    }
  }
  After(kHealthyAfter, [this, version] {
    if (c_.bgCtx().Done()) return;
    upd::MarkRunHealthy(c_.d.UpdState.get(), version, Platform());
    c_.log.Info("update: version marked healthy", {{"version", version}});
  });
}

}  // namespace tovu::uibridge
