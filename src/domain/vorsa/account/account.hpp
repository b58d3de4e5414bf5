// The SIP account aggregate: one configured line, its in-memory registration
// state and the events its changes record, plus the rules over a set of
// accounts (one default outbound, oldest first, same address). Pure values:
// no I/O, no clock, no lock; the owner serialises access and passes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/shared/shared.hpp"

namespace tovu::account {

using Time = std::chrono::system_clock::time_point;
using DomainEvent = shared::DomainEvent;
using EventPtr = shared::EventPtr;

// Wrapped by every field check and by the default-outbound rules.
inline const base::Sentinel ErrValidation{"account: validation"};
// Wrapped by every refused registration-phase transition.
inline const base::Sentinel ErrInvalidState{"account: invalid state"};
// Returned (wrapped) by the account stores when a second live account would
// carry the default-outbound flag.
inline const base::Sentinel ErrDefaultTaken{"account: another account is already the default outbound"};

inline constexpr int kMaxLabelBytes = 64;
inline constexpr int kDefaultExpiresSeconds = 300;
inline constexpr int kMinExpiresSeconds = 60;
inline constexpr int kMaxExpiresSeconds = 3600;
inline constexpr std::size_t kMaxSecretRefBytes = 128;
inline constexpr int kMaxKeepAliveSeconds = 3600;

// An account identifier: a ULID text. Any text can be held (stored data goes
// through Params unchecked); ParseID and the account builder validate it.
class ID {
 public:
  ID() = default;
  explicit ID(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const ID&, const ID&) = default;
  friend auto operator<=>(const ID&, const ID&) = default;

 private:
  std::string text_;
};

// Strict ULID form; returns the text unchanged.
// Error: "account: validation: account id %q: <reason>".
base::Result<ID> ParseID(std::string_view text);

// "udp", "tcp" or "tls". Held as passed; ParseTransport gives the canonical
// lower-case value, and the builder refuses anything else.
class Transport {
 public:
  Transport() = default;
  explicit Transport(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  friend bool operator==(const Transport&, const Transport&) = default;

 private:
  std::string text_;
};

inline const Transport TransportUdp{"udp"};
inline const Transport TransportTcp{"tcp"};
inline const Transport TransportTls{"tls"};

// Lower-cases (no trimming). Error: "account: validation: transport %q (want udp|tcp|tls)".
base::Result<Transport> ParseTransport(std::string_view text);

// The name of the secret-store entry holding the password, never the password.
class SecretRef {
 public:
  SecretRef() = default;

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const SecretRef&, const SecretRef&) = default;

 private:
  friend base::Result<SecretRef> NewSecretRef(std::string_view text);
  explicit SecretRef(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// 1..128 bytes, no space, tab or line feed; not trimmed.
base::Result<SecretRef> NewSecretRef(std::string_view text);

// Codec preference (normalised names, in order) and packet time.
class CodecPolicy {
 public:
  CodecPolicy() = default;

  std::vector<std::string> Codecs() const { return codecs_ ? *codecs_ : std::vector<std::string>{}; }
  int PtimeMs() const { return ptimeMs_; }
  bool IsZero() const { return !codecs_ || codecs_->empty(); }

  friend bool operator==(const CodecPolicy& a, const CodecPolicy& b) {
    return a.Codecs() == b.Codecs() && a.ptimeMs_ == b.ptimeMs_;
  }

 private:
  friend base::Result<CodecPolicy> NewCodecPolicy(const std::vector<std::string>& names, int ptimeMs);
  // Shared between copies: nothing changes the list once built.
  std::shared_ptr<const std::vector<std::string>> codecs_;
  int ptimeMs_ = 0;
};

// Names are trimmed and lower-cased; known: opus, pcmu, pcma, g722,
// telephone-event. Packet time 0 means 20; else 10, 20, 30 or 40.
base::Result<CodecPolicy> NewCodecPolicy(const std::vector<std::string>& names, int ptimeMs);

class NatPolicy {
 public:
  NatPolicy() = default;

  bool Rport() const { return rport_; }
  int KeepAliveSeconds() const { return keepAliveSeconds_; }  // 0 = none
  const std::string& StunServer() const { return stunServer_; }

  friend bool operator==(const NatPolicy&, const NatPolicy&) = default;

 private:
  friend base::Result<NatPolicy> NewNatPolicy(bool rport, int keepAliveSeconds, std::string_view stunServer);
  bool rport_ = false;
  int keepAliveSeconds_ = 0;
  std::string stunServer_;
};

// Keep-alive 0..3600 s; the STUN server is trimmed and not otherwise checked.
base::Result<NatPolicy> NewNatPolicy(bool rport, int keepAliveSeconds, std::string_view stunServer);

enum class RegPhase : int {
  Unregistered = 0,
  Registering = 1,
  Registered = 2,
  Failed = 3,
  Deregistering = 4,
};

// "unregistered", ...; "regphase(%d)" outside the table.
std::string String(RegPhase phase);

struct RegFailure {
  int Code = 0;
  std::string Reason;
  std::optional<Time> RetryAt;  // absent: no retry planned

  friend bool operator==(const RegFailure&, const RegFailure&) = default;
};

// The in-memory registration state. The default value is unregistered.
class RegistrationState {
 public:
  RegistrationState() = default;

  // The failed state: phase failed with these three, no expiry.
  static RegistrationState Failed(int code, std::string reason, std::optional<Time> retryAt);

  RegPhase Phase() const { return phase_; }
  bool IsRegistered() const { return phase_ == RegPhase::Registered; }
  std::optional<Time> ExpiresAt() const { return expiresAt_; }  // set only while registered
  RegFailure Failure() const { return RegFailure{code_, reason_, retryAt_}; }

  // "registered(until <RFC 3339 UTC>)", "failed(<code> <reason>)", else the phase name.
  std::string String() const;

  friend bool operator==(const RegistrationState&, const RegistrationState&) = default;

 private:
  friend class SipAccount;
  explicit RegistrationState(RegPhase phase) : phase_(phase) {}

  RegPhase phase_ = RegPhase::Unregistered;
  std::optional<Time> expiresAt_;
  int code_ = 0;
  std::string reason_;
  std::optional<Time> retryAt_;
};

// The plain record through which an account's data goes in and out.
struct Params {
  account::ID ID;
  std::string Label;
  sipuri::URI AOR;
  std::string AuthUsername;
  account::SecretRef SecretRef;
  sipuri::URI Registrar;
  std::optional<sipuri::URI> OutboundProxy;  // absent: none
  account::Transport Transport;
  int ExpiresSeconds = 0;  // 0 means the default, 300
  account::CodecPolicy CodecPolicy;
  account::NatPolicy NatPolicy;
  std::optional<dialstring::DialString> VoicemailNumber;  // absent: none
  bool DefaultOutbound = false;
  bool Enabled = false;
  Time CreationTime{};    // ignored by New
  Time LastChangeTime{};  // ignored by New
};

// ---- Events ----

struct EventAccountCreated final : DomainEvent {
  static constexpr std::string_view kName = "account:created";
  account::ID AccountID;
  Time At{};

  EventAccountCreated() = default;
  EventAccountCreated(account::ID id, Time at) : AccountID(std::move(id)), At(at) {}
  std::string_view EventName() const override { return kName; }
  Time OccurredAt() const override { return At; }
};

struct EventAccountUpdated final : DomainEvent {
  static constexpr std::string_view kName = "account:updated";
  account::ID AccountID;
  Time At{};

  EventAccountUpdated() = default;
  EventAccountUpdated(account::ID id, Time at) : AccountID(std::move(id)), At(at) {}
  std::string_view EventName() const override { return kName; }
  Time OccurredAt() const override { return At; }
};

struct EventAccountRegistered final : DomainEvent {
  static constexpr std::string_view kName = "account:registered";
  account::ID AccountID;
  Time ExpiresAt{};
  Time At{};

  EventAccountRegistered() = default;
  EventAccountRegistered(account::ID id, Time expiresAt, Time at)
      : AccountID(std::move(id)), ExpiresAt(expiresAt), At(at) {}
  std::string_view EventName() const override { return kName; }
  Time OccurredAt() const override { return At; }
};

struct EventAccountRegistrationFailed final : DomainEvent {
  static constexpr std::string_view kName = "account:registrationFailed";
  account::ID AccountID;
  int Code = 0;
  std::string Reason;
  std::optional<Time> RetryAt;
  Time At{};

  EventAccountRegistrationFailed() = default;
  EventAccountRegistrationFailed(account::ID id, int code, std::string reason, std::optional<Time> retryAt,
                                 Time at)
      : AccountID(std::move(id)), Code(code), Reason(std::move(reason)), RetryAt(retryAt), At(at) {}
  std::string_view EventName() const override { return kName; }
  Time OccurredAt() const override { return At; }
};

struct EventAccountUnregistered final : DomainEvent {
  static constexpr std::string_view kName = "account:unregistered";
  account::ID AccountID;
  Time At{};

  EventAccountUnregistered() = default;
  EventAccountUnregistered(account::ID id, Time at) : AccountID(std::move(id)), At(at) {}
  std::string_view EventName() const override { return kName; }
  Time OccurredAt() const override { return At; }
};

// ---- The aggregate ----

class SipAccount {
 public:
  // Validates, sets both times to now, records EventAccountCreated.
  static base::Result<SipAccount> New(const account::Params& params, Time now);
  // Same validation; keeps the stored times; unregistered; no events.
  static base::Result<SipAccount> Reconstitute(const account::Params& params);

  const account::ID& ID() const { return id_; }
  const std::string& Label() const { return label_; }
  const sipuri::URI& AOR() const { return aor_; }
  const std::string& AuthUsername() const { return authUsername_; }
  const account::SecretRef& SecretRef() const { return secretRef_; }
  const sipuri::URI& Registrar() const { return registrar_; }
  std::optional<sipuri::URI> OutboundProxy() const { return outboundProxy_; }
  const account::Transport& Transport() const { return transport_; }
  int ExpiresSeconds() const { return expiresSeconds_; }
  const account::CodecPolicy& CodecPolicy() const { return codecPolicy_; }
  const account::NatPolicy& NatPolicy() const { return natPolicy_; }
  std::optional<dialstring::DialString> VoicemailNumber() const { return voicemailNumber_; }
  bool DefaultOutbound() const { return defaultOutbound_; }
  bool Enabled() const { return enabled_; }
  Time CreationTime() const { return creationTime_; }
  Time LastChangeTime() const { return lastChangeTime_; }
  const account::RegistrationState& RegistrationState() const { return regState_; }

  account::Params Params() const;

  // Replaces all data (the ID must stay); always records EventAccountUpdated.
  base::Status Update(const account::Params& params, Time now);
  // Disabling also clears the default-outbound flag; no-op when unchanged.
  void SetEnabled(bool enabled, Time now);
  base::Status SetDefaultOutbound(bool flag, Time now);

  base::Status BeginRegistration();
  base::Status ConfirmRegistered(Time expiresAt, Time now);
  base::Status FailRegistration(int code, std::string reason, std::optional<Time> retryAt, Time now);
  base::Status BeginDeregistration();
  void ConfirmUnregistered(Time now);

  // The recorded events in order; leaves the list empty.
  std::vector<EventPtr> DrainEvents();

 private:
  SipAccount() = default;
  static base::Result<SipAccount> Build(account::Params params);
  base::Error Refuse(std::string_view op) const;

  account::ID id_;
  std::string label_;
  sipuri::URI aor_;
  std::string authUsername_;
  account::SecretRef secretRef_;
  sipuri::URI registrar_;
  std::optional<sipuri::URI> outboundProxy_;
  account::Transport transport_;
  int expiresSeconds_ = 0;
  account::CodecPolicy codecPolicy_;
  account::NatPolicy natPolicy_;
  std::optional<dialstring::DialString> voicemailNumber_;
  bool defaultOutbound_ = false;
  bool enabled_ = false;
  Time creationTime_{};
  Time lastChangeTime_{};
  account::RegistrationState regState_;
  std::vector<EventPtr> pending_;
};

// ---- Rules over a set of accounts ----
// The set rules work on the caller's live aggregates, so they take and return
// pointers into the caller's collection; null entries are skipped.

// A new list sorted stably by creation time, then ID bytes, ascending.
std::vector<SipAccount*> OldestFirst(const std::vector<SipAccount*>& accounts);
std::vector<const SipAccount*> OldestFirst(const std::vector<const SipAccount*>& accounts);

// The oldest account that is enabled and flagged default outbound; null if none.
const SipAccount* DefaultOutbound(const std::vector<const SipAccount*>& accounts);
SipAccount* DefaultOutbound(const std::vector<SipAccount*>& accounts);

// Leaves at most one default (the oldest flagged enabled one, else the oldest
// enabled one); returns the accounts whose flag changed, in change order.
std::vector<SipAccount*> EnsureOneDefault(const std::vector<SipAccount*>& accounts, Time now);

// Makes `id` the only default; returns the changed accounts, the chosen one last.
base::Result<std::vector<SipAccount*>> MakeDefault(const std::vector<SipAccount*>& accounts,
                                                   const account::ID& id, Time now);

// Same AOR user, host and effective port (5061 for tls, else 5060, when the
// AOR has none). False when either is null.
bool SameAddress(const SipAccount* a, const SipAccount* b);

}  // namespace tovu::account

template <>
struct fmt::formatter<tovu::account::RegPhase> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(tovu::account::RegPhase p, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tovu::account::String(p), ctx);
  }
};
