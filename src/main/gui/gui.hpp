// The desktop program's composition root, apart from its start-up order and
// its window: the adapters that join the application core to the SIP
// adapter, the bridge and the notification-area icon; what is settled before
// the SIP adapter exists (lab account, TLS server name, STUN server); the
// callbacks handed to the bridge and the icon, with the handlers of a few
// bus and SIP events (desktop notifications among them); the recordings
// route of the page's scheme; the local-data eraser; and the background jobs.
//
// Everything here works over the interfaces below or the application's
// ports, so tests run it on fakes; the program binds the interfaces to the media
// engine and the SIP adapter, and BridgeOf, IconOf, ToasterOf and
// SqliteMaintenance bind them to the bridge, the icon, the notifications and
// the database.
//
// Threads: the SIP adapter calls MuxSink from its own tasks, several at once;
// the bridge calls its callbacks from page-operation workers; the icon's
// callbacks come from its click task; bus handlers from their subscription's
// worker. The objects that start-up fills in later (Late slots) are read
// atomically; nothing here holds a lock across a call into another object.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/port/port.hpp"
#include "application/vorsa/presence/presence.hpp"
#include "application/vorsa/shortcuts/shortcuts.hpp"
#include "application/vorsa/usecase/deps.hpp"
#include "application/vorsa/usecase/voicemail_status.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/scheduler.hpp"
#include "base/task.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/vorsa/account/account.hpp"
#include "infrastructure/presentation/i18n/i18n.hpp"
#include "infrastructure/presentation/notify/notify.hpp"
#include "infrastructure/presentation/tray/tray.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"
#include "infrastructure/shared/alphaconfig/alphaconfig.hpp"
#include "infrastructure/shared/appdata/appdata.hpp"
#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"

namespace tovu::chat {
class Inbound;
class Store;
}  // namespace tovu::chat
namespace tovu::callrec {
class Store;
}
namespace tovu::callreg {
class Registry;
}
namespace tovu::contacts {
class Service;
}
namespace tovu::sqlitedb {
class Database;
}

namespace tovu::gui {

using base::Context;
using Time = std::chrono::system_clock::time_point;
namespace vport = vorsa::port;
namespace sport = shared::port;

// ======================================================================
// Late slots
// ======================================================================

// An object that start-up provides after the holder was built; empty until
// then. Set once; read atomically from any thread.
template <class T>
class Late {
 public:
  void Set(std::shared_ptr<T> value) { v_.store(std::move(value)); }
  std::shared_ptr<T> Get() const { return v_.load(); }

 private:
  std::atomic<std::shared_ptr<T>> v_;
};

// ======================================================================
// What the root needs of the objects it wires
// ======================================================================

// A TLS configuration of the trial registration's own, as files.
struct TlsFiles {
  std::string CAFile;
  std::string ClientCert;
  std::string ClientKey;
  std::string ServerName;

  friend bool operator==(const TlsFiles&, const TlsFiles&) = default;
};

// The SIP adapter's trace of recent SIP messages.
class Trace {
 public:
  virtual ~Trace() = default;
  virtual void SetEnabled(bool on) = 0;
  virtual void SetRedact(bool on) = 0;
  virtual void SetRedactPII(bool on) = 0;
  // The messages it holds.
  virtual std::size_t Size() const = 0;
  // The export file's text, redacted as the switches say.
  virtual std::string ExportText(Time exported) const = 0;
};

// The SIP adapter, as the program binds it.
class SipAdapter {
 public:
  virtual ~SipAdapter() = default;
  // Opens the listening transports.
  virtual base::Status Listen() = 0;
  virtual base::Status Register(const Context& ctx, const vport::AccountSnapshot& account) = 0;
  virtual base::Status SubscribeMWI(const Context& ctx, const vport::AccountSnapshot& account) = 0;
  virtual base::Status Unregister(const Context& ctx, std::string_view accountID) = 0;
  virtual base::Status WatchPresence(const Context& ctx, std::string_view accountID,
                                     const std::vector<std::string>& targets) = 0;
  virtual base::Status PublishPresence(const Context& ctx, std::string_view accountID,
                                       const std::optional<domain::presence::Publication>& pub) = 0;
  // One page-mode MESSAGE; the final status.
  virtual base::Result<vport::SipResult> SendMessage(const Context& ctx, const vport::AccountSnapshot& account,
                                                     std::string_view target, std::string_view body) = 0;
  // Every line registers again at once; does not wait.
  virtual void Reconnect() = 0;
  // True when the adapter moved to the new local address.
  virtual bool OnNetworkChange(std::string_view newIP) = 0;
  // One trial registration. With tls, a TLS configuration loaded from those
  // files (its loading error answered); without, the adapter's own.
  virtual base::Result<vport::SipResult> ProbeRegister(const Context& ctx, const vport::AccountSnapshot& account,
                                                       std::string_view password,
                                                       const std::optional<TlsFiles>& tls) = 0;
  // The SIP trace; null when the adapter keeps none.
  virtual std::shared_ptr<gui::Trace> Trace() const = 0;
};

// The media engine and its ringer, as the program binds them.
class Media {
 public:
  virtual ~Media() = default;
  // The address written into new SDP.
  virtual void SetLocalIP(std::string ip) = 0;
  virtual void SetRtpRange(int min, int max) = 0;
  virtual void SetPreferredCodec(std::string name) = 0;
  // The codecs the next call offers and accepts, in order ("opus", "pcma",
  // "pcmu", "g722"), with the device rate they ask for.
  virtual void SetCodecs(std::vector<std::string> names) = 0;
  virtual void SetDSP(bool echoCancel, bool denoise, bool agc) = 0;
  virtual void SetSrtpMode(std::string mode) = 0;
  // Each 0..100.
  virtual void SetVolumes(int mic, int voice, int ring) = 0;
  // Empty: the system's default device.
  virtual void SetSelection(std::string captureID, std::string playbackID) = 0;
  virtual void SetRingDevice(std::string id) = 0;
  virtual void SetRingtone(std::string path, bool ringOnBoth) = 0;
  // The process-wide media debug logging.
  virtual void SetMediaDebug(bool on) = 0;
  virtual vport::QualityStats Stats(const vport::MediaSessionHandle& h) = 0;
};

// The bridge's hooks (BridgeOf).
class Bridge {
 public:
  virtual ~Bridge() = default;
  virtual void OnRegistrationStateChanged(const vport::RegStateChange& change) = 0;
  virtual void OnUcNotify(const vport::UcEvent& event) = 0;
  virtual bool NotifyIncomingEnabled() const = 0;
  virtual bool NotifyMissedEnabled() const = 0;
  virtual void BringToFront() = 0;
  // Asks the window to close for good.
  virtual void Quit() = 0;
  virtual void SyncCloseToTray(bool on) = 0;
  virtual void FocusFromSecondInstance(const std::vector<std::string>& args) = 0;
  virtual void EmitDeviceChange() = 0;
};
std::shared_ptr<Bridge> BridgeOf(std::shared_ptr<uibridge::App> app);

// The notification-area icon (IconOf).
class Icon {
 public:
  virtual ~Icon() = default;
  virtual void SetTooltip(std::string text) = 0;
  virtual void SetRegistered(bool on) = 0;
  virtual void SetDnd(bool on) = 0;
  virtual void SetCloseToTray(bool on) = 0;
  virtual void SetMissed(bool on) = 0;
  // The menu's texts again, in the new language.
  virtual void Relabel() = 0;
  // Whether a notification-area host shows the icon now.
  virtual bool Shown() const = 0;
};
std::shared_ptr<Icon> IconOf(std::shared_ptr<tray::Tray> tray);

// Desktop notifications, shown on a worker so that no caller waits
// (ToasterOf). A failure is logged as failMsg with "err"; success as okMsg
// with "title" at debug level, when okMsg is given.
class Toaster {
 public:
  virtual ~Toaster() = default;
  virtual void Post(notify::Notification n, std::string failMsg, std::string okMsg) = 0;
};
std::shared_ptr<Toaster> ToasterOf(std::shared_ptr<notify::Sender> sender);

// What the jobs need of the database (SqliteMaintenance).
class Maintenance {
 public:
  virtual ~Maintenance() = default;
  // A compacted copy next to the database file, as <path>.bak.
  virtual base::Status Backup() = 0;
  // Vacuums when enough of the file is free; whether it did.
  virtual base::Result<bool> Vacuum() = 0;
  virtual base::Status CheckpointTruncate() = 0;
  virtual base::Status Close() = 0;
};
std::shared_ptr<Maintenance> SqliteMaintenance(std::shared_ptr<sqlitedb::Database> db);

// ======================================================================
// Adapters
// ======================================================================

inline const base::Sentinel ErrAdapterNotStarted{"sip lines: the adapter is not started yet"};

// The account lines and the presence service's SIP port, built before the
// SIP adapter exists: until Set they answer ErrAdapterNotStarted and do
// nothing; afterwards they forward every call to the adapter.
class LateSip final : public accounts::Lines, public vport::SipPresence {
 public:
  void Set(std::shared_ptr<SipAdapter> adapter) { adapter_.Set(std::move(adapter)); }

  base::Status Register(const Context& ctx, const vport::AccountSnapshot& account) override;
  base::Status SubscribeMWI(const Context& ctx, const vport::AccountSnapshot& account) override;
  base::Status Unregister(const Context& ctx, std::string_view accountID) override;
  base::Status WatchPresence(const Context& ctx, std::string_view accountID,
                             const std::vector<std::string>& targets) override;
  base::Status PublishPresence(const Context& ctx, std::string_view accountID,
                               const std::optional<domain::presence::Publication>& pub) override;

 private:
  Late<SipAdapter> adapter_;
};

// The one SIP event sink the SIP adapter is given: INVITEs, REFERs and
// dialog changes go to call control, MESSAGEs to the conversations,
// message-waiting to the voicemail status, registration outcomes to the
// bridge, the account service and the icon, UC notices to the bridge. The
// targets given after construction start empty and are filled once each
// during start-up; until then their events are dropped (an INVITE without
// call control is refused 480, a REFER declined).
class MuxSink final : public vport::SipEventSink {
 public:
  using InviteHook = std::function<void(const vport::IncomingInvite&)>;
  using RegistrationHook = std::function<void(const vport::RegStateChange&)>;
  using TooltipFunc = std::function<std::string()>;

  // Either may be null.
  MuxSink(std::shared_ptr<usecase::VoicemailStatus> vm, std::shared_ptr<accounts::Service> accounts);

  // Call control's SIP event intake (over a copy of the completed Deps).
  void SetCalls(std::shared_ptr<vport::SipEventSink> calls) { calls_.Set(std::move(calls)); }
  void SetChat(std::shared_ptr<chat::Inbound> chat) { chat_.Set(std::move(chat)); }
  // The bridge, and the hook told of every INVITE call control lets ring.
  void SetBridge(std::shared_ptr<Bridge> bridge, InviteHook notifyIncoming);
  // The icon with its tooltip's source, and the hook told of registration
  // failures worth a notification.
  void SetIcon(std::shared_ptr<Icon> icon, TooltipFunc tooltip, RegistrationHook notifyRegFail);

  void OnDialogStateChanged(const Context& ctx, const vport::DialogStateChange& change) override;
  // Call control's decision, unchanged.
  vport::InviteDecision OnIncomingInvite(const Context& ctx, const vport::IncomingInvite& invite) override;
  void OnIncomingMessage(const Context& ctx, const vport::IncomingMessage& msg) override;
  bool OnIncomingRefer(const Context& ctx, const vport::IncomingRefer& refer) override;
  void OnMwiNotify(const Context& ctx, const vport::MwiSummary& summary) override;
  // The bridge, the account service, the icon's tooltip, then the failure
  // hook for a change that is not registered and either carries a final
  // status of 300 or more or has a retry planned.
  void OnRegistrationStateChanged(const Context& ctx, const vport::RegStateChange& change) override;
  void OnUcNotify(const Context& ctx, const vport::UcEvent& event) override;

 private:
  struct IconHooks {
    std::shared_ptr<Icon> icon;
    TooltipFunc tooltip;
    RegistrationHook notifyRegFail;
  };
  struct BridgeHooks {
    std::shared_ptr<Bridge> bridge;
    InviteHook notifyIncoming;
  };
  const std::shared_ptr<usecase::VoicemailStatus> vm_;
  const std::shared_ptr<accounts::Service> accounts_;
  Late<vport::SipEventSink> calls_;
  Late<chat::Inbound> chat_;
  Late<BridgeHooks> bridge_;
  Late<IconHooks> icon_;
};

// The conversation service's message transport: a page-mode MESSAGE for an
// account that exists and is enabled.
class ChatTransport final : public vport::MessageTransport {
 public:
  ChatTransport(std::shared_ptr<SipAdapter> sip, std::shared_ptr<accounts::Service> accounts)
      : sip_(std::move(sip)), accounts_(std::move(accounts)) {}
  // The lookup's error; usecase::ErrAccountDisabled for a disabled account;
  // else the adapter's final status or error.
  base::Result<int> Send(const Context& ctx, std::string_view accountID, std::string_view target,
                         std::string_view body) override;

 private:
  std::shared_ptr<SipAdapter> sip_;
  std::shared_ptr<accounts::Service> accounts_;
};

// The global hot keys' commands: answer without video, hang up (a ringing
// call is refused 486).
class ShortcutCommands final : public shortcuts::Commands {
 public:
  explicit ShortcutCommands(usecase::Deps calls) : calls_(std::move(calls)) {}
  base::Status Answer(const Context& ctx, std::string_view callID) override;
  base::Status Hangup(const Context& ctx, std::string_view callID) override;

 private:
  usecase::Deps calls_;
};

// The live calls the hot keys pick their target from.
class RegistryCalls final : public shortcuts::Calls {
 public:
  explicit RegistryCalls(std::shared_ptr<callreg::Registry> registry) : registry_(std::move(registry)) {}
  std::vector<call::Glance> Glances() override;

 private:
  std::shared_ptr<callreg::Registry> registry_;
};

// The system clock.
class RealClock final : public sport::Clock {
 public:
  Time Now() const override { return std::chrono::system_clock::now(); }
};

// The contact service as the presence service's favourites: every favourite
// contact in the book's order, with the values of its "sip" methods.
class ContactFavourites final : public application::presence::FavouriteSource {
 public:
  explicit ContactFavourites(std::shared_ptr<contacts::Service> contacts) : contacts_(std::move(contacts)) {}
  base::Result<std::vector<application::presence::Favourite>> Favourites(const Context& ctx) override;

 private:
  std::shared_ptr<contacts::Service> contacts_;
};

// The account service as the presence service's accounts.
class ServiceAccounts final : public application::presence::AccountSource {
 public:
  explicit ServiceAccounts(std::shared_ptr<accounts::Service> accounts) : accounts_(std::move(accounts)) {}
  std::string DefaultID() const override;
  base::Result<std::vector<std::string>> EnabledIDs(const Context& ctx) override;

 private:
  std::shared_ptr<accounts::Service> accounts_;
};

// ======================================================================
// Boot: accounts and the values the SIP adapter starts with
// ======================================================================

// The secret-store entry of the lab account's password.
inline constexpr std::string_view kLabSecretName = "alpha/dev";

// The secret-store entry of the settings file's legacy account:
// "qiv/sip/<User>@<Registrar>", as stored (untrimmed).
std::string LegacySecretName(const sport::SipConfig& sip);

// Moves the settings file's legacy account into the account store (true
// when it did: the caller then empties the Sip group); otherwise, on an
// empty store, adds the lab account under kLabSecretName. Failures are
// logged and the start goes on.
bool SeedAccounts(const Context& ctx, accounts::Service& accounts, const base::Logger& log,
                  const sport::SipConfig& sip, const alphaconfig::LabAccount& lab);

// The account form of the lab account; nullopt when its address of record
// is missing or not a SIP URI. The server is the registrar's host and port
// when the registrar is a SIP URI, else the address's host.
std::optional<accounts::Input> LabAccountInput(const alphaconfig::LabAccount& lab);

// "host" or "host:port" ("[v6]:port" for an IPv6 host).
std::string HostPort(const sipuri::URI& uri);

// Stores the lab password under name unless something is stored there
// already (a stored one is never replaced). Nothing without a password; the
// store's error other than not-found is answered (the start cannot go on).
base::Status SeedAlphaSecret(sport::SecretStore& store, std::string_view name, const alphaconfig::LabAccount& lab);

// The host of "host", "host:port" or "[v6]:port", without brackets; the
// trimmed text when it does not split so.
std::string SipHost(std::string_view text);

// "sip:" is put before a proxy without a lower-case scheme; nullopt for an
// empty text; the parse error otherwise.
base::Result<std::optional<sipuri::URI>> ParseOutboundProxy(std::string_view text);

// The registrar host of the default account when it signals over "tls",
// else of the oldest enabled "tls" account; empty when none.
std::string BootTLSName(const std::optional<account::SipAccount>& defaultAccount,
                        const std::vector<account::SipAccount>& all);
// The default account's STUN server, else the oldest enabled account's;
// empty when none has one.
std::string BootStunServer(const std::optional<account::SipAccount>& defaultAccount,
                           const std::vector<account::SipAccount>& all);

// The account the settings form's trial registration uses ("probe"). Only
// the outbound proxy is checked: its error wraps account::ErrValidation and
// the parse error.
base::Result<vport::AccountSnapshot> ProbeSnapshot(const sport::SipConfig& form);

// ======================================================================
// Recordings route and local data
// ======================================================================

// The stored path of a finished recording; nullopt when there is none.
using RecordingLookup = std::function<std::optional<std::string>(std::string_view id)>;
RecordingLookup FinishedRecordings(std::shared_ptr<callrec::Store> store);

// Serves "/rec/<id>" and "/rec/<id>.wav" from the recordings folder and
// passes every other path to next. Only a finished recording's own file is
// served: the id must be a ULID the lookup knows, its stored file must be
// <dir>/<id>.wav, and neither the folder nor the file may be reached
// through a symbolic link. Any refusal is the same 404.
avatarfile::HandlerFunc RecordingHandler(std::filesystem::path dir, RecordingLookup lookup,
                                         avatarfile::HandlerFunc next);

// The page's asset handler: contact pictures (when there is a picture
// store), then recordings, then next (the page's files).
avatarfile::HandlerFunc AssetMiddleware(std::shared_ptr<avatarfile::Store> pictures, std::filesystem::path recDir,
                                        RecordingLookup lookup, avatarfile::HandlerFunc next);

inline const base::Sentinel ErrInMemory{"local storage unavailable (in-memory mode)"};

// What the eraser empties.
struct LocalData {
  std::shared_ptr<sqlitedb::Database> Database;  // null: nothing can be erased
  std::shared_ptr<callrec::Store> Recordings;    // may be null
  std::shared_ptr<chat::Store> Chats;            // may be null
  std::shared_ptr<contacts::Service> Contacts;   // may be null
  std::shared_ptr<avatarfile::Store> Pictures;   // may be null
  std::filesystem::path RecordingsDir;           // empty: none
  base::Logger Log;
};

// Erases the call log, recordings metadata, conversations, DTMF timeline and
// address book: the tables in one transaction (no other writer gets in
// between; the first failure is answered as "clear: <statement>: <err>" and
// nothing is erased), then the full-text indexes are rebuilt, the file is
// vacuumed, its log emptied and its backup replaced, so that no erased row
// stays readable on disk; then the in-memory copies, the contact pictures
// and the WAV files of the recordings folder. Settings, accounts, secrets,
// logs and diagnostics stay. ErrInMemory without a database.
base::Status ClearLocalData(const LocalData& data);

// ======================================================================
// Callbacks of the bridge and the icon, bus handlers, SIP hooks
// ======================================================================

struct CallbackDeps {
  std::shared_ptr<sport::SettingsStore> Settings;  // null: nothing is persisted
  std::shared_ptr<i18n::Translator> Translator;    // required
  std::shared_ptr<gui::Media> Media;               // required
  std::shared_ptr<SipAdapter> Sip;                 // required
  usecase::Deps Calls;                             // a copy of the completed record
  std::shared_ptr<accounts::Service> Accounts;     // required
  std::shared_ptr<sport::SecretStore> Secrets;     // the SIP test's password source
  std::shared_ptr<contacts::Service> Contacts;     // null: peers are not named
  std::shared_ptr<chat::Store> Chats;
  std::shared_ptr<callrec::Store> Recordings;
  std::shared_ptr<avatarfile::Store> Pictures;     // null: none
  std::shared_ptr<sqlitedb::Database> Database;    // null: in-memory mode
  std::shared_ptr<vport::DtmfLog> Dtmf;            // null: DTMF is not kept
  std::filesystem::path RecordingsDir;             // empty: unknown
  std::filesystem::path DiagnosticsDir;            // empty: unknown
  bool SignalsOverTLS = false;                     // the default account signals over TLS
  std::string TLSServerName;                       // the SIP adapter's
  // The settings' TLS files, for a trial registration on another server.
  std::string TlsCaFile, TlsClientCert, TlsClientKey;
  std::shared_ptr<Toaster> Toasts;                 // null: no notifications
  appdata::ProcessStarter StartProcess = appdata::StartDetached;  // opens folders (xdg-open)
  std::shared_ptr<sport::Clock> Clock;             // default: the system clock
  bool CloseToTray = false;                        // UI.CloseToTray at start
  base::Logger Log;
};

struct TraceExport {
  std::filesystem::path Path;
  int Count = 0;
};

inline const base::Sentinel ErrTraceUnavailable{"SIP trace unavailable"};
inline const base::Sentinel ErrNoPassword{"password not given and absent from the vault"};

// The functions the composition root hands the bridge and the icon, and its
// bus and SIP handlers. Built once with make_shared (the icon's callbacks
// hold it); the bridge and the icon are given later, once they exist.
class Callbacks : public std::enable_shared_from_this<Callbacks> {
 public:
  explicit Callbacks(CallbackDeps deps);

  void SetBridge(std::shared_ptr<Bridge> bridge) { bridge_.Set(std::move(bridge)); }
  void SetIcon(std::shared_ptr<Icon> icon) { icon_.Set(std::move(icon)); }

  // The window's flags, shared with the icon and the bridge.
  bool CloseToTrayOn() const { return closeToTray_.load(); }
  bool Quitting() const { return quitting_.load(); }

  // ---- the bridge's callbacks
  // Starts every enabled account's line.
  base::Status Start(const Context& window);
  void OnDefaultRegistered(bool registered);
  void SetAudio(std::string capture, std::string playback, std::string ring, std::string ringtone, bool ringOnBoth);
  std::optional<uibridge::AudioLevels> AudioLevels(std::string_view callID);
  void Reconnect();
  void ClearMissed();
  void SetCloseToTray(bool enabled);
  base::Status ClearData();
  void SetNotifyIncoming(bool enabled);
  void SetNotifyMissed(bool enabled);
  void SetRecordingPolicy(std::string mode, bool beep, int beepIntervalSec, int retentionDays);
  void OpenRecordingsDir();
  void SetRecordingConsent(bool acknowledged);
  // One trial registration with the settings form: the password given, else
  // the account's stored one (ErrNoPassword when there is none); a TLS
  // configuration of its own only for a TLS registrar other than the
  // adapter's TLS server name.
  base::Result<vport::SipResult> SipTest(const Context& ctx, std::string_view accountID,
                                         const sport::SipConfig& form, std::string_view password);
  // Applies the media settings (SRTP "sdes-optional" becomes
  // "sdes-required" over TLS) and stores the group but its volumes.
  base::Status ApplyMediaConfig(const sport::MediaConfig& config);
  // The engine gets each value clamped to 0..100, the settings the values given.
  base::Status SetVolumes(int mic, int voice, int ring);
  void SetSipTrace(bool enabled, bool redact);
  void SetTracePII(bool enabled);
  // Writes diagnostics/sip-trace-<local stamp>.txt (0600) and shows the
  // folder. ErrTraceUnavailable without a trace or a diagnostics folder.
  base::Result<TraceExport> ExportTrace();
  void SetMediaDebug(bool enabled);
  std::string Text(std::string_view key, const i18n::Params& params = {}) const;
  void SetLanguage(std::string language);

  // ---- the icon's configuration (its callbacks bound here)
  tray::Config IconConfig(std::string tooltip, bool initialDnd);
  void OpenFromIcon();
  void ToggleDndFromIcon(bool on);
  void ToggleCloseToTrayFromIcon(bool on);
  void QuitFromIcon();

  // ---- bus handlers
  void PersistDtmfSent(const shared::EventPtr& event);      // "call:dtmfSent"
  void PersistDtmfReceived(const shared::EventPtr& event);  // "call:dtmfReceived"
  void OnHistoryAppended(const shared::EventPtr& event);    // "history:appended"
  void PersistCallPolicy(const shared::EventPtr& event);    // "call:policyChanged"

  // ---- MuxSink's hooks
  void NotifyIncomingCall(const vport::IncomingInvite& invite);
  // At most one per account per 5 minutes.
  void NotifyRegistrationFailure(const vport::RegStateChange& change);

  // ---- the window
  // False: close for good. True: the program goes on, in the notification
  // area with the window hidden (`hide`) when the icon is shown there;
  // otherwise nothing could bring a hidden window back, so it is only
  // minimised (`minimise`).
  bool OnWindowBeforeClose(const std::function<void()>& hide, const std::function<void()>& minimise);
  // How the window is shown again, minimised, when it is hidden; once the
  // window exists.
  void SetRevealHidden(std::function<void()> reveal);
  // The icon's host went away (false) or came (true): a window hidden
  // behind the icon would be out of reach, so it is shown again, minimised.
  void OnIconHostChanged(bool shown);
  // Whether a host shows the icon now (false without an icon).
  bool IconShown() const;
  void OnSecondInstance(const std::vector<std::string>& args);
  // The page's asset handler over next (the page's files).
  avatarfile::HandlerFunc AssetMiddleware(avatarfile::HandlerFunc next) const;

 private:
  void Persist(std::string_view failMsg, const sport::SettingsStore::ChangeFunc& change);
  void PersistDtmf(const shared::EventPtr& event, call::DtmfDirection dir, std::string_view failMsg);
  std::string PeerName(std::string_view peer) const;
  Time Now() const;

  CallbackDeps deps_;
  Late<Bridge> bridge_;
  Late<Icon> icon_;
  Late<std::function<void()>> reveal_;
  std::atomic<bool> closeToTray_;
  std::atomic<bool> quitting_{false};
  notify::RegFailThrottle throttle_;
};

// ======================================================================
// Background jobs and window hooks
// ======================================================================

inline constexpr std::chrono::hours kMaintenancePeriod{24};
inline constexpr std::chrono::seconds kStunLimit{5};

// Runs job once, at once, on the scheduler (a task of its own).
std::shared_ptr<base::Timer> RunJob(base::Scheduler& scheduler, std::function<void()> job);

// A backup of the database next to it; a failure is logged.
void BootBackup(Maintenance& db, const base::Logger& log);

// The recording files' retention purge (the files removed, or the error).
using PurgeFilesFunc = std::function<base::Result<int>(int days)>;
void PurgeRecordings(const PurgeFilesFunc& purge, int days, const base::Logger& log);

// One store's retention purge at a time.
using PurgeFunc = std::function<base::Status(Time now)>;

// Every 24 hours from now: the purges in order (a failure does not stop
// the next), then with a database a backup and a conditional vacuum. Null,
// starting nothing, with neither purges nor a database.
std::shared_ptr<base::Timer> StartDailyMaintenance(base::Scheduler& scheduler, std::vector<PurgeFunc> purges,
                                                   std::shared_ptr<Maintenance> db,
                                                   std::shared_ptr<sport::Clock> clock, base::Logger log);

// One STUN exchange over IPv4 with server (5 s at most): an IPv4 answer
// becomes the engine's SDP address; any other answer or a failure leaves it
// on the local address `lan` (logged). An answer from another address than
// the server's is never taken.
void DiscoverPublicAddress(std::string_view server, std::string_view lan, Media& media, const base::Logger& log);

struct AddressChangeDeps {
  std::shared_ptr<gui::Media> Media;
  std::shared_ptr<SipAdapter> Sip;
  usecase::Deps Calls;  // a copy of the completed record
  base::Logger Log;
};
// The address watch's change callback: the engine takes the new address;
// when the SIP adapter moved to it, the live calls move too
// (NetworkChanged).
std::function<void(const std::string& from, const std::string& to)> OnLocalAddressChange(AddressChangeDeps deps);

// The close sequence's database step: the WAL emptied (a failure is logged),
// then the database closed; the close's error.
base::Status CloseHistoryDatabase(Maintenance& db, const base::Logger& log);

struct WindowStartDeps {
  std::shared_ptr<SipAdapter> Sip;
  // App::Startup with the window context and the shell.
  std::function<void(const Context& window)> StartBridge;
  std::shared_ptr<vport::AudioDevices> Devices;  // null: no device watch
  std::shared_ptr<gui::Bridge> Bridge;           // told of each device change
  base::Logger Log;
};
// The window's start hook: the SIP listener (a failure leaves the session
// without telephony, logged), the bridge (which starts the lines), then the
// device watch. The task returned forwards each device change to the page
// until the window's context ends; it is empty when the watch did not start.
base::Task OnWindowStartup(const Context& window, const WindowStartDeps& deps);

}  // namespace tovu::gui
