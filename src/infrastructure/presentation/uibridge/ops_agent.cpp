// The agent endpoint's settings, start with the system, closing to the
// notification area, the window preferences and the global shortcuts. Of the
// endpoint's settings only the outbound guard reaches the running endpoint
// at once (through the push the composition root installs); the others,
// and a new token, take effect at the next start.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "application/vorsa/shortcuts/shortcuts.hpp"
#include "base/text.hpp"

namespace tovu::uibridge {

namespace agentops {

namespace sport = shared::port;

// The last OpenSSL error of this thread, and the queue emptied.
std::string TlsErrorText() {
  // ERR_get_error takes the oldest entry off the thread's queue. ERR_clear_error then drops the
  // rest, so leftovers of this failure cannot show up as the text of a later one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  // ERR_error_string_n cuts the text to the buffer and ends it with a zero, so returning
  // buf.data() as a string stays in bounds.
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// Loads the two PEM files as the endpoint will: a certificate chain and the
// private key that belongs to its leaf.
base::Status LoadKeyPair(const std::string& certFile, const std::string& keyFile) {
  // The context exists just for this trial load. The unique_ptr frees it on every return path,
  // early failures included.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), &SSL_CTX_free);
  if (!ctx) return base::Fail(base::Errorf("tls context: {}", TlsErrorText()));
  // OpenSSL takes the first certificate in the file as the leaf and the following ones as its
  // chain, so the order inside the PEM file matters. It reports success as 1, hence the
  // comparison.
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), certFile.c_str()) != 1) {
    return base::Fail(base::Errorf("load certificate {}: {}", certFile, TlsErrorText()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Fail(base::Errorf("load key {}: {}", keyFile, TlsErrorText()));
  }
  // Two files can each parse and still not match. This compares the loaded key with the loaded
  // leaf, so both loads have to come first.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return base::Fail(base::Errorf("the key does not belong to the certificate: {}", TlsErrorText()));
  }
  return {};
}

// One of the endpoint's switches: the mirror, then the settings file.
template <bool AgentEndpointSettings::*Mirror, bool sport::MCPConfig::*Stored>
void SetSwitch(Core& c, bool on) {
  {
    // The lock covers just the in-memory value and is released before persist runs, so the
    // settings write does not happen under it.
    std::lock_guard lock(c.mu);
    c.g.mcp.*Mirror = on;
  }
  // The captured flag is written rather than the mirror being read again, so this needs no second
  // lock.
  c.persist([&](sport::Settings& s) { s.MCP.*Stored = on; });
}

Result SetMcpEnabled(Core& c, bool on) {
  SetSwitch<&AgentEndpointSettings::Enabled, &sport::MCPConfig::Enabled>(c, on);
  return Ok();
}

// Turning the switch on also makes sure there is a token to require. If neither the running token
// nor one for the next start is known, one is asked for and kept as mcpNextToken before the switch
// is set.
Result SetMcpRequireToken(Core& c, bool on) {
  bool fetch = false;
  if (on && c.d.MCPToken) {
    std::lock_guard lock(c.mu);
    // Both tokens are looked at under one lock. If either is present the hook is not called, so an
    // existing token is not replaced by switching the requirement on.
    fetch = c.g.mcpToken.empty() && c.g.mcpNextToken.empty();
  }
  if (fetch) {
    // A token made now is the one the endpoint takes at its next start.
    if (auto token = c.d.MCPToken(); token && !token->empty()) {
      // The hook ran without the lock, which is taken again just to store its answer.
      std::lock_guard lock(c.mu);
      c.g.mcpNextToken = std::move(*token);
    }
  }
  SetSwitch<&AgentEndpointSettings::RequireToken, &sport::MCPConfig::RequireToken>(c, on);
  return Ok();
}

// Asks the hook for a new token, keeps it for the next start and hands it to the page. On failure
// the stored token stays as it was.
Result RegenerateMcpToken(Core& c) {
  if (!c.d.MCPRegenerateToken) return FailKey("MCP_TOKEN", "error.unavailable", "unavailable in this build");
  auto token = c.d.MCPRegenerateToken();
  if (!token) return Fail("MCP_TOKEN", token.error());
  {
    std::lock_guard lock(c.mu);
    // Copied, not moved, because the answer below still needs the value.
    c.g.mcpNextToken = *token;
  }
  // The running endpoint keeps the token it started with.
  return Ok(Json{{"token", *token}, {"nextStart", true}});
}

Result SetMcpRestAPI(Core& c, bool on) {
  SetSwitch<&AgentEndpointSettings::RestAPI, &sport::MCPConfig::RestAPI>(c, on);
  return Ok();
}

Result SetMcpConfirmOutbound(Core& c, bool on) {
  SetSwitch<&AgentEndpointSettings::ConfirmOutbound, &sport::MCPConfig::ConfirmOutbound>(c, on);
  // Must follow SetSwitch: applyGuard reads the value back from the mirror, so an earlier call
  // would push the old setting.
  c.applyGuard();
  return Ok();
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Adds a trimmed pattern to the mirror and to the settings, then pushes the list to the guard. For
// example " 600* " is stored as "600*", and a second "600*" answers Ok without writing or pushing
// anything.
Result AddMcpAllowedTarget(Core& c, std::string pattern) {
  const std::string target(base::TrimSpace(pattern));
  if (target.empty()) return FailKey("MCP_ALLOW", "error.mcp.patternRequired", "number or pattern required");
  {
    std::lock_guard lock(c.mu);
    if (Contains(c.g.mcp.AllowedTargets, target)) return Ok();
    c.g.mcp.AllowedTargets.push_back(target);
  }
  c.persist([&](sport::Settings& s) {
    // The stored list is checked on its own, since the check above looked at the mirror and says
    // nothing about what the settings hold.
    if (!Contains(s.MCP.AllowedTargets, target)) s.MCP.AllowedTargets.push_back(target);
  });
  c.applyGuard();
  return Ok();
}

// Erases entries equal to the given text. A pattern that is not in the list is no error: the write
// and the push still run and the answer is Ok.
Result RemoveMcpAllowedTarget(Core& c, std::string pattern) {
  {
    std::lock_guard lock(c.mu);
    std::erase(c.g.mcp.AllowedTargets, pattern);
  }
  c.persist([&](sport::Settings& s) { std::erase(s.MCP.AllowedTargets, pattern); });
  c.applyGuard();
  return Ok();
}

Result SetMcpRateLimit(Core& c, int perMinute) {
  // Negative input becomes 0, so -5 is stored, persisted and pushed as 0. No upper bound is
  // applied here.
  perMinute = std::max(perMinute, 0);
  {
    std::lock_guard lock(c.mu);
    c.g.mcp.RateLimitPerMin = perMinute;
  }
  c.persist([&](sport::Settings& s) { s.MCP.RateLimitPerMin = perMinute; });
  c.applyGuard();
  return Ok();
}

// Checks the pair first and changes state afterwards, so a refused pair leaves both the mirror and
// the settings untouched.
Result SetMcpTLS(Core& c, bool enabled, std::string certFile, std::string keyFile, std::string host) {
  certFile = std::string(base::TrimSpace(certFile));
  keyFile = std::string(base::TrimSpace(keyFile));
  host = std::string(base::TrimSpace(host));
  // Files are checked when TLS is being enabled and at least one path is given. With both paths
  // blank, or with TLS off, the values are stored without a load.
  if (enabled && (!certFile.empty() || !keyFile.empty())) {
    // Reached with at least one path set, so this catches exactly one being blank, for example a
    // certificate with no key.
    if (certFile.empty() || keyFile.empty()) {
      return FailKey("MCP_TLS_INCOMPLETE", "error.mcp.tlsPair", "certificate and key must come together");
    }
    if (auto st = LoadKeyPair(certFile, keyFile); !st) {
      return FailKey("MCP_TLS_CERT_INVALID", "error.mcp.tlsInvalid",
                     "certificate or key invalid or not found: " + st.error().Message());
    }
  }
  {
    // The four values change under one lock, so a reader holding it cannot see a new certificate
    // beside an old key.
    std::lock_guard lock(c.mu);
    c.g.mcp.TLS = enabled;
    c.g.mcp.TLSCert = certFile;
    c.g.mcp.TLSKey = keyFile;
    c.g.mcp.TLSHost = host;
  }
  c.persist([&](sport::Settings& s) {
    s.MCP.TLS = enabled;
    s.MCP.TLSCert = certFile;
    s.MCP.TLSKey = keyFile;
    s.MCP.TLSHost = host;
  });
  return Ok();
}

// ---------------------------------------------------------------- start with the system

Json AutostartState(bool enabled, bool supported) { return Json{{"enabled", enabled}, {"supported", supported}}; }

// A missing backend and one that answers ErrAutostartUnsupported look the same to the page:
// enabled false, supported false, and no error. Other read failures are refusals.
Result GetAutostart(Core& c) {
  if (!c.d.Autostart) return Ok(AutostartState(false, false));
  auto on = c.d.Autostart->Enabled();
  // Has to precede the general error check, which would otherwise turn an unsupported system into
  // a read failure.
  if (!on && base::Is(on.error(), sport::ErrAutostartUnsupported)) return Ok(AutostartState(false, false));
  if (!on) return FailKey("autostart_read", "error.autostart.read", on.error().Message());
  return Ok(AutostartState(*on, true));
}

// Unlike the read, changing the setting on a system without support is a refusal, under one code
// whether the backend is missing or reports it itself.
Result SetAutostart(Core& c, bool on) {
  const auto unsupported = [](std::string message) {
    return FailKey("autostart_unsupported", "error.autostart.unsupported", std::move(message));
  };
  if (!c.d.Autostart) return unsupported(std::string(sport::ErrAutostartUnsupported.Text()));
  if (auto st = c.d.Autostart->SetEnabled(on); !st) {
    if (base::Is(st.error(), sport::ErrAutostartUnsupported)) return unsupported(st.error().Message());
    return FailKey("autostart_write", "error.autostart.write", st.error().Message());
  }
  // The state is read back instead of echoing the request, so the page shows what the system
  // reports. A failure of that read is answered as autostart_read.
  return GetAutostart(c);
}

// ---------------------------------------------------------------- window preferences

Result SetCloseToTray(Core& c, bool on) {
  {
    std::lock_guard lock(c.mu);
    c.g.uiPrefs.CloseToTray = on;
  }
  // Called after the lock is released, so the hook may take it without deadlocking.
  if (c.d.CloseToTray) c.d.CloseToTray(on);
  return Ok();
}

constexpr std::array<std::string_view, 4> kLanguages{"auto", "en-US", "es-ES", "pt-BR"};
constexpr std::array<std::string_view, 3> kAvailabilities{"ok", "away", "busy"};

// Unknown languages and availabilities are replaced by defaults instead of being refused, while
// the theme is stored as given. For example "fr-FR" with "lunch" is saved as "auto" and "ok".
Result SaveUiPrefs(Core& c, std::string theme, std::string availability, std::string language) {
  if (std::find(kLanguages.begin(), kLanguages.end(), language) == kLanguages.end()) language = "auto";
  if (std::find(kAvailabilities.begin(), kAvailabilities.end(), availability) == kAvailabilities.end()) {
    availability = "ok";
  }
  {
    std::lock_guard lock(c.mu);
    c.g.uiPrefs.Theme = theme;
    c.g.uiPrefs.Availability = availability;
    c.g.uiPrefs.Language = language;
  }
  c.persist([&](sport::Settings& s) {
    s.UI.Theme = theme;
    s.UI.Availability = availability;
    s.UI.Language = language;
  });
  // Both hooks run after the lock is released and receive the corrected values, the same ones that
  // were stored.
  if (c.d.OnLanguage) c.d.OnLanguage(language);
  if (c.d.SetAvailability) c.d.SetAvailability(c.bgCtx(), availability);
  return Ok();
}

// ---------------------------------------------------------------- global shortcuts

Json ShortcutStatus(const shortcuts::Status* st) {
  // With a null status the page still gets the full shape: available false, enabled false and an
  // empty keys array, so it needs no special case.
  Json keys = Json::array();
  if (st) {
    for (const shortcuts::KeyStatus& k : st->Keys) {
      keys.push_back(Json{{"action", k.Action}, {"combo", k.Combo}, {"state", k.State}, {"code", k.Code}});
    }
  }
  return Json{{"available", st != nullptr}, {"enabled", st && st->Enabled}, {"keys", std::move(keys)}};
}

Result Shortcuts(Core& c) {
  if (!c.d.Shortcuts) return Ok(ShortcutStatus(nullptr));
  const shortcuts::Status st = c.d.Shortcuts->Status();
  return Ok(ShortcutStatus(&st));
}

// Without the service nothing is stored and the call is refused, whereas the plain query Shortcuts
// answers available false.
Result SetGlobalShortcuts(Core& c, bool on) {
  if (!c.d.Shortcuts) {
    return FailKey("SHORTCUTS_UNAVAILABLE", "error.shortcuts.unavailable", "global shortcuts unavailable in this build");
  }
  {
    std::lock_guard lock(c.mu);
    c.g.uiPrefs.GlobalShortcuts = on;
  }
  c.persist([&](sport::Settings& s) { s.UI.GlobalShortcuts = on; });
  // The answer is built from the status the service returns, so the state and code of each key
  // come from this attempt and not from the stored wish.
  const shortcuts::Status st = c.d.Shortcuts->SetEnabled(c.bgCtx(), on);
  return Ok(ShortcutStatus(&st));
}

}  // namespace agentops

// Copies the hook and its three inputs under one lock, so the guard gets a consistent set, then
// calls the hook outside it. Callers must have released the lock, because it is taken here.
void Core::applyGuard() {
  GuardApplyFunc apply;
  bool confirm = false;
  std::vector<std::string> targets;
  int perMinute = 0;
  {
    std::lock_guard lock(mu);
    apply = g.mcpGuardApply;
    confirm = g.mcp.ConfirmOutbound;
    targets = g.mcp.AllowedTargets;
    perMinute = g.mcp.RateLimitPerMin;
  }
  // With no hook installed the change stays in the mirror and nothing is pushed.
  if (apply) apply(confirm, targets, perMinute);
}

// Brings the service in line with the stored preference. When the preference is off nothing is
// called, and the resulting status is dropped because no page is waiting for it.
void Core::startShortcuts() {
  if (!d.Shortcuts) return;
  bool on = false;
  {
    std::lock_guard lock(mu);
    on = g.uiPrefs.GlobalShortcuts;
  }
  if (on) (void)d.Shortcuts->SetEnabled(bgCtx(), true);
}

// Adds this group's operations to the shared list. The strings are the names the page calls by, so
// renaming a function is harmless while changing its string breaks the callers.
void addAgentOps(std::vector<Op>& ops) {
  using namespace agentops;
  ops.push_back(Bind("SetMcpEnabled", &SetMcpEnabled));
  ops.push_back(Bind("SetMcpRequireToken", &SetMcpRequireToken));
  ops.push_back(Bind("RegenerateMcpToken", &RegenerateMcpToken));
  ops.push_back(Bind("SetMcpRestAPI", &SetMcpRestAPI));
  ops.push_back(Bind("SetMcpConfirmOutbound", &SetMcpConfirmOutbound));
  ops.push_back(Bind("AddMcpAllowedTarget", &AddMcpAllowedTarget));
  ops.push_back(Bind("RemoveMcpAllowedTarget", &RemoveMcpAllowedTarget));
  ops.push_back(Bind("SetMcpRateLimit", &SetMcpRateLimit));
  ops.push_back(Bind("SetMcpTLS", &SetMcpTLS));
  ops.push_back(Bind("GetAutostart", &GetAutostart));
  ops.push_back(Bind("SetAutostart", &SetAutostart));
  ops.push_back(Bind("SetCloseToTray", &SetCloseToTray));
  ops.push_back(Bind("SaveUiPrefs", &SaveUiPrefs));
  ops.push_back(Bind("Shortcuts", &Shortcuts));
  ops.push_back(Bind("SetGlobalShortcuts", &SetGlobalShortcuts));
}

}  // namespace tovu::uibridge
