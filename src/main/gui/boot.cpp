// What is settled before the SIP adapter exists: the accounts the store
// starts with, the lab password, the TLS server name and STUN server the
// adapter is built with; and the account of the settings form's trial
// registration.
#include <algorithm>

#include "base/text.hpp"
#include "main/gui/gui.hpp"

namespace tovu::gui {

namespace {

// Fixed here because the lab account's input takes no keep-alive interval from the lab settings.
constexpr int kLabKeepAliveSeconds = 25;
// Stands in when the form's expiry is below 1.
constexpr int kProbeDefaultExpires = 300;

// The host of a parsed URI without the brackets of an IPv6 address.
std::string BareHost(const sipuri::URI& uri) {
  const std::string& h = uri.Host();
  // The size test comes first because front() and back() need a non-empty string, and a lone "["
  // must not count as a pair.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// The pointers refer to elements of `all`, which must outlive the result and stay unmodified while
// it is used.
std::vector<const account::SipAccount*> Oldest(const std::vector<account::SipAccount>& all) {
  std::vector<const account::SipAccount*> ptrs;
  ptrs.reserve(all.size());
  for (const auto& a : all) ptrs.push_back(&a);
  return account::OldestFirst(ptrs);
}

// The first account, the default one first and then the enabled ones
// oldest first, that `fits`; null when none.
template <class Fits>
const account::SipAccount* FirstFitting(const std::optional<account::SipAccount>& def,
                                        const std::vector<account::SipAccount>& all, Fits fits) {
  // The default account is tested with `fits` alone, not with Enabled(). The returned pointer
  // refers into the caller's own arguments.
  if (def && fits(*def)) return &*def;
  for (const account::SipAccount* a : Oldest(all)) {
    if (a->Enabled() && fits(*a)) return a;
  }
  return nullptr;
}

}  // namespace

std::string LegacySecretName(const sport::SipConfig& sip) { return "qiv/sip/" + sip.User + "@" + sip.Registrar; }

// Returns true only when the settings account was moved in this call. Adding the lab account
// returns false, as do a failure and a store left as it was.
bool SeedAccounts(const Context& ctx, accounts::Service& accounts, const base::Logger& log,
                  const sport::SipConfig& sip, const alphaconfig::LabAccount& lab) {
  const accounts::Legacy legacy{.User = sip.User,
                                .Server = sip.Registrar,
                                .AuthUser = sip.AuthUser,
                                .OutboundProxy = sip.OutboundProxy,
                                .StunServer = sip.StunServer,
                                .Transport = sip.Transport,
                                .ExpiresSeconds = sip.ExpiresSec,
                                .KeepAliveSeconds = sip.KeepAliveSec,
                                .VoicemailNumber = sip.VoicemailNumber};
  auto moved = accounts.MigrateLegacy(ctx, LegacySecretName(sip), legacy);
  if (!moved) {
    log.Warn("sip accounts: the settings account could not be moved", {{"err", moved.error()}});
  } else if (moved->Created) {
    log.Info("sip accounts: moved the settings account", {{"account", moved->ID}});
    return true;
  }

  auto stored = accounts.List(ctx);
  // Reached also when the move failed or created nothing. A list that cannot be read counts like a
  // filled store, so the lab account is added only when the store is known to be empty.
  if (!stored || !stored->empty()) return false;
  auto input = LabAccountInput(lab);
  if (!input) {
    log.Warn("vorsa: no SIP account configured -- telephony idle until one is added");
    return false;
  }
  // The password is in the secret store already (SeedAlphaSecret); a line
  // that cannot start yet starts later with the others.
  auto made = accounts.CreateWithSecretRef(ctx, kLabSecretName, *input);
  // Err is a status that is true on success, so !made.Err means failure. ErrLineNotStarted is
  // expected at this stage and is not logged.
  if (!made.Err && !base::Is(made.Err.error(), accounts::ErrLineNotStarted)) {
    log.Warn("sip accounts: the lab account could not be added", {{"err", made.Err.error()}});
  }
  return false;
}

std::optional<accounts::Input> LabAccountInput(const alphaconfig::LabAccount& lab) {
  if (base::TrimSpace(lab.AOR).empty()) return std::nullopt;
  auto aor = sipuri::Parse(lab.AOR);
  if (!aor) return std::nullopt;
  std::string server = aor->Host();
  if (auto registrar = sipuri::Parse(lab.Registrar)) server = HostPort(*registrar);
  // User comes from the address, while lab.User is the name used to authenticate. Password stays
  // empty because the account is created with a reference to the stored secret.
  return accounts::Input{.Label = lab.Label,
                         .User = aor->User(),
                         .Server = std::move(server),
                         .AuthUser = lab.User,
                         .OutboundProxy = "",
                         .StunServer = "",
                         .Transport = lab.Transport,
                         .ExpiresSeconds = lab.ExpiresSeconds,
                         .KeepAliveSeconds = kLabKeepAliveSeconds,
                         .VoicemailNumber = lab.VoicemailNumber,
                         .Password = ""};
}

std::string HostPort(const sipuri::URI& uri) {
  // No port in the URI means none in the text, so no default is filled in.
  if (uri.Port() <= 0) return uri.Host();
  std::string host = uri.Host();
  // The URI keeps an IPv6 host in its brackets; a bare one gets them here.
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  return host + ":" + std::to_string(uri.Port());
}

base::Status SeedAlphaSecret(sport::SecretStore& store, std::string_view name, const alphaconfig::LabAccount& lab) {
  if (lab.Pass.empty()) return {};
  auto stored = store.Get(name);
  if (stored) return {};  // an earlier start's value stands, even if it differs
  // Only a secret that is known to be missing is written. Any other read error is returned, so a
  // store that is merely unreadable is not overwritten.
  if (!base::Is(stored.error(), sport::ErrNotFound)) return base::Fail(stored.error());
  return store.Put(name, lab.Pass);
}

// Cuts off a port without checking it: "pbx.example.com:5061" and "pbx.example.com:" both give
// "pbx.example.com". Text that does not have the form host:port comes back trimmed but otherwise
// whole.
std::string SipHost(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {};
  if (t.front() == '[') {
    const auto close = t.find(']');
    // The brackets go only together with a port: "[2001:db8::1]:5061" gives "2001:db8::1", while
    // "[2001:db8::1]" keeps them. The length test guards the read of the character after the
    // bracket.
    if (close != std::string_view::npos && close + 1 < t.size() && t[close + 1] == ':' &&
        t.find_first_of("[]", close + 1) == std::string_view::npos) {
      return std::string(t.substr(1, close - 1));
    }
    return std::string(t);
  }
  const auto colon = t.find(':');
  // A second colon marks a bare IPv6 address, where cutting at the first would leave just "2001".
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos ||
      t.find_first_of("[]") != std::string_view::npos) {
    return std::string(t);
  }
  return std::string(t.substr(0, colon));
}

// Has three outcomes: blank text is a success holding no URI, valid text a success holding one,
// and anything else the parser's error. Callers must test the result and then the optional.
base::Result<std::optional<sipuri::URI>> ParseOutboundProxy(std::string_view text) {
  std::string t(base::TrimSpace(text));
  if (t.empty()) return std::optional<sipuri::URI>();
  if (!t.starts_with("sip:") && !t.starts_with("sips:")) t = "sip:" + t;
  auto uri = sipuri::Parse(t);
  if (!uri) return base::Fail(uri.error());
  return std::optional<sipuri::URI>(std::move(*uri));
}

// Yields the registrar's host without port or brackets, or an empty string when no account fits.
std::string BootTLSName(const std::optional<account::SipAccount>& defaultAccount,
                        const std::vector<account::SipAccount>& all) {
  const auto tls = [](const account::SipAccount& a) { return a.Transport().String() == "tls"; };
  const account::SipAccount* a = FirstFitting(defaultAccount, all, tls);
  return a ? BareHost(a->Registrar()) : std::string();
}

// A default account without a STUN server does not end the search; the enabled accounts are then
// tried, oldest first.
std::string BootStunServer(const std::optional<account::SipAccount>& defaultAccount,
                           const std::vector<account::SipAccount>& all) {
  const auto stun = [](const account::SipAccount& a) { return !a.NatPolicy().StunServer().empty(); };
  const account::SipAccount* a = FirstFitting(defaultAccount, all, stun);
  return a ? a->NatPolicy().StunServer() : std::string();
}

// User and registrar are joined into the URIs unchecked, so the proxy is the one field that can
// make this fail.
base::Result<vport::AccountSnapshot> ProbeSnapshot(const sport::SipConfig& form) {
  vport::AccountSnapshot s;
  s.AccountID = "probe";
  s.AOR = "sip:" + form.User + "@" + form.Registrar;
  s.AuthUsername = form.AuthUser.empty() ? form.User : form.AuthUser;
  s.Registrar = "sip:" + form.Registrar;
  s.Transport = form.Transport.empty() ? "udp" : base::ToLowerAscii(form.Transport);
  s.ExpiresSeconds = form.ExpiresSec < 1 ? kProbeDefaultExpires : form.ExpiresSec;
  s.KeepAliveSeconds = form.KeepAliveSec;
  auto proxy = ParseOutboundProxy(form.OutboundProxy);
  // Carries both errors, so base::Is matches ErrValidation as well as the parser's own error.
  if (!proxy) return base::Fail(base::Errorf("{}: outbound proxy: {}", account::ErrValidation, proxy.error()));
  if (*proxy) s.OutboundProxy = (*proxy)->String();
  return s;
}

}  // namespace tovu::gui
