/*
 * Keeps stored SIP accounts, their passwords and their running lines in step. A form passes
 * through Normalise and SipAccount::New, Repeats refuses a second account for the same address,
 * and the save runs inside Tx; events, the cached default id and the line follow once it has held.
 * Methods that change stored accounts hold mu_ throughout the change. Registration results take
 * another path: OnRegistrationStateChanged keeps live states in reg_ under regMu_ and does not
 * write them to the repository.
 */
#include "application/vorsa/accounts/accounts.hpp"

#include <algorithm>
#include <string>

#include "base/format.hpp"
#include "base/text.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"

namespace tovu::accounts {

namespace sport = shared::port;
namespace vport = vorsa::port;
using account::SipAccount;

namespace {

constexpr std::string_view kRefPrefix = "qiv/sip/account/";
// Stands in for an id where a form is checked without being stored.
constexpr std::string_view kPlaceholderID = "00000000000000000000000000";
constexpr int kDefaultKeepAliveSeconds = 25;

// Only s is lowered, so prefix must be given in lower case: "SIPS:host" matches "sips:", but a
// prefix "SIPS:" would match nothing.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ToLowerAscii(s.substr(0, prefix.size())) == prefix;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

base::Error KeyringError(const base::Error& err) { return base::Errorf("accounts: keyring: {}", err); }

// Wraps ErrNotFound, so callers handle a malformed id like an account that does not exist.
base::Error BadID() { return base::Errorf("{}: account id", sport::ErrNotFound); }

// The pointers lead into the caller's vector, which must not grow or go away while they are in
// use.
std::vector<SipAccount*> Pointers(std::vector<SipAccount>& all) {
  std::vector<SipAccount*> out;
  out.reserve(all.size());
  for (auto& a : all) out.push_back(&a);
  return out;
}

}  // namespace

std::string SecretRefFor(std::string_view accountID) { return std::string(kRefPrefix) + std::string(accountID); }

// Splits a typed scheme off the server. "SIPS:pbx.example" with transport "udp" gives
// "pbx.example" and "tls", since the secure scheme overrides the chosen transport; with "sip:" or
// no scheme the choice stays.
std::pair<std::string, std::string> ServerScheme(std::string_view server, std::string_view transport) {
  if (HasPrefixFold(server, "sips:")) return {std::string(server.substr(5)), "tls"};
  if (HasPrefixFold(server, "sip:")) return {std::string(server.substr(4)), std::string(transport)};
  return {std::string(server), std::string(transport)};
}

// The cached id starts as an empty string, not a null pointer, because DefaultID dereferences it
// even before the first Refresh.
Service::Service(Deps deps) : deps_(std::move(deps)), defaultID_(std::make_shared<const std::string>()) {}

// ---------------------------------------------------------------- reading

base::Result<std::vector<SipAccount>> Service::List(const Context& ctx) const { return deps_.Repo->List(ctx); }

base::Result<SipAccount> Service::ByID(const Context& ctx, std::string_view id) const {
  auto parsed = account::ParseID(base::TrimSpace(id));
  if (!parsed) return base::Fail(BadID());
  return deps_.Repo->ByID(ctx, *parsed);
}

// An empty optional means that no account qualifies, which is not an error. The chosen account is
// copied out, as the pointers lead into the local list.
base::Result<std::optional<SipAccount>> Service::Default(const Context& ctx) const {
  auto all = deps_.Repo->List(ctx);
  if (!all) return base::Fail(all.error());
  std::vector<const SipAccount*> ptrs;
  for (const auto& a : *all) ptrs.push_back(&a);
  if (const SipAccount* d = account::DefaultOutbound(ptrs)) return std::optional<SipAccount>(*d);
  return std::optional<SipAccount>();
}

// The loaded shared pointer keeps the string alive until it is copied, even if SetDefaultID swaps
// in another meanwhile.
std::string Service::DefaultID() const { return *defaultID_.load(); }

void Service::SetDefaultID(std::string id) { defaultID_.store(std::make_shared<const std::string>(std::move(id))); }

// A failed read keeps the id cached before; a successful one that finds no default clears it to an
// empty string.
void Service::Refresh(const Context& ctx) {
  auto d = Default(ctx);
  if (!d) {
    deps_.Log.Warn("accounts: default refresh failed", {{"err", d.error()}});
    return;
  }
  SetDefaultID(*d ? (*d)->ID().String() : std::string());
}

// Takes a form through the same Normalise and SipAccount::New as a real creation, but stores
// nothing. It does not look for repeats or ask for a password, so a form that passes here can
// still be refused by Create.
base::Status Service::Check(const Input& in) const {
  account::ID id{std::string(kPlaceholderID)};
  auto ref = account::NewSecretRef(SecretRefFor(id.String()));
  if (!ref) return base::Fail(ref.error());
  auto params = Normalise(id, *ref, in);
  if (!params) return base::Fail(params.error());
  auto built = SipAccount::New(*params, Now());
  if (!built) return base::Fail(built.error());
  return {};
}

// ---------------------------------------------------------------- shared steps

base::Result<account::Params> Service::Normalise(const account::ID& id, const account::SecretRef& ref,
                                                 const Input& in) const {
  // Leaves Enabled and DefaultOutbound untouched, because the form does not carry them; callers
  // set them on the result where they matter.
  const std::string user = Trimmed(in.User);
  auto [server, transportText] = ServerScheme(base::TrimSpace(in.Server), in.Transport);

  account::Params p;
  p.ID = id;
  p.SecretRef = ref;
  auto aor = sipuri::Parse("sip:" + user + "@" + server);
  if (!aor) return base::Fail(base::Errorf("{}: aor: {}", account::ErrValidation, aor.error()));
  p.AOR = *aor;
  auto registrar = sipuri::Parse("sip:" + server);
  if (!registrar) return base::Fail(base::Errorf("{}: registrar: {}", account::ErrValidation, registrar.error()));
  p.Registrar = *registrar;

  std::string transport = base::ToLowerAscii(base::TrimSpace(transportText));
  // Only a blank choice without a "sips:" server gets here empty, since that scheme has already
  // set "tls".
  if (transport.empty()) transport = "udp";
  auto tr = account::ParseTransport(transport);
  if (!tr) return base::Fail(tr.error());
  p.Transport = *tr;

  auto codecs = account::NewCodecPolicy({"pcmu", "pcma"}, 20);
  if (!codecs) return base::Fail(codecs.error());
  p.CodecPolicy = *codecs;

  // Zero and negative values count as not given and become 25, so only the upper bound is left to
  // check.
  int keepAlive = in.KeepAliveSeconds < 1 ? kDefaultKeepAliveSeconds : in.KeepAliveSeconds;
  if (keepAlive > account::kMaxKeepAliveSeconds) {
    return base::Fail(base::Errorf("{}: keep-alive {}s (want 0..3600)", account::ErrValidation, keepAlive));
  }
  auto nat = account::NewNatPolicy(true, keepAlive, in.StunServer);
  if (!nat) return base::Fail(nat.error());
  p.NatPolicy = *nat;

  std::string proxy = Trimmed(in.OutboundProxy);
  if (!proxy.empty()) {
    // A bare host gets a scheme, so "proxy.example" is parsed as "sip:proxy.example".
    if (!proxy.starts_with("sip:") && !proxy.starts_with("sips:")) proxy = "sip:" + proxy;
    auto parsed = sipuri::Parse(proxy);
    if (!parsed) return base::Fail(base::Errorf("{}: outbound proxy: {}", account::ErrValidation, parsed.error()));
    p.OutboundProxy = *parsed;
  }

  const std::string voicemail = Trimmed(in.VoicemailNumber);
  if (!voicemail.empty()) {
    auto parsed = dialstring::Parse(voicemail);
    if (!parsed) return base::Fail(base::Errorf("{}: voicemail number: {}", account::ErrValidation, parsed.error()));
    p.VoicemailNumber = *parsed;
  }

  p.Label = Trimmed(in.Label);
  if (p.Label.empty()) p.Label = user;
  p.AuthUsername = Trimmed(in.AuthUser);
  if (p.AuthUsername.empty()) p.AuthUsername = user;
  p.ExpiresSeconds = in.ExpiresSeconds;
  return p;
}

// Compares the candidate with every stored account but itself, so an update that keeps its address
// is not a repeat. The error carries the id and label of the account already there, which lets a
// caller point to it.
base::Status Service::Repeats(const Context& ctx, const SipAccount& candidate) const {
  auto all = deps_.Repo->List(ctx);
  if (!all) return base::Fail(all.error());
  for (const auto& a : *all) {
    if (a.ID() == candidate.ID() || !account::SameAddress(&a, &candidate)) continue;
    return base::Fail(base::Errorf("{}: {} ({})", ErrDuplicateAccount, a.Label(), a.ID().String())
                          .WithPayload(DuplicateError{a.ID().String(), a.Label()}));
  }
  return {};
}

// Without a unit of work, fn runs directly on ctx: writes made before a failure then stay, as
// nothing rolls them back.
base::Status Service::Tx(const Context& ctx, const sport::UnitOfWork::TxFunc& fn) {
  if (deps_.UoW) return deps_.UoW->WithinTx(ctx, fn);
  return fn(ctx);
}

// Saves one account together with the other accounts whose default flag must move because of it.
// Call it inside Tx, since it may write several records that have to hold together.
base::Status Service::SaveWithDefault(const Context& ctx, SipAccount& changed) {
  auto listed = deps_.Repo->List(ctx);
  if (!listed) return base::Fail(listed.error());
  std::vector<SipAccount> set = std::move(*listed);
  auto it = std::find_if(set.begin(), set.end(), [&](const SipAccount& a) { return a.ID() == changed.ID(); });
  if (it != set.end()) {
    *it = changed;
  } else {
    set.push_back(changed);
    // push_back may move the elements, so the iterator is taken again, and the pointers below are
    // made only once the vector has stopped growing.
    it = set.end() - 1;
  }
  SipAccount* mine = &*it;
  const auto moved = account::EnsureOneDefault(Pointers(set), Now());
  // EnsureOneDefault returns the accounts it altered. The changed account may not be among them
  // but still has to be saved for its own changes; when it is among them, it must not be saved
  // twice.
  const bool among = std::find(moved.begin(), moved.end(), mine) != moved.end();

  // Never two defaults stored at once: a default that is kept is saved after
  // the others lost their flag; one that loses it, before another gains it.
  std::vector<const SipAccount*> order;
  if (!among && !mine->DefaultOutbound()) order.push_back(mine);
  order.insert(order.end(), moved.begin(), moved.end());
  if (!among && mine->DefaultOutbound()) order.push_back(mine);
  for (const SipAccount* a : order) {
    if (auto st = deps_.Repo->Save(ctx, *a); !st) return st;
  }
  // Hands the final state back, so the caller sees the settled default flag and Publish can drain
  // the events recorded on this copy.
  changed = std::move(*mine);
  return {};
}

// Call it only after the save has succeeded, or subscribers would hear of a change that was rolled
// back. Events are drained even without a bus, so they do not pile up on the account.
void Service::Publish(SipAccount& a) {
  auto events = a.DrainEvents();
  if (!deps_.Bus) return;
  for (auto& e : events) deps_.Bus->Publish(std::move(e));
}

// A refused registration comes back wrapped in ErrLineNotStarted. By then the account is already
// stored, and that sentinel lets callers tell "saved, but the line is down" from a failed change;
// Restore depends on it.
base::Status Service::Start(const Context& ctx, const SipAccount& a) {
  const auto snap = vport::SnapshotOf(a);
  if (auto st = deps_.Lines->Register(ctx, snap); !st) {
    if (deps_.Refused) deps_.Refused(a.ID().String(), st.error());
    return base::Fail(base::Errorf("{}: {}", ErrLineNotStarted, st.error()));
  }
  // The line can work without the message-waiting subscription, so its failure is logged and the
  // start still succeeds.
  if (auto st = deps_.Lines->SubscribeMWI(ctx, snap); !st) {
    deps_.Log.Warn("accounts: mwi subscribe failed", {{"account", a.ID().String()}, {"err", st.error()}});
  }
  return {};
}

// A failure is only logged, so that a line that cannot unregister does not block an update, a
// deletion or a switch-off.
void Service::Stop(const Context& ctx, const account::ID& id) {
  if (auto st = deps_.Lines->Unregister(ctx, id.String()); !st) {
    deps_.Log.Warn("accounts: unregister failed", {{"account", id.String()}, {"err", st.error()}});
  }
}

// ---------------------------------------------------------------- changing

Created Service::CreateLocked(const Context& ctx, const account::ID& id, const account::SecretRef& ref,
                              bool storePassword, bool enabled, const Input& in) {
  // The caller must hold mu_, so that no other change slips in between the check for repeats and
  // the save. An empty id in the result means nothing was stored; an id together with an error
  // means the account exists but its line did not start.
  auto params = Normalise(id, ref, in);
  if (!params) return {{}, base::Fail(params.error())};
  params->Enabled = enabled;
  auto made = SipAccount::New(*params, Now());
  if (!made) return {{}, base::Fail(made.error())};
  SipAccount a = std::move(*made);
  if (auto st = Repeats(ctx, a); !st) return {{}, st};

  // The password goes in before the record, so a stored account does not lack it. The secret store
  // is not part of the transaction, so a failed save has to delete the entry by hand.
  if (storePassword) {
    if (auto st = deps_.Secrets->Put(ref.String(), in.Password); !st) return {{}, base::Fail(KeyringError(st.error()))};
  }
  if (auto st = Tx(ctx, [&](const Context& c) { return SaveWithDefault(c, a); }); !st) {
    if (storePassword) (void)deps_.Secrets->Delete(ref.String());
    return {{}, st};
  }
  Publish(a);
  Refresh(ctx);
  if (!a.Enabled()) return {id.String(), {}};
  return {id.String(), Start(ctx, a)};
}

Created Service::Create(const Context& ctx, const Input& in) {
  if (in.Password.empty()) return {{}, base::Fail(ErrPasswordRequired)};
  std::lock_guard lock(mu_);
  account::ID id{deps_.IDs->NewID()};
  auto ref = account::NewSecretRef(SecretRefFor(id.String()));
  if (!ref) return {{}, base::Fail(ref.error())};
  return CreateLocked(ctx, id, *ref, true, true, in);
}

// The reference names a secret kept by someone else, so in.Password is not stored and a failed
// save leaves that secret alone.
Created Service::CreateWithSecretRef(const Context& ctx, std::string_view refText, const Input& in) {
  auto ref = account::NewSecretRef(refText);
  if (!ref) return {{}, base::Fail(ref.error())};
  std::lock_guard lock(mu_);
  account::ID id{deps_.IDs->NewID()};
  return CreateLocked(ctx, id, *ref, false, true, in);
}

base::Status Service::Update(const Context& ctx, std::string_view idText, const Input& in) {
  std::lock_guard lock(mu_);
  auto found = ByID(ctx, idText);
  if (!found) return base::Fail(found.error());
  SipAccount a = std::move(*found);
  (void)a.DrainEvents();  // a store may hand back what an earlier change recorded
  // The id and the secret reference come from the stored account, so an edit does not move the
  // password to another entry.
  auto params = Normalise(a.ID(), a.SecretRef(), in);
  if (!params) return base::Fail(params.error());
  // Both flags are carried over from the stored account. Without this, every edit would reset them
  // to the defaults of Params.
  params->Enabled = a.Enabled();
  params->DefaultOutbound = a.DefaultOutbound();
  // Built only to validate the form and to compare addresses before the loaded account is touched;
  // a.Update then applies the same params to the record that is saved.
  auto fresh = SipAccount::New(*params, Now());
  if (!fresh) return base::Fail(fresh.error());
  if (auto st = Repeats(ctx, *fresh); !st) return st;
  if (auto st = a.Update(*params, Now()); !st) return st;

  // The new password is written only after the save, inside the same
  // transaction, and the old one is put back when anything fails after it:
  // a failed update never leaves a changed password behind.
  const std::string& ref = a.SecretRef().String();
  const bool newPassword = !in.Password.empty();
  std::optional<std::string> old;  // the password to put back
  bool oldKnown = false;           // whether "old" is the truth (absent or read)
  if (newPassword) {
    auto got = deps_.Secrets->Get(ref);
    if (got) {
      old = *got;
      oldKnown = true;
    } else {
      // An absent entry is a known state, and undoing then means deleting. After any other read
      // error the old value is unknown, so the rollback leaves the store alone rather than delete
      // a password that may be there.
      oldKnown = base::Is(got.error(), sport::ErrNotFound);
    }
  }
  bool wrote = false;
  auto st = Tx(ctx, [&](const Context& c) -> base::Status {
    if (auto saved = deps_.Repo->Save(c, a); !saved) return saved;
    if (!newPassword) return {};
    // Set before the Put, so a write that reports failure is undone as well, in case it took
    // effect.
    wrote = true;
    if (auto put = deps_.Secrets->Put(ref, in.Password); !put) return base::Fail(KeyringError(put.error()));
    return {};
  });
  if (!st) {
    if (wrote && oldKnown) {
      auto back = old ? deps_.Secrets->Put(ref, *old) : deps_.Secrets->Delete(ref);
      // With no old password, ErrNotFound from Delete means the entry is already absent, which is
      // the state wanted, so it gives no warning.
      if (!back && !(!old && base::Is(back.error(), sport::ErrNotFound))) {
        deps_.Log.Warn("accounts: keyring restore failed", {{"account", a.ID().String()}, {"err", back.error()}});
      }
    }
    return st;
  }
  Publish(a);
  if (!a.Enabled()) return {};
  // The running line still uses the old data, so it is taken down and registered again from the
  // new snapshot. A disabled account has returned above and gets neither step.
  Stop(ctx, a.ID());
  return Start(ctx, a);
}

base::Status Service::Delete(const Context& ctx, std::string_view idText) {
  std::lock_guard lock(mu_);
  auto found = ByID(ctx, idText);
  if (!found) return base::Fail(found.error());
  const SipAccount& a = *found;
  Stop(ctx, a.ID());
  // The deletion and the choice of a new default among the remaining accounts commit together, so
  // a failure in either leaves both undone.
  auto st = Tx(ctx, [&](const Context& c) -> base::Status {
    if (auto del = deps_.Repo->Delete(c, a.ID()); !del) return del;
    auto rest = deps_.Repo->List(c);
    if (!rest) return base::Fail(rest.error());
    for (SipAccount* changed : account::EnsureOneDefault(Pointers(*rest), Now())) {
      if (auto saved = deps_.Repo->Save(c, *changed); !saved) return saved;
    }
    return {};
  });
  if (!st) return st;
  // The password goes only after the commit, so a deletion that is rolled back still has it. An
  // entry already absent is fine, and other failures are logged because the account itself is
  // gone.
  if (auto del = deps_.Secrets->Delete(a.SecretRef().String()); !del && !base::Is(del.error(), sport::ErrNotFound)) {
    deps_.Log.Warn("accounts: keyring delete failed", {{"account", a.ID().String()}, {"err", del.error()}});
  }
  Refresh(ctx);
  return {};
}

base::Status Service::SetEnabled(const Context& ctx, std::string_view idText, bool enabled) {
  std::lock_guard lock(mu_);
  auto found = ByID(ctx, idText);
  if (!found) return base::Fail(found.error());
  SipAccount a = std::move(*found);
  (void)a.DrainEvents();  // a store may hand back what an earlier change recorded
  a.SetEnabled(enabled, Now());
  // Switching an account on or off can move the default, hence SaveWithDefault here and the
  // Refresh after it.
  if (auto st = Tx(ctx, [&](const Context& c) { return SaveWithDefault(c, a); }); !st) return st;
  Publish(a);
  Refresh(ctx);
  // The flag is stored before the line is touched. An error from Start therefore leaves the
  // account enabled, and StartAll tries it again.
  if (enabled) return Start(ctx, a);
  Stop(ctx, a.ID());
  return {};
}

base::Status Service::SetDefault(const Context& ctx, std::string_view idText) {
  std::lock_guard lock(mu_);
  auto id = account::ParseID(base::TrimSpace(idText));
  if (!id) return base::Fail(BadID());
  auto st = Tx(ctx, [&](const Context& c) -> base::Status {
    auto all = deps_.Repo->List(c);
    if (!all) return base::Fail(all.error());
    // Checked first, so an unknown id gives ErrNotFound whatever MakeDefault would report for it.
    if (std::none_of(all->begin(), all->end(), [&](const SipAccount& a) { return a.ID() == *id; })) {
      return base::Fail(base::Errorf("account {}: {}", id->String(), sport::ErrNotFound));
    }
    // Returns the accounts whose flag changed, both the one gaining it and any losing it, and they
    // are saved in that order within one transaction. Lines are not touched.
    auto changed = account::MakeDefault(Pointers(*all), *id, Now());
    if (!changed) return base::Fail(changed.error());
    for (SipAccount* a : *changed) {
      if (auto saved = deps_.Repo->Save(c, *a); !saved) return saved;
    }
    return {};
  });
  if (!st) return st;
  Refresh(ctx);
  return {};
}

base::Status Service::Restore(const Context& ctx, std::string_view idText, const Input& in, bool enabled) {
  // Parsed here rather than left to ByID, which reports a malformed id as ErrNotFound and would
  // send it into the creation branch below.
  auto id = account::ParseID(base::TrimSpace(idText));
  if (!id) return base::Fail(id.error());
  auto found = ByID(ctx, id->String());
  if (!found) {
    // Only a missing account may be created; after any other read error it might exist, so the
    // error is returned.
    if (!base::Is(found.error(), sport::ErrNotFound)) return base::Fail(found.error());
    if (in.Password.empty()) return base::Fail(ErrPasswordRequired);
    auto ref = account::NewSecretRef(SecretRefFor(id->String()));
    if (!ref) return base::Fail(ref.error());
    // The lock covers just this call, because the SetEnabled and Update used further down take mu_
    // themselves.
    std::lock_guard lock(mu_);
    return CreateLocked(ctx, *id, *ref, true, enabled, in).Err;
  }
  const bool wasEnabled = found->Enabled();
  // Switching off comes before the update, so Update finds a disabled account and does not restart
  // a line that is about to stop.
  if (wasEnabled && !enabled) {
    if (auto st = SetEnabled(ctx, id->String(), false); !st) return st;
  }
  auto updated = Update(ctx, id->String(), in);
  // ErrLineNotStarted means the new data was saved, so the restore goes on; any other error ends
  // it.
  if (!updated && !base::Is(updated.error(), ErrLineNotStarted)) return updated;
  // Switching on comes last, so the line starts once, with the new data. If the account was
  // enabled all along, the result of Update is returned, including a line that did not start.
  if (!wasEnabled && enabled) return SetEnabled(ctx, id->String(), true);
  return updated;
}

// ---------------------------------------------------------------- start-up

base::Result<Migrated> Service::MigrateLegacy(const Context& ctx, std::string_view legacyRef, const Legacy& legacy) {
  std::lock_guard lock(mu_);
  if (base::TrimSpace(legacy.User).empty() || base::TrimSpace(legacy.Server).empty()) return Migrated{};
  auto all = deps_.Repo->List(ctx);
  if (!all) return base::Fail(all.error());
  if (!all->empty()) return Migrated{};

  account::ID id{deps_.IDs->NewID()};
  auto ref = account::NewSecretRef(SecretRefFor(id.String()));
  if (!ref) return base::Fail(ref.error());
  const Input form{.Label = legacy.User,
                   .User = legacy.User,
                   .Server = legacy.Server,
                   .AuthUser = legacy.AuthUser,
                   .OutboundProxy = legacy.OutboundProxy,
                   .StunServer = legacy.StunServer,
                   .Transport = legacy.Transport,
                   .ExpiresSeconds = legacy.ExpiresSeconds,
                   .KeepAliveSeconds = legacy.KeepAliveSeconds,
                   .VoicemailNumber = legacy.VoicemailNumber,
                   .Password = ""};
  auto params = Normalise(id, *ref, form);
  if (!params) return base::Fail(params.error());
  params->DefaultOutbound = true;
  params->Enabled = true;
  auto made = SipAccount::New(*params, Now());
  if (!made) return base::Fail(made.error());
  SipAccount a = std::move(*made);

  bool copied = false;
  auto secret = deps_.Secrets->Get(legacyRef);
  // A missing, unreadable or empty password does not stop the migration; the account is stored
  // without one.
  if (!secret || secret->empty()) {
    deps_.Log.Warn("accounts: legacy password not found -- the migrated account asks for it",
                   {{"ref", std::string(legacyRef)}});
  } else {
    if (auto st = deps_.Secrets->Put(ref->String(), *secret); !st) return base::Fail(KeyringError(st.error()));
    copied = true;
  }
  // The list was empty, so there is no other default to settle and a plain Save is enough.
  if (auto st = Tx(ctx, [&](const Context& c) { return deps_.Repo->Save(c, a); }); !st) {
    // The next start migrates again under a new id: leave no orphan copy.
    if (copied) (void)deps_.Secrets->Delete(ref->String());
    return base::Fail(st.error());
  }
  Publish(a);
  Refresh(ctx);
  return Migrated{true, id.String()};
}

// One line that fails does not keep the others from starting. The failures are gathered into a
// single error with one "id: reason" text per line.
base::Status Service::StartAll(const Context& ctx) {
  Refresh(ctx);
  auto enabled = deps_.Repo->AllEnabled(ctx);
  if (!enabled) return base::Fail(enabled.error());
  std::vector<base::Error> failures;
  std::string text;
  for (const auto& a : *enabled) {
    auto st = Start(ctx, a);
    if (st) continue;
    deps_.Log.Warn("accounts: line did not start", {{"account", a.ID().String()}, {"err", st.error()}});
    failures.push_back(base::Errorf("{}: {}", a.ID().String(), st.error()));
    if (!text.empty()) text += "\n";
    text += failures.back().Message();
  }
  if (failures.empty()) return {};
  return base::Fail(base::Error::Wrapping(std::move(text), std::move(failures)));
}

// ---------------------------------------------------------------- registration outcomes

namespace {

// Reads three outcomes from two fields: Registered means success, not registered with a RetryAt
// means a failed attempt, and not registered without one means the line was taken down.
base::Status ApplyRegistration(SipAccount& a, account::Time now, const vport::RegStateChange& change) {
  const bool failed = !change.Registered && change.RetryAt.has_value();
  if (change.Registered || failed) {
    // The report holds only the outcome, so the attempt is begun here first, for success and
    // failure alike, before the result is recorded.
    if (auto st = a.BeginRegistration(); !st) return st;
    if (change.Registered) return a.ConfirmRegistered(change.ExpiresAt.value_or(account::Time{}), now);
    return a.FailRegistration(change.Code, change.Reason, change.RetryAt, now);
  }
  a.ConfirmUnregistered(now);
  return {};
}

}  // namespace

void Service::OnRegistrationStateChanged(const Context& ctx, const vport::RegStateChange& change) {
  auto id = account::ParseID(change.AccountID);
  if (!id) {
    deps_.Log.Warn("accounts: registration result for a bad account id", {{"account", change.AccountID}});
    return;
  }
  const bool unregistered = !change.Registered && !change.RetryAt.has_value();
  std::vector<shared::EventPtr> events;
  base::Status applied;
  {
    // This method takes regMu_ and not mu_, so a result reported while a change holds mu_ does not
    // wait for that change.
    std::unique_lock lock(regMu_);
    auto it = reg_.find(*id);
    std::optional<SipAccount> rec;
    if (it != reg_.end()) {
      // The record is taken out of the map and put back below unless it ends up unregistered, so
      // reg_ holds only accounts with a live registration state.
      rec = std::move(it->second);
      reg_.erase(it);
    } else {
      // With no live state held, the account already counts as unregistered: there is nothing to
      // record or announce.
      if (unregistered) return;
      auto stored = deps_.Repo->ByID(ctx, *id);
      base::Result<SipAccount> built =
          stored ? SipAccount::Reconstitute(stored->Params()) : base::Result<SipAccount>(base::Fail(stored.error()));
      if (!built) {
        lock.unlock();
        deps_.Log.Debug("accounts: registration result dropped", {{"account", id->String()}, {"err", built.error()}});
        return;
      }
      rec = std::move(*built);
    }
    applied = ApplyRegistration(*rec, Now(), change);
    // Drained under the lock but published after it is released, so a handler that leads back into
    // this method does not block on regMu_.
    events = rec->DrainEvents();
    if (rec->RegistrationState().Phase() != account::RegPhase::Unregistered) reg_.emplace(*id, std::move(*rec));
  }
  if (!applied) {
    deps_.Log.Warn("accounts: registration result not recorded", {{"account", id->String()}, {"err", applied.error()}});
  }
  if (!deps_.Bus) return;
  for (auto& e : events) deps_.Bus->Publish(std::move(e));
}

}  // namespace tovu::accounts
