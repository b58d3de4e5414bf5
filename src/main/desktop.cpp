// The desktop program: the window with the page over the real services.
// Start-up order matters: the claim to be the session's one instance comes
// first (a second start only hands over), then the session log and the data
// folder, then the start is recorded for the crash-loop guard before
// anything that may die (the database, the SIP stack), then the stores, the
// services, the SIP adapter and the bridge; the window runs the main loop.
#include <malloc.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "application/vorsa/callreg/callreg.hpp"
#include "application/vorsa/usecase/voicemail_status.hpp"
#include "base/format.hpp"
#include "base/scheduler.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"
#include "infrastructure/shared/alphaconfig/alphaconfig.hpp"
#include "infrastructure/shared/appdata/appdata.hpp"
#include "infrastructure/shared/crash/crash.hpp"
#include "infrastructure/shared/eventbus/eventbus.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/shared/sessionlog/sessionlog.hpp"
#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/shared/shutdown/shutdown.hpp"
#include "infrastructure/shared/persistence/memrepo/memrepo.hpp"
#include "application/vorsa/callhistory/callhistory.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/shared/update/update.hpp"
#include "infrastructure/vorsa/accountsqlite/accountsqlite.hpp"
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "main/buildinfo.hpp"
#include "main/desktop_media.hpp"
#include "main/desktop_services.hpp"
#include "main/mediaplan.hpp"
#include "main/gui/gui.hpp"
#include "main/smoke.hpp"
#include "platform/desktop/shell/shell.hpp"

namespace tovu::main {

namespace {

namespace vsip = tovu::vorsa::sip;
namespace dport = tovu::shared::port;

class DesktopIDs final : public dport::IDGenerator {
 public:
  std::string NewID() const override { return gen_.NewID(); }

 private:
  ids::Generator gen_;
};

// The SIP adapter's trace of recent messages.
class SipTrace final : public gui::Trace {
 public:
  explicit SipTrace(std::shared_ptr<vsip::Tracer> t) : t_(std::move(t)) {}
  void SetEnabled(bool on) override { t_->SetEnabled(on); }
  void SetRedact(bool on) override { t_->SetRedact(on); }
  void SetRedactPII(bool on) override { t_->SetRedactPII(on); }
  std::size_t Size() const override { return t_->Snapshot().size(); }
  std::string ExportText(gui::Time exported) const override { return t_->ExportText(exported); }

 private:
  std::shared_ptr<vsip::Tracer> t_;
};

// The SIP adapter as the composition root sees it.
class DesktopSip final : public gui::SipAdapter {
 public:
  explicit DesktopSip(std::shared_ptr<vsip::Adapter> a) : a_(std::move(a)) {}
  base::Status Listen() override { return a_->Listen(); }
  base::Status Register(const base::Context& ctx, const vorsa::port::AccountSnapshot& acc) override {
    return a_->Register(ctx, acc);
  }
  base::Status SubscribeMWI(const base::Context& ctx, const vorsa::port::AccountSnapshot& acc) override {
    return a_->SubscribeMWI(ctx, acc);
  }
  base::Status Unregister(const base::Context& ctx, std::string_view id) override { return a_->Unregister(ctx, id); }
  base::Status WatchPresence(const base::Context& ctx, std::string_view id,
                             const std::vector<std::string>& targets) override {
    return a_->WatchPresence(ctx, id, targets);
  }
  base::Status PublishPresence(const base::Context& ctx, std::string_view id,
                               const std::optional<domain::presence::Publication>& pub) override {
    return a_->PublishPresence(ctx, id, pub);
  }
  base::Result<vorsa::port::SipResult> SendMessage(const base::Context& ctx, const vorsa::port::AccountSnapshot& acc,
                                                   std::string_view target, std::string_view body) override {
    return a_->SendMessage(ctx, acc, target, body);
  }
  void Reconnect() override { a_->Reconnect(); }
  bool OnNetworkChange(std::string_view ip) override { return a_->OnNetworkChange(ip); }
  base::Result<vorsa::port::SipResult> ProbeRegister(const base::Context& ctx, const vorsa::port::AccountSnapshot& acc,
                                                     std::string_view password,
                                                     const std::optional<gui::TlsFiles>& tls) override {
    std::optional<vorsa::sip::psip::TlsConfig> config;
    if (tls) {
      vsip::TlsFiles files;
      files.CAFile = tls->CAFile;
      files.ClientCert = tls->ClientCert;
      files.ClientKey = tls->ClientKey;
      files.ServerName = tls->ServerName;
      auto loaded = vsip::LoadTLSConfig(files);
      if (!loaded) return base::Fail(loaded.error());
      config = *loaded;
    }
    return a_->ProbeRegister(ctx, password, config, acc);
  }
  std::shared_ptr<gui::Trace> Trace() const override {
    auto t = a_->GetTracer();
    return t ? std::make_shared<SipTrace>(std::move(t)) : nullptr;
  }

 private:
  std::shared_ptr<vsip::Adapter> a_;
};

// A test hook, on only when TOVU_TEST_CONTROL_FD names a stream socket: one
// JSON object per line each way. Commands: {"id", "cmd": "op", "op",
// "args"} runs a page operation ({"id", "ok", "reply"}); {"id", "cmd":
// "quit"} closes the window as the notification-area icon's Quit does;
// {"id", "cmd": "close"} as its close button does;
// {"id", "cmd": "screenshot", "path"} writes what the window shows as PNG;
// {"id", "cmd": "js", "body"} runs body as an async function in the page
// ({"id", "ok", "value"}).
// Reports: {"type": "started"} once the bridge runs, {"type": "event",
// "name", "payload"} for each event sent to the page, {"type": "op", "op",
// "t"} for each page call as it arrives.
class TestControl {
 public:
  using Json = nlohmann::json;
  static std::unique_ptr<TestControl> FromEnv() {
    const char* v = std::getenv("TOVU_TEST_CONTROL_FD");
    if (v == nullptr || *v == '\0') return nullptr;
    return std::unique_ptr<TestControl>(new TestControl(std::atoi(v)));
  }
  ~TestControl() { StopReading(); }

  // No command is taken after this; reports can still be sent.
  void StopReading() {
    ::shutdown(fd_, SHUT_RD);
    if (reader_.joinable()) reader_.join();
  }

  void Send(const Json& j) {
    const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // A page call as it reaches the program, with the monotonic clock's
  // nanoseconds (benchmarks time the page's start by it).
  void ReportOp(std::string_view op) {
    const auto t = std::chrono::steady_clock::now().time_since_epoch();
    Send(Json{{"type", "op"}, {"op", op}, {"t", std::chrono::duration_cast<std::chrono::nanoseconds>(t).count()}});
  }

  using ScreenshotFunc = std::function<void(std::string path, std::function<void(base::Status)> done)>;
  using ScriptFunc = std::function<void(std::string body, std::function<void(base::Result<std::string>)> done)>;
  void Serve(uibridge::Dispatcher& disp, std::function<void()> quit, std::function<void()> close,
             ScreenshotFunc screenshot, ScriptFunc script) {
    reader_ = std::thread([this, &disp, quit = std::move(quit), close = std::move(close),
                           screenshot = std::move(screenshot), script = std::move(script)] {
      std::string buf;
      char chunk[4096];
      while (true) {
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
          Json req = Json::parse(buf.substr(0, nl), nullptr, false);
          buf.erase(0, nl + 1);
          if (!req.is_object()) continue;
          const Json id = req.value("id", Json());
          if (req.value("cmd", "") == "quit" || req.value("cmd", "") == "close") {
            (req.value("cmd", "") == "quit" ? quit : close)();
            Send(Json{{"id", id}, {"ok", true}});
          } else if (req.value("cmd", "") == "screenshot") {
            screenshot(req.value("path", ""), [this, id](base::Status st) {
              Send(st ? Json{{"id", id}, {"ok", true}} : Json{{"id", id}, {"ok", false}, {"error", st.error().Message()}});
            });
          } else if (req.value("cmd", "") == "js") {
            script(req.value("body", ""), [this, id](base::Result<std::string> v) {
              Send(v ? Json{{"id", id}, {"ok", true}, {"value", Json::parse(*v, nullptr, false)}}
                     : Json{{"id", id}, {"ok", false}, {"error", v.error().Message()}});
            });
          } else if (req.value("cmd", "") == "op") {
            disp.Submit(req.value("op", ""), req.value("args", "[]"), [this, id](uibridge::Reply r) {
              Send(Json{{"id", id}, {"ok", !r.Rejected}, {"reply", Json::parse(r.Json, nullptr, false)}});
            });
          } else {
            Send(Json{{"id", id}, {"ok", false}, {"error", "unknown command"}});
          }
        }
      }
    });
  }

 private:
  explicit TestControl(int fd) : fd_(fd) {}
  const int fd_;
  std::mutex mu_;
  std::thread reader_;
};

// The window as the bridge sees it, with every page event also reported
// to the test control.
class ReportingShell final : public uibridge::Shell {
 public:
  ReportingShell(std::shared_ptr<shell::Window> w, TestControl& c) : w_(std::move(w)), c_(c) {}
  void EmitEvent(std::string_view name, std::string_view payload) override {
    c_.Send(TestControl::Json{{"type", "event"},
                              {"name", name},
                              {"payload", payload.empty() ? TestControl::Json() : TestControl::Json::parse(payload, nullptr, false)}});
    w_->EmitEvent(name, payload);
  }
  void Unminimise() override { w_->Unminimise(); }
  void Show() override { w_->Show(); }
  void SetKeepAbove(bool above) override { w_->SetKeepAbove(above); }
  void Quit() override { w_->Quit(); }
  base::Result<std::string> OpenFile(const uibridge::FileDialog& f) override { return w_->OpenFile(f); }
  base::Result<std::string> SaveFile(const uibridge::FileDialog& f) override { return w_->SaveFile(f); }

 private:
  std::shared_ptr<shell::Window> w_;
  TestControl& c_;
};

// Everything the window's life needs, torn down in reverse order of start.
struct Desktop {
  // First in, so last out: the engine is freed once nothing can call it.
  std::unique_ptr<DesktopMedia> media;
  sessionlog::Session session;
  std::optional<crash::CrashLog> crash;
  std::unique_ptr<shutdown::Sequence> close;
  desk::TestFaults faults;
  // The steps that run as the program returns, on every path: the icon,
  // the media engine, then the end of the close.
  std::function<void()> freeMedia;
  struct Deferred {
    Desktop* d;
    ~Deferred() {
      if (d->control) d->control->StopReading();
      d->dispatcher.reset();
      d->control.reset();
      if (d->services.HasTray()) d->close->Step("tray icon", [this] { d->services.StopTray(); });
      if (d->freeMedia) d->close->Step("media engine", d->freeMedia);
      if (d->bus) d->bus->Close();
      d->close->Finish();
    }
  };
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<sqlitedb::Database> db;
  std::shared_ptr<accounts::Service> accounts;
  std::shared_ptr<gui::MuxSink> sink;
  std::shared_ptr<vsip::Adapter> sip;
  std::unique_ptr<uibridge::App> app;
  std::unique_ptr<uibridge::Dispatcher> dispatcher;
  std::shared_ptr<shell::Window> window;
  std::unique_ptr<TestControl> control;
  base::Task deviceWatch;
  // First to go: the icon, the endpoint and the callbacks hold the bridge.
  desk::Services services;
};

// A start that cannot go on: one line on standard error, exit code 1.
int Fatal(const base::Logger& log, std::string_view prefix, const base::Error& err) {
  log.Error(std::string(prefix), {{"err", err}});
  std::cerr << prefix << " " << err.Message() << "\n";
  return 1;
}

constexpr int kMallocArenas = 4;

// A data folder nothing can be kept in (the folder resolved, or where it
// would have been made); nullopt when it is fine or no folder is known.
std::optional<appdata::FolderProblem> DataDirProblem(const base::Result<std::filesystem::path>& dataDir) {
  if (dataDir) return appdata::CheckWritable(*dataDir);
  auto config = appdata::ConfigHome(appdata::ProcessEnv());
  if (!config) return std::nullopt;
  const std::filesystem::path intended = *config / appdata::kFolder;
  if (auto problem = appdata::CheckWritable(intended)) return problem;
  return appdata::FolderProblem{intended, appdata::Unwritable::kOther, dataDir.error().Message()};
}

std::string_view ProblemWords(appdata::Unwritable kind) {
  switch (kind) {
    case appdata::Unwritable::kPermission:
      return "no permission to write";
    case appdata::Unwritable::kReadOnly:
      return "read-only file system";
    case appdata::Unwritable::kNotFolder:
      return "not a folder";
    case appdata::Unwritable::kOther:
      break;
  }
  return "cannot be written";
}

}  // namespace

int RunDesktop(const std::vector<std::string>& args, const base::Context& interrupt) {
  // Calls start and end threads of their own (signalling, media, transport);
  // by default each new thread may get an allocator arena of its own, up to
  // eight per core, and every arena keeps what was freed in it resident.
  // A few calls at a time need no more than a few arenas. Set before the
  // threads start.
  mallopt(M_ARENA_MAX, kMallocArenas);
  // A second start on this session hands its command line to the first and
  // ends before it touches anything of the data folder; so does a start
  // that cannot open its display.
  auto claim = shell::ClaimInstance(shell::kInstanceID, args);
  if (!claim) {
    // Nothing else is made, the session log included: this line is all
    // the start leaves.
    std::cerr << "tovu-phone: " << claim.error().Message()
              << (base::Is(claim.error(), shell::ErrNoDisplay) ? ": the window needs a desktop session" : "") << "\n";
    return 1;
  }
  if (!claim->instance) return claim->handedOverCode;
  // The data folder is resolved here once; every later step uses this
  // result. One program per folder, also where no session bus tells a
  // second start that one runs (a bare window manager, ssh -X): a start
  // that finds the folder held says so and leaves it alone.
  const base::Result<std::filesystem::path> dataDir = appdata::DataDir();
  std::unique_ptr<appdata::DirLock> held;
  std::optional<base::Error> lockError;
  if (dataDir) {
    auto lock = appdata::LockDataDir(*dataDir);
    if (!lock && base::Is(lock.error(), appdata::ErrDataDirInUse)) {
      std::cerr << "tovu-phone: " << lock.error().Message() << "\n";
      return 1;
    }
    if (lock) {
      held = std::move(*lock);
    } else {
      lockError = lock.error();
    }
  }
  const base::Context bg = base::Context::Background();
  const BuildIdentity build = ThisBuild();
  const std::string_view version = build.Version;
  Desktop d;
  d.session = sessionlog::StartSession(sessionlog::BuildInfo{build.Version, build.Commit}, dataDir);
  const base::Logger log = d.session.logger;
  // Named at once with what is wrong, on standard error and in the session
  // log (standard error too when the log could not open there); the page
  // says it when it starts, and a save that fails names it again.
  const std::optional<appdata::FolderProblem> dirProblem = DataDirProblem(dataDir);
  if (dirProblem) {
    std::cerr << "tovu-phone: data folder " << base::Quote(dirProblem->Path.string()) << ": "
              << ProblemWords(dirProblem->Kind) << " (" << dirProblem->Reason
              << ") -- settings, accounts and history will not be kept\n";
    log.Error("data folder: cannot be written -- nothing will be kept",
              {{"path", dirProblem->Path.string()},
               {"problem", std::string(appdata::String(dirProblem->Kind))},
               {"err", dirProblem->Reason}});
  }
  if (lockError && !dirProblem) {
    log.Warn("data dir: not locked -- a second start could use it too", {{"err", *lockError}});
  }
  d.crash = crash::StartCrashLog(log, d.session.logs_dir);
  // The close: its last steps and its end run as this function returns, on
  // every path.
  d.close = std::make_unique<shutdown::Sequence>(log, base::ThreadScheduler::Shared());
  Desktop::Deferred deferred{&d};
  d.faults = desk::FaultsFromEnv();
  d.bus = std::make_shared<eventbus::Bus>(log);

  // Without a data folder the program runs on, keeping nothing.
  const std::filesystem::path dir = d.session.data_dir;
  if (dir.empty()) {
    log.Warn("settings: data dir unavailable -- running without persistence",
             {{"err", d.session.data_error.value_or(base::Error(base::Errorf("data folder unavailable")))}});
  }
  if (!dir.empty()) appdata::TightenAccess(dir, log);
  std::shared_ptr<settings::Store> settingsStore;
  if (!dir.empty()) settingsStore = std::make_shared<settings::Store>(dir / "settings.json", log);
  dport::Settings s = dport::DefaultSettings();
  if (settingsStore) {
    if (auto loaded = settingsStore->Load(bg); loaded) s = *loaded;
  }

  auto translator = desk::LoadTranslator(log, s.UI.Language, d.faults);
  if (!translator) return 1;

  // Before anything risky, so that a version that dies while starting is
  // seen by the crash-loop guard.
  const shared::update::Folders updFolders = shared::update::FoldersIn(dir);
  auto updState = shared::update::State::Load(updFolders.StateFile);
  shared::update::DropOldDownloads(dir);
  const auto startedAt = std::chrono::system_clock::now();
  const int starts = updState->RecordStart(version, startedAt);
  log.Info("start recorded", {{"version", std::string(version)}, {"recentStarts", starts}});

  auto clock = std::make_shared<gui::RealClock>();
  auto ids = std::make_shared<DesktopIDs>();

  // The media engine on the sound devices, before the stores: a start that
  // cannot have its engine ends here.
  const char* media48k = std::getenv("QIV_MEDIA_48K");
  const std::string localIP = LocalIP();
  auto media = DesktopMedia::Start(s, localIP, media48k ? std::optional<std::string>(media48k) : std::nullopt, log);
  if (!media) return Fatal(log, "media:", media.error());
  d.media = std::move(*media);
  d.freeMedia = [&d] { d.media->StopJobs(); };

  auto vault = keyring::SecretServiceVault();
  const keyring::AutoStore chosen = keyring::NewAuto(vault, dir, log);
  std::shared_ptr<dport::SecretStore> secrets = chosen.store;
  // Entries an older version kept under its own vault service name; a
  // locked vault would ask to be unlocked before the window shows, so they
  // wait for a start that finds it open.
  if (chosen.where == keyring::Where::kVault) {
    const int moved = keyring::MigrateLegacy(
        *vault, {gui::LegacySecretName(s.Sip), std::string(gui::kLabSecretName), "qiv-tovu-phone/mcp-bearer"});
    if (moved > 0) log.Info("keyring: migrated entries to the current vault namespace", {{"count", moved}});
  }
  // The lab account from the environment, when one is given.
  const alphaconfig::LabAccount lab = alphaconfig::Account();
  if (auto st = gui::SeedAlphaSecret(*secrets, gui::kLabSecretName, lab); !st) {
    // Where nothing can be kept the keyring often cannot keep it either;
    // the window opens and says why instead.
    if (!dirProblem) return Fatal(log, "keyring:", st.error());
    log.Warn("keyring: lab account's password not stored", {{"err", st.error()}});
  }

  const int retention = s.Vorsa.HistoryRetentionDays < 1 ? 90 : s.Vorsa.HistoryRetentionDays;
  std::shared_ptr<vorsa::port::HistoryLog> history;
  std::vector<gui::PurgeFunc> purges;
  if (!dir.empty()) {
    sqlitedb::OpenOptions dbo;
    dbo.log = log;
    const std::filesystem::path dbPath = dir / "qiv.db";
    auto db = sqlitedb::Open(dbPath, dbo);
    if (!db && base::Is(db.error(), sqlitedb::ErrMigrationChanged)) {
      log.Error("persistence: refusing to start, an applied migration changed",
                {{"path", dbPath.string()}, {"err", db.error()}});
      std::cerr << "persistence: refusing to start, an applied migration changed: " << db.error().Message() << "\n";
      return 1;
    }
    if (db) {
      d.db = *db;
    } else {
      log.Warn("persistence: sqlite open failed -- in-memory only", {{"err", db.error()}});
    }
  }
  if (d.db) {
    if (auto h = historysqlite::Store::New(d.db, d.bus, clock, retention, log); h) {
      std::shared_ptr<historysqlite::Store> stored = std::move(*h);
      purges.push_back([stored](gui::Time now) { return stored->Purge(now); });
      history = stored;
    } else {
      log.Warn("history: sqlite init failed -- using the in-memory ring", {{"err", h.error()}});
    }
  }
  if (!history) history = std::make_shared<callhistory::Store>(512, d.bus, clock);
  // Call control's record, filled from here on and complete before the
  // first copy is taken. The recordings come next so that the daily purges
  // run in the order history, recordings, key presses.
  usecase::Deps calls;
  const Recordings recordings =
      WireRecordings(d.db, dir.empty() ? std::filesystem::path() : dir / "recordings", s, calls, log);
  if (recordings.Purge) purges.push_back(recordings.Purge);

  std::shared_ptr<dport::UnitOfWork> uow;
  std::shared_ptr<vorsa::port::AccountRepo> accountRepo;
  if (d.db) {
    uow = sqlitedb::NewUnitOfWork(d.db);
    accountRepo = std::make_shared<accountsqlite::Store>(d.db, clock, log);
  } else {
    accountRepo = std::make_shared<memrepo::Accounts>();
  }

  auto lines = std::make_shared<gui::LateSip>();
  // Lines refused before the bridge exists are dropped.
  auto refused = std::make_shared<gui::Late<uibridge::App>>();
  accounts::Deps ad;
  ad.Repo = accountRepo;
  ad.Secrets = secrets;
  ad.Lines = lines;
  ad.UoW = uow;
  ad.Clock = clock;
  ad.IDs = ids;
  ad.Bus = d.bus;
  ad.Log = log;
  ad.Refused = [refused](const std::string& id, const base::Error& err) {
    if (auto app = refused->Get()) app->OnLineRefused(id, err);
  };
  d.accounts = std::make_shared<accounts::Service>(ad);

  desk::Core core;
  core.log = log;
  core.version = std::string(version);
  core.dataDir = dir;
  core.bus = d.bus;
  core.db = d.db;
  core.uow = uow;
  core.settingsStore = settingsStore;
  core.settings = s;
  core.secrets = secrets;
  core.clock = clock;
  core.ids = ids;
  core.accounts = d.accounts;
  core.lines = lines;
  core.translator = translator;

  if (gui::SeedAccounts(bg, *d.accounts, log, s.Sip, lab) && d.db && settingsStore) {
    auto cleared = settingsStore->Update(bg, [](dport::Settings& set) {
      dport::SipConfig keep;
      keep.TlsCaFile = set.Sip.TlsCaFile;
      keep.TlsClientCert = set.Sip.TlsClientCert;
      keep.TlsClientKey = set.Sip.TlsClientKey;
      keep.ListenPort = set.Sip.ListenPort;
      set.Sip = keep;
    });
    if (!cleared) log.Warn("sip accounts: settings cleanup failed", {{"err", cleared.error()}});
  }
  d.accounts->Refresh(bg);
  const SipBoot boot = PlanSipBoot(bg, *d.accounts);
  d.media->SetSignalling(boot.Transport, s.Media.Srtp);
  core.signalsOverTLS = SignalsOverTLS(boot.Transport);
  core.tlsServerName = boot.TLSServerName;
  core.recordings = recordings.Bookkeeping;
  d.services.BuildStores(core, std::move(purges));

  auto voicemail = std::make_shared<usecase::VoicemailStatus>(d.bus, clock);
  d.sink = std::make_shared<gui::MuxSink>(voicemail, d.accounts);

  vsip::Config sc;
  sc.UserAgent = UserAgent(version);
  sc.ListenAddr = SipListenAddr(s.Sip.ListenPort);
  ApplySipBoot(sc, boot, s.Sip, localIP, log);
  vsip::Deps sd;
  sd.Sink = d.sink.get();
  sd.Secret = [secrets](std::string_view ref) { return secrets->Get(ref); };
  sd.Logger = log;
  sd.DefaultAccount = [accounts = d.accounts] { return accounts->DefaultID(); };
  auto adapter = vsip::Adapter::New(bg, std::move(sd), std::move(sc));
  if (!adapter) return Fatal(log, "sip adapter:", adapter.error());
  d.sip = *adapter;
  auto sipPort = std::make_shared<DesktopSip>(d.sip);
  lines->Set(sipPort);
  if (auto trace = sipPort->Trace()) {
    trace->SetRedact(s.Diagnostics.SipTraceRedact);
    trace->SetRedactPII(s.Lgpd.RedactTracePII);
    trace->SetEnabled(s.Diagnostics.SipTraceEnabled);
  }

  calls.IDs = ids;
  calls.Clock = clock;
  calls.Bus = d.bus;
  calls.Sip = d.sip;
  calls.Refer = d.sip;
  d.media->Fill(calls);
  calls.Accounts = accountRepo;
  calls.Registry = std::make_shared<callreg::Registry>();
  calls.History = history;
  calls.UoW = uow;
  calls.Policies = PoliciesFrom(s.Vorsa);
  calls.Focus = call::FocusPolicy{s.Vorsa.MaxLines, s.Vorsa.MaxInbound};
  calls.DtmfMode = s.Media.DtmfMode;
  calls.Log = log;
  const char* txDebug = std::getenv("QIV_TX_DEBUG");
  d.media->Complete(calls, s.Diagnostics.MediaDebug || (txDebug && std::string_view(txDebug) == "1"));
  WireCallIntake(*d.sink, *d.sip, calls);
  d.media->StartJobs(bg, calls, sipPort, boot.StunServer);

  uibridge::BridgeDeps b;
  b.Start = [accounts = d.accounts](const base::Context& ctx) { return accounts->StartAll(ctx); };
  b.Calls = calls;
  b.Args = args;
  b.Log = log;
  b.Accounts = d.accounts;
  b.Voicemail = voicemail;
  b.History = history;
  b.Build = uibridge::BuildInfo{build.Version, build.Commit, build.Date, std::string(appdata::kMaker)};
  b.Changelog = std::string(ChangeLog());
  const desk::Updater updater = desk::NewUpdater(updState);
  b.Updater = updater.client;
  b.Reporter = updater.reporter;
  b.UpdState = updState;
  b.UpdStarts = starts;
  b.UpdatesDir = updFolders.Downloads.string();
  b.Settings = settingsStore;
  if (!dir.empty()) b.RecDir = (dir / "recordings").string();
  b.Rooms = {uibridge::MeetMeRoom{"6300", "Main Room"}};
  b.AudioSel = s.Devices;
  b.UI = s.UI;
  b.MediaConfig = s.Media;
  if (b.MediaConfig.RtpPortMin == 0) b.MediaConfig.RtpPortMin = 40000;
  if (b.MediaConfig.RtpPortMax == 0) b.MediaConfig.RtpPortMax = 40198;
  if (b.MediaConfig.Codec.empty()) b.MediaConfig.Codec = "pcmu";
  if (b.MediaConfig.Srtp.empty()) b.MediaConfig.Srtp = "disabled";
  b.Devices = d.media->Devices();
  b.MicTest = d.media->MicTest();
  b.Tones = d.media->Tones();
  b.Ring = d.media->Ring();
  b.TLSServerName = boot.TLSServerName;
  b.SecretStore = [where = chosen.where] {
    switch (where) {
      case keyring::Where::kVault:
      case keyring::Where::kLockedVault: return std::string("vault");
      case keyring::Where::kFile: return std::string("file");
      case keyring::Where::kNone: break;
    }
    return std::string("none");
  };
  b.SignalsOverTLS = core.signalsOverTLS;
  // A TLS account on another server than the one the adapter started with
  // is refused as such, not as a line that failed to start.
  b.TLSServerNameRefusal = &vsip::ErrTlsServerName;
  b.MaxLines = s.Vorsa.MaxLines;
  b.MaxInbound = s.Vorsa.MaxInbound;
  b.NotifyIncoming = s.Vorsa.NotifyIncoming;
  b.NotifyMissed = s.Vorsa.NotifyMissed;
  b.RecConsent = s.Vorsa.RecordConsentAck;
  b.Diagnostics.TraceEnabled = s.Diagnostics.SipTraceEnabled;
  b.Diagnostics.TraceRedact = s.Diagnostics.SipTraceRedact;
  b.Diagnostics.TracePII = s.Lgpd.RedactTracePII;
  b.Diagnostics.MediaDebug = s.Diagnostics.MediaDebug || [] {
    const char* v = std::getenv("QIV_TX_DEBUG");
    return v != nullptr && std::string_view(v) == "1";
  }();
  if (d.crash) {
    if (d.crash->Latest) b.Diagnostics.LastCrashAt = d.crash->Latest->At;
    b.Diagnostics.CrashAtStart = !d.crash->Fresh.empty();
    if (!dir.empty()) {
      b.ExportCrash = [exporter = crash::ReportExporter(&*d.crash, dir / "diagnostics",
                                                        [log](const std::filesystem::path& p) {
                                                          (void)appdata::RevealFolder(p, log, appdata::StartDetached);
                                                        })]() -> base::Result<std::string> {
        auto p = exporter();
        if (!p) return base::Fail(p.error());
        return p->string();
      };
      b.NoCrashReport = &crash::ErrNoReport;
    }
  }
  if (!d.session.logs_dir.empty()) {
    b.OpenLogsDir = appdata::FolderOpener(d.session.logs_dir, log);
    b.LogsDir = d.session.logs_dir.string();
  }
  uibridge::StartNotices notices;
  if (settingsStore) notices.SettingsSetAside = settingsStore->SetAside().string();
  if (dirProblem) {
    notices.DataDir = dirProblem->Path.string();
    notices.DataDirProblem = std::string(appdata::String(dirProblem->Kind));
    notices.DataDirReason = dirProblem->Reason;
  }
  b.Notices = [notices] { return notices; };
  d.services.FillBridge(core, sipPort, d.media->Control(), calls, *d.sink, b);
  d.app = std::make_unique<uibridge::App>(std::move(b));
  d.dispatcher = std::make_unique<uibridge::Dispatcher>(*d.app);
  std::shared_ptr<uibridge::App> app(d.app.get(), [](uibridge::App*) {});
  refused->Set(app);
  d.services.AfterBridge(core, app, *d.sink, calls);
  auto bridge = gui::BridgeOf(app);

  shell::Options o;
  o.Log = log;
  o.Claimed = claim->instance;
  o.Assets = {d.services.Assets()};
  o.Call = [&d, disp = d.dispatcher.get()](std::string op, std::string argsJson,
                                           std::function<void(uibridge::Reply)> done) {
    if (d.control) d.control->ReportOp(op);
    disp->Submit(std::move(op), std::move(argsJson), std::move(done));
  };
  o.OnSecondInstance = [app = d.app.get()](const std::vector<std::string>& a, const std::string&) {
    app->FocusFromSecondInstance(a);
  };
  o.OnStartup = [&d, sipPort, bridge, log](const base::Context& window) {
    gui::WindowStartDeps wd;
    wd.Sip = sipPort;
    wd.StartBridge = [&d](const base::Context& ctx) {
      std::shared_ptr<uibridge::Shell> sh = d.window;
      if (d.control) sh = std::make_shared<ReportingShell>(d.window, *d.control);
      d.app->Startup(ctx, sh);
    };
    wd.Devices = d.media->Devices();
    wd.Bridge = bridge;
    wd.Log = log;
    d.deviceWatch = gui::OnWindowStartup(window, wd);
    if (d.control) d.control->Send(TestControl::Json{{"type", "started"}});
  };
  o.OnBeforeClose = [&d](const base::Context&) {
    return d.services.BeforeClose([&d] { d.window->Hide(); }, [&d] { d.window->Minimise(); });
  };
  // The close plan, on the main loop before the window is taken down. A
  // start that ends here was not a failed one: the crash-loop guard
  // forgets it.
  o.OnShutdown = [&d, log, updState, version = std::string(version), startedAt](const base::Context&) {
    updState->EndStart(version, startedAt);
    shutdown::WindowClose plan;
    plan.stop_shortcuts = [&d] { d.services.StopShortcuts(); };
    plan.stop_endpoint = d.services.EndpointStop();
    plan.unregister_all = [&d](const base::Context& ctx) { d.sip->UnregisterAll(ctx); };
    plan.stop_sip = [&d] { d.sip->Stop(); };
    if (d.db) {
      auto maint = gui::SqliteMaintenance(d.db);
      plan.checkpoint_history = [maint] { return maint->CheckpointTruncate(); };
      plan.close_history = [maint] { (void)maint->Close(); };
    }
    desk::ClosePlan(std::move(plan), d.faults).Run(*d.close);
  };
  d.window = shell::Window::New(std::move(o));
  d.services.SetRevealHidden([w = std::weak_ptr<shell::Window>(d.window)] {
    if (auto window = w.lock()) window->RevealHidden();
  });
  d.control = TestControl::FromEnv();
  if (d.control) {
    d.control->Serve(
        *d.dispatcher,
        [&d] {
          d.services.Quit();
          d.window->Quit();
        },
        [&d] { d.window->Quit(); },
        [w = d.window](std::string path, std::function<void(base::Status)> done) {
          desk::Screenshot(*w, std::move(path), std::move(done));
        },
        [w = d.window](std::string body, std::function<void(base::Result<std::string>)> done) {
          desk::RunPageScript(*w, std::move(body), std::move(done));
        });
  }
  // Ctrl+C and a polite kill close the window as Quit does, so the close
  // below still runs.
  auto [watch, stopWatch] = base::WithCancel(interrupt);
  std::thread interruptWatch([watch = watch, &interrupt, &d] {
    watch.Wait();
    if (!interrupt.Done()) return;
    d.services.Quit();
    d.window->Quit();
  });
  const int code = d.window->Run(args);
  stopWatch();
  interruptWatch.join();
  d.deviceWatch.Stop();
  UnwireCallIntake(*d.sip);
  log.Info("window closed", {{"code", code}});
  return code;
}

}  // namespace tovu::main
