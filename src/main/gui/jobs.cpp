// The background jobs the composition root starts (backups, purges, the
// daily maintenance, the public address), the handler of local address
// changes, the database's close step and the window's start hook.
#include "application/vorsa/usecase/in_call.hpp"
#include "infrastructure/vorsa/stun/stun.hpp"
#include "main/gui/gui.hpp"

namespace tovu::gui {

// Carries out the chores around a session: a backup and purge at start, the daily upkeep, the
// choice of address for media, the window's start and the closing of the database. RunJob hands
// one-shot work to the scheduler with no delay, and StartDailyMaintenance repeats its tick there.
// Failures are logged where they occur, and later independent steps still run; only
// CloseHistoryDatabase returns a status. A new address reaches the media engine either from STUN
// discovery or from the address-change handler, which also tells the SIP adapter.
std::shared_ptr<base::Timer> RunJob(base::Scheduler& scheduler, std::function<void()> job) {
  return scheduler.AfterFunc(base::Scheduler::Duration::zero(), std::move(job));
}

void BootBackup(Maintenance& db, const base::Logger& log) {
  if (auto st = db.Backup(); !st) log.Warn("persistence: boot backup failed", {{"err", st.error()}});
}

void PurgeRecordings(const PurgeFilesFunc& purge, int days, const base::Logger& log) {
  auto removed = purge(days);
  if (!removed) {
    log.Warn("recordings: purge failed", {{"err", removed.error()}});
  } else if (*removed > 0) {
    // A purge that removed nothing is silent.
    log.Info("recordings: retention purge", {{"removed", *removed}, {"days", days}});
  }
}

namespace {

// All purges get the same instant, so their cut-offs agree. The completion line follows even when
// some failed, and its count is of the stores tried.
void MaintenanceTick(const std::vector<PurgeFunc>& purges, Maintenance* db, Time now, const base::Logger& log) {
  for (const PurgeFunc& purge : purges) {
    if (auto st = purge(now); !st) log.Warn("retention: daily purge failed", {{"err", st.error()}});
  }
  log.Info("retention: daily purge completed", {{"stores", purges.size()}});
  if (!db) return;
  if (auto st = db->Backup(); !st) log.Warn("persistence: daily backup failed", {{"err", st.error()}});
  auto vacuumed = db->Vacuum();
  if (!vacuumed) {
    log.Warn("persistence: maintenance vacuum failed", {{"err", vacuumed.error()}});
  } else if (*vacuumed) {
    log.Info("persistence: vacuum reclaimed free space");
  }
}

}  // namespace

std::shared_ptr<base::Timer> StartDailyMaintenance(base::Scheduler& scheduler, std::vector<PurgeFunc> purges,
                                                   std::shared_ptr<Maintenance> db,
                                                   std::shared_ptr<sport::Clock> clock, base::Logger log) {
  // With nothing to do no timer is made, so callers must expect null.
  if (purges.empty() && !db) return nullptr;
  if (!clock) clock = std::make_shared<RealClock>();
  // The closure owns the purges, database and clock for as long as the timer keeps it; the time is
  // read afresh on each tick.
  return scheduler.Every(kMaintenancePeriod, [purges = std::move(purges), db = std::move(db),
                                              clock = std::move(clock), log = std::move(log)] {
    MaintenanceTick(purges, db.get(), clock->Now(), log);
  });
}

void DiscoverPublicAddress(std::string_view server, std::string_view lan, Media& media, const base::Logger& log) {
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), kStunLimit);
  auto mapped = stun::Discover(ctx, "udp4", server);
  // Releases the timeout as soon as the lookup is over, on every path below.
  cancel();
  if (!mapped) {
    log.Warn("media: STUN discovery failed -- SDP keeps the LAN IP", {{"stun", server}, {"err", mapped.error()}});
    return;
  }
  if (!mapped->v4) {
    log.Warn("media: STUN returned a non-IPv4 address -- SDP keeps the LAN IP",
             {{"stun", server}, {"public", mapped->ip}});
    return;
  }
  media.SetLocalIP(mapped->ip);
  log.Info("media: STUN public IP applied to SDP", {{"stun", server}, {"lan", lan}, {"public", mapped->ip}});
}

std::function<void(const std::string&, const std::string&)> OnLocalAddressChange(AddressChangeDeps deps) {
  return [deps = std::move(deps)](const std::string& from, const std::string& to) {
    deps.Log.Warn("network change detected", {{"old", from}, {"new", to}});
    // The engine has the new address before the calls are handled.
    deps.Media->SetLocalIP(to);
    // The calls move only when the signalling moved with them.
    if (deps.Sip->OnNetworkChange(to)) (void)usecase::NetworkChanged{deps.Calls}.Execute(Context::Background());
  };
}

base::Status CloseHistoryDatabase(Maintenance& db, const base::Logger& log) {
  // A failed checkpoint is only logged, so the database is closed regardless.
  if (auto st = db.CheckpointTruncate(); !st) log.Warn("persistence: wal checkpoint failed", {{"err", st.error()}});
  return db.Close();
}

base::Task OnWindowStartup(const Context& window, const WindowStartDeps& deps) {
  if (auto st = deps.Sip->Listen(); !st) {
    deps.Log.Error("sip: listener failed -- telephony disabled this session", {{"err", st.error()}});
  }
  // Runs even when the listener failed, so the window still gets its bridge.
  if (deps.StartBridge) deps.StartBridge(window);
  if (!deps.Devices) return {};
  auto changes = deps.Devices->Watch(window);
  if (!changes) return {};
  // The task owns the queue and bridge, so it does not depend on deps outliving this call. The
  // loop ends once Pop yields nothing, as after the queue is closed.
  return base::Task(window, [queue = std::move(*changes), bridge = deps.Bridge](const Context& ctx) {
    while (queue->Pop(ctx)) {
      if (bridge) bridge->EmitDeviceChange();
    }
  });
}

}  // namespace tovu::gui
