// The update operations and the bridge's update work against the loopback
// release service, on a manual scheduler: the start-up and periodic checks,
// downloads with their progress, refusals, the forced update around a call,
// the crash-loop verdict and the health mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/presentation/uibridge/updates.hpp"
#include "platform/release/releasetest/releasetest.hpp"

namespace tovu::uibridge {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::SameJson;
namespace ts = testsupport;
namespace upd = shared::update;
namespace fs = std::filesystem;

constexpr std::string_view kArtifactPath = "/dl/tovu-phone";

// Which kinds the reporter sent, in arrival order.
std::vector<std::string> ReportedKinds(const releasetest::ReleaseService& svc) {
  std::vector<std::string> kinds;
  for (const auto& r : svc.RequestsTo(releasetest::kEventsPath)) {
    const Json e = Json::parse(r.body)["events"][0];
    kinds.push_back(e.value("kind", "") + (e.contains("error_code") ? " " + e.value("error_code", "") : ""));
  }
  return kinds;
}

class UpdatesTest : public testing::BridgeFixture {
 protected:
  UpdatesTest() {
    EXPECT_TRUE(service.Start());
    artifact = std::string(300 * 1024, 'x');
    for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>('a' + i % 23);
    service.SetArtifact(artifact);
    fs::create_directories(exe.parent_path());
    ts::WriteFile(exe, "old program");
    platform->Executable = [this]() -> base::Result<fs::path> { return exe; };
    platform->Relaunch = [this](const fs::path& p) -> base::Status {
      {
        std::lock_guard lock(mu);
        relaunched.push_back(p);
      }
      cv.notify_all();
      return {};
    };
    Serve("1.3.0", "optional");
  }
  // The bridge's tasks use this fixture's members: they end first.
  ~UpdatesTest() override { app.reset(); }

  void Serve(std::string version, std::string enforcement) {
    releasetest::Body body;
    body.Version = std::move(version);
    body.ReleaseID = "rel-" + body.Version;
    body.Enforcement = std::move(enforcement);
    body.URL = service.URL(kArtifactPath);
    body.SizeBytes = static_cast<std::int64_t>(artifact.size());
    body.SHA256 = releasetest::Sha256Hex(artifact);
    body.NotesURL = "https://example.invalid/notes";
    service.SetManifest(releasetest::Envelope(signer, body.Json()));
  }

  BridgeDeps Deps() {
    BridgeDeps b = BridgeFixture::Deps();
    auto client = std::make_shared<upd::Client>(
        upd::Config{.Endpoint = service.BaseURL(), .Channel = "beta", .Product = "tovu-phone", .Tenant = "", .AllowDowngrade = false},
        verify::KeyMap{{std::string(releasetest::kTestKeyId), signer.PublicKey()}},
        release::update::HttpClient({.Timeout = 10s}));
    client->WithInstance("01JABCDEFGHJKMNPQRSTVWXYZ0");
    b.Updater = client;
    b.Reporter = std::make_shared<upd::Reporter>(service.BaseURL(), "01JABCDEFGHJKMNPQRSTVWXYZ0");
    b.UpdatesDir = (dir / "updates").string();
    b.UpdPlatform = platform;
    b.UpdTimers = sched;
    b.Build = {"1.2.0", "abc1234", "2026-12-01", "Tavessa Sistemas"};
    return b;
  }
  App& Start(BridgeDeps b) { return BridgeFixture::Start(std::move(b)); }
  App& Start() { return Start(Deps()); }

  bool WaitForEvent(std::string_view name, std::size_t count = 1) {
    return shell->WaitFor([&, n = std::size_t{0}](const testing::RecordingShell::Event& e) mutable {
      return e.Name == name && ++n >= count;
    });
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : shell->Events()) names.push_back(e.Name);
    return names;
  }
  bool WaitForRelaunch() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, ts::kWaitTimeout, [&] { return !relaunched.empty(); });
  }
  // Waits until the reporter has sent n events.
  bool Reported(std::size_t n) {
    return service.WaitForRequests(releasetest::kEventsPath, n, std::chrono::duration_cast<std::chrono::milliseconds>(ts::kWaitTimeout));
  }

  // Waits, request by request, until the reporter has sent this kind.
  bool ReportedKind(std::string_view kind) {
    for (std::size_t n = 1;; ++n) {
      if (!Reported(n)) return false;
      const auto kinds = ReportedKinds(service);
      if (std::find(kinds.begin(), kinds.end(), kind) != kinds.end()) return true;
    }
  }

  releasetest::Signer signer;
  releasetest::ReleaseService service;
  std::string artifact;
  ts::TempDir dir{"uibridge-updates"};
  const fs::path exe = dir / "app/tovu-phone";
  std::shared_ptr<upd::Platform> platform = std::make_shared<upd::Platform>(upd::SystemPlatform());
  std::shared_ptr<ts::ManualScheduler> sched = std::make_shared<ts::ManualScheduler>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<fs::path> relaunched;
};

TEST_F(UpdatesTest, TheStartUpCheckAfterTwoSecondsAndThePeriodicOne) {
  Start();
  sched->Advance(1999ms);
  EXPECT_TRUE(service.RequestsTo(releasetest::kManifestPath).empty());
  sched->Advance(1ms);
  ASSERT_TRUE(WaitForEvent("update:available"));
  EXPECT_TRUE(SameJson(shell->Payloads("update:available")[0],
                       R"({"current":"1.2.0","latest":"1.3.0","updateAvailable":true,"held":false,)"
                       R"("direction":"upgrade","notesUrl":"https://example.invalid/notes","configured":true,)"
                       R"("checkFailed":false,"channel":"stable","enforcement":"optional","mandatory":false})"));
  ASSERT_TRUE(Reported(1));
  EXPECT_THAT(ReportedKinds(service), ElementsAre("update_decided"));

  // The next check comes between 5 h 24 min and 6 h 36 min later.
  sched->Advance(5h + 24min - 2s);
  EXPECT_EQ(service.RequestsTo(releasetest::kManifestPath).size(), 1u);
  sched->Advance(72min);
  ASSERT_TRUE(WaitForEvent("update:available", 2));

  // A release service without a release: up to date, not a failure.
  service.SetManifestMode(releasetest::ManifestMode::kNotFound);
  Json status = Call("CheckUpdate")["data"];
  EXPECT_EQ(status["updateAvailable"], false);
  EXPECT_EQ(status["checkFailed"], false);
  service.SetManifestMode(releasetest::ManifestMode::kError);
  EXPECT_EQ(Call("CheckUpdate")["data"]["checkFailed"], true);
}

TEST_F(UpdatesTest, JitterStaysWithinATenthOfTheInterval) {
  EXPECT_EQ(JitteredInterval(6h, 0.0), 6h - 36min);
  EXPECT_EQ(JitteredInterval(6h, 0.5), 6h);
  EXPECT_LT(JitteredInterval(6h, 0.999999), 6h + 36min);
  EXPECT_GT(JitteredInterval(6h, 0.999999), 6h + 35min);
}

TEST_F(UpdatesTest, SystemInformationAndAnUnversionedBuild) {
  BridgeDeps b = Deps();
  b.Build = {.Version = "", .Commit = "", .BuildDate = "", .Maker = "Tavessa Sistemas"};
  b.UpdState = upd::State::Load(dir / "state.json");
  b.UpdStarts = 5;  // would be a crash loop for a tracked version
  b.Changelog = "# Changes\n";
  b.SecretStore = [] { return std::string("file"); };
  Start(std::move(b));
  Json info = Call("SystemInfo")["data"];
  EXPECT_EQ(info["secretStore"], "file");
  EXPECT_EQ(info["product"], "Tovu Phone");
  EXPECT_EQ(info["version"], "dev");
  EXPECT_EQ(info["platform"], std::string(upd::kPlatform) + "/" + std::string(upd::kArch));
  EXPECT_EQ(info["company"], "Tavessa Sistemas");
  EXPECT_EQ(info["license"], "Tavessa Sistemas");
  EXPECT_TRUE(SameJson(Call("Changelog"), R"({"ok":true,"data":{"markdown":"# Changes\n"}})"));
  Json status = Call("CheckUpdate")["data"];
  EXPECT_EQ(status["current"], "dev");
  EXPECT_EQ(status["direction"], "in_sync");
  EXPECT_EQ(status["updateAvailable"], false);
  EXPECT_EQ(sched->Pending(), 2u);  // the two checks; no health mark for "dev"

  BridgeDeps none = BridgeFixture::Deps();
  Start(std::move(none));
  EXPECT_TRUE(SameJson(Call("CheckUpdate"), R"({"ok":true,"data":{"current":"dev","latest":"dev",)"
                                            R"("updateAvailable":false,"configured":false,"checkFailed":false,"channel":"stable"}})"));
}

TEST_F(UpdatesTest, RefusalsOfDownloadAndInstall) {
  auto refusal = [](const Json& r) { return r["error"]["code"].get<std::string>() + " " + r["error"].value("key", ""); };
  // Not started yet: no window context.
  {
    App early(Deps());
    (void)early.Invoke("CheckUpdate", "[]");
    EXPECT_EQ(refusal(Json::parse(early.Invoke("DownloadUpdate", "[]").Json)), "UPD_NO_CTX error.update.starting");
  }
  Start();
  EXPECT_EQ(refusal(Call("DownloadUpdate")), "UPD_NONE error.update.none");
  EXPECT_EQ(refusal(Call("ApplyUpdate")), "UPD_NOT_STAGED error.update.notDownloaded");
  Serve("1.3.0", "notify");
  EXPECT_EQ(Call("CheckUpdate")["data"]["updateAvailable"], true);
  EXPECT_TRUE(SameJson(Call("DownloadUpdate"),
                       R"({"ok":false,"error":{"code":"UPD_NOTIFY_ONLY","key":"error.update.notifyOnly",)"
                       R"("message":"this version is only a notice: the issuer did not authorize the download"}})"));

  BridgeDeps b = Deps();
  b.UpdatesDir.clear();
  Start(std::move(b));
  (void)Call("CheckUpdate");
  EXPECT_EQ(refusal(Call("DownloadUpdate")), "UPD_NO_DIR error.update.noFolder");

  // During a call: refused, and the wait is reported.
  Start();
  auto c = Outgoing();
  EXPECT_EQ(refusal(Call("ApplyUpdate")), "UPD_BUSY error.update.callInProgress");
  EXPECT_TRUE(ReportedKind("deferred call_in_progress"));
  registry->Remove(c.ID);
}

TEST_F(UpdatesTest, ADownloadReportsEachPercentOnceAndOneArtifactDownloadsOnce) {
  BridgeDeps b = Deps();
  auto state = upd::State::Load(dir / "state.json");
  b.UpdState = state;
  Start(std::move(b));
  ASSERT_EQ(Call("CheckUpdate")["data"]["updateAvailable"], true);
  service.SetArtifactMode(releasetest::ArtifactMode::kStall, artifact.size() / 2);
  EXPECT_TRUE(SameJson(Call("DownloadUpdate"), R"({"ok":true,"data":{"started":true}})"));
  ASSERT_TRUE(service.WaitForStalls(1, 10s));
  EXPECT_TRUE(SameJson(Call("DownloadUpdate"), R"({"ok":true,"data":{"started":true}})"));  // joins the first
  service.ReleaseStalls();
  ASSERT_TRUE(WaitForEvent("update:downloaded"));
  EXPECT_EQ(service.RequestsTo(kArtifactPath).size(), 1u);
  EXPECT_TRUE(SameJson(shell->Payloads("update:downloaded")[0], R"({"version":"1.3.0"})"));

  std::vector<int> percents;
  for (const Json& p : shell->Payloads("update:progress")) {
    percents.push_back(p["percent"]);
    EXPECT_EQ(p["total"], artifact.size());
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_LE(percents.size(), 101u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::adjacent_find(percents.begin(), percents.end()), percents.end()) << "a percentage twice";
  EXPECT_EQ(percents.back(), 100);
  // The download folder and what lies in it are the user's alone.
  EXPECT_EQ(fs::status(dir / "updates").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& f : fs::directory_iterator(dir / "updates")) {
    EXPECT_EQ(f.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f.path();
  }

  // Installed on request: swapped in, relaunched, and the window quits 1.5 s
  // later. The version that installed it, however short it ran, is the one
  // a crash loop of the new one would go back to.
  EXPECT_EQ(state->LastGoodVersion(), "");
  EXPECT_TRUE(SameJson(Call("ApplyUpdate"), R"({"ok":true,"data":{"applying":true}})"));
  EXPECT_EQ(ts::ReadFile(exe), artifact);
  EXPECT_EQ(state->LastGoodVersion(), "1.2.0");
  EXPECT_THAT(relaunched, ElementsAre(exe));
  sched->Advance(1499ms);
  EXPECT_THAT(shell->Log(), ::testing::Not(::testing::Contains("quit")));
  sched->Advance(1ms);
  EXPECT_THAT(shell->Log(), ::testing::Contains("quit"));

  // A failed verification is told to the page and reported as such.
  service.SetArtifactMode(releasetest::ArtifactMode::kWrongBytes);
  Serve("1.3.1", "optional");
  (void)Call("CheckUpdate");
  (void)Call("DownloadUpdate");
  ASSERT_TRUE(WaitForEvent("update:downloadFailed"));
}

TEST_F(UpdatesTest, AForcedUpdateWaitsForTheLastCallThenInstalls) {
  Serve("1.3.0", "forced");
  Start();
  auto c = Outgoing();
  sched->Advance(2s);
  ASSERT_TRUE(WaitForEvent("update:mandatoryDeferred"));
  // A second check meanwhile takes up nothing new.
  EXPECT_EQ(Call("CheckUpdate")["data"]["mandatory"], true);
  EXPECT_EQ(service.RequestsTo(kArtifactPath).size(), 1u);

  // The check's own answer races the download: only the download's order is fixed.
  std::vector<std::string> names;
  for (const std::string& n : EventNames()) {
    if (n != "update:progress" && n != "update:available") names.push_back(n);
  }
  EXPECT_THAT(names, ElementsAre("update:mandatory", "update:downloaded", "update:mandatoryDeferred"));
  EXPECT_EQ(shell->Payloads("update:available").size(), 1u);
  EXPECT_TRUE(SameJson(shell->Payloads("update:mandatory")[0],
                       R"({"current":"1.2.0","latest":"1.3.0","direction":"upgrade",)"
                       R"("notesUrl":"https://example.invalid/notes"})"));

  // The call ends: the next look, a minute after the first, installs.
  registry->Remove(c.ID);
  sched->Advance(59s);
  EXPECT_TRUE(relaunched.empty());
  sched->Advance(1s);
  ASSERT_TRUE(WaitForRelaunch());
  EXPECT_EQ(ts::ReadFile(exe), artifact);
  EXPECT_EQ(shell->Payloads("update:mandatoryDeferred").size(), 1u);
}

TEST_F(UpdatesTest, ACrashLoopRestoresThePreviousProgramOrWarns) {
  // Three starts of 1.2.0 within ten minutes, with the previous program kept.
  ts::WriteFile(release::update::BackupPath(exe), "previous program");
  auto state = upd::State::Load(dir / "state.json");
  state->MarkHealthy("1.1.0");
  BridgeDeps b = Deps();
  b.Updater = nullptr;
  b.UpdState = state;
  b.UpdStarts = 3;
  Start(std::move(b));
  EXPECT_EQ(ts::ReadFile(exe), "previous program");
  EXPECT_THAT(relaunched, ElementsAre(exe));
  ASSERT_TRUE(Reported(1));
  EXPECT_THAT(ReportedKinds(service), ElementsAre("rolled_back crash_loop_restored"));
  sched->Advance(1500ms);
  EXPECT_THAT(shell->Log(), ::testing::Contains("quit"));
  sched->Advance(120s);
  EXPECT_EQ(state->LastGoodVersion(), "1.1.0");  // no health mark after a restore

  // Without a backup: the page is warned, and 120 s later the version is healthy.
  fs::remove(release::update::BackupPath(exe));
  shell->Clear();
  b = Deps();
  b.Updater = nullptr;
  b.UpdState = state;
  b.UpdStarts = 0;  // recorded here
  (void)state->RecordStart("1.2.0", std::chrono::system_clock::now());
  (void)state->RecordStart("1.2.0", std::chrono::system_clock::now());
  Start(std::move(b));
  EXPECT_TRUE(SameJson(shell->Payloads("update:crashLoop").at(0), R"({"version":"1.2.0","starts":3,"lastGood":"1.1.0"})"));
  sched->Advance(119s);
  EXPECT_EQ(state->LastGoodVersion(), "1.1.0");
  sched->Advance(1s);
  EXPECT_EQ(state->LastGoodVersion(), "1.2.0");
}

}  // namespace
}  // namespace tovu::uibridge
