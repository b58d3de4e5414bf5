// The desktop program's services around the window (see desktop_services.hpp).
#include "main/desktop_services.hpp"

#include <atomic>
#include <cstdlib>
#include <fmt/format.h>
#include <string_view>

#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "application/vorsa/presence/presence.hpp"
#include "application/vorsa/profile/service.hpp"
#include "application/vorsa/shortcuts/shortcuts.hpp"
#include "base/format.hpp"
#include "infrastructure/presentation/agent/agent.hpp"
#include "infrastructure/presentation/mcp/mcp.hpp"
#include "infrastructure/presentation/notify/notify.hpp"
#include "infrastructure/presentation/page/page.hpp"
#include "infrastructure/presentation/tray/tray.hpp"
#include "infrastructure/shared/addrwatch/addrwatch.hpp"
#include "infrastructure/shared/autostart/autostart.hpp"
#include "infrastructure/shared/hotkeys/hotkeys.hpp"
#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/shared/update/update.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"
#include "infrastructure/vorsa/contactfile/contactfile.hpp"
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"
#include "infrastructure/vorsa/dtmfsqlite/dtmfsqlite.hpp"
#include "infrastructure/vorsa/messagesqlite/messagesqlite.hpp"
#include "infrastructure/vorsa/profilefile/profilefile.hpp"
#include "platform/desktop/indicator/indicator.hpp"
#include "platform/desktop/shell/internal.hpp"
#include "platform/desktop/notifyd/notifyd.hpp"

namespace tovu::main::desk {

namespace {

constexpr std::string_view kTooltip = "Tovu Phone";
constexpr int kDefaultEndpointPort = 8766;
// Stands in for a configured retention below 1, so a setting of 0 or a negative number gives 90
// days rather than an immediate purge.
constexpr int kDefaultRetentionDays = 90;

// An unset variable and one set to nothing both come back as an empty string, so callers need only
// one test. The value is copied because getenv returns a pointer into the environment.
std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A step the test made hang: it waits for a context that never ends, so
// only the close watchdog gets the process out.
void HangForever() { base::Context::Background().Wait(); }

}  // namespace

// Without the control variable the fault variable is not even read, so a stray TOVU_TEST_FAULT has
// no effect by itself. With it, "hang:sip adapter" loses its first five characters and leaves
// hangStep as "sip adapter", which must match a step name in ClosePlan exactly. Any other text
// plants nothing.
TestFaults FaultsFromEnv() {
  TestFaults f;
  if (EnvText("TOVU_TEST_CONTROL_FD").empty()) return f;
  const std::string fault = EnvText("TOVU_TEST_FAULT");
  if (fault == "no-catalogs") f.noCatalogs = true;
  if (fault.starts_with("hang:")) f.hangStep = fault.substr(5);
  return f;
}

std::shared_ptr<i18n::Translator> LoadTranslator(const base::Logger& log, const std::string& uiLanguage,
                                                 const TestFaults& faults) {
  // Static, so the one sentinel lives for the whole run and the logged error can refer to it.
  static const base::Sentinel errNotEmbedded{"catalog folder not embedded"};
  // The folder counts as there when any of its files is.
  bool embedded = false;
  for (std::string_view locale : i18n::kLocales) {
    if (page::Find(fmt::format("/i18n/{}.json", locale)) != nullptr) embedded = true;
  }
  // Kept apart from a failed load below, so the log tells a build without any catalog from one
  // whose catalogs do not load.
  if (!embedded) {
    log.Error("i18n: catalogs not embedded", {{"err", base::Error(errNotEmbedded)}});
    return nullptr;
  }
  // The planted fault acts here, after the embedded check: the files still count as present, but
  // each read fails just as a missing file would. The start then takes the real error path.
  i18n::Source source = [&faults](std::string_view name) -> base::Result<std::string> {
    const page::Asset* a = faults.noCatalogs ? nullptr : page::Find(fmt::format("/i18n/{}", name));
    if (a == nullptr) return base::Fail(base::Errorf("{}: file does not exist", base::Quote(name)));
    // Copies the asset's bytes with their explicit length, since they are not a NUL-terminated
    // string.
    return std::string(reinterpret_cast<const char*>(a->bytes.data()), a->bytes.size());
  };
  auto catalog = i18n::Catalog::Load(source, log);
  if (!catalog) {
    log.Error("i18n: catalogs unreadable", {{"err", catalog.error()}});
    return nullptr;
  }
  // The catalog is moved into a shared const object, so the translator holds it read-only. The
  // system's language is passed next to the chosen one, as the choice may be empty.
  return std::make_shared<i18n::Translator>(std::make_shared<const i18n::Catalog>(std::move(*catalog)),
                                            i18n::OSLanguage(), uiLanguage);
}

// What the three build steps leave for each other and for the close. BuildStores must run first,
// then FillBridge, then AfterBridge, as each reads fields set by the one before. A null or empty
// field means that the service is not available in this run, and the code below tests for that.
// Members are destroyed in reverse order, so the server goes before the commands whose tools and
// REST handler it was given.
struct Services::State {
  base::Logger log;
  // address book, conversations, presence, profiles
  std::shared_ptr<avatarfile::Store> pictures;
  std::shared_ptr<contacts::Service> contacts;
  std::shared_ptr<vorsa::port::MessageRepo> messages;
  std::shared_ptr<chat::Store> chats;
  // Set by FillBridge and read again by AfterBridge, so the bridge and the agent's commands work
  // on the same conversations and transport.
  std::optional<chat::Deps> chat;
  std::shared_ptr<dtmfsqlite::Store> dtmf;
  std::shared_ptr<application::presence::Service> presence;
  // Ends what presence's Start began; empty until FillBridge has run.
  sport::EventBus::EndFunc presenceEnd;
  std::shared_ptr<profile::Service> profiles;
  // jobs
  std::shared_ptr<base::Timer> maintenance;
  std::shared_ptr<base::Timer> backup;
  // callbacks, hot keys, icon, endpoint
  std::shared_ptr<notify::Sender> sender;
  std::shared_ptr<gui::Callbacks> callbacks;
  std::shared_ptr<shortcuts::Service> shortcuts;
  std::shared_ptr<tray::Tray> tray;
  // One end function for each bus handler added in AfterBridge; dropping an entry without calling
  // it would leave the handler without its planned end.
  std::vector<sport::EventBus::EndFunc> subscriptions;
  std::unique_ptr<agent::Commands> commands;
  std::unique_ptr<mcp::Server> server;

  // The body runs before any member is destroyed, so the bus handlers and presence are ended while
  // the services they use still exist. Empty functions are skipped, because calling an empty
  // std::function throws.
  ~State() {
    for (auto& end : subscriptions) {
      if (end) end();
    }
    if (presenceEnd) presenceEnd();
  }
};

Services::Services() : s_(std::make_unique<State>()) {}
// Defaulted here and not in the header, because the unique_ptr can delete State only where the
// type is complete.
Services::~Services() = default;

// Builds from the database outwards: first what needs core.db, then presence and conversations,
// which exist either way, and last the jobs. The purge list is taken by value because the DTMF
// store adds its own entry before the list goes to the daily job.
void Services::BuildStores(const Core& core, std::vector<gui::PurgeFunc> purges) {
  State& s = *s_;
  s.log = core.log;
  const auto& vorsa = core.settings.Vorsa;
  const int retention = vorsa.HistoryRetentionDays < 1 ? kDefaultRetentionDays : vorsa.HistoryRetentionDays;

  if (core.db) {
    s.messages = std::make_shared<messagesqlite::Store>(core.db, core.log);
    // A failure here costs only the timeline: s.dtmf stays null, no purge is added, and
    // AfterBridge then skips the two DTMF handlers.
    if (auto d = dtmfsqlite::Store::New(core.db, core.clock, retention, core.log); d) {
      s.dtmf = std::shared_ptr<dtmfsqlite::Store>(std::move(*d));
      // The closure shares ownership of the store, so the daily job can purge it for as long as
      // the job holds the list.
      purges.push_back([dtmf = s.dtmf](gui::Time now) { return dtmf->Purge(now); });
    } else {
      core.log.Warn("dtmf: sqlite init failed -- timeline not persisted", {{"err", d.error()}});
    }
  }
  // With no data folder pictures stays null, and that null is passed on to the address book and
  // the callbacks.
  if (!core.dataDir.empty()) s.pictures = std::make_shared<avatarfile::Store>(core.dataDir / "cache" / "avatars");

  // The address book needs the database; it has a unit of work of its own.
  if (core.db) {
    auto store = std::make_shared<contactsqlite::Store>(core.db, core.clock, core.log);
    contacts::Deps cd;
    // One store object serves as both the contact and the group repository.
    cd.Repo = store;
    cd.Groups = store;
    cd.UoW = core.uow;
    cd.Clock = core.clock;
    cd.IDs = core.ids;
    cd.Bus = core.bus;
    cd.Log = core.log;
    cd.Avatars = s.pictures;
    s.contacts = std::make_shared<contacts::Service>(std::move(cd));
  }

  application::presence::Deps pd;
  // Presence gets its favourites from the address book, so without a database this dependency
  // stays null.
  if (s.contacts) pd.Contacts = std::make_shared<gui::ContactFavourites>(s.contacts);
  pd.Accounts = std::make_shared<gui::ServiceAccounts>(core.accounts);
  pd.Sip = core.lines;
  pd.Bus = core.bus;
  pd.Clock = core.clock;
  pd.Log = core.log;
  // Both an empty mode and "off" start presence with do-not-disturb off; any other text turns it
  // on.
  pd.DoNotDisturb = !vorsa.DndMode.empty() && vorsa.DndMode != "off";
  pd.Availability = core.settings.UI.Availability;
  s.presence = std::make_shared<application::presence::Service>(std::move(pd));

  // Conversations with no database live for this session only.
  s.chats = std::make_shared<chat::Store>(s.messages, core.log);
  // Must come before Load, so that the threads are read with their account already assigned. A
  // failure is only logged, and the conversations are still loaded.
  if (s.messages) {
    if (auto n = s.messages->AssignOrphans(core.accounts->DefaultID()); !n) {
      core.log.Warn("chat: orphan threads not assigned", {{"err", n.error()}});
    } else if (*n > 0) {
      core.log.Info("chat: threads assigned to the default account", {{"messages", *n}});
    }
  }
  s.chats->Load();

  // Profiles read and write the settings, so without a settings store s.profiles stays null and
  // the bridge gets none.
  if (core.settingsStore) {
    profile::Deps pr;
    pr.Settings = core.settingsStore;
    pr.Rules = std::make_shared<settings::ProfileRule>();
    pr.Accounts = std::make_shared<profile::ServiceAccounts>(core.accounts);
    pr.Codec = std::make_shared<profilefile::Codec>();
    pr.Clock = core.clock;
    pr.AppVersion = core.version;
    pr.Log = core.log;
    s.profiles = std::make_shared<profile::Service>(std::move(pr));
  }

  // The backup and maintenance use only the database handle.
  if (core.db) {
    auto maint = gui::SqliteMaintenance(core.db);
    std::filesystem::path bak = core.dataDir / "qiv.db.bak";
    // The error_code overload does not throw. If the check itself fails, exists returns false and
    // the backup is started.
    std::error_code ec;
    if (!std::filesystem::exists(bak, ec)) {
      // Runs as a job on the shared scheduler, and only when there is no backup file yet; an
      // existing one is left alone here. The closure holds its own copies of the handle and the
      // logger, because it may run after this function has returned.
      s.backup = gui::RunJob(base::ThreadScheduler::Shared(), [maint, log = core.log] { gui::BootBackup(*maint, log); });
    }
    s.maintenance = gui::StartDailyMaintenance(base::ThreadScheduler::Shared(), std::move(purges), maint, core.clock,
                                               core.log);
  } else if (!purges.empty()) {
    s.maintenance = gui::StartDailyMaintenance(base::ThreadScheduler::Shared(), std::move(purges), nullptr,
                                               core.clock, core.log);
  }
}

// Makes the callbacks object first, then fills the bridge's record with small closures over it.
// BuildStores must have run: s.presence is used without a test, and the stores are passed on as
// they are, null where absent.
void Services::FillBridge(const Core& core, std::shared_ptr<gui::SipAdapter> sip, std::shared_ptr<gui::Media> media,
                          const usecase::Deps& calls, gui::MuxSink& sink, uibridge::BridgeDeps& b) {
  State& s = *s_;
  s.presenceEnd = s.presence->Start(base::Context::Background());

  chat::Deps cd;
  cd.IDs = core.ids;
  cd.Clock = core.clock;
  cd.Bus = core.bus;
  cd.Transport = std::make_shared<gui::ChatTransport>(sip, core.accounts);
  cd.Chats = s.chats;
  cd.Log = core.log;
  // Asks the account service at each call instead of storing the ID, so a default account changed
  // later is picked up.
  cd.DefaultAccount = [accounts = core.accounts] { return accounts->DefaultID(); };
  s.chat = cd;
  // Incoming messages reach the conversations through the sink, with the same dependencies as
  // outgoing ones.
  sink.SetChat(std::make_shared<chat::Inbound>(cd));

  s.sender = std::make_shared<notify::Sender>(notifyd::New(), core.log);

  const auto& set = core.settings;
  gui::CallbackDeps d;
  d.Settings = core.settingsStore;
  d.Translator = core.translator;
  d.Media = std::move(media);
  d.Sip = sip;
  d.Calls = calls;
  d.Accounts = core.accounts;
  d.Secrets = core.secrets;
  d.Contacts = s.contacts;
  d.Chats = s.chats;
  d.Recordings = core.recordings;
  d.Pictures = s.pictures;
  d.Database = core.db;
  d.Dtmf = s.dtmf;
  // Both paths stay empty without a data folder; joining onto an empty path would give
  // "recordings" relative to the working directory.
  if (!core.dataDir.empty()) {
    d.RecordingsDir = core.dataDir / "recordings";
    d.DiagnosticsDir = core.dataDir / "diagnostics";
  }
  d.SignalsOverTLS = core.signalsOverTLS;
  d.TLSServerName = core.tlsServerName;
  d.TlsCaFile = set.Sip.TlsCaFile;
  d.TlsClientCert = set.Sip.TlsClientCert;
  d.TlsClientKey = set.Sip.TlsClientKey;
  d.Toasts = gui::ToasterOf(s.sender);
  d.Clock = core.clock;
  d.CloseToTray = set.UI.CloseToTray;
  d.Log = core.log;
  s.callbacks = std::make_shared<gui::Callbacks>(std::move(d));

  // Global hot keys need an X session; elsewhere the service is left out.
  if (auto keys = hotkeys::ForThisSession(core.log); keys) {
    shortcuts::Deps sd;
    sd.Keys = *keys;
    sd.Calls = std::make_shared<gui::RegistryCalls>(calls.Registry);
    sd.Commands = std::make_shared<gui::ShortcutCommands>(calls);
    sd.Log = core.log;
    s.shortcuts = std::make_shared<shortcuts::Service>(std::move(sd));
  } else {
    core.log.Info("hotkeys: unavailable", {{"err", keys.error()}});
  }

  // Each closure below copies this shared pointer, so the callbacks live at least as long as the
  // bridge's record or any copy of it.
  auto cb = s.callbacks;
  b.Text = [cb](std::string_view key) { return cb->Text(key); };
  b.OnDefaultRegistered = [cb](bool on) { cb->OnDefaultRegistered(on); };
  b.SetAudio = [cb](const uibridge::AudioSelection& a) {
    cb->SetAudio(a.CaptureID, a.PlaybackID, a.RingID, a.RingtonePath, a.RingOnBoth);
  };
  b.AudioLevels = [cb](std::string_view id) { return cb->AudioLevels(id); };
  b.Reconnect = [cb] { cb->Reconnect(); };
  b.ClearMissed = [cb] { cb->ClearMissed(); };
  b.CloseToTray = [cb](bool on) { cb->SetCloseToTray(on); };
  b.TrayShown = [cb] { return cb->IconShown(); };
  b.ClearData = [cb] { return cb->ClearData(); };
  b.OnNotifyIncoming = [cb](bool on) { cb->SetNotifyIncoming(on); };
  b.OnNotifyMissed = [cb](bool on) { cb->SetNotifyMissed(on); };
  b.OnRecordingPolicy = [cb](const std::string& mode, bool beep, int interval, int days) {
    cb->SetRecordingPolicy(mode, beep, interval, days);
  };
  b.OpenRecDir = [cb] { cb->OpenRecordingsDir(); };
  b.OnRecConsent = [cb](bool ack) { cb->SetRecordingConsent(ack); };
  b.SipTest = [cb](const base::Context& ctx, std::string_view id, const sport::SipConfig& form,
                   std::string_view password) { return cb->SipTest(ctx, id, form, password); };
  b.OnMediaConfig = [cb](const sport::MediaConfig& m) { return cb->ApplyMediaConfig(m); };
  b.OnVolumes = [cb](int mic, int voice, int ring) { return cb->SetVolumes(mic, voice, ring); };
  b.OnSipTrace = [cb](bool on, bool redact) { cb->SetSipTrace(on, redact); };
  b.OnTracePII = [cb](bool on) { cb->SetTracePII(on); };
  // Translates between the two layers' types: the error is passed on unchanged, and the file's
  // path becomes a plain string for the bridge.
  b.ExportTrace = [cb]() -> base::Result<uibridge::TraceFile> {
    auto t = cb->ExportTrace();
    if (!t) return base::Fail(t.error());
    uibridge::TraceFile f;
    f.Path = t->Path.string();
    f.Count = t->Count;
    return f;
  };
  b.OnMediaDebug = [cb](bool on) { cb->SetMediaDebug(on); };
  b.OnLanguage = [cb](const std::string& lang) { cb->SetLanguage(lang); };
  // The token is looked up at each call, not stored here, so a regenerated one is seen by the next
  // read.
  b.MCPToken = [secrets = core.secrets] { return mcp::BearerToken(*secrets); };
  b.MCPRegenerateToken = [secrets = core.secrets] { return mcp::RegenerateToken(*secrets); };
  b.MCP = set.MCP;
  // The same fallback as in AfterBridge, so the page shows the port that the endpoint would use: a
  // configured 0 becomes 8766 in both places.
  if (b.MCP.Port < 1) b.MCP.Port = kDefaultEndpointPort;

  b.Contacts = s.contacts;
  // The import and export codec is offered only together with an address book to use it on.
  if (s.contacts) b.ContactCodec = std::make_shared<contactfile::Codec>();
  // The fetcher lives inside the closure. Its bytes and media type are moved out of the result,
  // which avoids copying the picture.
  b.FetchPicture = [fetcher = avatarfile::Fetcher()](const base::Context& ctx,
                                                      std::string_view address) -> base::Result<uibridge::FetchedPicture> {
    auto got = fetcher.Fetch(ctx, address);
    if (!got) return base::Fail(got.error());
    return uibridge::FetchedPicture{std::move(got->Bytes), std::move(got->MediaType)};
  };
  b.Profiles = s.profiles;
  b.Presence = s.presence;
  b.SetAvailability = [presence = s.presence](const base::Context& ctx, const std::string& availability) {
    presence->SetAvailability(ctx, availability);
  };
  b.Shortcuts = s.shortcuts;
  b.Autostart = autostart::ForThisProgram();
  b.DtmfLog = s.dtmf;
  b.Chat = s.chat;
}

// Joins the two directions: the callbacks learn of the bridge, and the sink learns of the bridge,
// the callbacks and the icon. FillBridge must have run, since s.callbacks is used without a test.
// The agent endpoint comes last, as its early returns skip everything after them.
void Services::AfterBridge(const Core& core, std::shared_ptr<uibridge::App> app, gui::MuxSink& sink,
                           const usecase::Deps& calls) {
  State& s = *s_;
  auto cb = s.callbacks;
  auto bridge = gui::BridgeOf(app);
  cb->SetBridge(bridge);
  sink.SetBridge(bridge, [cb](const vorsa::port::IncomingInvite& inv) { cb->NotifyIncomingCall(inv); });
  // The handlers are added only when there is a store to write the digits to.
  if (s.dtmf) {
    s.subscriptions.push_back(
        core.bus->Subscribe("call:dtmfSent", [cb](const shared::EventPtr& e) { cb->PersistDtmfSent(e); }));
    s.subscriptions.push_back(
        core.bus->Subscribe("call:dtmfReceived", [cb](const shared::EventPtr& e) { cb->PersistDtmfReceived(e); }));
  }
  s.subscriptions.push_back(
      core.bus->Subscribe("history:appended", [cb](const shared::EventPtr& e) { cb->OnHistoryAppended(e); }));

  // The notification-area icon: an empty mode counts as do-not-disturb here.
  const bool initialDnd = core.settings.Vorsa.DndMode != "off";
  s.tray = tray::Tray::Start(indicator::New("tovu-phone", core.log), cb->IconConfig(std::string(kTooltip), initialDnd));
  // Start may give no icon; then neither the callbacks nor the sink get one, and HasTray answers
  // false.
  if (s.tray) {
    auto icon = gui::IconOf(s.tray);
    cb->SetIcon(icon);
    sink.SetIcon(icon, [] { return std::string(kTooltip); },
                 [cb](const vorsa::port::RegStateChange& c) { cb->NotifyRegistrationFailure(c); });
  }
  s.subscriptions.push_back(
      core.bus->Subscribe("call:policyChanged", [cb](const shared::EventPtr& e) { cb->PersistCallPolicy(e); }));

  // The agent endpoint, only when enabled.
  const auto& m = core.settings.MCP;
  // Leaves commands and server null, so EndpointStop is empty and EndpointURL returns an empty
  // string.
  if (!m.Enabled) return;
  std::string token;
  // The error is held, not acted on at once, so that the commands and the guard hook below are
  // still set up when the token cannot be read.
  std::optional<base::Error> tokenErr;
  if (m.RequireToken) {
    auto t = mcp::BearerToken(*core.secrets);
    if (t) token = *t;
    else tokenErr = t.error();
  }
  agent::CommandsDeps ad;
  ad.Calls = calls;
  if (s.chat) ad.Chat = *s.chat;
  ad.Guard = agent::GuardPolicy{m.ConfirmOutbound, m.AllowedTargets, m.RateLimitPerMin};
  s.commands = std::make_unique<agent::Commands>(std::move(ad));
  // Guard changes made on the page replace the whole policy, with no restart. The closure holds a
  // plain pointer, as State stays the owner of the commands.
  app->SetMCPGuardApply([commands = s.commands.get()](bool confirm, const std::vector<std::string>& targets, int rate) {
    commands->SetGuardPolicy(agent::GuardPolicy{confirm, targets, rate});
  });
  // A required token that cannot be read stops the endpoint here; it is not started without one.
  if (tokenErr) {
    core.log.Error("mcp: token unavailable -- agent endpoint disabled", {{"err", *tokenErr}});
    return;
  }
  mcp::Config c;
  c.Addr = fmt::format("127.0.0.1:{}", m.Port < 1 ? kDefaultEndpointPort : m.Port);
  c.Token = token;
  c.RequireToken = m.RequireToken;
  c.TLS = m.TLS;
  c.CertFile = m.TLSCert;
  c.KeyFile = m.TLSKey;
  c.Host = m.TLSHost;
  c.StateDir = core.dataDir.string();
  c.Version = core.version;
  // Left unset when the REST interface is off, so the server gets only the toolset.
  if (m.RestAPI) c.APIHandler = s.commands->RESTHandler();
  c.Log = core.log;
  auto server = mcp::Server::Start({s.commands->Toolset()}, std::move(c));
  if (!server) {
    core.log.Error("mcp: agent endpoint disabled -- start failed", {{"err", server.error()}});
    return;
  }
  s.server = std::move(*server);
  // Reached only after a successful start, so the page shows an address that is being served. The
  // token is empty when none is required.
  app->SetMCPRuntime(s.server->URL(), token);
  core.log.Info("mcp: agent endpoint ready",
                {{"url", s.server->URL()}, {"tokenAuth", m.RequireToken}, {"restApi", m.RestAPI}});
}

// Returns a wrapper around the page's own handler. FillBridge must have run, since the callbacks
// are captured here and used without a test. The fallback given to the middleware answers "not
// found", so a picture or recording path it does not take never falls through to the page's files.
std::function<shell::AssetHandler(shell::AssetHandler next)> Services::Assets() const {
  auto cb = s_->callbacks;
  return [cb](shell::AssetHandler next) -> shell::AssetHandler {
    auto own = cb->AssetMiddleware([](const avatarfile::Request&) { return avatarfile::NotFound(); });
    return [own, next = std::move(next)](const shell::AssetRequest& r) {
      // For example, "/index.html" goes straight to next, while "/rec/a.wav" is converted to the
      // picture layer's request type, and the answer is converted back.
      if (!r.Path.starts_with("/avatar/") && !r.Path.starts_with("/rec/")) return next(r);
      avatarfile::Request req;
      req.Method = r.Method;
      req.Path = r.Path;
      for (const auto& h : r.Headers) req.Headers.push_back({h.Name, h.Value});
      avatarfile::Response got = own(req);
      shell::AssetResponse out;
      out.Status = got.Status;
      // The response is a local value, so its headers and body are moved out, which spares a copy
      // of a possibly large recording.
      for (auto& h : got.Headers) out.Headers.push_back({std::move(h.Name), std::move(h.Value)});
      out.Body = std::move(got.Body);
      return out;
    };
  };
}

// Before FillBridge has made the callbacks this is false, so an early close is not held back.
bool Services::BeforeClose(const std::function<void()>& hide, const std::function<void()>& minimise) {
  return s_->callbacks && s_->callbacks->OnWindowBeforeClose(hide, minimise);
}

void Services::Quit() {
  if (s_->callbacks) s_->callbacks->QuitFromIcon();
}

void Services::SetRevealHidden(std::function<void()> reveal) {
  if (s_->callbacks) s_->callbacks->SetRevealHidden(std::move(reveal));
}

void Services::StopShortcuts() {
  if (s_->shortcuts) s_->shortcuts->Stop();
}

std::function<void(const base::Context&)> Services::EndpointStop() {
  if (!s_->server) return nullptr;
  // The server stays owned by State, and the closure holds only a plain pointer: the close step
  // must run while this object is alive.
  return [server = s_->server.get()](const base::Context& ctx) { server->Stop(ctx); };
}

bool Services::HasTray() const { return s_->tray != nullptr; }

void Services::StopTray() {
  if (s_->tray) s_->tray->Stop();
}

std::string Services::EndpointURL() const { return s_->server ? s_->server->URL() : std::string(); }

Updater NewUpdater(std::shared_ptr<shared::update::State> state) {
  namespace upd = shared::update;
  upd::Config cfg;
  cfg.Channel = "stable";
  cfg.Product = "tovu-phone";
  cfg.AllowDowngrade = true;
  release::update::HttpOptions http;
  http.Timeout = std::chrono::seconds(15);
  Updater u;
  u.client = std::make_shared<upd::Client>(cfg, upd::Keys(), release::update::HttpClient(http));
  // The key names the sequence number in the shared state. Both closures below copy it, so the
  // number is read and recorded under the same entry.
  const std::string key = u.client->TupleKey();
  u.client->WithInstance(state->InstanceID())
      .WithEndpointResolver(upd::ResolveEndpoint)
      .WithSequenceStore([state, key] { return state->Seq(key); },
                         [state, key](std::int64_t seq) { state->RecordSeq(key, seq); });
  u.reporter = std::make_shared<upd::Reporter>("", state->InstanceID());
  u.reporter->WithEndpointResolver(upd::ResolveEndpoint);
  return u;
}

// Works in two hops: a task posted to the window's queue starts the snapshot, and WebKit's
// callback later writes the file. The request travels as a raw pointer, and whichever path ends it
// takes it back into a unique_ptr, so done is called and the memory freed once.
void Screenshot(shell::Window& window, std::string path, std::function<void(base::Status)> done) {
  struct Pending {
    std::string path;
    std::function<void(base::Status)> done;
  };
  // Owned by no smart pointer while in flight, because a C callback can carry only a plain data
  // pointer.
  auto* pending = new Pending{std::move(path), std::move(done)};
  const bool posted = window.Internals().queue->Post([pending](shell::Window::Impl& w) {
    // The view can be gone by the time the task runs, so this is tested here and not before
    // posting.
    if (w.view == nullptr) {
      std::unique_ptr<Pending> p(pending);
      p->done(base::Fail(base::Errorf("screenshot: the window is not open")));
      return;
    }
    shell::Wk().webkit_web_view_get_snapshot(
        shell::AsWebView(w.view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes ownership back first, so each return below frees the request.
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          cairo_surface_t* surface = shell::Wk().webkit_web_view_get_snapshot_finish(shell::AsWebView(source), result, &err);
          if (surface == nullptr) {
            // The message is copied before g_clear_error frees the error that holds it.
            const std::string why = err != nullptr ? err->message : "no picture";
            g_clear_error(&err);
            p->done(base::Fail(base::Errorf("screenshot: {}", why)));
            return;
          }
          const cairo_status_t st = cairo_surface_write_to_png(surface, p->path.c_str());
          // The surface belongs to this callback and is released before the status is tested, so a
          // failed write does not leak it.
          cairo_surface_destroy(surface);
          if (st != CAIRO_STATUS_SUCCESS) {
            p->done(base::Fail(base::Errorf("screenshot: write {}: {}", base::Quote(p->path), cairo_status_to_string(st))));
            return;
          }
          p->done({});
        },
        pending);
  });
  // A refused post means the task will not run, so the request is still owned here and must be
  // ended here.
  if (!posted) {
    std::unique_ptr<Pending> p(pending);
    p->done(base::Fail(base::Errorf("screenshot: the window is closed")));
  }
}

// Follows the same ownership path as Screenshot: the task, the finish callback or the refused post
// takes the request back.
void RunPageScript(shell::Window& window, std::string body, std::function<void(base::Result<std::string>)> done) {
  struct Pending {
    std::string body;
    std::function<void(base::Result<std::string>)> done;
  };
  auto* pending = new Pending{std::move(body), std::move(done)};
  const bool posted = window.Internals().queue->Post([pending](shell::Window::Impl& w) {
    if (w.view == nullptr) {
      std::unique_ptr<Pending> p(pending);
      p->done(base::Fail(base::Errorf("page script: the window is not open")));
      return;
    }
    // The length of -1 tells WebKit that the body ends at its NUL. No arguments, world name or
    // source address are passed, so the script runs in the page's own world.
    shell::Wk().webkit_web_view_call_async_javascript_function(
        shell::AsWebView(w.view), pending->body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* err = nullptr;
          JSCValue* v =
              shell::Wk().webkit_web_view_call_async_javascript_function_finish(shell::AsWebView(source), result, &err);
          if (v == nullptr) {
            const std::string why = err != nullptr ? err->message : "no value";
            g_clear_error(&err);
            p->done(base::Fail(base::Errorf("page script: {}", why)));
            return;
          }
          // The default covers a script that returns nothing, since undefined has no JSON form. A
          // body of "return 1 + 1" gives "2", and an empty body gives "null".
          std::string json = "null";
          if (!shell::Wk().jsc_value_is_undefined(v)) {
            char* text = shell::Wk().jsc_value_to_json(v, 0);
            if (text != nullptr) json = text;
            // The text was allocated by the library, so it is freed with g_free, which accepts
            // null; json already holds its own copy.
            g_free(text);
          }
          // The finish call handed over a reference to the value, which is dropped once the text
          // has been copied.
          g_object_unref(v);
          p->done(std::move(json));
        },
        pending);
  });
  if (!posted) {
    std::unique_ptr<Pending> p(pending);
    p->done(base::Fail(base::Errorf("page script: the window is closed")));
  }
}

// The names must match exactly; otherwise fn is returned unchanged. On a match fn is dropped and
// not called first, so the step does none of its work before it blocks.
std::function<void()> MaybeHang(std::string_view step, std::function<void()> fn, const TestFaults& faults) {
  if (faults.hangStep != step) return fn;
  return [] { HangForever(); };
}

// Takes the plan by value and gives it back with at most one step replaced, since hangStep holds a
// single name. An unknown name leaves each step as it was.
shutdown::WindowClose ClosePlan(shutdown::WindowClose plan, const TestFaults& faults) {
  if (faults.hangStep.empty()) return plan;
  plan.stop_shortcuts = MaybeHang("global shortcuts", std::move(plan.stop_shortcuts), faults);
  plan.stop_sip = MaybeHang("sip adapter", std::move(plan.stop_sip), faults);
  // This step takes a context, so it does not fit MaybeHang's signature and is replaced directly.
  // The context is ignored, so a deadline on it cannot end the hang.
  if (faults.hangStep == "sip unregister") plan.unregister_all = [](const base::Context&) { HangForever(); };
  // Replaced only when the step exists: an absent endpoint stays absent, and a hang planted there
  // then has no effect. The history step below follows the same rule.
  if (faults.hangStep == "mcp server" && plan.stop_endpoint) {
    plan.stop_endpoint = [](const base::Context&) { HangForever(); };
  }
  if (faults.hangStep == "history database" && plan.close_history) plan.close_history = [] { HangForever(); };
  return plan;
}

}  // namespace tovu::main::desk
