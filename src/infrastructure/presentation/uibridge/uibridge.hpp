// The bridge between the application and the embedded page. One object,
// App, is bound to the page: the page calls its page operations by name with
// positional JSON arguments and gets a result envelope back; App forwards
// every domain event of the bus to the page as a named wire event and answers
// the page's state snapshot. The desktop side (the composition root and the
// window shell) calls App's hooks, which the page can never reach.
//
// Transport: the front ends (the WebKitGTK shell, the test host behind the
// browser tests, unit tests) pass each page call to Dispatcher::Submit, which
// runs it on a worker pool (several run at once; some block for seconds), and
// implement Shell to carry wire events and window requests. ShimScript is the
// page-side object (window.uibridge) with exactly the page operations, over
// one injected function, window.__uibridgeCall(op, argsJson).
//
// Secrets (account passwords, the agent token) pass through page calls and
// their results: nothing here logs arguments, results or event payloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "application/vorsa/accounts/accounts.hpp"
#include "application/vorsa/chat/chat.hpp"
#include "application/vorsa/port/port.hpp"
#include "application/vorsa/usecase/deps.hpp"
#include "application/vorsa/usecase/voicemail_status.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tovu::base {
class Scheduler;
}
namespace tovu::contacts {
class Codec;
class Service;
}
namespace tovu::profile {
class Service;
}
namespace tovu::shortcuts {
class Service;
}
namespace tovu::application::presence {
class Service;
}
namespace tovu::shared::update {
class Client;
class Reporter;
class State;
struct Platform;
}  // namespace tovu::shared::update

namespace tovu::uibridge {

using Time = std::chrono::system_clock::time_point;

// ---------------------------------------------------------------- records

// A conference room offered to the page.
struct MeetMeRoom {
  std::string Code;
  std::string Name;

  friend bool operator==(const MeetMeRoom&, const MeetMeRoom&) = default;
};

// The bridge's mirrors of the window preferences (SetupDone is not
// mirrored) and of the audio device choice (an empty identifier is the
// system's default device): the settings' own records.
using UIPrefs = shared::port::UIPrefs;
using AudioSelection = shared::port::DeviceSelection;

// The mirror of the agent endpoint's settings: the settings' own record.
using AgentEndpointSettings = shared::port::MCPConfig;

// The mirror of the diagnostics switches and the crash state found at start.
struct DiagnosticsState {
  bool TraceEnabled = false;
  bool TraceRedact = false;
  bool TracePII = false;  // personal-data redaction of the SIP trace
  bool MediaDebug = false;
  std::optional<Time> LastCrashAt;  // the newest crash report, if any
  bool CrashAtStart = false;        // the previous run crashed
};

// Send and receive audio levels of a live call, 0..100.
struct AudioLevels {
  int Tx = 0;
  int Rx = 0;
};

// Starts the telephony side once the page runs; given the window context.
using StartTelephony = std::function<base::Status(const base::Context& window)>;
// A live call's levels; nullopt when the call is unknown.
using AudioLevelsFunc = std::function<std::optional<AudioLevels>(std::string_view callID)>;
// Pushes the agent endpoint's outbound guard into the running endpoint.
using GuardApplyFunc =
    std::function<void(bool confirmOutbound, const std::vector<std::string>& allowedTargets, int rateLimitPerMin)>;
// Translates a catalog key in the active language.
using TextFunc = std::function<std::string(std::string_view key)>;
// Stores the recording policy the page set (mode, beep, beep interval,
// retention days) in the settings.
using RecordingPolicyFunc = std::function<void(const std::string& mode, bool beep, int beepIntervalSec, int retentionDays)>;

// One trial registration of the account form: the registrar's status and
// reason. With an empty password the stored password of the account named
// by accountID is used, and ErrSecretMissing answered when there is none;
// an empty accountID never reads a stored password. The bridge ends ctx
// after 12 s.
using SipTestFunc = std::function<base::Result<vorsa::port::SipResult>(
    const base::Context& ctx, std::string_view accountID, const shared::port::SipConfig& form, std::string_view password)>;
inline const base::Sentinel ErrSecretMissing{"password not given and absent from the vault"};

// The identity of this build; an empty Version reads "dev".
struct BuildInfo {
  std::string Version;
  std::string Commit;
  std::string BuildDate;
  std::string Maker;  // the maker's registered name: the company and licensee shown
};

// A picture downloaded from a web address, for the contact editor.
struct FetchedPicture {
  std::vector<std::uint8_t> Bytes;
  std::string MediaType;  // "image/png", ...
};
// The web picture fetcher; its refusals are avatarfile's sentinels.
using PictureFetchFunc = std::function<base::Result<FetchedPicture>(const base::Context&, std::string_view address)>;

// Path hooks that stand in for the shell's file dialogs (tests and the test
// host): the chosen path, "" when the person cancelled. The save hook gets
// the proposed file name.
using PickOpenFunc = std::function<base::Result<std::string>()>;
using PickSaveFunc = std::function<base::Result<std::string>(std::string_view defaultName)>;

// A written diagnostics file.
struct TraceFile {
  std::string Path;
  int Count = 0;  // SIP messages in it
};
// The refusal of a trace export without a tracer or a diagnostics folder.
inline const base::Sentinel ErrTraceUnavailable{"SIP trace unavailable"};
// The local-data eraser's refusal when the program runs without a database.
inline const base::Sentinel ErrNoPersistence{"local storage unavailable (in-memory mode)"};

// The SIP trace as an export writes it.
struct TraceText {
  std::string Text;
  int Count = 0;  // messages captured at that moment
};
struct SipTraceExportDeps {
  // The trace's text for an export made at the given time; absent without
  // a SIP tracer.
  std::function<TraceText(Time exported)> Trace;
  std::string DiagnosticsDir;  // empty: not known
  // Shows the folder in the file manager; may be empty.
  std::function<base::Status(const std::string& dir)> Reveal;
  std::function<Time()> Now;  // default: the system clock
  base::Logger Log;
};
// The program's trace export (BridgeDeps::ExportTrace): the trace into
// <DiagnosticsDir>/sip-trace-<local YYYYMMDD-HHMMSS>.txt, mode 0600, in a
// folder made with mode 0700, then the folder shown. Errors:
// ErrTraceUnavailable, "create folder: ...", "write file: ...".
std::function<base::Result<TraceFile>()> SipTraceExport(SipTraceExportDeps deps);

// What the start found wrong with where the program keeps its files.
struct StartNotices {
  std::string SettingsSetAside;  // where a settings file that did not load was moved
  std::string DataDir;           // a data folder the program cannot write in; empty when fine
  std::string DataDirProblem;    // "permission", "readOnly", "notFolder" or "other"
  std::string DataDirReason;     // the system's words for it
};

// What App is built from, filled once by the composition root. Every member
// but Calls may be left empty: an absent service, port or callback switches
// the operations that need it to their "unavailable" answers. Members are
// grouped by area; an area's operations add their own members here (all
// optional, default-constructed), so adding one never changes the others.
struct BridgeDeps {
  // ---- start and calls
  StartTelephony Start;
  usecase::Deps Calls;             // the call-control record; its Registry, Bus, Policies, Recordings are read too
  std::vector<std::string> Args;   // command-line arguments left after the flags
  base::Logger Log;                // default: the process logger

  // ---- accounts, voicemail, naming peers
  std::shared_ptr<accounts::Service> Accounts;
  std::shared_ptr<usecase::VoicemailStatus> Voicemail;
  // Names the peers of payloads, call objects and lists; the contact
  // service in the program.
  std::shared_ptr<vorsa::port::ContactResolver> Resolver;
  std::function<void(bool registered)> OnDefaultRegistered;  // the tray's registration mark
  std::string TLSServerName;  // the SIP adapter's TLS server name; empty when none
  // The program signals over TLS (its default account's transport at
  // start): only then may a call require SDES keys.
  bool SignalsOverTLS = false;
  // The SIP adapter's refusal of a TLS account on another registrar; lines
  // refused with it are shown with their own sentence.
  const base::Sentinel* TLSServerNameRefusal = nullptr;

  // ---- live-call extras
  AudioLevelsFunc AudioLevels;
  std::vector<MeetMeRoom> Rooms;

  // ---- settings and desktop callbacks
  std::shared_ptr<shared::port::SettingsStore> Settings;  // absent: nothing is persisted
  TextFunc Text;
  // Shows the logs folder in the file manager; present only when the logs
  // folder is known. A failure names LogsDir to the page instead.
  std::function<base::Status()> OpenLogsDir;
  std::string LogsDir;
  std::string RecDir;                 // the recordings folder
  // Read for every snapshot: the first one tells the page of a settings
  // file set aside, each one of a data folder that cannot be written; a
  // save that fails while it cannot names the folder. Absent: nothing to
  // tell.
  std::function<StartNotices()> Notices;

  // ---- first values of the mirrors the page reads through the snapshot
  AudioSelection AudioSel;
  UIPrefs UI;
  shared::port::MediaConfig MediaConfig;
  int MaxLines = 0;
  int MaxInbound = 0;
  bool NotifyIncoming = false;
  bool NotifyMissed = false;
  bool RecConsent = false;
  AgentEndpointSettings MCP;
  DiagnosticsState Diagnostics;

  // ---- address book and profile
  // Absent when the database did not open; it also names peers when
  // Resolver is left empty.
  std::shared_ptr<contacts::Service> Contacts;
  std::shared_ptr<const contacts::Codec> ContactCodec;  // vCard and CSV
  PictureFetchFunc FetchPicture;
  std::shared_ptr<profile::Service> Profiles;
  // Replace the shell's file dialogs; left empty in the program.
  PickOpenFunc PickOpenPath;
  PickSaveFunc PickSavePath;

  // ---- settings, devices and diagnostics (each callback applies and saves)
  std::shared_ptr<vorsa::port::AudioDevices> Devices;
  std::function<void(const AudioSelection&)> SetAudio;  // applies; the bridge saves
  std::function<base::Status(const shared::port::MediaConfig&)> OnMediaConfig;  // the save's error
  std::function<base::Status(int mic, int voice, int ring)> OnVolumes;          // the save's error
  std::function<void(bool enabled, bool redact)> OnSipTrace;
  std::function<void(bool redact)> OnTracePII;
  std::function<void(bool on)> OnMediaDebug;
  std::function<base::Result<TraceFile>()> ExportTrace;  // SipTraceExport in the program
  std::function<base::Result<std::string>()> ExportCrash;  // the copied report's path
  const base::Sentinel* NoCrashReport = nullptr;           // ExportCrash's "nothing to export"
  std::function<void()> OpenRecDir;
  std::function<void(bool on)> OnNotifyIncoming;
  std::function<void(bool on)> OnNotifyMissed;
  std::function<void(bool acknowledged)> OnRecConsent;
  // Erases the local data; ErrNoPersistence without a database.
  std::function<base::Status()> ClearData;
  std::function<void()> Reconnect;
  std::function<void()> ClearMissed;
  std::shared_ptr<vorsa::port::MicMonitor> MicTest;
  std::shared_ptr<vorsa::port::TonePlayer> Tones;
  std::shared_ptr<vorsa::port::RingController> Ring;
  std::shared_ptr<base::Scheduler> Timers;  // the sound tests' stop timers; default: the shared one

  // ---- agent endpoint, shortcuts and window preferences
  std::function<base::Result<std::string>()> MCPToken;            // the stored token, made on first use
  std::function<base::Result<std::string>()> MCPRegenerateToken;  // a new stored token
  std::shared_ptr<shared::port::Autostart> Autostart;
  std::shared_ptr<shortcuts::Service> Shortcuts;
  std::function<void(bool on)> CloseToTray;  // applies and saves
  // Whether a notification-area host shows the icon now (close-to-tray
  // only hides the window behind one); absent: the snapshot says nothing.
  std::function<bool()> TrayShown;
  // Where passwords are kept: "vault" (the desktop's keyring), "file" (the
  // weaker file store in the data folder) or "none"; absent: SystemInfo
  // says nothing.
  std::function<std::string()> SecretStore;
  std::function<void(const std::string& language)> OnLanguage;
  // The presence service's own availability.
  std::function<void(const base::Context&, const std::string& availability)> SetAvailability;
  // ---- history, conversations and recordings (the recordings bookkeeping
  // is Calls.Recordings)
  std::shared_ptr<vorsa::port::HistoryLog> History;  // absent: empty lists
  std::shared_ptr<vorsa::port::DtmfLog> DtmfLog;     // absent: empty timelines
  std::optional<chat::Deps> Chat;                    // absent: conversations unavailable
  RecordingPolicyFunc OnRecordingPolicy;

  // ---- updates and system information
  BuildInfo Build;
  std::string Changelog;  // Markdown
  std::shared_ptr<shared::update::Client> Updater;     // absent: not configured
  std::shared_ptr<shared::update::Reporter> Reporter;  // absent: nothing reported
  std::shared_ptr<shared::update::State> UpdState;     // absent: no crash-loop check, no health mark
  std::string UpdatesDir;                              // the download folder; empty when none
  // How many starts of this version State::RecordStart counted when the
  // program started (the composition root records the start before anything
  // that may crash); 0: not recorded, Startup records it.
  int UpdStarts = 0;
  // Where the executable lies and how it is relaunched; absent: this process.
  std::shared_ptr<const shared::update::Platform> UpdPlatform;
  // The timers of the update checks, the forced update's waits, the health
  // mark and the quit after an installation; absent: the process-wide one.
  std::shared_ptr<base::Scheduler> UpdTimers;

  // ---- presence and the account test
  std::shared_ptr<application::presence::Service> Presence;  // absent: empty presence
  SipTestFunc SipTest;                                        // absent: the test is unavailable
};

// ---------------------------------------------------------------- shell

// What a file dialog shows: its title, its filters in order and, when
// saving, the proposed file name (all texts already translated).
struct FileFilter {
  std::string Name;
  std::string Pattern;  // globs separated by ";": "*.vcf;*.vcard"
};
struct FileDialog {
  std::string Title;
  std::vector<FileFilter> Filters;
  std::string DefaultName;
};
inline const base::Sentinel ErrNoFileDialog{"file dialog unavailable"};

// What App needs of the window shell. Calls come from several threads (the
// bus worker, page-operation workers, the composition root); an
// implementation serialises them itself and keeps the order of the calls
// made by one thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // One wire event for the page: payloadJson is a JSON object, or empty for
  // an event that carries none.
  virtual void EmitEvent(std::string_view name, std::string_view payloadJson) = 0;
  virtual void Unminimise() = 0;
  virtual void Show() = 0;
  virtual void SetKeepAbove(bool above) = 0;
  // Ends the application (the window's close sequence runs).
  virtual void Quit() = 0;

  // The window's file dialogs, modal on it. Each blocks the calling
  // page-operation worker until the person answers, and answers the chosen
  // absolute path or "" when they cancelled. A shell without dialogs keeps
  // these defaults, which fail with ErrNoFileDialog.
  virtual base::Result<std::string> OpenFile(const FileDialog& dialog);
  virtual base::Result<std::string> SaveFile(const FileDialog& dialog);
};

// ---------------------------------------------------------------- App

class Core;

// The answer to one page call: the result envelope as JSON text, or, when the
// call could not be made at all (unknown operation, arguments that are not a
// JSON array or have the wrong type), Rejected with a reason that names no
// argument value. The page's transport turns a rejection into a failed
// promise.
struct Reply {
  bool Rejected = false;
  std::string Json;  // the envelope, or the rejection's reason
};

// Built once by the composition root and never torn down in the program
// (tests destroy it: its bus subscription ends with it).
class App {
 public:
  // Never fails and starts nothing.
  explicit App(BridgeDeps deps);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs one page operation on the calling thread. argsJson is the JSON
  // array of positional arguments (an empty text: none). A missing or null
  // argument is its zero value; one of the wrong type, or more arguments
  // than the operation takes, rejects the call.
  Reply Invoke(std::string_view op, std::string_view argsJson);

  // ---- hooks of the desktop side (never reachable from the page)

  // The page has started: wire events flow from now on (the "*" bus
  // subscription), telephony starts once. A second call does nothing.
  void Startup(const base::Context& window, std::shared_ptr<Shell> shell);
  // Un-minimise, show, raise above other windows without pinning it.
  void BringToFront();
  void Quit();
  // A second launch's arguments: front, and "dial:prefill" for a sip: or
  // tel: target.
  void FocusFromSecondInstance(const std::vector<std::string>& args);
  // A unified-communications notice of the SIP server, as "uc:event".
  void OnUcNotify(const vorsa::port::UcEvent& event);
  // Replaces the conference rooms; an empty list changes nothing.
  void SetMeetMeRooms(std::vector<MeetMeRoom> rooms);
  // A registration outcome of one account ("account:registrationChanged").
  void OnRegistrationStateChanged(const vorsa::port::RegStateChange& change);
  // The account service could not start an account's line.
  void OnLineRefused(std::string_view accountID, const base::Error& err);
  // The audio device list changed ("device:listChanged").
  void EmitDeviceChange();
  bool NotifyIncomingEnabled() const;
  bool NotifyMissedEnabled() const;
  // The running agent endpoint's address and bearer token (empty token:
  // token authentication is off).
  void SetMCPRuntime(std::string endpoint, std::string token);
  // Installs the running endpoint's guard push and pushes the current guard.
  void SetMCPGuardApply(GuardApplyFunc apply);
  // The tray's close-to-tray toggle, mirrored for the page.
  void SyncCloseToTray(bool on);

 private:
  std::shared_ptr<Core> core_;
};

// Runs page calls on a worker pool: a few workers are kept, and one more is
// started whenever a call arrives while every worker is busy (a file dialog
// or an account test may block for seconds), up to a cap beyond which calls
// wait. The reply is handed to `done` on the worker. Destroying the
// dispatcher waits for the calls that run and drops those not started.
class Dispatcher {
 public:
  explicit Dispatcher(App& app, std::size_t workers = 4);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Submit(std::string op, std::string argsJson, std::function<void(Reply)> done);

 private:
  struct Pool;
  App& app_;
  std::unique_ptr<Pool> pool_;
};

// The page operations, in table order.
std::vector<std::string_view> Operations();

// The page-side script: window.uibridge = {App, on} with exactly the page
// operations, each calling window.__uibridgeCall(op, argsJson) and resolving
// to the result envelope, plus window.uibridge.__emit(name, payload), with
// which the front end delivers wire events to the `on` handlers.
std::string ShimScript();

}  // namespace tovu::uibridge
