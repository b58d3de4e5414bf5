/*
 * Builds and changes SIP accounts, follows their registration and keeps at most one default
 * outbound account in a set. New, Reconstitute and Update all pass through Build, so the same
 * rules hold however the settings arrive. Changes to settings and the outcomes of registration
 * queue events in pending_, which the caller collects with DrainEvents; the two Begin steps change
 * the phase silently. The functions at the end work on pointers to the caller's accounts and
 * report which ones they changed.
 */
#include "domain/vorsa/account/account.hpp"

#include <algorithm>
#include <array>

#include "base/format.hpp"
#include "base/text.hpp"
#include "domain/shared/ulid/ulid.hpp"

namespace tovu::account {
namespace {

// String uses the numeric value of a RegPhase as the index, so the order here must follow the
// enum.
constexpr std::array<std::string_view, 5> kPhaseNames = {
    "unregistered", "registering", "registered", "failed", "deregistering",
};

// Names are lower-cased before the lookup, so entries here must be lower case.
constexpr std::array<std::string_view, 5> kKnownCodecs = {
    "opus", "pcmu", "pcma", "g722", "telephone-event",
};

using base::ToLowerAscii;
using base::TrimSpace;

// An address without a port counts as using the usual one for its transport, so "sip:a@h" over TLS
// gives 5061 and over UDP or TCP 5060.
int EffectivePort(const SipAccount& a) {
  if (a.AOR().Port() != 0) return a.AOR().Port();
  return a.Transport() == TransportTls ? 5061 : 5060;
}

// The id breaks ties between equal creation times, so the order does not depend on how the caller
// listed the accounts.
bool OlderThan(const SipAccount* a, const SipAccount* b) {
  if (a->CreationTime() != b->CreationTime()) return a->CreationTime() < b->CreationTime();
  return a->ID().String() < b->ID().String();  // std::string compares as unsigned bytes
}

template <class P>
std::vector<P> SortOldestFirst(const std::vector<P>& accounts) {
  std::vector<P> out;
  out.reserve(accounts.size());
  for (P a : accounts) {
    // Null entries are dropped before sorting because OlderThan dereferences both sides; callers
    // can loop over the result without a null check.
    if (a != nullptr) out.push_back(a);
  }
  std::stable_sort(out.begin(), out.end(), [](P a, P b) { return OlderThan(a, b); });
  return out;
}

}  // namespace

// ---- Value objects ----

base::Result<ID> ParseID(std::string_view text) {
  if (auto ok = ulid::ParseStrict(text); !ok) {
    return base::Fail(base::Errorf("{}: account id {}: {}", ErrValidation, base::Quote(text), ok.error()));
  }
  return ID(std::string(text));
}

// Returns one of the three constants rather than the caller's spelling, so "TLS" yields
// TransportTls and later comparisons need no folding.
base::Result<Transport> ParseTransport(std::string_view text) {
  const std::string lower = ToLowerAscii(text);
  for (const Transport* t : {&TransportUdp, &TransportTcp, &TransportTls}) {
    if (lower == t->String()) return *t;
  }
  return base::Fail(base::Errorf("{}: transport {} (want udp|tcp|tls)", ErrValidation, base::Quote(text)));
}

base::Result<SecretRef> NewSecretRef(std::string_view text) {
  if (text.empty()) return base::Fail(base::Errorf("{}: empty secret ref", ErrValidation));
  if (text.size() > kMaxSecretRefBytes || text.find_first_of(" \t\n") != std::string_view::npos) {
    return base::Fail(base::Errorf("{}: malformed secret ref {}", ErrValidation, base::Quote(text)));
  }
  return SecretRef(std::string(text));
}

base::Result<CodecPolicy> NewCodecPolicy(const std::vector<std::string>& names, int ptimeMs) {
  if (names.empty()) {
    return base::Fail(base::Errorf("{}: codec policy needs at least one codec", ErrValidation));
  }
  // Zero means no choice was made and becomes 20. This must come before the check below, which
  // would refuse 0.
  if (ptimeMs == 0) ptimeMs = 20;
  if (ptimeMs != 10 && ptimeMs != 20 && ptimeMs != 30 && ptimeMs != 40) {
    return base::Fail(base::Errorf("{}: ptime {} (want 10|20|30|40)", ErrValidation, ptimeMs));
  }
  auto codecs = std::make_shared<std::vector<std::string>>();
  for (const std::string& name : names) {
    std::string norm = ToLowerAscii(TrimSpace(name));
    if (std::find(kKnownCodecs.begin(), kKnownCodecs.end(), norm) == kKnownCodecs.end()) {
      return base::Fail(base::Errorf("{}: unknown codec {}", ErrValidation, base::Quote(name)));
    }
    // Duplicates are sought among the normalised names, so "PCMU" after " pcmu " is refused. The
    // caller's order is kept.
    if (std::find(codecs->begin(), codecs->end(), norm) != codecs->end()) {
      return base::Fail(base::Errorf("{}: duplicate codec {}", ErrValidation, base::Quote(name)));
    }
    codecs->push_back(std::move(norm));
  }
  CodecPolicy p;
  p.codecs_ = std::move(codecs);
  p.ptimeMs_ = ptimeMs;
  return p;
}

base::Result<NatPolicy> NewNatPolicy(bool rport, int keepAliveSeconds, std::string_view stunServer) {
  // Zero is a valid keep-alive. The STUN server may be empty, also after trimming, and its form is
  // not checked.
  if (keepAliveSeconds < 0 || keepAliveSeconds > kMaxKeepAliveSeconds) {
    return base::Fail(base::Errorf("{}: keep-alive {}s (want 0..{})", ErrValidation, keepAliveSeconds,
                                   kMaxKeepAliveSeconds));
  }
  NatPolicy p;
  p.rport_ = rport;
  p.keepAliveSeconds_ = keepAliveSeconds;
  p.stunServer_ = std::string(TrimSpace(stunServer));
  return p;
}

std::string String(RegPhase phase) {
  const int v = static_cast<int>(phase);
  // The bounds check keeps a value cast from an unlisted number from reading past the table; 9
  // prints as "regphase(9)".
  if (v >= 0 && v < static_cast<int>(kPhaseNames.size())) return std::string(kPhaseNames[v]);
  return fmt::format("regphase({})", v);
}

RegistrationState RegistrationState::Failed(int code, std::string reason, std::optional<Time> retryAt) {
  RegistrationState s(RegPhase::Failed);
  s.code_ = code;
  s.reason_ = std::move(reason);
  s.retryAt_ = retryAt;
  return s;
}

std::string RegistrationState::String() const {
  if (phase_ == RegPhase::Registered && expiresAt_) {
    return fmt::format("registered(until {})", base::FormatRfc3339(*expiresAt_));
  }
  if (phase_ == RegPhase::Failed) return fmt::format("failed({} {})", code_, reason_);
  // The qualifier is needed: inside the class, plain String finds this member and not the free
  // function.
  return account::String(phase_);
}

// ---- The aggregate ----

base::Result<SipAccount> SipAccount::Build(account::Params p) {
  // The id and the transport are parsed again from their text because a Params can be filled field
  // by field, or left with its defaults, without passing through the parsers.
  if (auto id = ParseID(p.ID.String()); !id) return base::Fail(id.error());
  if (p.Label.empty() || p.Label.size() > static_cast<std::size_t>(kMaxLabelBytes)) {
    return base::Fail(base::Errorf("{}: label must be 1..{} chars", ErrValidation, kMaxLabelBytes));
  }
  if (p.AOR.Host().empty() || p.AOR.User().empty()) {
    return base::Fail(base::Errorf("{}: aor must be a full sip uri with user part", ErrValidation));
  }
  if (p.AuthUsername.empty()) return base::Fail(base::Errorf("{}: auth username required", ErrValidation));
  if (p.SecretRef.IsZero()) return base::Fail(base::Errorf("{}: secret ref required", ErrValidation));
  if (p.Registrar.Host().empty()) return base::Fail(base::Errorf("{}: registrar required", ErrValidation));
  if (auto t = ParseTransport(p.Transport.String()); !t) return base::Fail(t.error());
  // Zero stands for the default and has to be replaced before the range check.
  if (p.ExpiresSeconds == 0) p.ExpiresSeconds = kDefaultExpiresSeconds;
  if (p.ExpiresSeconds < kMinExpiresSeconds || p.ExpiresSeconds > kMaxExpiresSeconds) {
    return base::Fail(base::Errorf("{}: expires {}s (want {}..{})", ErrValidation, p.ExpiresSeconds,
                                   kMinExpiresSeconds, kMaxExpiresSeconds));
  }
  if (p.CodecPolicy.IsZero()) return base::Fail(base::Errorf("{}: codec policy required", ErrValidation));
  // The rule runs one way: a sips address needs TLS, but a plain sip address may use TLS too.
  if ((p.AOR.IsSecure() || p.Registrar.IsSecure()) && p.Transport != TransportTls) {
    return base::Fail(base::Errorf("{}: sips uri requires tls transport", ErrValidation));
  }
  if (p.DefaultOutbound && !p.Enabled) {
    return base::Fail(base::Errorf("{}: a disabled account cannot be the default outbound", ErrValidation));
  }
  // No proxy is expressed by an absent optional. A present but empty one is refused, so readers
  // need to test only for presence; the voicemail number follows the same rule.
  if (p.OutboundProxy && p.OutboundProxy->Host().empty()) {
    return base::Fail(base::Errorf("{}: outbound proxy set but zero", ErrValidation));
  }
  if (p.VoicemailNumber && p.VoicemailNumber->IsZero()) {
    return base::Fail(base::Errorf("{}: voicemail number set but zero", ErrValidation));
  }

  // Nothing is built until every check has passed. The moves empty only Build's own copy of the
  // parameters. Registration state and pending events are not part of Params, so the new account
  // starts with fresh ones.
  SipAccount a;
  a.id_ = std::move(p.ID);
  a.label_ = std::move(p.Label);
  a.aor_ = std::move(p.AOR);
  a.authUsername_ = std::move(p.AuthUsername);
  a.secretRef_ = std::move(p.SecretRef);
  a.registrar_ = std::move(p.Registrar);
  a.outboundProxy_ = std::move(p.OutboundProxy);
  a.transport_ = std::move(p.Transport);
  a.expiresSeconds_ = p.ExpiresSeconds;
  a.codecPolicy_ = std::move(p.CodecPolicy);
  a.natPolicy_ = std::move(p.NatPolicy);
  a.voicemailNumber_ = std::move(p.VoicemailNumber);
  a.defaultOutbound_ = p.DefaultOutbound;
  a.enabled_ = p.Enabled;
  a.creationTime_ = p.CreationTime;
  a.lastChangeTime_ = p.LastChangeTime;
  return a;
}

base::Result<SipAccount> SipAccount::New(const account::Params& params, Time now) {
  auto built = Build(params);
  if (!built) return built;
  // Both times are set to now, whatever the parameters held. A refused account returns earlier and
  // queues nothing.
  built->creationTime_ = now;
  built->lastChangeTime_ = now;
  built->pending_.push_back(std::make_shared<EventAccountCreated>(built->id_, now));
  return built;
}

// Applies the same checks as New but keeps the times from the parameters and queues no event,
// since loading an account is not a change.
base::Result<SipAccount> SipAccount::Reconstitute(const account::Params& params) { return Build(params); }

// The inverse of Build for the settings. Registration state and pending events are left out, so an
// account rebuilt from these parameters begins again with a fresh registration state.
account::Params SipAccount::Params() const {
  account::Params p;
  p.ID = id_;
  p.Label = label_;
  p.AOR = aor_;
  p.AuthUsername = authUsername_;
  p.SecretRef = secretRef_;
  p.Registrar = registrar_;
  p.OutboundProxy = outboundProxy_;
  p.Transport = transport_;
  p.ExpiresSeconds = expiresSeconds_;
  p.CodecPolicy = codecPolicy_;
  p.NatPolicy = natPolicy_;
  p.VoicemailNumber = voicemailNumber_;
  p.DefaultOutbound = defaultOutbound_;
  p.Enabled = enabled_;
  p.CreationTime = creationTime_;
  p.LastChangeTime = lastChangeTime_;
  return p;
}

base::Status SipAccount::Update(const account::Params& params, Time now) {
  if (params.ID != id_) {
    return base::Fail(base::Errorf("{}: account id {} cannot change to {}", ErrValidation, id_.String(),
                                   params.ID.String()));
  }
  // The replacement is checked in full before this account is touched, so a refused update leaves
  // it as it was, queue included.
  auto built = Build(params);
  if (!built) return base::Fail(built.error());
  // The creation time in the parameters is ignored. Registration state and undrained events move
  // over as well; otherwise the assignment below would replace them with the fresh ones from
  // Build, and a registered account would lose its state through a mere change of label.
  built->creationTime_ = creationTime_;
  built->lastChangeTime_ = now;
  built->regState_ = std::move(regState_);
  built->pending_ = std::move(pending_);
  *this = std::move(*built);
  // Queued after the assignment, so it lands behind the events carried over. Unlike the setters
  // below, Update records an event even when no value differs.
  pending_.push_back(std::make_shared<EventAccountUpdated>(id_, now));
  return {};
}

void SipAccount::SetEnabled(bool enabled, Time now) {
  // Setting the current value changes nothing: no event and no new change time.
  if (enabled == enabled_) return;
  enabled_ = enabled;
  // Keeps Build's rule that a disabled account is not the default. One event covers both changes,
  // and enabling the account again does not bring the flag back.
  if (!enabled) defaultOutbound_ = false;
  lastChangeTime_ = now;
  pending_.push_back(std::make_shared<EventAccountUpdated>(id_, now));
}

base::Status SipAccount::SetDefaultOutbound(bool flag, Time now) {
  // Only setting the flag can fail. Clearing it succeeds on a disabled account too, which
  // EnsureOneDefault and MakeDefault rely on when they drop the result.
  if (flag && !enabled_) {
    return base::Fail(base::Errorf("{}: a disabled account cannot be the default outbound", ErrValidation));
  }
  if (flag == defaultOutbound_) return {};
  defaultOutbound_ = flag;
  lastChangeTime_ = now;
  pending_.push_back(std::make_shared<EventAccountUpdated>(id_, now));
  return {};
}

base::Error SipAccount::Refuse(std::string_view op) const {
  return base::Errorf("account {}: {}: {} (state={})", id_.String(), op, ErrInvalidState, regState_.String());
}

base::Status SipAccount::BeginRegistration() {
  const RegPhase p = regState_.Phase();
  // Refused while registering or deregistering is under way. A registered account may begin again,
  // which drops its stored expiry until the next confirmation.
  if (p != RegPhase::Unregistered && p != RegPhase::Registered && p != RegPhase::Failed) {
    return base::Fail(Refuse("begin registration"));
  }
  regState_ = account::RegistrationState(RegPhase::Registering);
  return {};
}

base::Status SipAccount::ConfirmRegistered(Time expiresAt, Time now) {
  const RegPhase p = regState_.Phase();
  // Registered is accepted too, so a renewal can move the expiry without a new BeginRegistration.
  if (p != RegPhase::Registering && p != RegPhase::Registered) return base::Fail(Refuse("confirm registered"));
  // Starting from a new state leaves no code, reason or retry time from an earlier failure. The
  // change time stays as it is here, as in the other registration steps; now goes only into the
  // event.
  account::RegistrationState s(RegPhase::Registered);
  s.expiresAt_ = expiresAt;
  regState_ = std::move(s);
  pending_.push_back(std::make_shared<EventAccountRegistered>(id_, expiresAt, now));
  return {};
}

base::Status SipAccount::FailRegistration(int code, std::string reason, std::optional<Time> retryAt, Time now) {
  const RegPhase p = regState_.Phase();
  if (p != RegPhase::Registering && p != RegPhase::Registered) return base::Fail(Refuse("fail registration"));
  // The reason is copied here because the next line moves it into the event; swapping the two
  // lines would store a moved-from string in the state.
  regState_ = account::RegistrationState::Failed(code, reason, retryAt);
  pending_.push_back(std::make_shared<EventAccountRegistrationFailed>(id_, code, std::move(reason), retryAt, now));
  return {};
}

base::Status SipAccount::BeginDeregistration() {
  // An account that is still registering cannot start this step, but ConfirmUnregistered takes it
  // back to unregistered from any phase.
  if (regState_.Phase() != RegPhase::Registered) return base::Fail(Refuse("begin deregistration"));
  regState_ = account::RegistrationState(RegPhase::Deregistering);
  return {};
}

void SipAccount::ConfirmUnregistered(Time now) {
  // A repeated confirmation is silent, so listeners get one event for each return to unregistered.
  if (regState_.Phase() == RegPhase::Unregistered) return;
  regState_ = account::RegistrationState();
  pending_.push_back(std::make_shared<EventAccountUnregistered>(id_, now));
}

std::vector<EventPtr> SipAccount::DrainEvents() {
  std::vector<EventPtr> out;
  // The swap empties the queue, so each event is handed out once, in the order recorded.
  out.swap(pending_);
  return out;
}

// ---- Rules over a set of accounts ----

std::vector<SipAccount*> OldestFirst(const std::vector<SipAccount*>& accounts) {
  return SortOldestFirst(accounts);
}

std::vector<const SipAccount*> OldestFirst(const std::vector<const SipAccount*>& accounts) {
  return SortOldestFirst(accounts);
}

// Returns the oldest match if several accounts carry the flag, and null if none does or the set is
// empty. The result points to one of the caller's accounts.
const SipAccount* DefaultOutbound(const std::vector<const SipAccount*>& accounts) {
  for (const SipAccount* a : OldestFirst(accounts)) {
    if (a->Enabled() && a->DefaultOutbound()) return a;
  }
  return nullptr;
}

SipAccount* DefaultOutbound(const std::vector<SipAccount*>& accounts) {
  for (SipAccount* a : OldestFirst(accounts)) {
    if (a->Enabled() && a->DefaultOutbound()) return a;
  }
  return nullptr;
}

// Keeps the oldest enabled default and clears the others, or picks the oldest enabled account if
// there is none. With A, B, C from oldest to newest, all enabled and B and C flagged, B stays, C
// is cleared and {C} is returned; with none flagged, A is set and {A} is returned. Without an
// enabled account there is no default afterwards.
std::vector<SipAccount*> EnsureOneDefault(const std::vector<SipAccount*>& accounts, Time now) {
  std::vector<SipAccount*> changed;
  const std::vector<SipAccount*> ordered = OldestFirst(accounts);
  SipAccount* keeper = nullptr;
  for (SipAccount* a : ordered) {
    // The keeper test matters when the same pointer is listed twice: the second visit would
    // otherwise clear the flag just kept.
    if (!a->DefaultOutbound() || a == keeper) continue;
    if (keeper == nullptr && a->Enabled()) {
      keeper = a;
      continue;
    }
    (void)a->SetDefaultOutbound(false, now);  // clearing never fails
    changed.push_back(a);
  }
  if (keeper != nullptr) return changed;
  for (SipAccount* a : ordered) {
    if (!a->Enabled()) continue;
    (void)a->SetDefaultOutbound(true, now);  // enabled: cannot fail
    changed.push_back(a);
    break;
  }
  return changed;
}

base::Result<std::vector<SipAccount*>> MakeDefault(const std::vector<SipAccount*>& accounts,
                                                   const account::ID& id, Time now) {
  // The account is found and checked before any flag changes, so a failure leaves the whole set
  // untouched.
  SipAccount* chosen = nullptr;
  for (SipAccount* a : accounts) {
    if (a != nullptr && a->ID() == id) {
      chosen = a;
      break;
    }
  }
  if (chosen == nullptr) {
    return base::Fail(base::Errorf("{}: account {} is not in the set", ErrValidation, id.String()));
  }
  if (!chosen->Enabled()) {
    return base::Fail(base::Errorf("{}: a disabled account cannot be the default outbound", ErrValidation));
  }
  std::vector<SipAccount*> changed;
  // The other flags are cleared before the chosen one is set, so two accounts are not the default
  // at once. The chosen account comes last in the result, and is missing from it if it was already
  // the default; the result is then empty when no other flag had to be cleared.
  for (SipAccount* a : OldestFirst(accounts)) {
    if (a == chosen || !a->DefaultOutbound()) continue;
    (void)a->SetDefaultOutbound(false, now);
    changed.push_back(a);
  }
  if (!chosen->DefaultOutbound()) {
    (void)chosen->SetDefaultOutbound(true, now);
    changed.push_back(chosen);
  }
  return changed;
}

bool SameAddress(const SipAccount* a, const SipAccount* b) {
  // A null matches nothing, not even another null.
  if (a == nullptr || b == nullptr) return false;
  // The scheme is not compared, only user, host and effective port. Over UDP "sip:a@h" matches
  // "sip:a@h:5060", but the same text over TLS counts as port 5061 and does not.
  return a->AOR().User() == b->AOR().User() && a->AOR().Host() == b->AOR().Host() &&
         EffectivePort(*a) == EffectivePort(*b);
}

}  // namespace tovu::account
