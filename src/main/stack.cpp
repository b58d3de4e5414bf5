/*
 * Prepares what a test phone needs to register with a lab SIP server: it checks the configured
 * account, seeds its password into a secret store, and wires media, secrets and SIP adapter
 * together. BuildStack drives this through factories and environment lookups handed in by its
 * caller, stopping at the first error. Small string helpers derive account ids, registrar and
 * listen address from the settings. Extra accounts are parsed separately and copy the registrar,
 * transport and expiry of the lab account BuildStack returned, so that account must exist first.
 * Waiting for a registration result happens afterwards, on the same sink the adapter was given.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/text.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "infrastructure/shared/appdata/appdata.hpp"
#include "main/smoke.hpp"

namespace tovu::main {

// The lengths demand at least one character after the colon, so a bare "sip:" counts as having no
// scheme. The match is case-sensitive: "SIP:bob" has none either.
bool HasScheme(std::string_view s) {
  return (s.size() >= 5 && s.starts_with("sip:")) || (s.size() >= 6 && s.starts_with("sips:"));
}

namespace {
std::string_view AfterScheme(std::string_view s) { return HasScheme(s) ? s.substr(s.find(':') + 1) : s; }
}  // namespace

// A port stays attached: "sip:bob@host:5070" gives "host:5070". Without an "@" everything after
// the scheme is returned.
std::string HostOf(std::string_view uri) {
  std::string_view s = AfterScheme(uri);
  if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(at + 1);
  return std::string(s);
}

// Without an "@" the whole remainder counts as the user, so "sip:host" gives "host".
std::string UserOf(std::string_view aor) {
  std::string_view s = AfterScheme(aor);
  if (auto at = s.find('@'); at != std::string_view::npos) s = s.substr(0, at);
  return std::string(s);
}

std::string LabAccountID(std::string_view aor) { return "alpha-dev-" + UserOf(aor); }

// Parses "user:password" entries separated by commas. Empty entries are skipped, so empty text
// yields no accounts, while one malformed entry fails the whole list.
base::Result<Extras> ExtraAccounts(std::string_view text, const vport::AccountSnapshot& lab) {
  Extras out;
  const std::string domain = HostOf(lab.AOR);
  while (true) {
    auto comma = text.find(',');
    std::string_view item = base::TrimSpace(text.substr(0, comma));
    if (!item.empty()) {
      // The first colon splits the entry, so a password may contain colons but not commas:
      // "ann:p:1" gives user "ann" and password "p:1". Spaces right after the colon stay part of
      // the password.
      auto colon = item.find(':');
      std::string_view user = base::TrimSpace(item.substr(0, colon));
      std::string_view pass = colon == std::string_view::npos ? std::string_view{} : item.substr(colon + 1);
      if (colon == std::string_view::npos || user.empty() || pass.empty()) {
        // Only the user part is ever quoted, never a password.
        std::string_view quoted = colon == std::string_view::npos ? item : user;
        return base::Fail(base::Error(
            fmt::format("QIV_SMOKE_EXTRA entry {}: want user:password", base::Quote(quoted))));
      }
      vport::AccountSnapshot a;
      a.AccountID = "alpha-extra-" + std::string(user);
      a.AOR = "sip:" + std::string(user) + "@" + domain;
      a.AuthUsername = std::string(user);
      a.SecretRef = "alpha/extra/" + std::string(user);
      a.Registrar = lab.Registrar;
      a.Transport = lab.Transport;
      a.ExpiresSeconds = lab.ExpiresSeconds;
      // Must run before the move below, which may empty a.SecretRef. A user listed twice gets two
      // accounts but one password entry, holding the later password.
      out.passwords[a.SecretRef] = std::string(pass);
      out.accounts.push_back(std::move(a));
    }
    if (comma == std::string_view::npos) break;
    // Drops the entry together with its comma: in "a:1,b:2" the comma is at 3, so four characters
    // go and "b:2" remains.
    text.remove_prefix(comma + 1);
  }
  return out;
}

base::Status SeedSmokeSecret(shared::port::SecretStore& store, std::string_view ref, std::string_view password,
                             const base::Logger& log) {
  auto got = store.Get(ref);
  if (got) {
    // An unset QIV_SMOKE_PASS is no new password; a different one wins, so a
    // changed password is never silently ignored.
    if (password.empty() || *got == password) return {};
    log.Warn("smoke: stored lab password replaced by QIV_SMOKE_PASS", {{"ref", std::string(ref)}});
    return store.Put(ref, password);
  }
  // Just a missing entry leads on to storing the password; another read error is returned as it
  // is, with nothing written.
  if (!base::Is(got.error(), shared::port::ErrNotFound)) return base::Fail(got.error());
  // Storing an empty password would only have the registrar refuse it.
  if (password.empty()) return base::Fail(base::Error(ErrNoLabPassword));
  return store.Put(ref, password);
}

// Refused registrations are consumed and skipped, so a refusal followed by a success still returns
// true. The timeout covers the whole wait, not each result, because one context serves every Pop.
bool WaitRegistered(SmokeSink& sink, const Context& ctx, std::chrono::nanoseconds timeout) {
  auto [wait, cancel] = base::WithTimeout(ctx, timeout);
  while (auto r = sink.RegResults().Pop(wait)) {
    if (r->Registered) {
      cancel();
      return true;
    }
  }
  cancel();
  return false;
}

// Connecting makes the kernel choose a route and with it a source address, which getsockname then
// reads back. If a step fails, the loopback address is returned instead of an error.
std::string LocalIP() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);  // connecting a UDP socket sends nothing
  std::string out = "127.0.0.1";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
  }
  ::close(fd);
  return out;
}

std::string SipListenAddr(int port) {
  return fmt::format("0.0.0.0:{}", port >= 1 && port <= 65535 ? port : 0);
}

std::string UserAgent(std::string_view version) {
  return fmt::format("Tovu-Phone/{} ({})", version, appdata::kMaker);
}

// Port 5060 is SIP's standard port without TLS, so it is cut off for TLS: "host:5060" becomes
// "host". Other ports stay, including "host:15060", since the colon is part of the match.
std::string RegistrarFor(std::string registrar, std::string_view transport) {
  if (base::ToLowerAscii(transport) == "tls" && registrar.size() >= 5 && registrar.ends_with(":5060")) {
    registrar.resize(registrar.size() - 5);
  }
  return registrar;
}

namespace {

// An address as the lab variables may give it, with or without its scheme.
base::Result<sipuri::URI> ParseLabAddress(std::string_view text) {
  return sipuri::Parse(HasScheme(text) ? std::string(text) : "sip:" + std::string(text));
}

// Mistakes in the configuration fail at once, naming the variable: retrying
// a registration cannot mend them.
base::Status CheckLab(const alphaconfig::LabAccount& lab, std::string_view transport) {
  if (lab.AOR.empty() || lab.Registrar.empty()) {
    return base::Fail(base::Error(
        "no lab account configured -- set QIV_SMOKE_AOR, QIV_SMOKE_REGISTRAR, QIV_SMOKE_USER and QIV_SMOKE_PASS"));
  }
  if (lab.User.empty()) return base::Fail(base::Error("QIV_SMOKE_USER is not set (the lab account's user name)"));
  if (auto aor = ParseLabAddress(lab.AOR); !aor || aor->User().empty()) {
    return base::Fail(base::Error(fmt::format("QIV_SMOKE_AOR {} is not a SIP address with a user (want sip:user@host)",
                                              base::Quote(lab.AOR))));
  }
  if (auto reg = ParseLabAddress(lab.Registrar); !reg) {
    return base::Fail(base::Error(fmt::format("QIV_SMOKE_REGISTRAR {} is not a SIP address (want sip:host[:port])",
                                              base::Quote(lab.Registrar))));
  }
  // The comparison is exact, so "TLS" in capitals is refused here.
  if (transport != "udp" && transport != "tcp" && transport != "tls") {
    return base::Fail(base::Error(fmt::format("transport {} is not one of udp, tcp, tls", base::Quote(transport))));
  }
  return {};
}

// The secret store's file lives in the data folder: a folder it cannot use
// would only show up later as the vault's own error.
base::Status CheckDataDir(const std::string& dir) {
  if (auto st = base::MakeDirAll(dir); !st) {
    return base::Fail(base::Error(fmt::format("QIV_SMOKE_DATADIR {}: {}", base::Quote(dir), st.error())));
  }
  // With an error code passed in, is_directory reports failure as false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    return base::Fail(base::Error(fmt::format("QIV_SMOKE_DATADIR {}: not a folder", base::Quote(dir))));
  }
  // Creating a file in a folder takes both write and search permission on it.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return base::Fail(base::Error(
        fmt::format("QIV_SMOKE_DATADIR {}: cannot write there: {}", base::Quote(dir), std::strerror(errno))));
  }
  return {};
}

}  // namespace

base::Result<Stack> BuildStack(const Context& ctx, SmokeSink& sink, const Wiring& w, const Options& opt) {
  const alphaconfig::LabAccount lab = w.lab_account();
  AdapterParams p;
  // A transport given in the options overrides the lab account's; the checks and everything below
  // use the result.
  p.transport = opt.Transport.empty() ? lab.Transport : opt.Transport;
  if (auto st = CheckLab(lab, p.transport); !st) return base::Fail(st.error());
  p.ca = opt.CA;
  const bool debug = w.env("QIV_SIP_DEBUG") == "1";
  p.log = base::Logger(base::TextHandler::ToStream(std::cerr, debug ? base::Level::Debug : base::Level::Warn));
  base::SetDefaultLogger(p.log);

  auto media = w.new_media(LocalIP());
  if (!media) return base::Fail(media.error());

  const std::string data_dir = w.env("QIV_SMOKE_DATADIR");
  if (!data_dir.empty()) {
    if (auto st = CheckDataDir(data_dir); !st) return base::Fail(st.error());
  }
  auto secrets = w.new_secrets(data_dir, p.log);
  if (auto st = SeedSmokeSecret(*secrets, kLabSecretRef, lab.Pass, p.log); !st) {
    // The missing-password error passes through unwrapped, without the "keyring: " prefix other
    // failures get.
    if (base::Is(st.error(), ErrNoLabPassword)) return base::Fail(st.error());
    return base::Fail(base::Errorf("keyring: {}", st.error()));
  }
  // Capturing by value gives the callback its own copy of the handle, usable after this function
  // returns.
  p.secret = [secrets](std::string_view ref) { return secrets->Get(ref); };
  p.user_agent = UserAgent(w.version);
  p.listen_addr = SipListenAddr(opt.ListenPort);
  p.trace = w.env("QIV_SIP_TRACE") == "1";
  p.listen = p.transport == "udp";
  // The adapter outlives the interrupt: the modes' clean-up (removing the
  // bindings) still needs its transports after Ctrl+C; Stop ends it.
  (void)ctx;
  auto adapter = w.new_adapter(Context::Background(), sink, p);
  if (!adapter) return base::Fail(adapter.error());
  // The adapter needs the sink at creation, so the sink can learn of the adapter only in this
  // second step.
  sink.Attach(*adapter, *media);

  Stack s;
  s.adapter = *adapter;
  s.media = *media;
  s.lab.AccountID = LabAccountID(lab.AOR);
  s.lab.AOR = lab.AOR;
  s.lab.AuthUsername = lab.User;
  s.lab.SecretRef = std::string(kLabSecretRef);
  s.lab.Registrar = RegistrarFor(lab.Registrar, p.transport);
  s.lab.Transport = p.transport;
  s.lab.ExpiresSeconds = lab.ExpiresSeconds;
  return s;
}

}  // namespace tovu::main
