// The desktop program: the window with the page over the real services.
// Start-up order matters: the session log and the data folder come first,
// then the start is recorded for the crash-loop guard before anything that
// may die (the database, the SIP stack), then the stores, the services, the
// SIP adapter and the bridge; the window runs the main loop.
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
#include "base/scheduler.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"
#include "infrastructure/shared/alphaconfig/alphaconfig.hpp"
#include "infrastructure/shared/eventbus/eventbus.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/shared/sessionlog/sessionlog.hpp"
#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/shared/update/update.hpp"
#include "infrastructure/vorsa/accountsqlite/accountsqlite.hpp"
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "main/desktop_media.hpp"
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
  // The trace export is not wired yet.
  std::shared_ptr<gui::Trace> Trace() const override { return nullptr; }

 private:
  std::shared_ptr<vsip::Adapter> a_;
};

// A test hook, on only when TOVU_TEST_CONTROL_FD names a stream socket: one
// JSON object per line each way. Commands: {"id", "cmd": "op", "op",
// "args"} runs a page operation ({"id", "ok", "reply"}); {"id", "cmd":
// "quit"} closes the window as the notification-area icon's Quit does.
// Reports: {"type": "started"} once the bridge runs, {"type": "event",
// "name", "payload"} for each event sent to the page.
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

  void Serve(uibridge::Dispatcher& disp, std::function<void()> quit) {
    reader_ = std::thread([this, &disp, quit = std::move(quit)] {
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
          if (req.value("cmd", "") == "quit") {
            quit();
            Send(Json{{"id", id}, {"ok", true}});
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
};

// A start that cannot go on: one line on standard error, exit code 1.
int Fatal(const base::Logger& log, std::string_view prefix, const base::Error& err) {
  log.Error(std::string(prefix), {{"err", err}});
  std::cerr << prefix << " " << err.Message() << "\n";
  return 1;
}

}  // namespace

int RunDesktop(const std::vector<std::string>& args, std::string_view version, const base::Context& interrupt) {
  const base::Context bg = base::Context::Background();
  Desktop d;
  // The data folder is resolved here once; every later step uses this result.
  d.session = sessionlog::StartSession(sessionlog::BuildInfo{std::string(version), ""});
  const base::Logger log = d.session.logger;
  if (d.session.data_dir.empty()) {
    return Fatal(log, "settings: data dir unavailable:",
                 d.session.data_error.value_or(base::Error(base::Errorf("data folder unavailable"))));
  }
  const std::filesystem::path dir = d.session.data_dir;

  // Before anything risky, so that a version that dies while starting is
  // seen by the crash-loop guard.
  auto updState = shared::update::State::Load(dir / "updates" / "state.json");
  const int starts = updState->RecordStart(version, std::chrono::system_clock::now());
  log.Info("start recorded", {{"version", std::string(version)}, {"recentStarts", starts}});

  auto clock = std::make_shared<gui::RealClock>();
  auto ids = std::make_shared<DesktopIDs>();
  d.bus = std::make_shared<eventbus::Bus>(log);

  const char* media48k = std::getenv("QIV_MEDIA_48K");
  const std::string localIP = LocalIP();
  auto settingsStore = std::make_shared<settings::Store>(dir / "settings.json", log);
  auto loaded = settingsStore->Load(bg);
  if (!loaded) return Fatal(log, "settings:", loaded.error());
  const dport::Settings s = *loaded;
  auto media = DesktopMedia::Start(s, localIP, media48k ? std::optional<std::string>(media48k) : std::nullopt, log);
  if (!media) return Fatal(log, "media:", media.error());
  d.media = std::move(*media);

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
  if (!db) return Fatal(log, "persistence:", db.error());
  d.db = *db;
  std::shared_ptr<dport::UnitOfWork> uow = sqlitedb::NewUnitOfWork(d.db);
  auto accountRepo = std::make_shared<accountsqlite::Store>(d.db, clock, log);

  // A history store that cannot purge is left out: the calls go on unlogged.
  std::shared_ptr<vorsa::port::HistoryLog> history;
  if (auto h = historysqlite::Store::New(d.db, d.bus, clock, s.Vorsa.HistoryRetentionDays, log); h) {
    history = std::move(*h);
  } else {
    log.Error("history unavailable", {{"err", h.error()}});
  }

  std::shared_ptr<dport::SecretStore> secrets = keyring::NewAuto(dir.string(), log).store;

  auto lines = std::make_shared<gui::LateSip>();
  accounts::Deps ad;
  ad.Repo = accountRepo;
  ad.Secrets = secrets;
  ad.Lines = lines;
  ad.UoW = uow;
  ad.Clock = clock;
  ad.IDs = ids;
  ad.Bus = d.bus;
  ad.Log = log;
  d.accounts = std::make_shared<accounts::Service>(ad);

  // The lab account from the environment, when one is given.
  const alphaconfig::LabAccount lab = alphaconfig::Account();
  if (auto st = gui::SeedAlphaSecret(*secrets, gui::kLabSecretName, lab); !st) {
    return Fatal(log, "keyring:", st.error());
  }
  gui::SeedAccounts(bg, *d.accounts, log, s.Sip, lab);
  d.accounts->Refresh(bg);
  const SipBoot boot = PlanSipBoot(bg, *d.accounts);
  d.media->SetSignalling(boot.Transport, s.Media.Srtp);

  auto voicemail = std::make_shared<usecase::VoicemailStatus>(d.bus, clock);
  d.sink = std::make_shared<gui::MuxSink>(voicemail, d.accounts);

  vsip::Config sc;
  sc.UserAgent = "Tovu-Phone/" + std::string(version) + " (Tavessa Sistemas)";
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

  // Call control's record, complete before the first copy is taken.
  usecase::Deps calls;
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
  WireRecordings(d.db, dir / "recordings", s, calls, log);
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
  b.Build = uibridge::BuildInfo{std::string(version), "", ""};
  b.UpdState = updState;
  b.UpdStarts = starts;
  b.UpdatesDir = (dir / "updates").string();
  b.Settings = settingsStore;
  b.RecDir = (dir / "recordings").string();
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
  b.MaxLines = s.Vorsa.MaxLines;
  b.MaxInbound = s.Vorsa.MaxInbound;
  b.NotifyIncoming = s.Vorsa.NotifyIncoming;
  b.NotifyMissed = s.Vorsa.NotifyMissed;
  b.RecConsent = s.Vorsa.RecordConsentAck;
  d.app = std::make_unique<uibridge::App>(std::move(b));
  d.dispatcher = std::make_unique<uibridge::Dispatcher>(*d.app);
  auto bridge = gui::BridgeOf(std::shared_ptr<uibridge::App>(d.app.get(), [](uibridge::App*) {}));
  d.sink->SetBridge(bridge, nullptr);

  shell::Options o;
  o.Log = log;
  o.Call = [disp = d.dispatcher.get()](std::string op, std::string argsJson,
                                       std::function<void(uibridge::Reply)> done) {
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
  o.OnShutdown = [&d, log](const base::Context&) { log.Info("window closing"); };
  d.window = shell::Window::New(std::move(o));
  d.control = TestControl::FromEnv();
  if (d.control) d.control->Serve(*d.dispatcher, [w = d.window] { w->Quit(); });
  // Ctrl+C and a polite kill close the window as Quit does, so the close
  // below still runs.
  auto [watch, stopWatch] = base::WithCancel(interrupt);
  std::thread interruptWatch([watch = watch, &interrupt, w = d.window] {
    watch.Wait();
    if (interrupt.Done()) w->Quit();
  });
  const int code = d.window->Run(args);
  stopWatch();
  interruptWatch.join();
  d.deviceWatch.Stop();
  d.media->StopJobs();

  // The close: lines removed, the adapter stopped, the bus and the database
  // closed, in that order.
  auto [closeCtx, cancel] = base::WithTimeout(bg, std::chrono::seconds(3));
  d.sip->UnregisterAll(closeCtx);
  cancel();
  d.sip->Stop();
  UnwireCallIntake(*d.sip);
  // Calls under way answer before the control goes.
  if (d.control) d.control->StopReading();
  d.dispatcher.reset();
  d.control.reset();
  d.bus->Close();
  if (auto st = gui::CloseHistoryDatabase(*gui::SqliteMaintenance(d.db), log); !st) {
    log.Warn("database close failed", {{"err", st.error()}});
  }
  log.Info("closed", {{"code", code}});
  return code;
}

}  // namespace tovu::main
