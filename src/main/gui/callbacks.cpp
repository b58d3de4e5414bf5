// The functions the bridge and the icon are given, the handlers of a few bus
// events and the desktop notifications of incoming, missed and failed
// registrations. A setting changed here is applied first and then written
// back ("persist"); a failed write is logged and the change stands.
#include <algorithm>

#include "application/vorsa/callreg/callreg.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "domain/vorsa/history/history.hpp"
#include "main/gui/gui.hpp"

namespace tovu::gui {

namespace {

// Shared by the bridge setter and the icon's menu handler, so both paths log the same text when
// the write fails.
constexpr std::string_view kCloseToTrayFail = "settings: close-to-tray persist failed";
constexpr std::string_view kNotifyFail = "settings: notify persist failed";
constexpr std::string_view kOpener = "xdg-open";

// Context for work that starts with no caller's context to inherit, such as settings writes,
// contact lookups and bus handlers. It is built once, on first use.
const Context& Bg() {
  static const Context bg = Context::Background();
  return bg;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// closeToTray_ reads deps_ rather than the moved-from parameter, so deps_ has to stay declared
// before it.
Callbacks::Callbacks(CallbackDeps deps)
    : deps_(std::move(deps)), closeToTray_(deps_.CloseToTray), throttle_(notify::RegFailThrottle::kWindow) {
  if (!deps_.Clock) deps_.Clock = std::make_shared<RealClock>();
}

Time Callbacks::Now() const { return deps_.Clock->Now(); }

// For setters that answer nothing: without a settings store it does nothing, and an error ends in
// the log. ApplyMediaConfig and SetVolumes call Update themselves because they return the status.
// The callers' lambdas capture locals by reference, so the change has to run before Update
// returns.
void Callbacks::Persist(std::string_view failMsg, const sport::SettingsStore::ChangeFunc& change) {
  if (!deps_.Settings) return;
  if (auto st = deps_.Settings->Update(Bg(), change); !st) deps_.Log.Warn(failMsg, {{"err", st.error()}});
}

// Gives an empty string both without a contacts service and when the lookup finds nobody. The
// notification then falls back to the caller's display name, and after that to the address.
std::string Callbacks::PeerName(std::string_view peer) const {
  if (!deps_.Contacts) return {};
  auto ref = deps_.Contacts->ResolvePeer(Bg(), peer);
  return ref ? ref->Name : std::string();
}

// ---------------------------------------------------------------- bridge callbacks

base::Status Callbacks::Start(const Context& window) { return deps_.Accounts->StartAll(window); }

void Callbacks::OnDefaultRegistered(bool registered) {
  // The icon is set separately and may be null, so each use takes it from the slot into a local
  // and tests that.
  if (auto icon = icon_.Get()) icon->SetRegistered(registered);
}

void Callbacks::SetAudio(std::string capture, std::string playback, std::string ring, std::string ringtone,
                         bool ringOnBoth) {
  deps_.Media->SetSelection(std::move(capture), std::move(playback));
  deps_.Media->SetRingDevice(std::move(ring));
  deps_.Media->SetRingtone(std::move(ringtone), ringOnBoth);
}

// Goes from the call's ID to its media handle in the registry, then asks the engine for that
// handle's stats. An ID that does not parse, an unknown call and a call without media yet all give
// nullopt, so "no levels" stays distinct from a level of 0.
std::optional<uibridge::AudioLevels> Callbacks::AudioLevels(std::string_view callID) {
  auto id = call::ParseID(callID);
  if (!id || !deps_.Calls.Registry) return std::nullopt;
  auto handle = deps_.Calls.Registry->Media(*id);
  if (!handle || handle->empty()) return std::nullopt;
  const vport::QualityStats stats = deps_.Media->Stats(*handle);
  return uibridge::AudioLevels{stats.TxLevel, stats.RxLevel};
}

void Callbacks::Reconnect() { deps_.Sip->Reconnect(); }

void Callbacks::ClearMissed() {
  if (auto icon = icon_.Get()) icon->SetMissed(false);
}

// The switch as changed on the page: the flag that OnWindowBeforeClose reads, then the icon's
// menu, then the settings. ToggleCloseToTrayFromIcon is the mirror image and tells the bridge
// instead; each side informs only the other one.
void Callbacks::SetCloseToTray(bool enabled) {
  closeToTray_.store(enabled);
  if (auto icon = icon_.Get()) icon->SetCloseToTray(enabled);
  Persist(kCloseToTrayFail, [&](sport::Settings& s) { s.UI.CloseToTray = enabled; });
}

base::Status Callbacks::ClearData() {
  return ClearLocalData(LocalData{.Database = deps_.Database,
                                  .Recordings = deps_.Recordings,
                                  .Chats = deps_.Chats,
                                  .Contacts = deps_.Contacts,
                                  .Pictures = deps_.Pictures,
                                  .RecordingsDir = deps_.RecordingsDir,
                                  .Log = deps_.Log});
}

// Only the stored value changes here. NotifyIncomingCall asks the bridge for the live switch, not
// the settings.
void Callbacks::SetNotifyIncoming(bool enabled) {
  Persist(kNotifyFail, [&](sport::Settings& s) { s.Vorsa.NotifyIncoming = enabled; });
}

void Callbacks::SetNotifyMissed(bool enabled) {
  Persist(kNotifyFail, [&](sport::Settings& s) { s.Vorsa.NotifyMissed = enabled; });
}

// The four values go into one Update, so a failed write cannot leave a new mode stored beside an
// old retention.
void Callbacks::SetRecordingPolicy(std::string mode, bool beep, int beepIntervalSec, int retentionDays) {
  Persist("settings: recording persist failed", [&](sport::Settings& s) {
    s.Vorsa.RecordMode = mode;
    s.Vorsa.RecordBeep = beep;
    s.Vorsa.RecordBeepIntervalSec = beepIntervalSec;
    s.Vorsa.RecordRetentionDays = retentionDays;
  });
}

void Callbacks::OpenRecordingsDir() {
  if (deps_.RecordingsDir.empty()) return;
  if (auto st = deps_.StartProcess({std::string(kOpener), deps_.RecordingsDir.string()}); !st) {
    deps_.Log.Warn("recordings: open folder failed", {{"err", st.error()}});
  }
}

void Callbacks::SetRecordingConsent(bool acknowledged) {
  Persist("settings: consent persist failed", [&](sport::Settings& s) { s.Vorsa.RecordConsentAck = acknowledged; });
}

// Tries a registration with the values of a form that need not have been saved. The password is
// settled first, then the form is turned into a snapshot, and the adapter is reached only if both
// succeed.
base::Result<vport::SipResult> Callbacks::SipTest(const Context& ctx, std::string_view accountID,
                                                  const sport::SipConfig& form, std::string_view password) {
  std::string secret(password);
  // An empty password field means "use the stored one". An unknown account, no secret store and an
  // absent or empty secret all end in the same ErrNoPassword.
  if (secret.empty()) {
    auto acc = deps_.Accounts->ByID(ctx, accountID);
    if (!acc || !deps_.Secrets) return base::Fail(ErrNoPassword);
    auto stored = deps_.Secrets->Get(acc->SecretRef().String());
    if (!stored || stored->empty()) return base::Fail(ErrNoPassword);
    secret = std::move(*stored);
  }
  // A form that cannot be turned into a snapshot, for example with the outbound proxy "sip:[bad",
  // fails here and no probe is sent.
  auto snapshot = ProbeSnapshot(form);
  if (!snapshot) return base::Fail(snapshot.error());
  std::optional<TlsFiles> tls;
  const std::string host = SipHost(form.Registrar);
  // With no override the adapter keeps its own TLS configuration. Host names compare without
  // regard to case: for the server name "PBX.example.com", the registrar "pbx.example.com:5061"
  // needs no override, while "other.example.com" gets one that carries its own host name.
  if (snapshot->Transport == "tls" && base::ToLowerAscii(host) != base::ToLowerAscii(deps_.TLSServerName)) {
    tls = TlsFiles{deps_.TlsCaFile, deps_.TlsClientCert, deps_.TlsClientKey, host};
  }
  return deps_.Sip->ProbeRegister(ctx, *snapshot, secret, tls);
}

// The engine takes the new configuration first and the settings follow, so an error returned from
// here means the write failed while the engine already runs with the new values.
base::Status Callbacks::ApplyMediaConfig(const sport::MediaConfig& config) {
  deps_.Media->SetRtpRange(config.RtpPortMin, config.RtpPortMax);
  deps_.Media->SetCodecs(config.Codecs);
  deps_.Media->SetPreferredCodec(config.Codec);
  deps_.Media->SetDSP(config.EchoCancel, config.Denoise, config.AGC);
  // A mode that does not parse leaves the engine's current one untouched. The raise to required
  // touches only the engine: with signalling over TLS, "sdes-optional" is still what gets stored.
  if (auto mode = call::ParseSrtpMode(config.Srtp)) {
    // SDES keys travel in the signalling: over TLS they are always required.
    if (*mode == call::SrtpMode::SdesOptional && deps_.SignalsOverTLS) mode = call::SrtpMode::SdesRequired;
    deps_.Media->SetSrtpMode(call::String(*mode));
  }
  if (!deps_.Settings) return {};
  return deps_.Settings->Update(Bg(), [&](sport::Settings& s) {
    // Volumes have their own setter, so those in the incoming configuration are ignored. With 150
    // stored and 1 passed in, 150 stays.
    sport::MediaConfig stored = config;
    stored.MicVolume = s.Media.MicVolume;
    stored.VoiceVolume = s.Media.VoiceVolume;
    stored.RingVolume = s.Media.RingVolume;
    s.Media = std::move(stored);
  });
}

base::Status Callbacks::SetVolumes(int mic, int voice, int ring) {
  // The engine gets values from 0 to 100: 150, -5 and 70 arrive as 100, 0 and 70.
  deps_.Media->SetVolumes(std::clamp(mic, 0, 100), std::clamp(voice, 0, 100), std::clamp(ring, 0, 100));
  if (!deps_.Settings) return {};
  return deps_.Settings->Update(Bg(), [&](sport::Settings& s) {
    s.Media.MicVolume = mic;
    s.Media.VoiceVolume = voice;
    s.Media.RingVolume = ring;
  });
}

void Callbacks::SetSipTrace(bool enabled, bool redact) {
  if (auto tracer = deps_.Sip->Trace()) {
    tracer->SetRedact(redact);  // before capture can start unredacted
    tracer->SetEnabled(enabled);
  }
  Persist("settings: sip-trace persist failed", [&](sport::Settings& s) {
    s.Diagnostics.SipTraceEnabled = enabled;
    s.Diagnostics.SipTraceRedact = redact;
  });
}

void Callbacks::SetTracePII(bool enabled) {
  if (auto tracer = deps_.Sip->Trace()) tracer->SetRedactPII(enabled);
  Persist("settings: lgpd trace-pii persist failed", [&](sport::Settings& s) { s.Lgpd.RedactTracePII = enabled; });
}

base::Result<TraceExport> Callbacks::ExportTrace() {
  auto tracer = deps_.Sip->Trace();
  // The trace need not be enabled: entries recorded before it was switched off can still be
  // exported.
  if (!tracer || deps_.DiagnosticsDir.empty()) return base::Fail(ErrTraceUnavailable);
  if (auto st = base::MakeDirAll(deps_.DiagnosticsDir); !st) {
    return base::Fail(base::Errorf("create folder: {}", st.error()));
  }
  // Read once, so that the file name and the exported text carry the same time.
  const Time now = Now();
  TraceExport out;
  out.Count = static_cast<int>(tracer->Size());
  out.Path = deps_.DiagnosticsDir / ("sip-trace-" + base::FormatFileStamp(now) + ".txt");
  if (auto st = base::WriteFileAtomic(out.Path, tracer->ExportText(now)); !st) {
    return base::Fail(base::Errorf("write file: {}", st.error()));
  }
  // The file is already written by now, so a file manager that does not start is only logged and
  // the caller still gets the path.
  if (auto st = deps_.StartProcess({std::string(kOpener), deps_.DiagnosticsDir.string()}); !st) {
    deps_.Log.Warn("sip trace: open folder failed", {{"err", st.error()}});
  }
  return out;
}

void Callbacks::SetMediaDebug(bool enabled) {
  deps_.Media->SetMediaDebug(enabled);
  Persist("settings: media-debug persist failed", [&](sport::Settings& s) { s.Diagnostics.MediaDebug = enabled; });
}

std::string Callbacks::Text(std::string_view key, const i18n::Params& params) const {
  return deps_.Translator->T(key, params);
}

void Callbacks::SetLanguage(std::string language) {
  // The preference must change before the icon relabels, because the icon gets its words through
  // the Text callback and would otherwise fetch the old language again.
  deps_.Translator->SetPreference(std::move(language));
  if (auto icon = icon_.Get()) icon->Relabel();
}

// ---------------------------------------------------------------- the icon

tray::Config Callbacks::IconConfig(std::string tooltip, bool initialDnd) {
  // Needs the object to be owned by a shared_ptr, else this throws. Each closure holds a strong
  // reference, so the callbacks live at least as long as the icon's configuration or a copy of it.
  auto self = shared_from_this();
  tray::Config c;
  c.Tooltip = std::move(tooltip);
  c.CloseToTray = CloseToTrayOn();
  c.InitialDnd = initialDnd;
  c.OnOpen = [self] { self->OpenFromIcon(); };
  c.OnToggleDnd = [self](bool on) { self->ToggleDndFromIcon(on); };
  c.OnToggleCloseToTray = [self](bool on) { self->ToggleCloseToTrayFromIcon(on); };
  c.OnQuit = [self] { self->QuitFromIcon(); };
  c.OnShown = [self](bool shown) { self->OnIconHostChanged(shown); };
  c.Text = [self](std::string_view key) { return self->Text(key); };
  return c;
}

void Callbacks::OpenFromIcon() {
  if (auto bridge = bridge_.Get()) bridge->BringToFront();
  if (auto icon = icon_.Get()) icon->SetMissed(false);
}

// Goes through call control instead of writing settings. The resulting policy event reaches
// PersistCallPolicy, which marks the icon and stores the mode.
void Callbacks::ToggleDndFromIcon(bool on) {
  // The icon's mark follows the policy event, not this request.
  auto st = usecase::SetDnd{deps_.Calls}.Execute(Bg(), usecase::SetDndInput{on ? "reject486" : "off"});
  if (!st) deps_.Log.Warn("tray: dnd toggle failed", {{"err", st.error()}});
}

void Callbacks::ToggleCloseToTrayFromIcon(bool on) {
  closeToTray_.store(on);
  if (auto bridge = bridge_.Get()) bridge->SyncCloseToTray(on);
  Persist(kCloseToTrayFail, [&](sport::Settings& s) { s.UI.CloseToTray = on; });
}

void Callbacks::QuitFromIcon() {
  // Must be set before the bridge is told to quit: OnWindowBeforeClose reads it, and with
  // close-to-tray on would otherwise hide or minimise the window instead of letting it close.
  quitting_.store(true);
  if (auto bridge = bridge_.Get()) bridge->Quit();
}

// ---------------------------------------------------------------- bus handlers

void Callbacks::PersistDtmf(const shared::EventPtr& event, call::DtmfDirection dir, std::string_view failMsg) {
  if (!deps_.Dtmf) return;
  call::ID callID;
  char32_t digit = 0;
  Time at{};
  // Both the event's type and the direction must match. A received digit handed to the sent
  // handler fits neither branch and is ignored, so one key press is not stored under the wrong
  // direction.
  if (auto sent = std::dynamic_pointer_cast<const call::EventDtmfSent>(event);
      sent && dir == call::DtmfDirection::Sent) {
    std::tie(callID, digit, at) = std::tuple(sent->CallID, sent->Digit, sent->At);
  } else if (auto got = std::dynamic_pointer_cast<const call::EventDtmfReceived>(event);
             got && dir == call::DtmfDirection::Received) {
    std::tie(callID, digit, at) = std::tuple(got->CallID, got->Digit, got->At);
  } else {
    return;
  }
  // Checks the digit: '5' and '#' become signals, 'x' does not.
  auto signal = call::NewDtmfSignal(digit, dir, at);
  if (!signal) return;  // not a key: dropped
  if (auto st = deps_.Dtmf->Append(callID.String(), *signal); !st) deps_.Log.Warn(failMsg, {{"err", st.error()}});
}

void Callbacks::PersistDtmfSent(const shared::EventPtr& event) {
  PersistDtmf(event, call::DtmfDirection::Sent, "dtmf: persist sent failed");
}

void Callbacks::PersistDtmfReceived(const shared::EventPtr& event) {
  PersistDtmf(event, call::DtmfDirection::Received, "dtmf: persist received failed");
}

void Callbacks::OnHistoryAppended(const shared::EventPtr& event) {
  auto appended = std::dynamic_pointer_cast<const history::EventHistoryAppended>(event);
  if (!appended || !notify::IsMissedInbound(appended->Entry)) return;
  // The badge comes before the checks on the switch and the toaster, so a missed call marks the
  // icon even with notifications off. OpenFromIcon and ClearMissed take the mark away.
  if (auto icon = icon_.Get()) icon->SetMissed(true);
  auto bridge = bridge_.Get();
  if (!bridge || !bridge->NotifyMissedEnabled() || !deps_.Toasts) return;
  const history::CallLogEntry& entry = appended->Entry;
  auto t = [this](std::string_view key, const i18n::Params& params) { return Text(key, params); };
  deps_.Toasts->Post(notify::MissedCall(t, entry, PeerName(entry.Peer())), "notify: missed popup failed",
                     "notify: missed popup posted");
}

void Callbacks::PersistCallPolicy(const shared::EventPtr& event) {
  auto policy = std::dynamic_pointer_cast<const call::EventCallPolicyChanged>(event);
  if (!policy) return;
  // Any mode other than "off" counts as do-not-disturb for the icon.
  if (auto icon = icon_.Get()) icon->SetDnd(policy->Dnd != "off");
  // The event carries the whole policy and every field is overwritten, empty ones included. If
  // "sip:200@pbx" is stored as the busy forward and the next event has none, the stored one is
  // cleared.
  Persist("settings: vorsa persist failed", [&](sport::Settings& s) {
    s.Vorsa.DndMode = policy->Dnd;
    s.Vorsa.AutoAnswer = policy->AutoAnswer;
    s.Vorsa.AutoAnswerAfterSec = policy->AutoAnswerAfterSecs;
    s.Vorsa.Blocked = policy->Blocked;
    s.Vorsa.Intercom = policy->Intercom;
    s.Vorsa.IntercomDomains = policy->IntercomDomains;
    s.Vorsa.IntercomMuteMic = policy->IntercomMuteMic;
    s.Vorsa.FwdAlways = policy->FwdAlways;
    s.Vorsa.FwdBusy = policy->FwdBusy;
    s.Vorsa.FwdNoAnswer = policy->FwdNoAnswer;
    s.Vorsa.FwdNoAnswerSec = policy->FwdNoAnswerSecs;
  });
}

// ---------------------------------------------------------------- SIP hooks

void Callbacks::NotifyIncomingCall(const vport::IncomingInvite& invite) {
  auto bridge = bridge_.Get();
  if (!bridge || !bridge->NotifyIncomingEnabled() || !deps_.Toasts) return;
  auto t = [this](std::string_view key, const i18n::Params& params) { return Text(key, params); };
  deps_.Toasts->Post(notify::IncomingCall(t, invite, PeerName(invite.From)), "notify: incoming popup failed",
                     "notify: incoming popup posted");
}

void Callbacks::NotifyRegistrationFailure(const vport::RegStateChange& change) {
  // The window is kept per account and counts from the last failure let through. With five
  // minutes, a failure at minute 0 shows, one at minute 4 does not, and one at minute 6 shows
  // again.
  if (!throttle_.Allow(change.AccountID, Now())) return;
  if (!deps_.Toasts) return;
  auto acc = deps_.Accounts->ByID(Bg(), change.AccountID);
  // An account that cannot be looked up is named by its raw ID, so the failure is still reported.
  const std::string accountText = acc ? acc->Label() : change.AccountID;
  auto t = [this](std::string_view key, const i18n::Params& params) { return Text(key, params); };
  deps_.Toasts->Post(notify::RegistrationFailure(t, change, accountText), "notify: reg-failure popup failed", "");
}

// ---------------------------------------------------------------- the window

bool Callbacks::OnWindowBeforeClose(const std::function<void()>& hide, const std::function<void()>& minimise) {
  // False lets the window close for good; true means it was kept open and has been hidden or
  // minimised.
  if (quitting_.load() || !closeToTray_.load()) return false;
  // Hiding is right only while a host shows the icon, since the icon is then the way back.
  // Otherwise the window is minimised and stays within reach.
  const auto& keep = IconShown() ? hide : minimise;
  if (keep) keep();
  return true;
}

void Callbacks::SetRevealHidden(std::function<void()> reveal) {
  // Held through a shared_ptr, so OnIconHostChanged keeps the function alive while it runs, even
  // if another replaces it meanwhile.
  reveal_.Set(std::make_shared<std::function<void()>>(std::move(reveal)));
}

void Callbacks::OnIconHostChanged(bool shown) {
  // Only the loss of the host matters: a window hidden behind the icon could no longer be reached,
  // so the reveal function, if one is set, brings it back.
  if (shown) return;
  deps_.Log.Info("tray: the notification-area host went away -- closing the window minimises it");
  if (auto reveal = reveal_.Get()) (*reveal)();
}

bool Callbacks::IconShown() const {
  auto icon = icon_.Get();
  return icon && icon->Shown();
}

void Callbacks::OnSecondInstance(const std::vector<std::string>& args) {
  if (auto bridge = bridge_.Get()) bridge->FocusFromSecondInstance(args);
}

avatarfile::HandlerFunc Callbacks::AssetMiddleware(avatarfile::HandlerFunc next) const {
  // The gui:: prefix is needed: inside this method the bare name would find the method itself, not
  // the free function.
  return gui::AssetMiddleware(deps_.Pictures, deps_.RecordingsDir, FinishedRecordings(deps_.Recordings),
                              std::move(next));
}

}  // namespace tovu::gui
