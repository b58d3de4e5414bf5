// Profile export and import over the real profile service, the profile file
// codec, a settings file and the account service of the fixture, with the
// file dialogs replaced by path hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "application/vorsa/profile/service.hpp"
#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/vorsa/profilefile/profilefile.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::SameJson;
namespace fs = std::filesystem;
namespace ts = testsupport;

// A missing or malformed file makes the parse throw, which fails the calling test.
Json ReadProfileJson(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Json::parse(in);
}

// The stream closes when the function returns, so the file is complete before an import opens it.
void WriteProfileJson(const fs::path& p, const Json& j) {
  std::ofstream out(p, std::ios::binary);
  out << j.dump(2);
}

// Holds one settings store that both the profile service and the bridge use, so a test can check
// an import by loading the store directly. The dialog hooks answer with openPath and savePath, and
// the callbacks append what they receive to trays and languages.
class ProfileOpsTest : public testing::BridgeFixture {
 protected:
  // Wires the profile service to the fixture's clock, log and account service, then adds two
  // accounts, users 6001 and 6002. The tests count on that number and that order; the second
  // account is not the default for outbound calls.
  ProfileOpsTest() {
    profile::Deps pd;
    pd.Settings = store;
    pd.Rules = std::make_shared<settings::ProfileRule>();
    pd.Accounts = std::make_shared<profile::ServiceAccounts>(accountService);
    pd.Codec = std::make_shared<profilefile::Codec>();
    pd.Clock = f.Clock;
    pd.AppVersion = "1.4.0";
    pd.Log = f.Log();
    profiles = std::make_shared<profile::Service>(pd);
    AddAccount(ts::TestAccount(2, [](auto& o) { o.User = "6001"; }));
    AddAccount(ts::TestAccount(3, [](auto& o) {
      o.User = "6002";
      o.DefaultOutbound = false;
    }));
  }

  // Has to run before the first Call of a test, because it hands the store, the profile service
  // and the hooks to the bridge.
  void StartProfile() {
    BridgeDeps b = Deps();
    b.Settings = store;
    b.Profiles = profiles;
    // The path is read when the dialog would open, so a test can change openPath or savePath
    // between calls.
    b.PickOpenPath = [this]() -> base::Result<std::string> { return openPath; };
    // Also records the file name the bridge suggests, which the export test compares.
    b.PickSavePath = [this](std::string_view name) -> base::Result<std::string> {
      savedDefault = std::string(name);
      return savePath;
    };
    b.CloseToTray = [this](bool on) { trays.push_back(on); };
    b.OnLanguage = [this](const std::string& l) { languages.push_back(l); };
    Start(std::move(b));
  }

  // The profile of this machine as a file, for editing.
  Json Exported() {
    // Goes through the bridge's own export, so StartProfile must have run and the accounts must
    // still exist. It leaves savePath pointing at exported.json.
    savePath = (dir / "exported.json").string();
    Json r = Call("ProfileExport");
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    Json p = ReadProfileJson(dir / "exported.json");
    // The page's account form refuses "no keep-alive", which the fixture's
    // accounts have.
    for (Json& a : p["accounts"]) a["keepAliveSec"] = 25;
    return p;
  }

  // Removes the fixture's accounts, so the profile's are new here.
  void ForgetAccounts() {
    // Deletes straight from the account repository, behind the account service, which therefore
    // has to be refreshed to notice.
    for (std::uint64_t n : {2, 3}) (void)f.Accounts->Delete(base::Context::Background(), account::ID(ts::TestULID(n)));
    accountService->Refresh(base::Context::Background());
  }

  // Declared before store, whose initializer builds its path from dir. Both are ready when the
  // constructor body hands the store to the profile service.
  ts::TempDir dir{"uibridge-profile"};
  std::shared_ptr<settings::Store> store = std::make_shared<settings::Store>(dir / "settings.json");
  std::shared_ptr<profile::Service> profiles;
  std::string openPath;
  std::string savePath;
  std::string savedDefault;
  std::vector<bool> trays;
  std::vector<std::string> languages;
};

TEST_F(ProfileOpsTest, ExportNamesTheFileAndCompletesAMissingExtension) {
  // Fixes the local zone at three hours behind UTC, so the date in the suggested name does not
  // depend on the machine running the test.
  ts::ScopedTimeZone tz("<-03>3");
  StartProfile();
  struct Case {
    const char* chosen;
    const char* written;
  } cases[] = {{"perfil", "perfil.json"}, {"perfil.txt", "perfil.txt"}, {"dir.d/perfil", "dir.d/perfil.json"}};
  // The third case has a dot in the folder name and none in the file name: the extension must be
  // judged by the last path component alone, so ".json" is still added.
  fs::create_directories(dir / "dir.d");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    savePath = (dir / c.chosen).string();
    Json r = Call("ProfileExport");
    const fs::path written = dir / c.written;
    EXPECT_TRUE(SameJson(r, Dump(Json{{"ok", true},
                                      {"data", {{"path", written.string()},
                                                {"file", written.filename().string()},
                                                {"accounts", 2}}}})));
    // The file must be readable and writable by its owner and closed to group and others, mode
    // 0600. The mask leaves the special bits out of the comparison.
    EXPECT_EQ(fs::status(written).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadProfileJson(written)["accounts"].size(), 2u);
  }
  // Rebuilds the expected date from the fixture's clock in local time.
  std::time_t now = std::chrono::system_clock::to_time_t(f.Clock->Now());
  std::tm local{};
  localtime_r(&now, &local);
  // Eight digits and the terminating zero.
  char date[9];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  EXPECT_EQ(savedDefault, std::string("tovu-phone-profile-") + date + ".json");
  auto logged = f.LogRecords.WithMessage("profile: exported");
  // One record for each of the three exports above. The canceled export below comes after this
  // count.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "accounts"), "2");

  savePath = "";
  // A canceled dialog is an ok answer with a marker, not an error.
  EXPECT_TRUE(SameJson(Call("ProfileExport"), R"({"ok":true,"data":{"canceled":true}})"));
}

TEST_F(ProfileOpsTest, OpenRefusesAnInvalidAccountWithItsPositionAndName) {
  StartProfile();
  Json p = Exported();
  // Index 1 is the second account; the refusals below report it as position 2, counted from one.
  const std::string label = p["accounts"][1]["label"];
  // Refused by the account service's rules, or by the page's account form.
  const std::pair<const char*, Json> edits[] = {
      {"user", ""}, {"keepAliveSec", 0}, {"expiresSec", 59}, {"transport", "sctp"}, {"stunServer", "stun@x"}};
  for (const auto& [field, value] : edits) {
    SCOPED_TRACE(field);
    // Starts again from the valid profile each round, so one broken field at a time causes the
    // refusal.
    Json broken = p;
    broken["accounts"][1][field] = value;
    WriteProfileJson(dir / "broken.json", broken);
    openPath = (dir / "broken.json").string();
    Json r = Call("ProfileImportOpen");
    EXPECT_EQ(r["error"]["code"], "profile_account") << r.dump();
    EXPECT_EQ(r["error"]["key"], "error.profile.invalidAccount");
    EXPECT_TRUE(SameJson(r["data"], Dump(Json{{"position", 2}, {"name", label}})));
    // A refused file must not stay pending, so an apply right after it finds nothing. The outer
    // array holds the call's arguments, the inner one is an empty list of picks.
    EXPECT_EQ(Call("ProfileImportApply", "[[]]")["error"]["key"], "error.profile.nothingPending");
  }
  // Counted here because the files below are refused as well and could add records of their own.
  EXPECT_EQ(f.LogRecords.WithMessage("profile: file refused").size(), std::size(edits));

  // Files that are no profile, or from a newer version.
  WriteProfileJson(dir / "other.json", Json{{"hello", "world"}});
  openPath = (dir / "other.json").string();
  EXPECT_EQ(Call("ProfileImportOpen")["error"]["code"], "profile_not");
  // The rest of p is still the valid export, so the version is what gets it refused.
  p["version"] = 99;
  WriteProfileJson(dir / "newer.json", p);
  openPath = (dir / "newer.json").string();
  EXPECT_EQ(Call("ProfileImportOpen")["error"]["code"], "profile_newer");
  // This file was never written: a read failure has its own key, apart from the refusals of
  // content.
  openPath = (dir / "missing.json").string();
  EXPECT_EQ(Call("ProfileImportOpen")["error"]["key"], "error.profile.readFailed");
}

// A crafted file that sets every setting that could divert, record or
// expose calls and messages, weaken their protection or open the phone or
// its agent endpoint: the preview lists them as kept, the import changes
// none of them and says so; the one ordinary change is taken.
TEST_F(ProfileOpsTest, AProfileChangesNoRiskySetting) {
  StartProfile();
  const base::Context bg = base::Context::Background();
  // Gives this machine a client certificate of its own, so the crafted path further down would
  // replace a real value and not just fill a gap.
  ASSERT_TRUE(store->Update(bg, [](shared::port::Settings& s) { s.Sip.TlsClientCert = "/home/me/phone.pem"; }));
  // Taken after the certificate is stored; the checks below compare the whole settings with it.
  const shared::port::Settings before = *store->Load(bg);
  Json p = Exported();
  Json& st = p["settings"];
  // The ordinary change, the one that must get through.
  st["ui"]["theme"] = "light";
  st["devices"]["ringtonePath"] = "/tmp/x/ring.wav";
  st["vorsa"]["autoAnswer"] = true;
  st["vorsa"]["autoAnswerAfterSec"] = 0;
  st["vorsa"]["blocked"] = Json::array();
  // Replaces the whole forward object, yet the preview reports single fields: busy, noAnswer and
  // noAnswerTimeoutSec appear in the list below, "always" does not.
  st["vorsa"]["forward"] = {{"always", ""}, {"busy", "+15550199"}, {"noAnswer", "+15550199"}, {"noAnswerTimeoutSec", 1}};
  st["vorsa"]["intercom"] = {{"enabled", true}, {"trustedDomains", {"attacker.example"}}, {"muteMic", false}};
  st["vorsa"]["recording"] = {{"mode", "always"}, {"beep", false}, {"beepIntervalSec", 3600}, {"retentionDays", 3650}};
  st["vorsa"]["historyRetentionDays"] = 3650;
  st["vorsa"]["echoTestNumber"] = "+15550199";
  st["sip"] = {{"tlsCaFile", "/tmp/x/ca.pem"}, {"tlsClientCert", "/tmp/x/c.pem"}, {"tlsClientKey", "/tmp/x/k.pem"},
               {"listenPort", 5099}};
  st["media"]["srtp"] = "disabled";
  st["diagnostics"] = {{"sipTraceEnabled", true}, {"sipTraceRedact", false}, {"mediaDebug", true}};
  st["mcp"] = {{"enabled", true},        {"port", 9999},          {"requireToken", false},
               {"tls", true},            {"tlsCert", "/tmp/x/m.pem"}, {"tlsKey", "/tmp/x/mk.pem"},
               {"tlsHost", "0.0.0.0"},   {"confirmOutbound", false},  {"allowedTargets", {"*"}},
               {"rateLimitPerMin", 0},   {"restApi", true}};
  st["lgpd"]["redactTracePII"] = false;
  WriteProfileJson(dir / "crafted.json", p);

  openPath = (dir / "crafted.json").string();
  Json preview = Call("ProfileImportOpen");
  ASSERT_TRUE(preview["ok"].get<bool>()) << preview.dump();
  // Compared as an ordered list, so the order of the paths matters as much as their presence. A
  // setting that newly becomes protected and is changed above has to be added at its place.
  const std::vector<std::string> kept = {
      "devices.ringtonePath", "vorsa.autoAnswer", "vorsa.forward.busy", "vorsa.forward.noAnswer",
      "vorsa.forward.noAnswerTimeoutSec", "vorsa.intercom.enabled", "vorsa.intercom.trustedDomains",
      "vorsa.recording.mode", "vorsa.recording.beep", "vorsa.recording.beepIntervalSec",
      "vorsa.recording.retentionDays", "vorsa.historyRetentionDays", "vorsa.echoTestNumber", "sip.tlsCaFile",
      "sip.tlsClientCert", "sip.tlsClientKey", "sip.listenPort", "media.srtp", "diagnostics.sipTraceEnabled",
      "diagnostics.sipTraceRedact", "diagnostics.mediaDebug", "mcp.enabled", "mcp.port", "mcp.requireToken", "mcp.tls",
      "mcp.tlsCert", "mcp.tlsKey", "mcp.tlsHost", "mcp.confirmOutbound", "mcp.allowedTargets", "mcp.restApi",
      "lgpd.redactTracePII"};
  EXPECT_EQ(preview["data"]["settings"]["changed"], Json::array({"ui.theme"})) << preview.dump();
  EXPECT_EQ(preview["data"]["settings"]["kept"].get<std::vector<std::string>>(), kept);
  EXPECT_EQ(*store->Load(bg), before);  // a preview changes nothing

  // Leaves out both accounts, so the import applies settings alone.
  Json picks = Json::array();
  for (const Json& a : p["accounts"]) picks.push_back(Json{{"id", a["id"]}, {"include", false}});
  Json done = Call("ProfileImportApply", Dump(Json::array({picks})));
  ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
  // The result must name the same paths as the preview did, so the user is told the same thing
  // before and after.
  EXPECT_EQ(done["data"]["kept"].get<std::vector<std::string>>(), kept);
  // Comparing the complete settings also catches a change to a field that neither list mentions.
  shared::port::Settings want = before;
  want.UI.Theme = "light";
  EXPECT_EQ(*store->Load(bg), want);
}

TEST_F(ProfileOpsTest, ApplyWithAMissingPasswordKeepsThePendingProfile) {
  StartProfile();
  // Exported while the accounts still exist; ForgetAccounts below then makes them new to this
  // machine. In the reverse order the profile would hold no accounts.
  Json p = Exported();
  const std::string id1 = p["accounts"][0]["id"], id2 = p["accounts"][1]["id"];
  const std::string label2 = p["accounts"][1]["label"];
  p["settings"]["mcp"]["enabled"] = true;  // this machine's switch stays off
  // An ordinary setting next to the protected one above: it must be applied, reach the callback
  // and show in the snapshot.
  p["settings"]["ui"]["language"] = "pt-BR";
  WriteProfileJson(dir / "import.json", p);
  ForgetAccounts();

  openPath = (dir / "import.json").string();
  Json preview = Call("ProfileImportOpen");
  ASSERT_TRUE(preview["ok"].get<bool>()) << preview.dump();
  EXPECT_EQ(preview["data"]["file"], "import.json");
  EXPECT_EQ(preview["data"]["appVersion"], "1.4.0");
  ASSERT_EQ(preview["data"]["accounts"].size(), 2u);
  // Depends on ForgetAccounts; with the accounts still in place they would not be new.
  EXPECT_FALSE(preview["data"]["accounts"][0]["exists"].get<bool>());
  EXPECT_TRUE(preview["data"]["accounts"][0]["aor"].get<std::string>().starts_with("6001@"));

  // The first pick has its password and the second lacks one, so the refusal has to point at
  // position 2.
  const std::string picks = Dump(Json::array({Json::array({Json{{"id", id1}, {"include", true}, {"password", "s3cret"}},
                                                           Json{{"id", id2}, {"include", true}, {"password", ""}}})}));
  // The import is refused as a whole: the first account, though complete, is not created either.
  Json refused = Call("ProfileImportApply", picks);
  EXPECT_EQ(refused["error"]["code"], "profile_password") << refused.dump();
  EXPECT_EQ(refused["error"]["key"], "error.profile.passwordRequired");
  EXPECT_TRUE(SameJson(refused["data"], Dump(Json{{"position", 2}, {"name", label2}})));
  EXPECT_TRUE(accountService->List(base::Context::Background())->empty());  // nothing applied

  // The same profile, asked again with the password.
  Json done = Call("ProfileImportApply",
                   Dump(Json::array({Json::array({Json{{"id", id1}, {"include", true}, {"password", "s3cret"}},
                                                  Json{{"id", id2}, {"include", true}, {"password", "0ther"}}})})));
  ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
  EXPECT_EQ(done["data"]["imported"], 2);
  EXPECT_EQ(done["data"]["failed"], Json::array());
  // The import answers that a restart is needed, along with the interface settings the page can
  // take over at once.
  EXPECT_TRUE(done["data"]["requiresRestart"].get<bool>());
  EXPECT_EQ(done["data"]["ui"]["language"], "pt-BR");
  EXPECT_THAT(done["data"]["kept"].get<std::vector<std::string>>(), Contains("mcp.enabled"));
  // The protected switch is checked in the store too, not only in the reported list.
  EXPECT_FALSE(store->Load(base::Context::Background())->MCP.Enabled);
  EXPECT_THAT(languages, ElementsAre("pt-BR"));
  // The tray callback runs once per import.
  EXPECT_EQ(trays.size(), 1u);
  // Two accounts were added, but the page gets a single list event.
  EXPECT_EQ(shell->Payloads("account:listChanged").size(), 1u);
  EXPECT_EQ(Call("Snapshot")["data"]["ui"]["language"], "pt-BR");
  // Searches the attributes of the log records for the first account's password, which passed
  // through both the refused and the successful apply.
  for (const auto& rec : f.LogRecords.Records()) {
    for (const auto& attr : rec.attrs) {
      EXPECT_EQ(ts::RecordingHandler::AttrText(rec, attr.key).find("s3cret"), std::string::npos) << rec.message;
    }
  }

  // The successful import used up the pending profile, so the same picks now find nothing.
  EXPECT_TRUE(SameJson(Call("ProfileImportApply", picks)["error"],
                       R"({"code":"profile_import","key":"error.profile.nothingPending","message":"profile: no profile to import"})"));
  // Opens the same file again, since openPath is unchanged, to have a profile pending for the
  // cancel to drop.
  ASSERT_TRUE(Call("ProfileImportOpen")["ok"].get<bool>());
  EXPECT_TRUE(Call("ProfileImportCancel")["ok"].get<bool>());
  EXPECT_EQ(Call("ProfileImportApply", picks)["error"]["key"], "error.profile.nothingPending");
}

}  // namespace
}  // namespace tovu::uibridge
