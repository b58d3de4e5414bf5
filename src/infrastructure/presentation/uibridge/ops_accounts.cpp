// Page operations of the SIP accounts (the lines), presence and the
// first-run set-up, and the account list the page keeps in step through
// "account:listChanged". Passwords pass through here and are never logged.
#include <chrono>

#include "application/vorsa/presence/presence.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

namespace acctops {

// Bounds the whole registration test, so a server that never answers cannot keep the page waiting
// longer.
constexpr std::chrono::seconds kTestTimeout{12};
// Used for showing and answering only: the settings keep an empty number when none was chosen, and
// EchoNumberOf fills this in.
constexpr std::string_view kDefaultEchoNumber = "*43";

std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Counts code points, not bytes, so "é" is one. The loop ends only if each decoded rune has a
// width of at least 1.
std::size_t Runes(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

// True when s holds one of the ASCII characters of `chars` or, with
// blanks, any white space.
bool HasAny(std::string_view s, std::string_view chars, bool blanks) {
  while (!s.empty()) {
    const auto r = base::DecodeRune(s);
    // The range test must come before the cast: U+0140 cut down to a char would be 0x40 and pass
    // for "@".
    if ((r.rune < 0x80 && chars.find(static_cast<char>(r.rune)) != std::string_view::npos) ||
        (blanks && base::IsSpaceRune(r.rune))) {
      return true;
    }
    s.remove_prefix(r.width);
  }
  return false;
}

Result NoService(std::string code) { return FailKey(std::move(code), "error.unavailable", "unavailable in this build"); }

// The server's scheme sets or keeps the transport, which is then trimmed,
// lower-cased and "udp" when empty.
void ApplyScheme(std::string& server, std::string& transport) {
  auto [s, t] = accounts::ServerScheme(server, transport);
  server = Trim(s);
  transport = base::ToLowerAscii(base::TrimSpace(t));
  // Only an empty transport becomes "udp". Any other unknown text is kept, so that
  // ValidateAccountForm can refuse it.
  if (transport.empty()) transport = "udp";
}

// The sentence for a line that did not start.
struct LineRefusal {
  std::string Code;
  std::string Key;
};
LineRefusal LineRefusalOf(const Core& c, const base::Error& err) {
  // The sentinel is optional. Without one, a refusal over the TLS server name gets the general
  // line answer.
  const base::Sentinel* tls = c.d.TLSServerNameRefusal;
  if (tls && base::Is(err, *tls)) return {"sip_tls_name", "error.sip.tlsServerName"};
  return {"sip_line", "error.sip.lineNotStarted"};
}

// ---- accounts

Result AccountsList(Core& c) { return Ok(c.accountsPayload(c.bgCtx())); }

// Creates an account when the trimmed id is empty and updates that account otherwise. The form is
// cleaned and checked before the service is called, so a refused form changes nothing. Afterwards
// each kind of service error gets its own message key, and a success clears the old refusal mark
// and sends the page the new list.
Result SaveAccount(Core& c, std::string id, std::string label, std::string user, std::string server,
                   std::string authUser, std::string outboundProxy, std::string stunServer, std::string transport,
                   int expiresSec, int keepAliveSec, std::string voicemailNumber, std::string password) {
  if (!c.d.Accounts) return NoService("account_save");
  accounts::Input in;
  in.Label = Trim(label);
  in.User = Trim(user);
  in.Server = Trim(server);
  in.AuthUser = Trim(authUser);
  in.OutboundProxy = Trim(outboundProxy);
  in.StunServer = Trim(stunServer);
  in.Transport = std::move(transport);
  // Has to run before the check below, which accepts only the exact words udp, tcp and tls and a
  // server without its scheme.
  ApplyScheme(in.Server, in.Transport);
  in.ExpiresSeconds = expiresSec;
  in.KeepAliveSeconds = keepAliveSec;
  in.VoicemailNumber = Trim(voicemailNumber);
  in.Password = std::move(password);  // as typed
  // An empty key means the form was accepted.
  if (auto refused = ValidateAccountForm(in); !refused.Key.empty()) {
    return FailKey("account_save", refused.Key, refused.Message);
  }

  const base::Context ctx = c.bgCtx();
  id = Trim(id);
  base::Status st;
  if (id.empty()) {
    // Create hands back an id beside the error, because an account can be saved and its line still
    // not start; that id is needed to mark the new row.
    accounts::Created made = c.d.Accounts->Create(ctx, in);
    id = made.ID;
    st = made.Err;
  } else {
    st = c.d.Accounts->Update(ctx, id, in);
  }
  if (!st) {
    const base::Error& err = st.error();
    // The duplicate carries the label of the account it clashes with, which goes to the page as a
    // parameter for the message.
    if (const auto* dup = base::As<accounts::DuplicateError>(err)) {
      return FailKeyParams("account_save", "error.sip.accountDuplicate", err.Message(), {{"label", dup->Label}});
    }
    if (base::Is(err, accounts::ErrLineNotStarted)) {
      // Saved all the same: the row shows why the line is down.
      const LineRefusal why = LineRefusalOf(c, err);
      // Marked before the list is sent, so the list that goes out can already show the reason.
      c.markRefused(id, why.Key);
      c.emitAccounts(ctx);
      // Not ok, yet with the id as data: the page learns which account was saved and can go on
      // editing it instead of creating a second one.
      return Result{false, Json{{"id", id}}, ErrorBody{why.Code, why.Key, err.Message(), {}}};
    }
    if (base::Is(err, accounts::ErrPasswordRequired)) {
      return FailKey("account_save", "error.sip.passwordRequired", err.Message());
    }
    if (base::Is(err, shared::port::ErrNotFound)) return FailKey("account_save", "error.sip.accountNotFound", err.Message());
    if (base::Is(err, account::ErrValidation)) return FailKey("account_save", "error.sip.accountInvalid", err.Message());
    return c.failSave("account_save", err);
  }
  c.clearRefused(id);
  c.emitAccounts(ctx);
  bool srtpNeedsTls = false;  // calls on this account would carry required SDES keys in the clear
  {
    std::lock_guard lock(c.mu);
    // With "sdes-required", an account on udp or tcp gives true and one on tls gives false. The
    // save stands either way; this only lets the page warn.
    srtpNeedsTls = in.Transport != "tls" && c.g.mediaConfig.Srtp == "sdes-required";
  }
  return Ok(Json{{"id", id},
                 {"requiresRestart", in.Transport == "tls" && c.d.TLSServerName.empty()},
                 {"srtpNeedsTls", srtpNeedsTls}});
}

Result DeleteAccount(Core& c, std::string id) {
  if (!c.d.Accounts) return NoService("account_delete");
  const base::Context ctx = c.bgCtx();
  if (auto st = c.d.Accounts->Delete(ctx, id); !st) {
    if (base::Is(st.error(), shared::port::ErrNotFound)) {
      return FailKey("account_delete", "error.sip.accountNotFound", st.error().Message());
    }
    return Fail("account_delete", st.error());
  }
  {
    std::lock_guard lock(c.mu);
    c.g.regStates.erase(Trim(id));
  }
  c.emitAccounts(ctx);
  return Ok();
}

// Turning a line on clears an earlier refusal; turning it off drops its registration state. Both
// come before emitAccounts, so the list and the default-line hook see the new state.
Result SetAccountEnabled(Core& c, std::string id, bool enabled) {
  if (!c.d.Accounts) return NoService("account_enable");
  const base::Context ctx = c.bgCtx();
  id = Trim(id);
  if (auto st = c.d.Accounts->SetEnabled(ctx, id, enabled); !st) {
    const base::Error& err = st.error();
    // As in SaveAccount the row is marked and the list sent, but the answer has no data, since the
    // page already knows the id.
    if (base::Is(err, accounts::ErrLineNotStarted)) {
      const LineRefusal why = LineRefusalOf(c, err);
      c.markRefused(id, why.Key);
      c.emitAccounts(ctx);
      return FailKey(why.Code, why.Key, err.Message());
    }
    if (base::Is(err, shared::port::ErrNotFound)) return FailKey("account_enable", "error.sip.accountNotFound", err.Message());
    return Fail("account_enable", err);
  }
  if (enabled) {
    c.clearRefused(id);
  } else {
    std::lock_guard lock(c.mu);
    // With the entry gone, syncDefault reports the default line as not registered if this was the
    // default.
    c.g.regStates.erase(id);
  }
  c.emitAccounts(ctx);
  return Ok();
}

Result SetDefaultAccount(Core& c, std::string id) {
  if (!c.d.Accounts) return NoService("account_default");
  const base::Context ctx = c.bgCtx();
  if (auto st = c.d.Accounts->SetDefault(ctx, id); !st) {
    const base::Error& err = st.error();
    if (base::Is(err, shared::port::ErrNotFound)) return FailKey("account_default", "error.sip.accountNotFound", err.Message());
    // A validation error from SetDefault is shown to the user as the account being disabled.
    if (base::Is(err, account::ErrValidation)) return FailKey("account_default", "error.sip.defaultDisabled", err.Message());
    return Fail("account_default", err);
  }
  c.emitAccounts(ctx);
  return Ok();
}

// The stored password goes only where it went before: the stored account's
// registrar, outbound proxy, user and authentication user.
bool SameServerAndUsers(const account::SipAccount& a, const shared::port::SipConfig& form) {
  // The form holds the registrar without a scheme, so one is put in front before the two are
  // compared as parsed URIs and not as text.
  auto registrar = sipuri::Parse("sip:" + form.Registrar);
  if (!registrar || !registrar->Equal(a.Registrar())) return false;
  if (form.User != a.AOR().User()) return false;
  // An empty authentication user stands for the user itself, so leaving the field blank matches an
  // account that authenticates under its own user name.
  if ((form.AuthUser.empty() ? form.User : form.AuthUser) != a.AuthUsername()) return false;
  const auto stored = a.OutboundProxy();
  // A blank proxy matches only an account stored without one; removing the proxy would send the
  // password along another path.
  if (form.OutboundProxy.empty()) return !stored.has_value();
  std::string proxy = form.OutboundProxy;
  // "proxy.example.com" is compared as "sip:proxy.example.com", while a typed sips: stays as it
  // is.
  if (!proxy.starts_with("sip:") && !proxy.starts_with("sips:")) proxy = "sip:" + proxy;
  auto typed = sipuri::Parse(proxy);
  // A proxy that cannot be parsed, or one typed where none is stored, counts as different.
  return typed && stored && typed->Equal(*stored);
}

// Tries a registration with the values in the form, without saving them. A typed password is used
// as it is; with an empty one and an id, the stored password may serve, but only if
// SameServerAndUsers finds that it would go where it went before.
Result TestAccount(Core& c, std::string id, std::string user, std::string server, std::string authUser,
                   std::string outboundProxy, std::string stunServer, std::string transport, int expiresSec,
                   int keepAliveSec, std::string password) {
  user = Trim(user);
  auto [s, t] = accounts::ServerScheme(base::TrimSpace(server), transport);
  server = Trim(s);
  if (user.empty() || server.empty()) {
    return FailKey("sip_test", "error.sip.userServerRequired", "user and server are required");
  }
  // Anything unknown is tried over udp, where SaveAccount would refuse it.
  if (t != "udp" && t != "tcp" && t != "tls") t = "udp";
  if (!c.d.SipTest) return NoService("sip_test");

  shared::port::SipConfig form;
  form.User = user;
  form.Registrar = server;
  form.AuthUser = Trim(authUser);
  form.OutboundProxy = Trim(outboundProxy);
  form.StunServer = Trim(stunServer);
  form.Transport = t;
  form.ExpiresSec = expiresSec;
  form.KeepAliveSec = keepAliveSec;
  id = Trim(id);
  if (password.empty() && !id.empty()) {
    std::optional<account::SipAccount> stored;
    if (c.d.Accounts) {
      if (auto found = c.d.Accounts->ByID(c.bgCtx(), id)) stored = std::move(*found);
    }
    if (!stored) {
      // From here on the id's only use is to name the account whose password the test should take.
      id.clear();  // nothing stored to use: the test answers that the password is missing
    } else if (!SameServerAndUsers(*stored, form)) {
      return FailKey("sip_test", "error.sip.passwordRequired", "a password is needed to test another server or user");
    }
  }

  auto [ctx, cancel] = base::WithTimeout(c.bgCtx(), kTestTimeout);
  auto answer = c.d.SipTest(ctx, id, form, password);
  // Releases the timeout as soon as the answer is there, whether it succeeded or not.
  cancel();
  if (!answer) {
    const base::Error& err = answer.error();
    if (base::Is(err, ErrSecretMissing)) return FailKey("sip_test", "error.sip.secretMissing", err.Message());
    const base::Sentinel* tls = c.d.TLSServerNameRefusal;
    if (tls && base::Is(err, *tls)) return FailKey("sip_test", "error.sip.tlsServerName", err.Message());
    return Fail("sip_test", err);
  }
  // Ok means that the server answered, not that it accepted: a 403 comes back as ok with
  // registered false, and only 200 counts as registered.
  return Ok(Json{{"code", answer->Code}, {"reason", answer->Reason}, {"registered", answer->Code == 200}});
}

// ---- presence

Result PresenceStates(Core& c) {
  // Starts as an object, so that without a presence service the page gets {} and not null.
  Json states = Json::object();
  if (c.d.Presence) {
    for (const auto& [contact, state] : c.d.Presence->States()) states[contact] = state;
  }
  return Ok(Json{{"states", std::move(states)}});
}

Result PresenceOwn(Core& c) {
  // Without a presence service the default-made status is sent, so the answer has the same fields
  // in either case.
  application::presence::OwnStatus own;
  if (c.d.Presence) own = c.d.Presence->Own();
  return Ok(Json{{"availability", own.Availability}, {"state", own.State}, {"published", own.Published}, {"code", own.Code}});
}

// ---- first-run set-up

std::string EchoNumberOf(std::string_view stored) {
  std::string n = Trim(stored);
  return n.empty() ? std::string(kDefaultEchoNumber) : n;
}

bool ValidEchoNumber(std::string_view n) {
  // A number that begins with sip: or sips: must parse as a SIP address; everything else has to be
  // a dial string.
  if (n.starts_with("sip:") || n.starts_with("sips:")) return sipuri::Parse(n).has_value();
  return dialstring::Parse(n).has_value();
}

Result SetupState(Core& c) {
  shared::port::Settings s = shared::port::DefaultSettings();
  const base::Context ctx = c.bgCtx();
  if (c.d.Settings) {
    // If loading fails the defaults stay in use and no error is shown.
    if (auto loaded = c.d.Settings->Load(ctx)) s = *loaded;
  }
  bool hasAccounts = false;
  if (c.d.Accounts) {
    auto list = c.d.Accounts->List(ctx);
    hasAccounts = !list || !list->empty();  // a failed listing counts as having some
  }
  // The set-up is offered only when there is a settings store to remember it in, it was not
  // finished before, and no account exists.
  return Ok(Json{{"show", c.d.Settings && !s.UI.SetupDone && !hasAccounts},
                 {"done", s.UI.SetupDone},
                 {"echoNumber", EchoNumberOf(s.Vorsa.EchoTestNumber)}});
}

Result SetupFinish(Core& c) {
  if (!c.d.Settings) return FailKey("setup", "error.unavailable", "unavailable without settings");
  auto st = c.d.Settings->Update(base::Context::Background(), [](shared::port::Settings& s) { s.UI.SetupDone = true; });
  if (!st) return FailKey("setup", "toast.save.fail", st.error().Message());
  return Ok();
}

Result SetEchoTestNumber(Core& c, std::string number) {
  if (!c.d.Settings) return FailKey("echo_number", "error.unavailable", "unavailable without settings");
  number = Trim(number);
  // Empty is allowed and stored as empty. The answer then names "*43", the number that will be
  // used.
  if (!number.empty() && !ValidEchoNumber(number)) {
    return FailKey("echo_number", "error.setup.echoInvalid", "invalid echo test number");
  }
  auto st = c.d.Settings->Update(base::Context::Background(),
                                 [&](shared::port::Settings& s) { s.Vorsa.EchoTestNumber = number; });
  if (!st) return FailKey("echo_number", "toast.save.fail", st.error().Message());
  return Ok(Json{{"echoNumber", EchoNumberOf(number)}});
}

}  // namespace acctops

// Checks the fields in a fixed order and returns the first refusal; an empty one means that the
// form is fine. It expects trimmed fields and a lower-case transport, as SaveAccount prepares
// them: " bob" would fail for its blank.
FormRefusal ValidateAccountForm(const accounts::Input& f) {
  using acctops::HasAny;
  if (acctops::Runes(f.Label) > 64) return {"error.sip.labelTooLong", "label longer than 64 characters"};
  if (f.User.empty() || f.Server.empty()) return {"error.sip.userServerRequired", "user and server are required"};
  // An "@" or ";" would change the meaning of an address put together from user and server, so
  // "bob@pbx" is refused as a user.
  if (HasAny(f.User, "@;", true) || HasAny(f.Server, "@;", true)) {
    return {"error.sip.userServerInvalid", "invalid user or server"};
  }
  // A ";" is let through here, unlike in the user and server, so a proxy such as
  // "proxy.example.com;lr" passes.
  if (!f.OutboundProxy.empty() && HasAny(f.OutboundProxy, "@", true)) {
    return {"error.sip.proxyInvalid", "invalid outbound proxy"};
  }
  if (!f.StunServer.empty() && HasAny(f.StunServer, "@/", true)) return {"error.sip.stunInvalid", "invalid STUN server"};
  if (f.Transport != "udp" && f.Transport != "tcp" && f.Transport != "tls") {
    return {"error.sip.transportInvalid", "invalid transport"};
  }
  // Both ends are allowed: 60 and 3600 pass, 59 and 3601 do not. The same holds for 5 and 120
  // below.
  if (f.ExpiresSeconds < 60 || f.ExpiresSeconds > 3600) return {"error.sip.expiresRange", "expires out of range"};
  if (f.KeepAliveSeconds < 5 || f.KeepAliveSeconds > 120) return {"error.sip.keepAliveRange", "keepalive out of range"};
  if (!f.VoicemailNumber.empty() && !dialstring::Parse(f.VoicemailNumber)) {
    return {"error.sip.voicemailInvalid", "invalid voicemail number"};
  }
  return {};
}

// Tells the hook whether the default account is registered now. It is called every time, changed
// or not, and gets false when there is no default or no state is known for it.
void Core::syncDefault() {
  if (!d.OnDefaultRegistered || !d.Accounts) return;
  const std::string id = d.Accounts->DefaultID();
  bool registered = false;
  if (!id.empty()) {
    // Held only for the lookup, so the hook below runs without the lock. Callers must not hold the
    // mutex either.
    std::lock_guard lock(mu);
    auto it = g.regStates.find(id);
    registered = it != g.regStates.end() && it->second.Registered;
  }
  d.OnDefaultRegistered(registered);
}

void Core::emitAccounts(const base::Context& ctx) {
  // Comes before the window test, so the default-line hook hears of a change even while there is
  // no page to send the list to.
  syncDefault();
  if (!window()) return;
  emitEvent("account:listChanged", accountsPayload(ctx));
}

// Makes the operations above callable from the page. The quoted names are the ones the page uses,
// so renaming a function here leaves the page alone but changing a string does not.
void addAccountOps(std::vector<Op>& ops) {
  using namespace acctops;
  ops.push_back(Bind("AccountsList", &AccountsList));
  ops.push_back(Bind("SaveAccount", &SaveAccount));
  ops.push_back(Bind("DeleteAccount", &DeleteAccount));
  ops.push_back(Bind("SetAccountEnabled", &SetAccountEnabled));
  ops.push_back(Bind("SetDefaultAccount", &SetDefaultAccount));
  ops.push_back(Bind("TestAccount", &TestAccount));
  ops.push_back(Bind("PresenceStates", &PresenceStates));
  ops.push_back(Bind("PresenceOwn", &PresenceOwn));
  ops.push_back(Bind("SetupState", &SetupState));
  ops.push_back(Bind("SetupFinish", &SetupFinish));
  ops.push_back(Bind("SetEchoTestNumber", &SetEchoTestNumber));
}

}  // namespace tovu::uibridge
