// The ports every area of the application uses: clock, identifiers, the
// database unit of work, the event bus, secrets, settings, start-with-the-
// system and global hot keys, plus the in-memory settings record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/shared/shared.hpp"

namespace tovu::shared::port {

using Time = std::chrono::system_clock::time_point;

// Wrapped by repositories for a missing or deleted record and by the secret
// store for an entry that holds nothing; test it with base::Is.
inline const base::Sentinel ErrNotFound{"not found"};
// What an Autostart gives where the system has no such feature.
inline const base::Sentinel ErrAutostartUnsupported{"autostart: not supported on this system"};

// ---------------------------------------------------------------- settings
// Plain value sections, copied whole. DefaultSettings gives the values used
// for a missing settings file.

struct DeviceSelection {
  std::string CaptureID;     // empty: system default
  std::string PlaybackID;    // empty: system default
  std::string RingID;        // empty: system default
  std::string RingtonePath;  // empty: built-in ring
  bool RingOnBoth = false;   // also ring on the default device

  friend bool operator==(const DeviceSelection&, const DeviceSelection&) = default;
};

struct UIPrefs {
  std::string Theme;
  bool CloseToTray = false;
  std::string Availability;
  std::string Language;
  bool SetupDone = false;
  bool GlobalShortcuts = false;

  friend bool operator==(const UIPrefs&, const UIPrefs&) = default;
};

// Call handling.
struct VorsaPrefs {
  std::string DndMode;  // a call::DndMode text
  bool AutoAnswer = false;
  int AutoAnswerAfterSec = 0;
  int MaxLines = 0;    // 0: the default of 4
  int MaxInbound = 0;  // 0: no separate limit
  std::vector<std::string> Blocked;
  bool Intercom = false;
  std::vector<std::string> IntercomDomains;
  bool IntercomMuteMic = false;
  bool NotifyIncoming = false;
  bool NotifyMissed = false;
  std::string RecordMode;  // a recording::RecordingMode text
  bool RecordBeep = false;
  int RecordBeepIntervalSec = 0;
  int RecordRetentionDays = 0;
  int HistoryRetentionDays = 0;
  bool RecordConsentAck = false;
  std::string FwdAlways;
  std::string FwdBusy;
  std::string FwdNoAnswer;
  int FwdNoAnswerSec = 0;
  std::string EchoTestNumber;

  friend bool operator==(const VorsaPrefs&, const VorsaPrefs&) = default;
};

// Chat.
struct TessivPrefs {
  std::string DefaultScope;
  std::string Sort;
  bool MarkReadOnOpen = false;
  bool EnterSends = false;
  int PageSize = 0;
  std::vector<std::string> EmojiRecents;

  friend bool operator==(const TessivPrefs&, const TessivPrefs&) = default;
};

struct SipConfig {
  std::string User;
  std::string Registrar;
  std::string AuthUser;
  std::string OutboundProxy;
  std::string StunServer;
  std::string Transport;
  std::string TlsCaFile;
  std::string TlsClientCert;
  std::string TlsClientKey;
  int ExpiresSec = 0;
  int KeepAliveSec = 0;
  std::string VoicemailNumber;
  int ListenPort = 0;

  friend bool operator==(const SipConfig&, const SipConfig&) = default;
};

struct MediaConfig {
  int RtpPortMin = 0;
  int RtpPortMax = 0;
  std::vector<std::string> Codecs;  // in order of preference
  std::string Codec;                // the preferred one
  std::string Srtp;                 // a call::SrtpMode text
  bool Wideband = false;
  bool EchoCancel = false;
  bool Denoise = false;
  bool AGC = false;
  int MicVolume = 0;
  int VoiceVolume = 0;
  int RingVolume = 0;
  std::string DtmfMode;  // "info": SIP INFO; anything else: RTP events first

  friend bool operator==(const MediaConfig&, const MediaConfig&) = default;
};

struct DiagnosticsConfig {
  bool SipTraceEnabled = false;
  bool SipTraceRedact = false;
  bool MediaDebug = false;

  friend bool operator==(const DiagnosticsConfig&, const DiagnosticsConfig&) = default;
};

// The agent endpoint.
struct MCPConfig {
  bool Enabled = false;
  int Port = 0;
  bool RequireToken = false;
  bool TLS = false;
  std::string TLSCert;
  std::string TLSKey;
  std::string TLSHost;
  bool ConfirmOutbound = false;
  std::vector<std::string> AllowedTargets;
  int RateLimitPerMin = 0;
  bool RestAPI = false;

  friend bool operator==(const MCPConfig&, const MCPConfig&) = default;
};

struct PlatformConfig {
  std::string Domain;  // the calling platform's domain

  friend bool operator==(const PlatformConfig&, const PlatformConfig&) = default;
};

struct LgpdConfig {
  bool RedactTracePII = false;

  friend bool operator==(const LgpdConfig&, const LgpdConfig&) = default;
};

struct Settings {
  DeviceSelection Devices;
  UIPrefs UI;
  VorsaPrefs Vorsa;
  TessivPrefs Tessiv;
  SipConfig Sip;
  MediaConfig Media;
  DiagnosticsConfig Diagnostics;
  MCPConfig MCP;
  PlatformConfig Platform;
  LgpdConfig Lgpd;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings of a missing file: codecs pcmu, pcma (pcmu preferred); dark
// theme, availability "ok", language "auto", close to tray; dnd "off", four
// lines, manual recording with the beep on, 90 days of history, both
// notifications; chat "public"/"recent", 30 a page, mark-read-on-open and
// enter-sends; echo cancellation, noise suppression, gain control, volumes
// 100; trace redaction and personal-data redaction on; agent token and
// outbound confirmation required. Everything else empty, zero or off.
Settings DefaultSettings();

// ---------------------------------------------------------------- hot keys

struct Shortcut {
  bool Ctrl = false;
  bool Shift = false;
  bool Alt = false;
  std::uint8_t Key = 0;  // virtual key code: 'A'..'Z', '0'..'9'

  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

inline constexpr std::string_view kShortcutRegistered = "registered";
inline constexpr std::string_view kShortcutTaken = "taken";
inline constexpr std::string_view kShortcutFailed = "failed";

struct ShortcutOutcome {
  std::string State;  // "registered", or the failure ("taken", "failed")
  int Code = 0;       // the system's error code of a failure

  friend bool operator==(const ShortcutOutcome&, const ShortcutOutcome&) = default;
};

// ---------------------------------------------------------------- ports

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  // A new 26-character ULID text. Safe to call from any thread.
  virtual std::string NewID() const = 0;
};

class UnitOfWork {
 public:
  using TxFunc = std::function<base::Status(const base::Context&)>;
  virtual ~UnitOfWork() = default;
  // Runs fn inside one transaction carried by the context it is given:
  // commits when fn succeeds, rolls back when it fails, and returns fn's
  // error. Called with a context that already carries a transaction, it
  // joins that transaction.
  virtual base::Status WithinTx(const base::Context& ctx, const TxFunc& fn) = 0;
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual base::Result<bool> Enabled() = 0;
  virtual base::Status SetEnabled(bool enabled) = 0;
};

class EventBus {
 public:
  using Handler = std::function<void(const EventPtr&)>;
  // Ends the subscription; calling it again does nothing. It may wait for a
  // delivery in progress, so never call it holding a lock the handler takes.
  using EndFunc = std::function<void()>;
  // The name under which a subscription receives every event.
  static constexpr std::string_view kAllEvents = "*";

  // Told how many events a subscription lost because its queue was full; it
  // runs on the subscription's worker just before the first event delivered
  // after the loss, so the subscriber knows where the gap lies.
  using DropHandler = std::function<void(std::size_t lost)>;

  virtual ~EventBus() = default;
  // Never blocks on a subscriber.
  virtual void Publish(EventPtr event) = 0;
  virtual EndFunc Subscribe(std::string_view name, Handler handler) = 0;
  // Subscribe, and report lost events to dropped. A bus that never loses
  // events (one that delivers on the publishing thread) never calls it.
  virtual EndFunc SubscribeWatchingDrops(std::string_view name, Handler handler, DropHandler dropped) {
    (void)dropped;
    return Subscribe(name, std::move(handler));
  }
};

class SettingsStore {
 public:
  using ChangeFunc = std::function<void(Settings&)>;
  virtual ~SettingsStore() = default;
  // The stored settings, with the defaults where the file has no value.
  virtual base::Result<Settings> Load(const base::Context& ctx) = 0;
  // Under the store's lock: load, apply fn, write back; the write's error.
  virtual base::Status Update(const base::Context& ctx, const ChangeFunc& fn) = 0;
};

// What a profile file's settings do to this machine's. Settings are named
// as in the settings file ("vorsa.forward.busy"), in its order.
struct SettingsMerge {
  Settings Result;                   // this machine's settings with the file's applied
  std::vector<std::string> Changed;  // taken from the file
  std::vector<std::string> Kept;     // the file's value differs, this machine's stays
};

// Which settings travel in a profile. Those that can divert, record or
// expose calls and messages, weaken their encryption or privacy, or change
// who can reach the program are kept on import; a few never leave the
// machine at all.
class ProfileSettings {
 public:
  virtual ~ProfileSettings() = default;
  // The settings as a profile carries them: those that never leave this
  // machine empty.
  virtual Settings Portable(const Settings& s) const = 0;
  // `file`'s settings applied over `local`.
  virtual SettingsMerge Merge(const Settings& local, const Settings& file) const = 0;
};

class GlobalKeys {
 public:
  // Receives the position of the pressed shortcut in the registered list.
  using FireFunc = std::function<void(int index)>;
  virtual ~GlobalKeys() = default;
  // One outcome per shortcut, in the same order.
  virtual std::vector<ShortcutOutcome> Register(const std::vector<Shortcut>& shortcuts, FireFunc fire) = 0;
  virtual void Unregister() = 0;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // An absent entry wraps ErrNotFound.
  virtual base::Status Delete(std::string_view key) = 0;
  // An entry that holds nothing wraps ErrNotFound.
  virtual base::Result<std::string> Get(std::string_view key) = 0;
  virtual base::Status Put(std::string_view key, std::string_view value) = 0;
};

}  // namespace tovu::shared::port
