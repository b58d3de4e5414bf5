// The agent endpoint's settings, the start with the system, the window
// preferences and the global shortcuts, over a real settings file.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "application/vorsa/shortcuts/shortcuts.hpp"
#include "base/text.hpp"
#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/shared/settings/settings.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using testing::SameJson;
namespace fs = std::filesystem;
namespace ts = testsupport;

// One call of the guard callback, copied by value because the targets arrive as a reference that
// need not outlive the call.
struct Guard {
  bool Confirm = false;
  std::vector<std::string> Targets;
  int PerMinute = 0;
};

// A key pair written as PEM: the key, and a self-signed certificate for it.
void WritePemPair(const fs::path& certFile, const fs::path& keyFile) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Both offsets are seconds from now: valid at once and for one hour, which covers the test run.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The first -1 lets OpenSSL measure the string, the second appends the entry at the end, and 0
  // starts a new name component.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // The subject doubles as the issuer. It has to be set before signing, because the signature
  // covers it.
  X509_set_issuer_name(cert, name);
  // X509_sign returns the length of the signature and 0 on failure, hence the comparison with
  // zero.
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* c = std::fopen(certFile.c_str(), "w");
  FILE* k = std::fopen(keyFile.c_str(), "w");
  ASSERT_TRUE(c && k);
  EXPECT_EQ(PEM_write_X509(c, cert), 1);
  // With no cipher and no passphrase the key is written in the clear, so loading it needs no
  // password prompt.
  EXPECT_EQ(PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr), 1);
  // Closing flushes the buffered text; the bridge opens these paths later and has to find whole
  // files.
  std::fclose(c);
  std::fclose(k);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// An in-memory port. Reading and writing fail independently through the two optional errors, and a
// failed write leaves `on` as it was.
class SwitchableAutostart final : public shared::port::Autostart {
 public:
  base::Result<bool> Enabled() override {
    if (readErr) return base::Fail(*readErr);
    return on;
  }
  base::Status SetEnabled(bool enabled) override {
    if (writeErr) return base::Fail(*writeErr);
    on = enabled;
    return {};
  }
  bool on = false;
  std::optional<base::Error> readErr;
  std::optional<base::Error> writeErr;
};

// Ctrl+Shift+A is held by another program.
class HeldKeys final : public shared::port::GlobalKeys {
 public:
  // Gives one outcome per key, in the order asked. The test reads the states by position, so that
  // order matters.
  std::vector<shared::port::ShortcutOutcome> Register(const std::vector<shared::port::Shortcut>& keys,
                                                      FireFunc) override {
    // Counts calls, not keys: registering the answer and the hangup key together adds one.
    ++registered;
    std::vector<shared::port::ShortcutOutcome> out;
    for (const auto& k : keys) out.push_back(k.Key == 0x41 ? shared::port::ShortcutOutcome{"taken", 1409}
                                                           : shared::port::ShortcutOutcome{"registered", 0});
    return out;
  }
  void Unregister() override {}
  int registered = 0;
};

// Reports no calls, so the states seen in the shortcut test come from the key port alone.
class NoLiveCalls final : public shortcuts::Calls {
 public:
  std::vector<call::Glance> Glances() override { return {}; }
};

class AgentOpsTest : public testing::BridgeFixture {
 protected:
  // The base record carries no settings store, and without one Core::persist does nothing. The UI
  // and MCP values stay at their defaults here: App takes them from this record and does not load
  // them from the file itself.
  BridgeDeps AgentDeps() {
    BridgeDeps b = Deps();
    b.Settings = store;
    return b;
  }
  // Asks the store and not App, so an expectation on it is about what was persisted. Snapshot is
  // the way to look at App's side.
  shared::port::Settings Saved() { return *store->Load(base::Context::Background()); }

  // Declared before the store because the store's path is built from it; members are destroyed in
  // reverse, so the directory goes last.
  ts::TempDir dir{"uibridge-agent"};
  std::shared_ptr<settings::Store> store = std::make_shared<settings::Store>(dir / "settings.json");
};

TEST_F(AgentOpsTest, AllowListAndRateLimitReachTheRunningGuard) {
  Start(AgentDeps());
  std::vector<Guard> pushed;
  app->SetMCPGuardApply([&](bool confirm, const std::vector<std::string>& targets, int perMinute) {
    pushed.push_back({confirm, targets, perMinute});
  });
  ASSERT_EQ(pushed.size(), 1u);  // the current guard at once

  // The blanks are cut before storing: " 6005 " is kept as "6005", which is why the next call
  // finds it present.
  EXPECT_TRUE(Call("AddMcpAllowedTarget", R"([" 6005 "])")["ok"].get<bool>());
  EXPECT_TRUE(Call("AddMcpAllowedTarget", R"(["6005"])")["ok"].get<bool>());  // present: nothing changes
  EXPECT_TRUE(Call("AddMcpAllowedTarget", R"(["60*"])")["ok"].get<bool>());
  // Blanks alone trim to nothing. The refusal comes inside the envelope; Call would fail the test
  // if the call itself were rejected.
  EXPECT_TRUE(SameJson(Call("AddMcpAllowedTarget", R"(["   "])")["error"],
                       R"({"code":"MCP_ALLOW","key":"error.mcp.patternRequired","message":"number or pattern required"})"));
  EXPECT_THAT(Saved().MCP.AllowedTargets, ElementsAre("6005", "60*"));
  EXPECT_THAT(pushed.back().Targets, ElementsAre("6005", "60*"));
  // One push when the callback was set, one for 6005 and one for 60*. The repeated number and the
  // blank one push nothing.
  EXPECT_EQ(pushed.size(), 3u);

  EXPECT_TRUE(Call("RemoveMcpAllowedTarget", R"([" 6005"])")["ok"].get<bool>());  // not trimmed: removes nothing
  EXPECT_THAT(Saved().MCP.AllowedTargets, ElementsAre("6005", "60*"));
  // Entries are removed by their exact text, so 60* stays although it begins with the same digits.
  EXPECT_TRUE(Call("RemoveMcpAllowedTarget", R"(["6005"])")["ok"].get<bool>());
  EXPECT_THAT(Saved().MCP.AllowedTargets, ElementsAre("60*"));
  EXPECT_THAT(pushed.back().Targets, ElementsAre("60*"));

  // A negative limit becomes 0, both in the file and in the running guard.
  EXPECT_TRUE(Call("SetMcpRateLimit", "[-3]")["ok"].get<bool>());
  EXPECT_EQ(Saved().MCP.RateLimitPerMin, 0);
  EXPECT_EQ(pushed.back().PerMinute, 0);
  EXPECT_TRUE(Call("SetMcpRateLimit", "[25]")["ok"].get<bool>());
  EXPECT_TRUE(Call("SetMcpConfirmOutbound", "[true]")["ok"].get<bool>());
  // Each push carries the whole guard: the call that set Confirm still brings the 25 set just
  // before it.
  EXPECT_TRUE(pushed.back().Confirm);
  EXPECT_EQ(pushed.back().PerMinute, 25);
  EXPECT_TRUE(Saved().MCP.ConfirmOutbound);

  Json mcp = Call("Snapshot")["data"]["mcp"];
  EXPECT_EQ(mcp["allowedTargets"], Json::array({"60*"}));
  EXPECT_EQ(mcp["rateLimitPerMin"], 25);
}

TEST_F(AgentOpsTest, TlsPairValidation) {
  // Each file of the second pair is sound by itself, so crossing a.crt with b.key can fail only
  // because the two do not belong together.
  WritePemPair(dir / "a.crt", dir / "a.key");
  WritePemPair(dir / "b.crt", dir / "b.key");
  { std::ofstream(dir / "junk.crt") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"; }
  const std::string a = (dir / "a.crt").string(), aKey = (dir / "a.key").string(), bKey = (dir / "b.key").string();
  Start(AgentDeps());

  struct Case {
    const char* name;
    bool enabled;
    std::string cert, key;
    std::string code;  // "" : accepted
  } cases[] = {
      {"matching pair between blanks", true, "  " + a + " ", " " + aKey, ""},
      {"certificate without key", true, a, "", "MCP_TLS_INCOMPLETE"},
      {"key without certificate", true, "", aKey, "MCP_TLS_INCOMPLETE"},
      {"key of another certificate", true, a, bKey, "MCP_TLS_CERT_INVALID"},
      {"files not found", true, (dir / "none.crt").string(), (dir / "none.key").string(), "MCP_TLS_CERT_INVALID"},
      {"not a certificate", true, (dir / "junk.crt").string(), aKey, "MCP_TLS_CERT_INVALID"},
      {"key given as certificate", true, aKey, aKey, "MCP_TLS_CERT_INVALID"},
      {"neither: the generated identity", true, "", "", ""},
      {"switched off: unchecked", false, a, "", ""},
  };
  // The order of the rows matters: the switched-off row is accepted last, and the checks after the
  // loop expect its values to stand.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The host has blanks around it in every row, so each accepted row also checks that it is
    // trimmed.
    Json r = Call("SetMcpTLS", Dump(Json::array({c.enabled, c.cert, c.key, " phone.lan "})));
    if (c.code.empty()) {
      ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
      const auto mcp = Saved().MCP;
      EXPECT_EQ(mcp.TLS, c.enabled);
      // Compared with the trimmed input, because the first row passes its paths between blanks.
      // The row with neither file must also clear the paths stored by the first one.
      EXPECT_EQ(mcp.TLSCert, std::string(base::TrimSpace(c.cert)));
      EXPECT_EQ(mcp.TLSKey, std::string(base::TrimSpace(c.key)));
      EXPECT_EQ(mcp.TLSHost, "phone.lan");
      continue;
    }
    EXPECT_EQ(r["error"]["code"], c.code) << r.dump();
    if (c.code == "MCP_TLS_INCOMPLETE") {
      EXPECT_TRUE(SameJson(r["error"],
                           R"({"code":"MCP_TLS_INCOMPLETE","key":"error.mcp.tlsPair","message":"certificate and key must come together"})"));
    } else {
      EXPECT_EQ(r["error"]["key"], "error.mcp.tlsInvalid");
      // Only the beginning is compared, since the rest of the message depends on what went wrong
      // with the files.
      EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("certificate or key invalid or not found: "));
    }
  }
  // A refusal stored nothing: the last accepted values stand.
  EXPECT_TRUE(Call("SetMcpTLS", Dump(Json::array({true, a, "", ""})))["error"].is_object());
  // The last accepted row stored TLS off with a.crt. The refused call asked for TLS on, so a
  // stored refusal would show up here as true.
  EXPECT_FALSE(Saved().MCP.TLS);
  EXPECT_EQ(Call("Snapshot")["data"]["mcp"]["tlsCert"], a);
}

TEST_F(AgentOpsTest, TokenShownIsTheOneTheRunningEndpointAccepts) {
  // Counts how often the stored token is asked for, to show that switching the requirement on does
  // so exactly once.
  int made = 0;
  BridgeDeps b = AgentDeps();
  // The stored token is all s and the regenerated one all n, so the expectations can tell which
  // source answered.
  b.MCPToken = [&]() -> base::Result<std::string> {
    ++made;
    return std::string(43, 's');
  };
  b.MCPRegenerateToken = [&]() -> base::Result<std::string> { return std::string(43, 'n'); };
  Start(std::move(b));

  // Switched on while the endpoint runs without tokens: the stored token is
  // made now and waits for the next start.
  ASSERT_TRUE(Call("SetMcpRequireToken", "[true]")["ok"]);
  EXPECT_EQ(made, 1);
  Json mcp = Call("Snapshot")["data"]["mcp"];
  // "token" is the one the running endpoint uses. It is empty because SetMCPRuntime has not been
  // called yet.
  EXPECT_EQ(mcp["token"], "");
  EXPECT_EQ(mcp["nextToken"], std::string(43, 's'));
  EXPECT_TRUE(Saved().MCP.RequireToken);

  app->SetMCPRuntime("http://127.0.0.1:8766/mcp", "running-token");
  Json r = Call("RegenerateMcpToken");
  EXPECT_TRUE(SameJson(r, Dump(Json{{"ok", true}, {"data", {{"token", std::string(43, 'n')}, {"nextStart", true}}}})));
  mcp = Call("Snapshot")["data"]["mcp"];
  // Regenerating does not touch the token in use: the new one appears only as nextToken, and the
  // reply says so with nextStart.
  EXPECT_EQ(mcp["token"], "running-token");
  EXPECT_EQ(mcp["nextToken"], std::string(43, 'n'));
  EXPECT_EQ(mcp["endpoint"], "http://127.0.0.1:8766/mcp");

  // A failing source still switches the preference.
  app.reset();
  // A new App on the same settings file. The endpoint address and tokens lived in the old App's
  // state, so nothing of them carries over.
  BridgeDeps failing = AgentDeps();
  failing.MCPToken = []() -> base::Result<std::string> { return base::Fail(base::Error("keyring locked")); };
  failing.MCPRegenerateToken = []() -> base::Result<std::string> { return base::Fail(base::Error("keyring locked")); };
  Start(std::move(failing));
  EXPECT_TRUE(Call("SetMcpRequireToken", "[true]")["ok"].get<bool>());
  // With no token to show, the field is left out altogether; it is not sent as an empty string.
  EXPECT_FALSE(Call("Snapshot")["data"]["mcp"].contains("nextToken"));
  // Regenerating has nothing else to achieve, so here the same failure is reported, with the
  // source's own text as the message.
  EXPECT_TRUE(SameJson(Call("RegenerateMcpToken")["error"], R"({"code":"MCP_TOKEN","message":"keyring locked"})"));
}

TEST_F(AgentOpsTest, WindowPreferencesAreNormalised) {
  std::vector<std::string> languages, availabilities;
  std::vector<bool> trays;
  BridgeDeps b = AgentDeps();
  b.OnLanguage = [&](const std::string& l) { languages.push_back(l); };
  b.SetAvailability = [&](const base::Context&, const std::string& a) { availabilities.push_back(a); };
  b.CloseToTray = [&](bool on) { trays.push_back(on); };
  Start(std::move(b));

  struct Case {
    const char* args;
    const char* availability;
    const char* language;
  } cases[] = {
      {R"(["dark","lunch","fr-FR"])", "ok", "auto"},
      {R"(["light","busy","pt-BR"])", "busy", "pt-BR"},
      {R"(["dark","away","es-ES"])", "away", "es-ES"},
      {R"(["dark","AWAY","en-us"])", "ok", "auto"},
      {R"(["dark","","en-US"])", "ok", "en-US"},
  };
  // Unknown values fall back, "lunch" to "ok" and "fr-FR" to "auto". Matching is case-sensitive:
  // "AWAY" and "en-us" fall back too. The last row leaves dark and en-US for the checks after the
  // loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_TRUE(Call("SaveUiPrefs", c.args)["ok"].get<bool>());
    const auto ui = Saved().UI;
    EXPECT_EQ(ui.Availability, c.availability);
    EXPECT_EQ(ui.Language, c.language);
    // The callbacks get the normalised values too, not the text the page sent.
    EXPECT_EQ(languages.back(), c.language);
    EXPECT_EQ(availabilities.back(), c.availability);
  }
  EXPECT_EQ(Saved().UI.Theme, "dark");

  ASSERT_TRUE(Call("SetCloseToTray", "[true]")["ok"].get<bool>());
  EXPECT_THAT(trays, ElementsAre(true));
  // Stands for a change made outside the page: Snapshot must now show false although the page set
  // true before.
  app->SyncCloseToTray(false);
  EXPECT_TRUE(SameJson(Call("Snapshot")["data"]["ui"],
                       R"({"theme":"dark","availability":"ok","closeToTray":false,"language":"en-US","globalShortcuts":false})"));
}

TEST_F(AgentOpsTest, AutostartAnswersEnabledAndSupported) {
  // Kept here as well as in the record, so the test can look at the switch and set errors while
  // App runs.
  auto port = std::make_shared<SwitchableAutostart>();
  BridgeDeps b = AgentDeps();
  b.Autostart = port;
  Start(std::move(b));
  EXPECT_TRUE(SameJson(Call("GetAutostart"), R"({"ok":true,"data":{"enabled":false,"supported":true}})"));
  EXPECT_TRUE(SameJson(Call("SetAutostart", "[true]"), R"({"ok":true,"data":{"enabled":true,"supported":true}})"));
  EXPECT_TRUE(port->on);

  // Code and key come from the bridge, while the message is the port's own text, passed on
  // unchanged.
  port->writeErr = base::Error("autostart.desktop: permission denied");
  EXPECT_TRUE(SameJson(Call("SetAutostart", "[false]")["error"],
                       R"({"code":"autostart_write","key":"error.autostart.write","message":"autostart.desktop: permission denied"})"));
  port->readErr = base::Error("autostart.desktop: input/output error");
  EXPECT_TRUE(SameJson(Call("GetAutostart")["error"],
                       R"({"code":"autostart_read","key":"error.autostart.read","message":"autostart.desktop: input/output error"})"));

  // Lack of support is told apart from a failure: reading still succeeds and answers supported
  // false, while switching gets an error with a code of its own.
  port->readErr = base::Error(shared::port::ErrAutostartUnsupported);
  port->writeErr = base::Error(shared::port::ErrAutostartUnsupported);
  EXPECT_TRUE(SameJson(Call("GetAutostart"), R"({"ok":true,"data":{"enabled":false,"supported":false}})"));
  EXPECT_TRUE(SameJson(Call("SetAutostart", "[true]")["error"],
                       R"({"code":"autostart_unsupported","key":"error.autostart.unsupported","message":"autostart: not supported on this system"})"));
}

TEST_F(AgentOpsTest, ShortcutStatusAndTheStoredPreference) {
  auto keys = std::make_shared<HeldKeys>();
  shortcuts::Deps sd;
  sd.Keys = keys;
  sd.Calls = std::make_shared<NoLiveCalls>();
  sd.Log = f.Log();
  auto service = std::make_shared<shortcuts::Service>(sd);
  BridgeDeps b = AgentDeps();
  b.Shortcuts = service;
  Start(std::move(b));

  EXPECT_EQ(keys->registered, 0);  // the stored preference is off
  // Until the keys are registered, each one is listed with an empty state and code 0.
  EXPECT_TRUE(SameJson(Call("Shortcuts")["data"], R"({"available":true,"enabled":false,"keys":[
      {"action":"answer","combo":"Ctrl+Shift+A","state":"","code":0},
      {"action":"hangup","combo":"Ctrl+Shift+E","state":"","code":0}]})"));
  // A key held elsewhere does not fail the call: the preference is on, and each key reports its
  // own outcome.
  EXPECT_TRUE(SameJson(Call("SetGlobalShortcuts", "[true]")["data"], R"({"available":true,"enabled":true,"keys":[
      {"action":"answer","combo":"Ctrl+Shift+A","state":"taken","code":1409},
      {"action":"hangup","combo":"Ctrl+Shift+E","state":"registered","code":0}]})"));
  EXPECT_TRUE(Saved().UI.GlobalShortcuts);
  EXPECT_TRUE(Call("Snapshot")["data"]["ui"]["globalShortcuts"].get<bool>());
  // Switching off clears the outcomes, so the earlier "taken" must not linger.
  EXPECT_EQ(Call("SetGlobalShortcuts", "[false]")["data"]["keys"][0]["state"], "");

  // The preference switches the keys on at the next start.
  app.reset();
  // This test still holds the service after App is gone, so it is stopped by hand before another
  // one is built from the same record.
  service->Stop();
  auto keys2 = std::make_shared<HeldKeys>();
  // A fresh port counts from zero, so the single registration expected below can only come from
  // the second start.
  sd.Keys = keys2;
  BridgeDeps again = AgentDeps();
  // App reads its preferences from this record and not from the file, so the stored value is
  // handed over here.
  again.UI.GlobalShortcuts = true;
  again.Shortcuts = std::make_shared<shortcuts::Service>(sd);
  Start(std::move(again));
  // No page call has been made yet: Startup alone registered the keys.
  EXPECT_EQ(keys2->registered, 1);
  EXPECT_TRUE(Call("Shortcuts")["data"]["enabled"].get<bool>());
}

}  // namespace
}  // namespace tovu::uibridge
