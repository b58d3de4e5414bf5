#include "application/vorsa/profile/service.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "testsupport/fakes.hpp"

namespace tovu::profile {
namespace {

namespace sport = shared::port;
using sport::Settings;

const base::Context kCtx = base::Context::Background();
// These must parse as account ids, since Check refuses one that does not, as the "bad id" case
// shows.
const std::string kID1 = "01HZY000000000000000000A01";
const std::string kID2 = "01HZY000000000000000000A02";
const std::string kID3 = "01HZY000000000000000000A03";

// The settings are a public field, so tests can set and compare them without going through the
// service.
class MemorySettings final : public sport::SettingsStore {
 public:
  base::Result<Settings> Load(const Context&) override {
    std::lock_guard lock(mu_);
    return s;
  }
  base::Status Update(const Context&, const ChangeFunc& fn) override {
    std::lock_guard lock(mu_);
    // Fails before fn runs, so neither the stored settings nor the variables the callback captures
    // are touched.
    if (failWrites) return base::Fail(base::Error("read-only file system"));
    fn(s);
    return {};
  }
  Settings s = sport::DefaultSettings();
  bool failWrites = false;

 private:
  std::mutex mu_;
};

// Accounts by id; Check wants a user and a server.
class FakeAccounts final : public AccountSet {
 public:
  // Restore does not add to this list, so an account counts as local only when a test puts it
  // there.
  base::Result<std::vector<account::SipAccount>> List(const Context&) override { return local; }
  base::Status Check(const accounts::Input& in) const override {
    if (in.User.empty() || in.Server.empty()) return base::Fail(base::Error("accounts: user and server required"));
    return {};
  }
  base::Status Restore(const Context&, std::string_view id, const accounts::Input& in, bool) override {
    // Recorded before the outcome is chosen, so refused attempts are counted too; an empty list
    // proves that Restore was never reached.
    restored.emplace_back(id, in.Password);
    if (std::string(id) == refuse) return base::Fail(base::Error("accounts: refused"));
    if (std::string(id) == noLine) return base::Fail(accounts::ErrLineNotStarted);
    return {};
  }
  base::Status SetDefault(const Context&, std::string_view id) override {
    defaults.emplace_back(id);
    return {};
  }
  std::vector<account::SipAccount> local;
  std::vector<std::pair<std::string, std::string>> restored;
  std::vector<std::string> defaults;
  std::string refuse;
  std::string noLine;
};

// Keeps the forwarding address, carries the theme and everything else, and
// never exports or imports the platform domain.
class FakeRule final : public sport::ProfileSettings {
 public:
  Settings Portable(const Settings& s) const override {
    Settings p = s;
    p.Platform.Domain.clear();
    return p;
  }
  sport::SettingsMerge Merge(const Settings& local, const Settings& file) const override {
    // The result starts as the file's settings, and the lines below put back what must stay local.
    sport::SettingsMerge m{file, {}, {}};
    // The platform block is put back without being named in Kept, so a differing domain alone
    // gives no warning.
    m.Result.Platform = local.Platform;
    if (file.UI.Theme != local.UI.Theme) m.Changed.emplace_back("ui.theme");
    if (file.Vorsa.FwdAlways != local.Vorsa.FwdAlways) {
      m.Result.Vorsa.FwdAlways = local.Vorsa.FwdAlways;
      m.Kept.emplace_back("vorsa.forward.always");
    }
    return m;
  }
};

// Fills in just enough to pass FakeAccounts::Check; a test overrides only what it is about.
Account Acc(std::string id, std::string label, bool def = false, bool enabled = true) {
  Account a;
  a.ID = std::move(id);
  a.Label = std::move(label);
  a.User = "6001";
  a.Server = "pbx.example.com";
  a.Default = def;
  a.Enabled = enabled;
  return a;
}

// Deps.Codec is left unset, so tests on this fixture must stay with calls that do not use it:
// Export and Read would dereference a null pointer.
class ProfileTest : public ::testing::Test {
 protected:
  ProfileTest() {
    Deps d;
    d.Settings = settings;
    d.Rules = std::make_shared<FakeRule>();
    d.Accounts = accounts;
    d.Clock = clock;
    d.AppVersion = "1.2.3";
    d.Log = logs.Logger();
    svc = std::make_unique<Service>(d);
    // The baseline has its own domain and forwarding number, so a file's values can be told apart
    // from the ones kept here.
    local = settings->s;
    local.Platform.Domain = "local.example";
    local.Vorsa.FwdAlways = "+15550100";
    settings->s = local;
  }

  std::shared_ptr<MemorySettings> settings = std::make_shared<MemorySettings>();
  std::shared_ptr<FakeAccounts> accounts = std::make_shared<FakeAccounts>();
  std::shared_ptr<testsupport::TestClock> clock = std::make_shared<testsupport::TestClock>();
  testsupport::RecordingHandler logs;
  // Declared after logs, so it is destroyed first, while the handler behind its logger still
  // exists.
  std::unique_ptr<Service> svc;
  Settings local;
};

// The preview and the import follow the settings rule: the preview changes
// nothing, the import keeps what the rule keeps, names it and logs it.
TEST_F(ProfileTest, SettingsFollowTheRuleAndKeptOnesAreNamed) {
  Profile p;
  p.Settings = local;
  p.Settings.Vorsa.FwdAlways = "+999123456";
  p.Settings.UI.Theme = "light";
  p.Settings.Platform.Domain = "other.example";

  auto preview = svc->Preview(kCtx, p);
  ASSERT_TRUE(preview) << preview.error().Message();
  EXPECT_EQ(preview->Changed, std::vector<std::string>{"ui.theme"});
  EXPECT_EQ(preview->Kept, std::vector<std::string>{"vorsa.forward.always"});
  // Compares the whole block, so a stray write by Preview to any setting would show.
  EXPECT_EQ(settings->s, local);

  auto r = svc->Import(kCtx, p, {});
  ASSERT_TRUE(r) << r.error().Message();
  const Settings& s = settings->s;
  EXPECT_EQ(s.Vorsa.FwdAlways, "+15550100");
  EXPECT_EQ(s.Platform.Domain, "local.example");
  EXPECT_EQ(s.UI.Theme, "light");
  EXPECT_EQ(r->Kept, std::vector<std::string>{"vorsa.forward.always"});
  // The report must hold what was stored after the merge, not what the file asked for.
  EXPECT_EQ(r->Settings, s);
  auto logged = logs.WithMessage("profile: settings kept from this machine");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(logged[0], "settings"), "vorsa.forward.always");

  // A file that changes nothing kept is imported without the warning.
  ASSERT_TRUE(svc->Import(kCtx, p, {}));
  // With equal forwarding numbers the rule has nothing to keep, so Kept is empty.
  p.Settings.Vorsa.FwdAlways = local.Vorsa.FwdAlways;
  auto quiet = svc->Import(kCtx, p, {});
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->Kept.empty());
  // The first two imports warned once each and the third did not, which gives two.
  EXPECT_EQ(logs.WithMessage("profile: settings kept from this machine").size(), 2u);
}

TEST_F(ProfileTest, RefusedProfilesChangeNothing) {
  struct Case {
    const char* name;
    std::vector<Account> accounts;
    std::vector<Pick> picks;
    // Null when the cause is not one of the sentinels checked here; the case then tests only the
    // failure and its position.
    const base::Sentinel* cause;
    int position;  // 0: not about one account
  };
  // Two defaults are found after the loop, so position 0 and no payload. A repeated id is blamed
  // on its second use, hence 2. In the last case the first account is left out and needs no
  // password, so the second is the one refused.
  const std::vector<Case> cases = {
      {"two defaults", {Acc(kID1, "a", true), Acc(kID2, "b", true)}, {}, &ErrMalformed, 0},
      {"repeated id", {Acc(kID1, "a"), Acc(kID1, "b")}, {}, &ErrMalformed, 2},
      {"bad id", {Acc("nope", "a")}, {}, nullptr, 1},
      {"no answer", {Acc(kID1, "a")}, {}, &ErrMalformed, 1},
      {"new account without password", {Acc(kID1, "a"), Acc(kID2, "b")},
       {{kID1, false, ""}, {kID2, true, ""}}, &accounts::ErrPasswordRequired, 2},
  };
  Profile base;
  base.Settings = local;
  // The theme differs from the local one, so settings written before the refusal would break the
  // comparison with local below.
  base.Settings.UI.Theme = "light";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Profile p = base;
    p.Accounts = tc.accounts;
    auto r = svc->Import(kCtx, p, tc.picks);
    ASSERT_FALSE(r);
    if (tc.cause) {
      EXPECT_TRUE(base::Is(r.error(), *tc.cause)) << r.error().Message();
    }
    const auto* inv = base::As<InvalidAccount>(r.error());
    if (tc.position == 0) {
      EXPECT_EQ(inv, nullptr);
    } else {
      ASSERT_NE(inv, nullptr) << r.error().Message();
      EXPECT_EQ(inv->Position, tc.position);
    }
    EXPECT_EQ(settings->s, local);
    EXPECT_TRUE(accounts->restored.empty());
  }
  Profile named = base;
  // An account named in the settings block is refused even though the accounts list is empty.
  named.Settings.Sip.User = "6001";
  auto r = svc->Import(kCtx, named, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMalformed));
  Profile twoDefaults = base;
  twoDefaults.Accounts = {Acc(kID1, "a", true), Acc(kID2, "b", true)};
  auto two = svc->Import(kCtx, twoDefaults, {});
  EXPECT_EQ(two.error().Message(), "profile: malformed: 2 accounts marked default");
}

// One import meets three outcomes: kID1 is refused and lands in Failed, kID2 is stored without a
// running line, and kID3 is left out by its pick. The import as a whole still succeeds.
TEST_F(ProfileTest, AccountsAreRestoredOneByOne) {
  Profile p;
  p.Settings = local;
  p.Accounts = {Acc(kID1, "refused"), Acc(kID2, "no line", true), Acc(kID3, "left out")};
  accounts->refuse = kID1;
  accounts->noLine = kID2;
  auto r = svc->Import(kCtx, p, {{kID1, true, "pw1"}, {kID2, true, "pw2"}, {kID3, false, ""}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Imported, std::vector<std::string>{kID2});
  EXPECT_EQ(r->NotRegistered, std::vector<std::string>{kID2});
  ASSERT_EQ(r->Failed.size(), 1u);
  EXPECT_EQ(r->Failed[0].ID, kID1);
  // The refused account and the one without a line both reached Restore; the one left out did not.
  EXPECT_EQ(accounts->restored.size(), 2u);
  // kID2 is the marked default and enabled, so a line that did not start does not keep it from
  // becoming the default.
  EXPECT_EQ(accounts->defaults, std::vector<std::string>{kID2});
  EXPECT_EQ(logs.WithMessage("profile: account not imported").size(), 1u);
}

// The account is marked default but disabled: it is still restored, yet SetDefault must not be
// called.
TEST_F(ProfileTest, DisabledDefaultIsNotMadeDefault) {
  Profile p;
  p.Settings = local;
  p.Accounts = {Acc(kID1, "a", true, false)};
  ASSERT_TRUE(svc->Import(kCtx, p, {{kID1, true, "pw"}}));
  EXPECT_EQ(accounts->restored.size(), 1u);
  EXPECT_TRUE(accounts->defaults.empty());
}

// Settings are written before the first Restore, so a failed write must end the import with the
// accounts untouched.
TEST_F(ProfileTest, SettingsWriteFailureTouchesNoAccount) {
  settings->failWrites = true;
  Profile p;
  p.Settings = local;
  p.Accounts = {Acc(kID1, "a")};
  auto r = svc->Import(kCtx, p, {{kID1, true, "pw"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("profile: settings: ")) << r.error().Message();
  EXPECT_TRUE(accounts->restored.empty());
}

TEST_F(ProfileTest, SnapshotIsPortableAndOldestFirst) {
  // Listed with account 2 first, so the expected order, alice and then bob, shows that Snapshot
  // sorts and does not copy the list order.
  accounts->local = {testsupport::TestAccount(2, [](auto& o) {
                       o.User = "bob";
                       o.DefaultOutbound = false;
                       o.VoicemailNumber = "*97";
                     }),
                     testsupport::TestAccount(1)};
  // Gives the clock a part of a second, so that the cut to whole seconds can be seen; without it
  // the inequality below could not hold.
  clock->Advance(std::chrono::milliseconds(750));
  auto p = svc->Snapshot(kCtx);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->ExportedAt, std::chrono::floor<std::chrono::seconds>(clock->Now()));
  EXPECT_NE(p->ExportedAt, clock->Now());
  EXPECT_EQ(p->AppVersion, "1.2.3");
  Settings portable = local;  // as the rule exports it
  portable.Platform.Domain.clear();
  EXPECT_EQ(p->Settings, portable);
  ASSERT_EQ(p->Accounts.size(), 2u);
  EXPECT_EQ(p->Accounts[0].User, "alice");
  EXPECT_TRUE(p->Accounts[0].Default);
  EXPECT_EQ(p->Accounts[0].Server, "pbx.example.com");
  EXPECT_EQ(p->Accounts[1].User, "bob");
  EXPECT_EQ(p->Accounts[1].VoicemailNumber, "*97");
  EXPECT_FALSE(p->Accounts[1].Default);

  Profile asked;
  asked.Accounts = {p->Accounts[0], Acc(kID3, "new")};
  auto ex = svc->Existing(kCtx, asked);
  ASSERT_TRUE(ex);
  // The account taken from the snapshot is in the local list and kID3 is not, so one answer of
  // each kind is covered.
  EXPECT_EQ(*ex, (std::map<std::string, bool>{{p->Accounts[0].ID, true}, {kID3, false}}));
}

}  // namespace
}  // namespace tovu::profile
