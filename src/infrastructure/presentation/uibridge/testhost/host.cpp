// The host's wiring (what the composition root does in the program, over
// the fakes) and its line protocol.
#include "infrastructure/presentation/uibridge/testhost/host.hpp"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <tuple>

#include "application/vorsa/accounts/fakes_test.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "application/vorsa/profile/service.hpp"
#include "base/file.hpp"
#include "infrastructure/presentation/page/page.hpp"
#include "infrastructure/shared/update/update.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/vorsa/accountsqlite/accountsqlite.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"
#include "infrastructure/vorsa/contactfile/contactfile.hpp"
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"
#include "infrastructure/vorsa/dtmfsqlite/dtmfsqlite.hpp"
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"
#include "infrastructure/vorsa/profilefile/profilefile.hpp"

namespace tovu::uibridge::testhost {

namespace {

namespace vport = vorsa::port;
namespace sport = shared::port;

// Indent -1 puts the whole value on one line, with line breaks inside strings escaped, which the
// line protocol needs. The replace handler turns invalid UTF-8 into the replacement character
// instead of throwing, so a stray byte in a name cannot stop an answer.
std::string Dumped(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

class SystemClock final : public sport::Clock {
 public:
  sport::Time Now() const override { return std::chrono::system_clock::now(); }
};

// Build makes one of these and gives it to call control, accounts, contacts and chats, so their
// IDs come from a single generator.
class UlidIDs final : public sport::IDGenerator {
 public:
  std::string NewID() const override { return gen_.NewID(); }

 private:
  ids::Generator gen_;
};

// The account service's lines on the fake SIP layer.
class FakeSipLines final : public accounts::Lines {
 public:
  explicit FakeSipLines(std::shared_ptr<testsupport::FakeSip> sip) : sip_(std::move(sip)) {}
  base::Status Register(const base::Context& ctx, const vport::AccountSnapshot& a) override {
    return sip_->Register(ctx, a);
  }
  base::Status SubscribeMWI(const base::Context& ctx, const vport::AccountSnapshot& a) override {
    return sip_->SubscribeMWI(ctx, a);
  }
  base::Status Unregister(const base::Context& ctx, std::string_view id) override {
    return sip_->Unregister(ctx, id);
  }

 private:
  std::shared_ptr<testsupport::FakeSip> sip_;
};

// Two microphones and two outputs, the second of each the system's default;
// a side unplugged lists none.
class FakeAudioDevices final : public vport::AudioDevices {
 public:
  explicit FakeAudioDevices(std::shared_ptr<const SoundSides> sides) : sides_(std::move(sides)) {}
  // Reads the plugged state on each call, so an unplugged side is gone from the next list. With
  // both sides unplugged the result is an empty list, not an error.
  base::Result<std::vector<vport::AudioDevice>> List(const base::Context&) override {
    std::vector<vport::AudioDevice> list;
    if (sides_->capture) {
      // The fourth value marks the system's default and the last marks a capture device: "mic-int"
      // is the default microphone (true, true), "out-int" the default output (true, false).
      list.push_back({"mic-usb", "USB headset microphone", "test", false, true});
      list.push_back({"mic-int", "Built-in microphone", "test", true, true});
    }
    if (sides_->playback) {
      list.push_back({"out-usb", "USB headset", "test", false, false});
      list.push_back({"out-int", "Speakers", "test", true, false});
    }
    return list;
  }
  base::Status PlayTone(const base::Context&, std::string_view, const vport::TonePreset&) override {
    return base::Fail(base::Errorf("testhost: no tones on the fake devices"));
  }
  base::Result<std::shared_ptr<vport::DeviceChangeQueue>> Watch(const base::Context&) override {
    return base::Fail(base::Errorf("testhost: the device list is changed by the deviceChange control"));
  }

 private:
  // Shared with the host and const here: this class sees changes to the plugged state but cannot
  // make them. The microphone, tone and ring fakes below hold the same object.
  std::shared_ptr<const SoundSides> sides_;
};

// A microphone that always hears the same level, while one is plugged in.
class SteadyMic final : public vport::MicMonitor {
 public:
  explicit SteadyMic(std::shared_ptr<const SoundSides> sides) : sides_(std::move(sides)) {}
  // The plugged state is checked here alone. Level answers 42 whether or not Start succeeded, so a
  // caller has to go by the status of Start. The error text begins with ErrNoMicrophone, followed
  // by the detail.
  base::Status Start(bool) override {
    if (!sides_->capture) return base::Fail(base::Errorf("{}: testhost: unplugged", vport::ErrNoMicrophone));
    return {};
  }
  int Level() override { return 42; }
  void Stop() override {}

 private:
  std::shared_ptr<const SoundSides> sides_;
};

// The sound tests' tone and ring on the call-control fakes, refused while
// no output is plugged in.
class PluggedTones final : public vport::TonePlayer {
 public:
  // Wraps the player that call control uses, so what passes the check lands on the same fake as
  // the tones of calls.
  PluggedTones(std::shared_ptr<vport::TonePlayer> inner, std::shared_ptr<const SoundSides> sides)
      : inner_(std::move(inner)), sides_(std::move(sides)) {}
  // Key feedback passes without the output check, which applies to StartTone alone.
  void FeedbackDtmf(const vport::MediaSessionHandle& h, char32_t key) override { inner_->FeedbackDtmf(h, key); }
  base::Status StartTone(vport::ToneKind kind) override {
    if (!sides_->playback) return base::Fail(base::Errorf("{}: testhost: unplugged", vport::ErrNoSpeaker));
    return inner_->StartTone(kind);
  }
  // Not checked either, so a tone started before the output was unplugged can still be stopped.
  void StopTone() override { inner_->StopTone(); }

 private:
  std::shared_ptr<vport::TonePlayer> inner_;
  std::shared_ptr<const SoundSides> sides_;
};

// The same rule as PluggedTones, for the ring: StartRing fails with ErrNoSpeaker while no output
// is plugged in, and StopRing goes through in either state.
class PluggedRing final : public vport::RingController {
 public:
  PluggedRing(std::shared_ptr<vport::RingController> inner, std::shared_ptr<const SoundSides> sides)
      : inner_(std::move(inner)), sides_(std::move(sides)) {}
  base::Status StartRing(const base::Context& ctx, const vport::RingProfile& profile) override {
    if (!sides_->playback) return base::Fail(base::Errorf("{}: testhost: unplugged", vport::ErrNoSpeaker));
    return inner_->StartRing(ctx, profile);
  }
  void StopRing() override { inner_->StopRing(); }

 private:
  std::shared_ptr<vport::RingController> inner_;
  std::shared_ptr<const SoundSides> sides_;
};

// Sign-in start kept in memory.
class MemoryAutostart final : public sport::Autostart {
 public:
  base::Result<bool> Enabled() override { return on_.load(); }
  base::Status SetEnabled(bool enabled) override {
    on_.store(enabled);
    return {};
  }

 private:
  // Atomic, so the switch can be read and set from different threads without a lock. It starts off
  // and is lost with the object.
  std::atomic<bool> on_{false};
};

// The conversations' MESSAGE transport on the fake SIP layer: an account
// that exists and is enabled sends, and the fake's scripted status answers.
class FakeChatTransport final : public vport::MessageTransport {
 public:
  FakeChatTransport(std::shared_ptr<testsupport::FakeSip> sip, std::shared_ptr<accounts::Service> accounts)
      : sip_(std::move(sip)), accounts_(std::move(accounts)) {}
  // The account is looked up and checked before the fake is touched, so an unknown or disabled
  // account leaves no message there. The answer's code is returned unjudged: a scripted 403 comes
  // back as the value 403, and an error means there was no answer to read.
  base::Result<int> Send(const base::Context& ctx, std::string_view accountID, std::string_view target,
                         std::string_view body) override {
    auto acc = accounts_->ByID(ctx, accountID);
    if (!acc) return base::Fail(acc.error());
    if (!acc->Enabled()) return base::Fail(usecase::ErrAccountDisabled);
    auto sent = sip_->SendMessage(ctx, vport::SnapshotOf(*acc), target, body);
    if (!sent) return base::Fail(sent.error());
    return sent->Code;
  }

 private:
  std::shared_ptr<testsupport::FakeSip> sip_;
  std::shared_ptr<accounts::Service> accounts_;
};

// Fans the SIP layer's reports out as the composition root does: calls to
// call control, message-waiting to the voicemail status, registrations to
// the account service and the bridge, notices to the bridge.
class FanOut final : public vport::SipEventSink {
 public:
  // The first four are held by reference and must exist before this sink and stay alive while the
  // SIP layer reports to it. The chat side is owned by the sink itself.
  FanOut(usecase::SipEvents& calls, usecase::VoicemailStatus& vm, accounts::Service& accounts, App& app,
         chat::Inbound chat)
      : calls_(calls), vm_(vm), accounts_(accounts), app_(app), chat_(std::move(chat)) {}

  void OnDialogStateChanged(const base::Context& ctx, const vport::DialogStateChange& c) override {
    calls_.OnDialogStateChanged(ctx, c);
  }
  // Call control's decision is the return value, so the SIP layer gets its answer to the INVITE
  // from this same call.
  vport::InviteDecision OnIncomingInvite(const base::Context& ctx, const vport::IncomingInvite& i) override {
    return calls_.OnIncomingInvite(ctx, i);
  }
  bool OnIncomingRefer(const base::Context& ctx, const vport::IncomingRefer& r) override {
    return calls_.OnIncomingRefer(ctx, r);
  }
  // The conversations take the plain parts of the message: account, sender, body and time.
  void OnIncomingMessage(const base::Context& ctx, const vport::IncomingMessage& m) override {
    chat_.Handle(ctx, m.AccountID, m.From, m.Body, m.At);
  }
  void OnMwiNotify(const base::Context& ctx, const vport::MwiSummary& s) override { vm_.OnMwiNotify(ctx, s); }
  void OnRegistrationStateChanged(const base::Context& ctx, const vport::RegStateChange& c) override {
    // The account service is told before the bridge, so whatever the bridge does about the change
    // comes after the service has handled it.
    accounts_.OnRegistrationStateChanged(ctx, c);
    app_.OnRegistrationStateChanged(c);
  }
  void OnUcNotify(const base::Context&, const vport::UcEvent& e) override { app_.OnUcNotify(e); }

 private:
  usecase::SipEvents& calls_;
  usecase::VoicemailStatus& vm_;
  accounts::Service& accounts_;
  App& app_;
  chat::Inbound chat_;
};

// The window: events and window requests become lines.
class LineShell final : public Shell {
 public:
  explicit LineShell(Out& out) : out_(out) {}
  // The payload is already JSON text and is spliced in as it stands, so it must be valid JSON
  // without line breaks. Name "a" with payload 1 gives {"type":"event","name":"a","payload":1}; an
  // empty payload leaves the key out.
  void EmitEvent(std::string_view name, std::string_view payloadJson) override {
    std::string line = R"({"type":"event","name":)" + Dumped(Json(name));
    if (!payloadJson.empty()) line += R"(,"payload":)" + std::string(payloadJson);
    out_.Line(line + "}");
  }
  void Unminimise() override { Window("unminimise"); }
  void Show() override { Window("show"); }
  void SetKeepAbove(bool above) override { Window(above ? "keepAbove" : "keepAboveOff"); }
  void Quit() override { Window("quit"); }

 private:
  // Window requests carry just the action's name and go through Object, so they share the one-line
  // form and the lock of other output.
  void Window(std::string_view action) { out_.Object(Json{{"type", "window"}, {"action", action}}); }
  Out& out_;
};

// Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8
// characters, and empty data gives an empty string. The length is handed over as an int, so the
// data must fit one.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // The encoder also writes a closing zero byte after the text. It falls on the string's own
  // terminator, which is why the buffer is not made one larger.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void Out::Line(std::string_view text) {
  // Static, so every Out object shares it: they all write to the same stdout. Text and line break
  // go out under one lock, which keeps lines from different threads whole.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is normally held back in a buffer. Without the flush the reader at the other
  // end could wait for a line that was already written.
  std::fflush(stdout);
}

void Out::Object(const Json& j) { Line(Dumped(j)); }

Host::Host(const std::filesystem::path& dataDir, base::Logger log, Out& out)
    : dataDir_(dataDir), log_(std::move(log)), out_(out) {}

Host::~Host() {
  // Calls that run finish first; then no timer fires into what goes next.
  dispatcher_.reset();
  timers_.reset();
  app_.reset();
}

base::Result<std::unique_ptr<Host>> Host::New(const std::filesystem::path& dataDir, base::Logger log, Out& out,
                                              bool release) {
  std::unique_ptr<Host> h(new Host(dataDir, std::move(log), out));
  // Must be set before Build, which reads it to decide whether to add the release parts.
  h->release_ = release;
  // When Build fails the half-built host is destroyed on return. The destructor copes, since
  // resetting an empty pointer does nothing.
  if (auto st = h->Build(); !st) return base::Fail(st.error());
  return h;
}

base::Status Host::Build() {
  // The order below follows the dependencies: stores and settings, then call control and accounts,
  // then the bridge's dependencies, then App, and last the SIP sink and the dispatcher. The first
  // step that fails ends the build with its error.
  const base::Context bg = base::Context::Background();
  clock_ = std::make_shared<SystemClock>();
  auto ids = std::make_shared<UlidIDs>();
  bus_ = std::make_shared<eventbus::Bus>(log_);
  timers_ = std::make_shared<base::ThreadScheduler>(2);

  sqlitedb::OpenOptions opts;
  opts.log = log_;
  auto db = sqlitedb::Open(dataDir_ / "tovu.db", opts);
  if (!db) return base::Fail(base::Wrap("database", db.error()));
  db_ = *db;
  // One unit of work over the one database serves calls, accounts and contacts alike.
  std::shared_ptr<sport::UnitOfWork> uow = sqlitedb::NewUnitOfWork(db_);
  auto accountRepo = std::make_shared<accountsqlite::Store>(db_, clock_, log_);
  auto history = historysqlite::Store::New(db_, bus_, clock_, 90, log_);
  if (!history) return base::Fail(base::Wrap("history", history.error()));
  std::shared_ptr<vport::HistoryLog> historyLog = std::move(*history);
  // The same object goes to call control and the bridge, so the calls one writes are those the
  // other reads.
  history_ = historyLog;
  // Passwords stay in memory: the vault is not what the page tests test.
  auto secretStore = std::make_shared<accounts::testing::FakeSecrets>();
  auto settingsStore = std::make_shared<settings::Store>(dataDir_ / "settings.json", log_);
  auto loaded = settingsStore->Load(bg);
  if (!loaded) return base::Fail(base::Wrap("settings", loaded.error()));
  // A copy taken at start. The values handed to the bridge from it further down do not follow
  // later changes in the settings file.
  const sport::Settings s = *loaded;
  for (const base::Error& e : usecase::SeedPolicies(*policies_, s.Vorsa)) {
    // A policy that cannot be seeded costs a warning and is left out; the host still starts.
    log_.Warn("testhost: policy setting skipped", {{"err", e}});
  }
  voicemail_ = std::make_shared<usecase::VoicemailStatus>(bus_, clock_);

  usecase::Deps d;
  d.IDs = ids;
  d.Clock = clock_;
  d.Bus = bus_;
  d.Sip = sip_;
  // One media fake fills five roles here: Media, Reanchor, Reoffer, Tap and Bridge. What a test
  // sees on it therefore covers the whole media side of a call. The SIP fake likewise serves as
  // both Sip and Refer.
  d.Media = media_;
  d.Reanchor = media_;
  d.Reoffer = media_;
  d.Accounts = accountRepo;
  d.Registry = registry_;
  d.History = historyLog;
  d.UoW = uow;
  d.Tap = media_;
  d.RecFiles = std::make_shared<testsupport::FakeRecordingFiles>();
  d.Recordings = std::make_shared<callrec::Store>(nullptr, log_);
  d.Ring = std::make_shared<testsupport::FakeRingController>();
  d.Refer = sip_;
  d.Bridge = media_;
  d.Tones = std::make_shared<testsupport::FakeTonePlayer>();
  d.Policies = policies_;
  base::ThreadScheduler* timers = timers_.get();  // outlived by nothing that schedules
  d.Schedule = [timers](std::chrono::nanoseconds after, std::function<void()> fn) {
    timers->AfterFunc(after, std::move(fn));
  };
  // The line limits come from the stored settings, so call control and the bridge, which gets the
  // same two numbers below, start out agreeing.
  d.Focus = call::FocusPolicy{s.Vorsa.MaxLines, s.Vorsa.MaxInbound};
  d.DtmfMode = s.Media.DtmfMode;
  d.Log = log_;
  intake_ = std::make_unique<usecase::SipEvents>(d);

  // The refusal hook reaches App, which is built after the service.
  auto appForRefusals = std::make_shared<App*>(nullptr);
  accounts::Deps ad;
  ad.Repo = accountRepo;
  ad.Secrets = secretStore;
  ad.Lines = std::make_shared<FakeSipLines>(sip_);
  ad.UoW = uow;
  ad.Clock = clock_;
  ad.IDs = ids;
  ad.Bus = bus_;
  ad.Log = log_;
  // The hook holds a shared box with a pointer to App, empty until the end of Build. A refusal
  // that comes before then is dropped here instead of reaching a null App.
  ad.Refused = [appForRefusals](const std::string& id, const base::Error& err) {
    if (*appForRefusals) (*appForRefusals)->OnLineRefused(id, err);
  };
  accounts_ = std::make_shared<accounts::Service>(ad);
  accounts_->Refresh(bg);

  BridgeDeps b;
  // Holds the service by shared pointer, so it stays alive as long as the bridge can call this.
  b.Start = [svc = accounts_](const base::Context& ctx) { return svc->StartAll(ctx); };
  // A copy of call control's dependencies: the bridge works on the same fakes, stores and bus as
  // intake_, not on a second set.
  b.Calls = d;
  // The SIP layer's reconnect registers every line again.
  b.Reconnect = [svc = accounts_, log = log_] {
    if (auto st = svc->StartAll(base::Context::Background()); !st) log.Warn("testhost: reconnect", {{"err", st.error()}});
  };
  b.Log = log_;
  // The logs folder is shown, or (without a file manager) named.
  b.OpenLogsDir = [this]() -> base::Status {
    // dialogMu_ guards the state that these hooks read and controls change, such as the dialog
    // answers, the notices and the registration test's result. A hook may run on another thread
    // than the control that changes it, so each takes the lock and returns a copy.
    std::lock_guard lock(dialogMu_);
    if (!fileManager_) return base::Fail(base::Error("\"xdg-open\" ended with status 3"));
    return {};
  };
  b.LogsDir = (dataDir_ / "logs").string();
  // A settings file that did not load, and the data folder's problem the
  // "dataFolder" control names.
  notices_.SettingsSetAside = settingsStore->SetAside().string();
  b.Notices = [this] {
    std::lock_guard lock(dialogMu_);
    return notices_;
  };
  b.Accounts = accounts_;
  b.Voicemail = voicemail_;
  b.History = historyLog;
  // The keys of every call, sent and received, as the program keeps them.
  auto dtmf = dtmfsqlite::Store::New(db_, clock_, 90, log_);
  if (!dtmf) return base::Fail(base::Wrap("dtmf log", dtmf.error()));
  std::shared_ptr<vport::DtmfLog> dtmfLog = std::move(*dtmf);
  b.DtmfLog = dtmfLog;
  // Shared by the two subscriptions below, which differ just in direction. A digit that
  // NewDtmfSignal refuses is skipped without a word, and a failed write is logged, so neither
  // disturbs the call. The log is captured by shared pointer and lives as long as the
  // subscriptions.
  const auto keep = [dtmfLog, log = log_](const call::ID& id, char32_t digit, call::DtmfDirection dir, sport::Time at) {
    auto signal = call::NewDtmfSignal(digit, dir, at);
    if (!signal) return;
    if (auto st = dtmfLog->Append(id.String(), *signal); !st) log.Warn("testhost: dtmf not kept", {{"err", st.error()}});
  };
  bus_->Subscribe("call:dtmfSent", [keep](const shared::EventPtr& ev) {
    // Events arrive as the base type. One under this name but of another type gives a null cast
    // and is ignored.
    if (auto e = std::dynamic_pointer_cast<const call::EventDtmfSent>(ev)) keep(e->CallID, e->Digit, call::DtmfDirection::Sent, e->At);
  });
  bus_->Subscribe("call:dtmfReceived", [keep](const shared::EventPtr& ev) {
    if (auto e = std::dynamic_pointer_cast<const call::EventDtmfReceived>(ev)) {
      keep(e->CallID, e->Digit, call::DtmfDirection::Received, e->At);
    }
  });
  b.Settings = settingsStore;
  b.Rooms = {{"800", "Sala de conferência"}};
  b.RecDir = (dataDir_ / "recordings").string();
  b.AudioSel = s.Devices;
  b.UI = s.UI;
  b.MediaConfig = s.Media;
  b.MaxLines = s.Vorsa.MaxLines;
  b.MaxInbound = s.Vorsa.MaxInbound;
  b.NotifyIncoming = s.Vorsa.NotifyIncoming;
  b.NotifyMissed = s.Vorsa.NotifyMissed;
  b.RecConsent = s.Vorsa.RecordConsentAck;
  b.MCP = s.MCP;
  // A port that is unset or negative would leave the bridge without a usable number: 0 becomes
  // 8766, while a stored 9000 stays.
  if (b.MCP.Port <= 0) b.MCP.Port = 8766;
  b.Diagnostics.TraceEnabled = s.Diagnostics.SipTraceEnabled;
  b.Diagnostics.TraceRedact = s.Diagnostics.SipTraceRedact;
  b.Diagnostics.MediaDebug = s.Diagnostics.MediaDebug;
  b.Diagnostics.TracePII = s.Lgpd.RedactTracePII;
  // The address book and the profile over the same database and settings
  // file; the file dialogs answer what the "dialog" control set.
  auto book = std::make_shared<contactsqlite::Store>(db_, clock_);
  contacts::Deps cd;
  // One store plays both parts, so contacts and groups live in the same database and can change in
  // one unit of work.
  cd.Repo = book;
  cd.Groups = book;
  cd.UoW = uow;
  cd.Clock = clock_;
  cd.IDs = ids;
  cd.Bus = bus_;
  cd.Log = log_;
  cd.Avatars = std::make_shared<avatarfile::Store>(dataDir_ / "avatars");
  b.Contacts = std::make_shared<contacts::Service>(cd);
  b.ContactCodec = std::make_shared<contactfile::Codec>();
  // Pictures come from the tests' own loopback servers, which the program's
  // fetcher would refuse.
  b.FetchPicture = [](const base::Context& ctx, std::string_view address) -> base::Result<FetchedPicture> {
    avatarfile::FetcherOptions fo;
    fo.AllowLoopback = true;
    // A new fetcher for each picture, so no state is carried from one fetch to the next.
    auto got = avatarfile::Fetcher(fo).Fetch(ctx, address);
    if (!got) return base::Fail(got.error());
    return FetchedPicture{std::move(got->Bytes), std::move(got->MediaType)};
  };
  profile::Deps pd;
  // The profile service shares the settings store with the bridge, so both read and write the one
  // settings file.
  pd.Settings = settingsStore;
  pd.Rules = std::make_shared<settings::ProfileRule>();
  pd.Accounts = std::make_shared<profile::ServiceAccounts>(accounts_);
  pd.Codec = std::make_shared<profilefile::Codec>();
  pd.Clock = clock_;
  pd.AppVersion = "0.0.0-testhost";
  pd.Log = log_;
  b.Profiles = std::make_shared<profile::Service>(pd);
  b.PickOpenPath = [this]() -> base::Result<std::string> {
    std::lock_guard lock(dialogMu_);
    return openAnswer_;
  };
  b.PickSavePath = [this](std::string_view proposed) -> base::Result<std::string> {
    std::lock_guard lock(dialogMu_);
    // The proposed name is a view into the caller's text, so it is copied to outlast the call. It
    // is recorded whatever the answer will be.
    proposedName_ = std::string(proposed);
    return saveAnswer_;
  };
  // The settings screen's services: fake sound devices and microphone, a
  // registration test answered as the "sipTest" control says, sign-in start
  // in memory, and media settings written to the settings file.
  b.Devices = std::make_shared<FakeAudioDevices>(sound_);
  // The choice of devices has no effect on the fakes, so there is nothing to apply.
  b.SetAudio = [](const AudioSelection&) {};
  b.MicTest = std::make_shared<SteadyMic>(sound_);
  // The wrappers go to the bridge's sound tests alone. Call control keeps the bare fakes in d, so
  // an unplugged output does not fail the tones and rings of calls.
  b.Tones = std::make_shared<PluggedTones>(d.Tones, sound_);
  b.Ring = std::make_shared<PluggedRing>(d.Ring, sound_);
  b.Timers = timers_;
  b.OnMediaConfig = [settingsStore](const sport::MediaConfig& m) {
    return settingsStore->Update(base::Context::Background(), [&](sport::Settings& s) {
      // The volumes are saved through OnVolumes, so those that come with a media configuration
      // must not replace the stored ones. The tuple copies them before the assignment and std::tie
      // writes them back: with 70 stored and 100 in m, the microphone stays at 70.
      const auto volumes = std::tuple(s.Media.MicVolume, s.Media.VoiceVolume, s.Media.RingVolume);
      s.Media = m;
      std::tie(s.Media.MicVolume, s.Media.VoiceVolume, s.Media.RingVolume) = volumes;
    });
  };
  b.OnVolumes = [settingsStore](int mic, int voice, int ring) {
    // Touches the three volumes and nothing else, the counterpart of OnMediaConfig, so neither
    // save undoes the other.
    return settingsStore->Update(base::Context::Background(), [&](sport::Settings& s) {
      s.Media.MicVolume = mic;
      s.Media.VoiceVolume = voice;
      s.Media.RingVolume = ring;
    });
  };
  b.SipTest = [this](const base::Context&, std::string_view, const sport::SipConfig&,
                     std::string_view) -> base::Result<vport::SipResult> {
    std::lock_guard lock(dialogMu_);
    return sipTest_;
  };
  b.Autostart = std::make_shared<MemoryAutostart>();
  b.CloseToTray = [](bool) {};
  b.TrayShown = [this] { return trayShown_.load(); };
  b.SecretStore = [this] {
    std::lock_guard lock(dialogMu_);
    return secretStore_;
  };
  b.Build = BuildInfo{"1.4.2", "a1b2c3d", "2026-12-01", "Tavessa Sistemas"};
  b.Changelog = "## 1.4.2\n- Faster start\n- Clearer errors\n\nSmall fixes.\n";
  if (release_) {
    // Has to come before App is made, because b is moved into App and later additions would not
    // reach it.
    if (auto st = BuildRelease(b); !st) return st;
  }
  // The conversations, in memory, over the fake MESSAGE side.
  chat::Deps chatDeps;
  chatDeps.IDs = ids;
  chatDeps.Clock = clock_;
  chatDeps.Bus = bus_;
  chatDeps.Transport = std::make_shared<FakeChatTransport>(sip_, accounts_);
  // App and the sink's Inbound are both built from chatDeps and so share this store: a message
  // received lands in the same conversations as those sent.
  chatDeps.Chats = std::make_shared<chat::Store>(nullptr, log_);
  chatDeps.Log = log_;
  chatDeps.DefaultAccount = [svc = accounts_] { return svc->DefaultID(); };
  b.Chat = chatDeps;
  app_ = std::make_unique<App>(std::move(b));
  *appForRefusals = app_.get();

  shell_ = std::make_shared<LineShell>(out_);
  // Made after everything it refers to, and attached afterwards, so no SIP report can arrive while
  // App is still missing.
  sink_ = std::make_unique<FanOut>(*intake_, *voicemail_, *accounts_, *app_, chat::Inbound(chatDeps));
  sip_->Attach(*sink_);
  dispatcher_ = std::make_unique<Dispatcher>(*app_);
  return {};
}

// The program as installed: an executable in the data folder, which an
// installation replaces; the relaunch is announced as a window line.
base::Status Host::BuildRelease(BridgeDeps& b) {
  // Signer and service come first because Serve, called below, signs the manifest with the one and
  // takes its URL from the other.
  signer_ = std::make_unique<releasetest::Signer>();
  releases_ = std::make_unique<releasetest::ReleaseService>();
  if (!releases_->Start()) return base::Fail(base::Errorf("testhost: the release service did not start"));
  // Must be the same bytes that Serve describes, 65,536 times 'n'. If one changes without the
  // other, the size and hash in the manifest no longer match the download.
  releases_->SetArtifact(std::string(64 * 1024, 'n'));
  // A version above the 1.4.2 in b.Build, so there is an update on offer from the start.
  Serve("9.9.0", "optional");
  // Separate from timers_, which runs on real time: the update timers get a scheduler of their own
  // that is driven by hand.
  updClock_ = std::make_shared<testsupport::ManualScheduler>();
  const std::filesystem::path exe = dataDir_ / "app" / "tovu-phone";
  std::error_code ec;
  std::filesystem::create_directories(exe.parent_path(), ec);
  if (auto st = base::WriteFileAtomic(exe, "the running program"); !st) return st;
  auto platform = std::make_shared<shared::update::Platform>(shared::update::SystemPlatform());
  platform->Executable = [exe]() -> base::Result<std::filesystem::path> { return exe; };
  platform->Relaunch = [this](const std::filesystem::path&) -> base::Status {
    out_.Object(Json{{"type", "window"}, {"action", "relaunch"}});
    return {};
  };
  auto client = std::make_shared<shared::update::Client>(
      shared::update::Config{.Endpoint = releases_->BaseURL(), .Channel = "stable", .Product = "tovu-phone", .Tenant = "",
                             .AllowDowngrade = false},
      verify::KeyMap{{std::string(releasetest::kTestKeyId), signer_->PublicKey()}},
      release::update::HttpClient({.Timeout = std::chrono::seconds(10)}));
  client->WithInstance("01JABCDEFGHJKMNPQRSTVWXYZ0");
  b.Updater = client;
  b.Reporter = std::make_shared<shared::update::Reporter>(releases_->BaseURL(), "01JABCDEFGHJKMNPQRSTVWXYZ0");
  b.UpdatesDir = shared::update::FoldersIn(dataDir_).Downloads.string();
  b.UpdPlatform = platform;
  b.UpdTimers = updClock_;
  return {};
}

void Host::Serve(const std::string& version, const std::string& enforcement) {
  // Needs signer_ and releases_, which BuildRelease makes, so it may run in release mode only.
  // Each call replaces the manifest and leaves the artifact alone: "9.9.0" gives the release ID
  // "rel-9.9.0" over the same bytes as any other version.
  const std::string artifact(64 * 1024, 'n');
  releasetest::Body body;
  body.Version = version;
  body.ReleaseID = "rel-" + version;
  body.Enforcement = enforcement;
  body.URL = releases_->URL("/dl/tovu-phone");
  body.SizeBytes = static_cast<std::int64_t>(artifact.size());
  body.SHA256 = releasetest::Sha256Hex(artifact);
  releases_->SetManifest(releasetest::Envelope(*signer_, body.Json()));
}

// Returns false after "quit", which tells the caller to stop reading; every other line that gets
// an answer returns true, even a bad one.
bool Host::Handle(std::string_view line) {
  // With exceptions off, text that does not parse gives a discarded value. Valid JSON such as
  // [1,2] is turned away too, since the lookups by key below need an object.
  Json req = Json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) {
    out_.Object(Json{{"type", "error"}, {"error", "not a JSON object"}});
    return true;
  }
  const std::string type = req.value("type", "");
  if (type == "call") {
    Call(req);
  } else if (type == "asset") {
    Asset(req);
  } else if (type == "control") {
    if (req.value("op", "") == "quit") {
      // Waits before answering, so the results of calls already submitted are written ahead of the
      // answer to "quit".
      Drain();
      out_.Object(Json{{"type", "control"}, {"id", req.value("id", Json())}, {"ok", true}});
      return false;
    }
    // The ID is echoed so the reader can pair answer and request; a missing one comes back as
    // null.
    Json answer{{"type", "control"}, {"id", req.value("id", Json())}};
    try {
      Json data = Control(req);
      answer["ok"] = true;
      // The control's data is laid flat beside "type", "id" and "ok". A key of the same name would
      // replace one of those.
      for (auto& [k, v] : data.items()) answer[k] = v;
    } catch (const ControlError& e) {
      answer["ok"] = false;
      answer["error"] = e.Message;
    } catch (const Json::exception& e) {
      answer["ok"] = false;
      answer["error"] = std::string("bad control: ") + e.what();
    }
    out_.Object(answer);
  } else {
    out_.Object(Json{{"type", "error"}, {"id", req.value("id", Json())}, {"error", "unknown type"}});
  }
  return true;
}

void Host::Call(const Json& req) {
  const Json id = req.value("id", Json());
  const std::string op = req.value("op", "");
  // The dispatcher takes the arguments as JSON text, so they are written out again; a call without
  // any gets an empty list.
  const std::string args = req.contains("args") ? Dumped(req["args"]) : "[]";
  {
    std::lock_guard lock(callsMu_);
    // Counted before Submit, because the reply may come on another thread before Submit returns.
    // Counting afterwards would let Drain see zero with a call still running.
    ++callsRunning_;
  }
  dispatcher_->Submit(op, args, [this, id](Reply r) {
    std::string line = R"({"type":"result","id":)" + Dumped(id);
    // A rejection's text is plain and has to be quoted as a JSON string. A result is JSON already
    // and goes in as it is; quoting it would hand the page a string instead of the value.
    line += r.Rejected ? R"(,"error":)" + Dumped(Json(r.Json)) : R"(,"result":)" + r.Json;
    out_.Line(line + "}");
    {
      std::lock_guard lock(callsMu_);
      // Lowered after the line is written, so a count of zero means the results are out as well.
      --callsRunning_;
    }
    callsDone_.notify_all();
  });
}

void Host::Drain() {
  std::unique_lock lock(callsMu_);
  // The condition is checked under the lock and again after each wake-up, so a spurious one does
  // no harm. With no call running it returns at once.
  callsDone_.wait(lock, [&] { return callsRunning_ == 0; });
}

// The bridge's own script, the contact pictures and the page's embedded
// files, as the window's asset server serves them.
void Host::Asset(const Json& req) {
  const std::string path = req.value("path", "");
  Json answer{{"type", "asset"}, {"id", req.value("id", Json())}};
  const page::Asset* file = page::Find(path);
  if (path == "/uibridge-shim.js") {
    answer["status"] = 200;
    answer["contentType"] = "text/javascript; charset=utf-8";
    // Bodies are sent in Base64 whatever their type: raw picture bytes are not valid UTF-8, and
    // Dumped would replace them.
    answer["body"] = Base64(ShimScript());
  } else if (path.starts_with("/avatar/")) {
    // Contact pictures, from the data folder as the program's asset
    // middleware serves them.
    avatarfile::Request r{"GET", path, {}};
    // The handler is made for this one request and called at once. What it passes on to the next
    // handler in line is answered with not found, as there is none here.
    const avatarfile::Response res =
        avatarfile::Handler(dataDir_ / "avatars", [](const avatarfile::Request&) { return avatarfile::NotFound(); })(r);
    answer["status"] = res.Status;
    // The avatar handler may answer without a content type, so plain text stands in and the field
    // is present in every answer.
    answer["contentType"] = res.Get("Content-Type").value_or("text/plain; charset=utf-8");
    answer["body"] = Base64(res.Body);
  } else if (file != nullptr) {
    // Reached after the script and the avatar paths, so an embedded file under one of those paths
    // would not be served.
    answer["status"] = 200;
    answer["contentType"] = file->content_type;
    answer["body"] = Base64(std::string_view(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size()));
  } else {
    answer["status"] = 404;
    answer["contentType"] = "text/plain; charset=utf-8";
    answer["body"] = Base64("not found");
  }
  out_.Object(answer);
}

}  // namespace tovu::uibridge::testhost
