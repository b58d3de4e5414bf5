// The account, presence and first-run operations over the real account
// service, presence service and settings file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/presence/presence.hpp"
#include "infrastructure/presentation/uibridge/bridge_test.hpp"
#include "infrastructure/shared/settings/settings.hpp"

namespace tovu::uibridge {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SameJson;
namespace ts = testsupport;
namespace dp = domain::presence;

// Handed to the bridge by address, so it sits at namespace scope and outlives every app that a
// test starts. Tests wrap it in a longer message, as in "register: ..." or "probe: ...", and the
// bridge must still recognise it inside the wrapped error.
const base::Sentinel kTlsRefusal{"sip adapter: TLS account on a registrar other than the adapter's TLS server name"};

// Lines that refuse the accounts they were told to, with the error given.
class RefusingLines final : public accounts::Lines {
 public:
  // Looks the account up by id and fails with the error set for it; an id with no entry starts
  // normally. The entry stays after a failed call, so the same account is refused again until
  // Accept removes it.
  base::Status Register(const base::Context&, const vorsa::port::AccountSnapshot& a) override {
    std::lock_guard lock(mu_);
    if (auto it = refuse_.find(a.AccountID); it != refuse_.end()) return base::Fail(it->second);
    return {};
  }
  base::Status SubscribeMWI(const base::Context&, const vorsa::port::AccountSnapshot&) override { return {}; }
  base::Status Unregister(const base::Context&, std::string_view) override { return {}; }
  // Must be called before the operation that starts the line. A second call for the same id
  // replaces the earlier error.
  void Refuse(const std::string& id, base::Error err) {
    std::lock_guard lock(mu_);
    refuse_.insert_or_assign(id, std::move(err));
  }
  void Accept(const std::string& id) {
    std::lock_guard lock(mu_);
    refuse_.erase(id);
  }

 private:
  std::mutex mu_;
  std::map<std::string, base::Error> refuse_;
};

// The account form as the page sends it to SaveAccount.
struct Form {
  // The defaults make a form that saves as it stands, so a test changes just the field it is
  // about. An empty id asks for a new account, a filled one edits the account it names.
  std::string id, label = "Office", user = "6001", server = "pbx.example.com", authUser, proxy, stun;
  std::string transport = "udp";
  int expires = 300, keepAlive = 30;
  std::string voicemail, password = "pw-6001";

  std::string Args() const {
    // SaveAccount takes its arguments by position, so this order is the contract with the page. A
    // field put in another place would be read as its neighbour.
    return Dump(Json::array({id, label, user, server, authUser, proxy, stun, transport, expires, keepAlive, voicemail,
                             password}));
  }
};

class AccountOpsTest : public testing::BridgeFixture {
 protected:
  // The service is replaced in the constructor so that it is in place before a test body calls
  // Start. The repository, secrets, clock, ids and bus stay the fixture's own, so accounts added
  // through the fixture are seen by this service too.
  AccountOpsTest() {
    // The fixture's service again, over lines this test controls and with
    // the refusal hook of the program.
    accounts::Deps ad;
    ad.Repo = f.Accounts;
    ad.Secrets = secrets;
    ad.Lines = lines;
    ad.UoW = f.UoW;
    ad.Clock = f.Clock;
    ad.IDs = f.IDs;
    ad.Bus = f.Bus;
    ad.Log = f.Log();
    // The service exists before the app does, so the hook looks at app when a refusal arrives
    // rather than when it is set. A refusal before Start is dropped by the null check.
    ad.Refused = [this](const std::string& id, const base::Error& err) {
      if (app) app->OnLineRefused(id, err);
    };
    accountService = std::make_shared<accounts::Service>(ad);
  }

  // Adds to the parent fixture's dependencies instead of building a new set. Derived fixtures do
  // the same on top of this one, and tests take the result, change a field and pass it to
  // BridgeFixture::Start to run under another configuration.
  BridgeDeps Deps() {
    BridgeDeps b = BridgeFixture::Deps();
    b.TLSServerNameRefusal = &kTlsRefusal;
    // Keeps each report in order, repeats included, so a test can check the exact sequence the
    // tray was given and not just the last value.
    b.OnDefaultRegistered = [this](bool registered) { trayMarks.push_back(registered); };
    return b;
  }
  App& Start() { return BridgeFixture::Start(Deps()); }

  Json Save(const Form& form) { return Call("SaveAccount", form.Args()); }
  std::string Created(const Form& form) {
    Json r = Save(form);
    EXPECT_EQ(r["ok"], true) << r;
    return r["data"].value("id", "");
  }
  Json Accounts() { return Call("AccountsList")["data"]; }
  // Asks for the list afresh on each call, so it shows the state after the latest operation. An id
  // that is not listed gives a null value, which matches none of the expected state objects.
  Json StateOf(const std::string& id) {
    // Held in a local because the loop refers into it; a reference into the temporary that
    // Accounts returns would dangle.
    const Json list = Accounts();
    for (const Json& row : list["accounts"]) {
      if (row["id"] == id) return row["state"];
    }
    return Json();
  }
  // Names in the order they were sent, which lets a test prove that one event went out and no
  // other.
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : shell->Events()) names.push_back(e.Name);
    return names;
  }

  // Set by a default initialiser, which runs before the constructor body that passes it to the
  // service. The service and the test share the object, so a Refuse or Accept made later takes
  // effect on the next Register.
  std::shared_ptr<RefusingLines> lines = std::make_shared<RefusingLines>();
  std::vector<bool> trayMarks;
};

TEST_F(AccountOpsTest, TheFormIsCheckedBeforeTheService) {
  Start();
  struct Case {
    std::string name;
    std::function<void(Form&)> edit;
    std::string key;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"label of 65 characters", [](Form& f) { f.label = std::string(65, 'a'); }, "error.sip.labelTooLong"},
      {"label of 64 characters", [](Form& f) { f.label = std::string(64, 'a'); }, ""},
      {"empty label: named after the user", [](Form& f) { f.label = ""; }, ""},
      {"label of 40 characters in 80 bytes: the record refuses it",
       [](Form& f) {
         // Each pair of bytes is one character, so 40 of them make 80 bytes. That is within the
         // form's 64 characters, which is why the expected key is accountInvalid and not
         // labelTooLong.
         f.label.clear();
         for (int i = 0; i < 40; ++i) f.label += "\xc3\xa9";
       },
       "error.sip.accountInvalid"},
      {"no user", [](Form& f) { f.user = " "; }, "error.sip.userServerRequired"},
      {"no server", [](Form& f) { f.server = ""; }, "error.sip.userServerRequired"},
      {"user with a blank", [](Form& f) { f.user = "60 01"; }, "error.sip.userServerInvalid"},
      {"user with an at sign", [](Form& f) { f.user = "6001@pbx"; }, "error.sip.userServerInvalid"},
      {"server with a semicolon", [](Form& f) { f.server = "pbx.example.com;lr"; }, "error.sip.userServerInvalid"},
      {"proxy with an at sign", [](Form& f) { f.proxy = "me@proxy"; }, "error.sip.proxyInvalid"},
      {"proxy with a blank", [](Form& f) { f.proxy = "proxy .example.com"; }, "error.sip.proxyInvalid"},
      {"proxy", [](Form& f) { f.proxy = "sip:proxy.example.com:5070"; }, ""},
      {"stun with a slash", [](Form& f) { f.stun = "stun.example.com/x"; }, "error.sip.stunInvalid"},
      {"stun", [](Form& f) { f.stun = "stun.example.com:3478"; }, ""},
      {"transport sctp", [](Form& f) { f.transport = "sctp"; }, "error.sip.transportInvalid"},
      {"transport in capitals", [](Form& f) { f.transport = " TCP "; }, ""},
      {"no transport: udp", [](Form& f) { f.transport = ""; }, ""},
      {"expires 59", [](Form& f) { f.expires = 59; }, "error.sip.expiresRange"},
      {"expires 60", [](Form& f) { f.expires = 60; }, ""},
      {"expires 3600", [](Form& f) { f.expires = 3600; }, ""},
      {"expires 3601", [](Form& f) { f.expires = 3601; }, "error.sip.expiresRange"},
      {"keep-alive 0", [](Form& f) { f.keepAlive = 0; }, "error.sip.keepAliveRange"},
      {"keep-alive 5", [](Form& f) { f.keepAlive = 5; }, ""},
      {"keep-alive 120", [](Form& f) { f.keepAlive = 120; }, ""},
      {"keep-alive 121", [](Form& f) { f.keepAlive = 121; }, "error.sip.keepAliveRange"},
      {"voicemail with letters", [](Form& f) { f.voicemail = "vm"; }, "error.sip.voicemailInvalid"},
      {"voicemail", [](Form& f) { f.voicemail = "*97"; }, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    Form form;
    // Set before the edit, so that the cases about the user can overwrite it. With the same user
    // throughout, the second save would be refused as a duplicate address and not for the field
    // under test.
    form.user = "u" + std::to_string(++n);  // every saved row its own address
    c.edit(form);
    Json r = Save(form);
    if (c.key.empty()) {
      EXPECT_EQ(r["ok"], true) << c.name << ": " << r;
    } else {
      EXPECT_EQ(r["ok"], false) << c.name;
      EXPECT_EQ(r["error"]["code"], "account_save") << c.name;
      // The code is account_save for each refusal here, so the key is what tells one rule from
      // another. Reading it with a default turns a missing key into a failed comparison that names
      // the case.
      EXPECT_EQ(r["error"].value("key", ""), c.key) << c.name << ": " << r;
    }
  }
  // The table has eleven cases with an empty key. The count shows that those were stored and that
  // no refused form left a row behind.
  EXPECT_EQ(f.Accounts->Size(), 11u);
}

TEST_F(AccountOpsTest, SavingMapsTheServiceOutcomesInOrder) {
  AddAccount(ts::TestAccount(1));  // alice@pbx.example.com, default
  Start();

  // A second account with alice's address is a duplicate, whatever its line would do.
  f.IDs->Script({ts::TestULID(7)});
  // The line is set to refuse the very id scripted for the new account. The answer is still
  // accountDuplicate, so the address is checked before any line is started.
  lines->Refuse(ts::TestULID(7), base::Error("transport down"));
  Form dup;
  dup.user = "alice";
  Json r = Save(dup);
  EXPECT_TRUE(SameJson(r["error"]["params"], R"({"label":"alice@pbx.example.com"})")) << r;
  EXPECT_EQ(r["error"]["key"], "error.sip.accountDuplicate");
  // A save that stored nothing must not make the page reload its list.
  EXPECT_TRUE(shell->Events().empty());

  // Saved, but its line did not start: the id comes back with the refusal.
  f.IDs->Script({ts::TestULID(7)});
  Form bob;
  bob.user = "bob";
  // The answer has ok false and yet carries an id, because the row was stored before the line was
  // tried. The page needs that id: sending the form again without it would try to create a second
  // account with the same address.
  r = Save(bob);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["data"]["id"], ts::TestULID(7));
  EXPECT_EQ(r["error"]["code"], "sip_line");
  EXPECT_EQ(r["error"]["key"], "error.sip.lineNotStarted");
  // The list event goes out even though the save answered with an error, since the stored list did
  // change. The last payload is the one to look at.
  Json listed = shell->Payloads("account:listChanged").back();
  ASSERT_EQ(listed["accounts"].size(), 2u);
  for (const Json& row : listed["accounts"]) {
    // Alice's row has no refused field and falls back to the empty string, so the refusal must sit
    // on bob's row alone.
    EXPECT_EQ(row["state"].value("refused", ""), row["id"] == ts::TestULID(7) ? "error.sip.lineNotStarted" : "");
  }

  // The adapter's TLS refusal has its own code.
  f.IDs->Script({ts::TestULID(8)});
  // The sentinel is wrapped under a prefix, so comparing the whole text would not find it. Bob's
  // plain "transport down" gave sip_line, while this one must give sip_tls_name and its own key.
  lines->Refuse(ts::TestULID(8), base::Errorf("register: {}", kTlsRefusal));
  Form carol;
  carol.user = "carol";
  r = Save(carol);
  EXPECT_EQ(r["error"]["code"], "sip_tls_name");
  EXPECT_EQ(StateOf(ts::TestULID(8))["refused"], "error.sip.tlsServerName");

  Form nopw;
  nopw.user = "dave";
  // A new account has no stored password to fall back on, so an empty one is refused. Further down
  // the same empty field on an existing account means keep the old password.
  nopw.password = "";
  EXPECT_EQ(Save(nopw)["error"]["key"], "error.sip.passwordRequired");

  Form unknown;
  // An id that matches no row is an error, not a request to create the account under that id.
  unknown.id = ts::TestULID(99);
  unknown.user = "erin";
  EXPECT_EQ(Save(unknown)["error"]["key"], "error.sip.accountNotFound");

  // Fixed, saved again: the refusal is gone, the password kept.
  lines->Accept(ts::TestULID(7));
  // With the id set this is an edit, so bob's own unchanged address does not count as a duplicate.
  bob.id = ts::TestULID(7);
  bob.password = "";
  bob.label = "Bob";
  r = Save(bob);
  EXPECT_TRUE(SameJson(r, R"({"ok":true,"data":{"id":")" + ts::TestULID(7) +
                              R"(","requiresRestart":false,"srtpNeedsTls":false}})"));
  EXPECT_TRUE(SameJson(StateOf(ts::TestULID(7)), R"({"accountId":")" + ts::TestULID(7) +
                                                     R"(","registered":false,"code":0,"reason":"","retrying":false})"));
  // The value is the form's default from bob's first save. The edit sent an empty password, so
  // finding it here proves that the secret was not overwritten with nothing.
  EXPECT_EQ(secrets->Values().at(accounts::SecretRefFor(ts::TestULID(7))), "pw-6001");
}

// A save that fails while the data folder cannot be written says which
// folder and why; with a sound folder the store's own words stay.
TEST_F(AccountOpsTest, ASaveThatFailsNamesAnUnwritableDataFolder) {
  StartNotices notices;
  BridgeDeps b = Deps();
  // Captured by reference and asked again when a save fails, so the changes made to notices below
  // take effect without a restart of the app. The local must outlive the calls.
  b.Notices = [&notices] { return notices; };
  BridgeFixture::Start(std::move(b));

  Form form;
  form.user = "bob";
  secrets->FailPut(1);
  Json r = Save(form);
  // The whole error object is compared, so this also proves that there is no key and no params
  // while the folder has no recorded problem.
  EXPECT_TRUE(SameJson(r["error"], R"({"code":"account_save","message":"accounts: keyring: keyring locked"})")) << r;

  notices.DataDir = "/home/ana/.config/Tavessa Sistemas/Tovu Phone";
  // This word comes back as the end of the key, error.dataDir.readOnly, while the path and the
  // reason travel as params for the page's text.
  notices.DataDirProblem = "readOnly";
  notices.DataDirReason = "Read-only file system";
  // Armed again for the second save. The store fails in the same way both times, so the difference
  // in the answers comes from the notices alone.
  secrets->FailPut(1);
  form.user = "carol";
  r = Save(form);
  EXPECT_EQ(r["error"]["key"], "error.dataDir.readOnly") << r;
  EXPECT_TRUE(SameJson(r["error"]["params"], R"({"path":"/home/ana/.config/Tavessa Sistemas/Tovu Phone",
                                                  "reason":"Read-only file system"})"))
      << r;
}

TEST_F(AccountOpsTest, ASipsServerIsSavedAsTlsWithoutItsScheme) {
  Start();
  Form form;
  // Blanks on both sides and a scheme in capitals, while the form's transport is still udp. The
  // saved row must have tls and the bare host with its port, so the scheme wins over the transport
  // field.
  form.server = " SIPS:pbx.example.com:5061 ";
  Json r = Save(form);
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["requiresRestart"], true);  // the adapter has no TLS server name
  Json row = Accounts()["accounts"][0];
  EXPECT_EQ(row["transport"], "tls");
  EXPECT_EQ(row["registrar"], "pbx.example.com:5061");

  // A second app over the same accounts, now with a TLS server name equal to the account's host
  // and with required SRTP keys.
  BridgeDeps b = Deps();
  b.TLSServerName = "pbx.example.com";
  b.MediaConfig.Srtp = "sdes-required";
  BridgeFixture::Start(std::move(b));
  // Another user, because the first row already holds the address of 6001 on this server. The
  // server field still has its SIPS scheme, so this account is TLS and neither warning applies.
  form.user = "6002";
  r = Save(form);
  EXPECT_EQ(r["data"]["requiresRestart"], false);
  EXPECT_EQ(r["data"]["srtpNeedsTls"], false);
  // Saved all the same, but its calls would carry required SDES keys in the clear.
  form.server = "pbx.example.com";
  // Without the scheme the form's own udp counts again. With sdes-required set, that is the
  // combination that raises srtpNeedsTls: a warning beside a successful save, not a refusal.
  form.user = "6003";
  r = Save(form);
  ASSERT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["data"]["srtpNeedsTls"], true);
}

TEST_F(AccountOpsTest, TheRegistrationCacheFollowsReportsRefusalsAndSwitches) {
  AddAccount(ts::TestAccount(1));
  const std::string a = ts::TestULID(1);
  Start();
  // Built from the fake clock's start, so the expiresAt text is the same on each run.
  const Time expires = ts::FakeClock::DefaultStart() + std::chrono::minutes(5);
  vorsa::port::RegStateChange ok;
  ok.AccountID = a;
  ok.Registered = true;
  ok.Code = 200;
  ok.Reason = "OK";
  ok.ExpiresAt = expires;
  // Outcomes are given straight to the app, as no registrar answers in this test. The same object
  // is sent again later to show how a success replaces a refusal and a silent failure.
  app->OnRegistrationStateChanged(ok);
  EXPECT_TRUE(SameJson(StateOf(a), R"({"accountId":")" + a + R"(","registered":true,"code":200,"reason":"OK",)" +
                                       R"("expiresAt":")" + TimeText(expires) + R"(","retrying":false})"));

  // Off: disabled whatever is cached, and the entry goes.
  EXPECT_TRUE(SameJson(Call("SetAccountEnabled", "[\"" + a + "\", false]"), R"({"ok":true})"));
  // The 200 from above was cached a moment ago, yet code and reason are back to their empty
  // values. A disabled account must not look registered.
  EXPECT_TRUE(SameJson(StateOf(a), R"({"accountId":")" + a +
                                       R"(","registered":false,"code":0,"reason":"","retrying":false,"disabled":true})"));
  // On, with a line that does not start: refused.
  lines->Refuse(a, base::Error("transport down"));
  Json r = Call("SetAccountEnabled", "[\"" + a + "\", true]");
  // The expected message is copied from the answer, so its wording is left open. What is fixed is
  // the code, the key and that no other field, such as data, comes along.
  EXPECT_TRUE(SameJson(r, R"({"ok":false,"error":{"code":"sip_line","key":"error.sip.lineNotStarted","message":")" +
                              std::string(r["error"]["message"]) + R"("}})"));
  EXPECT_EQ(StateOf(a)["refused"], "error.sip.lineNotStarted");
  // A registration outcome replaces the refusal.
  app->OnRegistrationStateChanged(ok);
  EXPECT_EQ(StateOf(a)["registered"], true);
  EXPECT_FALSE(StateOf(a).contains("refused"));
  // A failure the server never answered is marked so until an answer comes.
  vorsa::port::RegStateChange silent{a, false, 0, "register send: peer unreachable", std::nullopt, expires, true};
  app->OnRegistrationStateChanged(silent);
  // Comparing the full state shows that expiresAt from the earlier success is gone, and that code
  // is 0 because there was no answer to take one from.
  EXPECT_TRUE(SameJson(StateOf(a), R"({"accountId":")" + a + R"(","registered":false,"code":0,)" +
                                       R"("reason":"register send: peer unreachable","retrying":true,"noResponse":true})"));
  app->OnRegistrationStateChanged(ok);
  EXPECT_FALSE(StateOf(a).contains("noResponse"));

  EXPECT_EQ(Call("SetAccountEnabled", R"(["01JUNKNOWN0000000000000000", true])")["error"]["key"],
            "error.sip.accountNotFound");
  // The tray heard the default account: registered, then (switched off) not,
  // then each outcome.
  EXPECT_THAT(trayMarks, ElementsAre(true, false, false, true, false, true));

  EXPECT_TRUE(SameJson(Call("DeleteAccount", "[\"" + a + "\"]"), R"({"ok":true})"));
  EXPECT_TRUE(Accounts()["accounts"].empty());
  AddAccount(ts::TestAccount(1));  // the same id again: nothing cached for it
  EXPECT_TRUE(SameJson(StateOf(a), R"({"accountId":")" + a + R"(","registered":false,"code":0,"reason":"","retrying":false})"));
  EXPECT_EQ(Call("DeleteAccount", R"(["01JUNKNOWN0000000000000000"])")["error"]["key"], "error.sip.accountNotFound");
}

TEST_F(AccountOpsTest, TheDefaultAccountAndTheListEvents) {
  AddAccount(ts::TestAccount(1));
  // Bob is enabled but not the default, which makes him the valid target below. Carol is switched
  // off and serves for the refusal.
  AddAccount(ts::TestAccount(2, [](auto& o) {
    o.User = "bob";
    o.DefaultOutbound = false;
  }));
  AddAccount(ts::TestAccount(3, [](auto& o) {
    o.User = "carol";
    o.Enabled = false;
  }));
  Start();
  EXPECT_EQ(Call("SetDefaultAccount", "[\"" + ts::TestULID(3) + "\"]")["error"]["key"], "error.sip.defaultDisabled");
  EXPECT_EQ(Call("SetDefaultAccount", "[\"" + ts::TestULID(9) + "\"]")["error"]["key"], "error.sip.accountNotFound");
  EXPECT_TRUE(shell->Events().empty());  // failures tell the page nothing

  EXPECT_TRUE(SameJson(Call("SetDefaultAccount", "[\"" + ts::TestULID(2) + "\"]"), R"({"ok":true})"));
  EXPECT_THAT(EventNames(), ElementsAre("account:listChanged"));
  Json listed = shell->Payloads("account:listChanged")[0];
  EXPECT_EQ(listed["defaultAccountId"], ts::TestULID(2));
  EXPECT_EQ(listed["accounts"][1]["default"], true);
  // The event's payload must equal a fresh AccountsList answer, so the page can use either one
  // without asking again.
  EXPECT_EQ(listed, Accounts());

  // Without the service every account operation answers the same.
  BridgeDeps b = Deps();
  // With no service the list answers empty rather than with an error, because its reply has no ok
  // field to carry one.
  b.Accounts = nullptr;
  BridgeFixture::Start(std::move(b));
  EXPECT_TRUE(SameJson(Accounts(), R"({"accounts":[],"defaultAccountId":""})"));
  // The operations are called without arguments and still answer error.unavailable. Each keeps its
  // own code, so the page knows which action failed.
  for (const auto& [op, code] : std::vector<std::pair<std::string, std::string>>{{"DeleteAccount", "account_delete"},
                                                                                 {"SetAccountEnabled", "account_enable"},
                                                                                 {"SetDefaultAccount", "account_default"}}) {
    EXPECT_TRUE(SameJson(Call(op), R"({"ok":false,"error":{"code":")" + code +
                                       R"(","key":"error.unavailable","message":"unavailable in this build"}})"));
  }
}

// ---- the account test

class AccountTestOpTest : public AccountOpsTest {
 protected:
  // What one call to the test callback received. The time left is measured on arrival, because a
  // deadline compared later would also count the time the test itself takes.
  struct Probe {
    std::string AccountID;
    shared::port::SipConfig Form;
    std::string Password;
    std::optional<std::chrono::steady_clock::duration> Left;  // the deadline, seen from the call
  };

  BridgeDeps Deps() {
    BridgeDeps b = AccountOpsTest::Deps();
    b.SipTest = [this](const base::Context& ctx, std::string_view id, const shared::port::SipConfig& form,
                       std::string_view password) -> base::Result<vorsa::port::SipResult> {
      Probe p{std::string(id), form, std::string(password), std::nullopt};
      if (auto dl = ctx.Deadline()) p.Left = *dl - std::chrono::steady_clock::now();
      // Recorded before the refusal below, so a call that ends in a missing secret is kept as
      // well. The last check on an unknown account relies on this.
      probes.push_back(p);
      // Stands for a probe with nothing to log in with. An empty password with an account id is
      // accepted, since the id lets the real callback look up the stored one.
      if (password.empty() && id.empty()) return base::Fail(ErrSecretMissing);
      return answer;
    };
    return b;
  }
  App& Start() { return BridgeFixture::Start(Deps()); }

  // TestAccount's arguments: id, user, server, authUser, proxy, stun,
  // transport, expires, keep-alive, password.
  Json Test(std::string id, std::string user, std::string server, std::string password,
            std::string transport = "udp", std::string authUser = "", std::string proxy = "") {
    // The STUN server, the expiry of 300 and the keep-alive of 30 are fixed, as no test here
    // varies them. The order differs from SaveAccount's: there is no label and no voicemail
    // number.
    return Call("TestAccount", Dump(Json::array({id, user, server, authUser, proxy, "", transport, 300, 30, password})));
  }

  std::vector<Probe> probes;
  // What the callback returns next; tests assign it between calls. The default is a refusal by the
  // registrar, which still counts as a completed test: ok is true and registered is false.
  base::Result<vorsa::port::SipResult> answer = vorsa::port::SipResult{401, "Unauthorized"};
};

TEST_F(AccountTestOpTest, AnswersTheRegistrarWithinTwelveSeconds) {
  Start();
  EXPECT_TRUE(SameJson(Test("", " 6001 ", "sip:pbx.example.com", "pw", "UDP"),
                       R"({"ok":true,"data":{"code":401,"reason":"Unauthorized","registered":false}})"));
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].Form.User, "6001");
  EXPECT_EQ(probes[0].Form.Registrar, "pbx.example.com");
  EXPECT_EQ(probes[0].Form.Transport, "udp");  // capitals are tested as udp
  ASSERT_TRUE(probes[0].Left.has_value());
  // The callback runs a little after the deadline is set, so the time left is just under twelve
  // seconds. The one-second margin keeps a slow machine from failing the test.
  EXPECT_GT(*probes[0].Left, std::chrono::seconds(11));
  EXPECT_LE(*probes[0].Left, std::chrono::seconds(12));

  answer = vorsa::port::SipResult{200, "OK"};
  // The scheme overrides the udp given beside it, as it does when an account is saved.
  EXPECT_EQ(Test("", "6001", "sips:pbx.example.com", "pw", "udp")["data"]["registered"], true);
  EXPECT_EQ(probes.back().Form.Transport, "tls");

  answer = base::Fail(base::Errorf("probe: {}", kTlsRefusal));
  EXPECT_EQ(Test("", "6001", "pbx.example.com", "pw", "tls")["error"]["key"], "error.sip.tlsServerName");
  answer = base::Fail(base::Error("probe: no route"));
  EXPECT_TRUE(SameJson(Test("", "6001", "pbx.example.com", "pw"),
                       R"({"ok":false,"error":{"code":"sip_test","message":"probe: no route"}})"));
  EXPECT_EQ(Test("", "6001", "  ", "pw")["error"]["key"], "error.sip.userServerRequired");
  // With neither an id nor a password the callback returns ErrSecretMissing, which must reach the
  // page under a key of its own and not as a plain message.
  EXPECT_EQ(Test("", "6001", "pbx.example.com", "")["error"]["key"], "error.sip.secretMissing");

  BridgeDeps b = AccountOpsTest::Deps();  // no test callback
  BridgeFixture::Start(std::move(b));
  EXPECT_EQ(Test("", "6001", "pbx.example.com", "pw")["error"]["key"], "error.unavailable");
}

TEST_F(AccountTestOpTest, TheStoredPasswordGoesOnlyToTheStoredServerAndUsers) {
  // The stored port and proxy are set so that the cases can differ in them. The proxy has a scheme
  // here but not in the first case, so the two must be compared after normalising.
  AddAccount(ts::TestAccount(1, [](auto& o) {
    o.Port = 5070;
    o.OutboundProxy = "sip:edge.example.com";
  }));
  const std::string a = ts::TestULID(1);
  Start();
  struct Case {
    std::string name;
    std::string user, server, authUser, proxy;
    bool stored;  // the callback may read the stored password
  };
  const std::vector<Case> cases = {
      {"as stored", "alice", "pbx.example.com:5070", "", "edge.example.com", true},
      {"host in capitals and the auth user spelt out", "alice", "PBX.example.com:5070", "alice", "sip:edge.example.com",
       true},
      {"another host", "alice", "evil.example.com:5070", "", "edge.example.com", false},
      {"another port", "alice", "pbx.example.com", "", "edge.example.com", false},
      {"another user", "bob", "pbx.example.com:5070", "", "edge.example.com", false},
      {"another auth user", "alice", "pbx.example.com:5070", "admin", "edge.example.com", false},
      {"another proxy", "alice", "pbx.example.com:5070", "", "evil.example.com", false},
      {"no proxy", "alice", "pbx.example.com:5070", "", "", false},
  };
  for (const Case& c : cases) {
    // Emptied for each case, so the size checks below count this case's calls and not those of an
    // earlier one.
    probes.clear();
    Json r = Test(a, c.user, c.server, "", "udp", c.authUser, c.proxy);
    if (c.stored) {
      EXPECT_EQ(r["ok"], true) << c.name << ": " << r;
      ASSERT_EQ(probes.size(), 1u) << c.name;
      // The id reaching the callback is what permits use of the stored password. It is passed on
      // when host, port, user, auth user and proxy all match, with case ignored in the host and an
      // empty auth user equal to the user.
      EXPECT_EQ(probes[0].AccountID, a) << c.name;
    } else {
      EXPECT_TRUE(SameJson(r, R"({"ok":false,"error":{"code":"sip_test","key":"error.sip.passwordRequired",)"
                              R"("message":"a password is needed to test another server or user"}})"))
          << c.name;
      EXPECT_TRUE(probes.empty()) << c.name << ": nothing is sent";
    }
  }
  // A typed password goes anywhere; an unknown account has nothing stored.
  probes.clear();
  EXPECT_EQ(Test(a, "alice", "evil.example.com", "typed")["ok"], true);
  EXPECT_EQ(probes[0].Password, "typed");
  // The unknown id is dropped before the callback, which therefore sees neither id nor password
  // and reports the missing secret. The empty AccountID in the last probe confirms it.
  EXPECT_EQ(Test(ts::TestULID(9), "alice", "pbx.example.com:5070", "")["error"]["key"], "error.sip.secretMissing");
  EXPECT_EQ(probes.back().AccountID, "");
}

// ---- presence and set-up

class FixedFavourites final : public application::presence::FavouriteSource {
 public:
  base::Result<std::vector<application::presence::Favourite>> Favourites(const base::Context&) override {
    // One contact with one address. A report for that address is what turns into a state under
    // contact-1.
    return std::vector<application::presence::Favourite>{{"contact-1", {"sip:6002@pbx.example.com"}}};
  }
};

class OneAccount final : public application::presence::AccountSource {
 public:
  std::string DefaultID() const override { return "acc"; }
  base::Result<std::vector<std::string>> EnabledIDs(const base::Context&) override {
    return std::vector<std::string>{"acc"};
  }
};

// Accepts each publication and subscription without doing anything, so the states in the test come
// from the reports it feeds in by hand.
class QuietSipPresence final : public vorsa::port::SipPresence {
 public:
  base::Status PublishPresence(const base::Context&, std::string_view,
                               const std::optional<dp::Publication>&) override {
    return {};
  }
  base::Status WatchPresence(const base::Context&, std::string_view, const std::vector<std::string>&) override {
    return {};
  }
};

TEST_F(AccountOpsTest, PresenceReadsTheServiceOrNothing) {
  Start();
  // Without a presence service both operations answer ok with empty values, so the page need not
  // treat it as an error.
  EXPECT_TRUE(SameJson(Call("PresenceStates"), R"({"ok":true,"data":{"states":{}}})"));
  EXPECT_TRUE(SameJson(Call("PresenceOwn"),
                       R"({"ok":true,"data":{"availability":"","state":"","published":"","code":0}})"));

  auto presence = std::make_shared<application::presence::Service>(application::presence::Deps{
      std::make_shared<FixedFavourites>(), std::make_shared<OneAccount>(), std::make_shared<QuietSipPresence>(),
      f.Bus, f.Clock, f.Log(), false, "ok"});
  const base::Context bg = base::Context::Background();
  presence->Refresh(bg);
  vorsa::port::PresenceReport busy;
  busy.AccountID = "acc";
  // The same address as the favourite's. Together with a served dialog report and a confirmed call
  // it must come out as busy.
  busy.Target = "sip:6002@pbx.example.com";
  busy.Package = "dialog";
  busy.Served = true;
  busy.Call = dp::Call::Confirmed;
  presence->OnPresence(bg, busy);
  presence->RefreshOwn(bg);
  // A successful publication with code 200, which the page sees as published "accepted".
  presence->OnPresencePublish(bg, {"acc", true, 200});
  BridgeDeps b = Deps();
  b.Presence = presence;
  BridgeFixture::Start(std::move(b));
  EXPECT_TRUE(SameJson(Call("PresenceStates"), R"({"ok":true,"data":{"states":{"contact-1":"busy"}}})"));
  // The expected state is taken from the service, so the test checks that the bridge passes it on
  // unchanged. The check for a non-empty state below is needed because two empty strings would
  // match as well.
  const auto own = presence->Own();
  EXPECT_TRUE(SameJson(Call("PresenceOwn"), R"({"ok":true,"data":{"availability":"ok","state":")" + own.State +
                                                R"(","published":"accepted","code":200}})"));
  EXPECT_FALSE(own.State.empty());
}

class SetupOpsTest : public AccountOpsTest {
 protected:
  BridgeDeps Deps() {
    BridgeDeps b = AccountOpsTest::Deps();
    b.Settings = store;
    return b;
  }
  App& Start() { return BridgeFixture::Start(Deps()); }

  // Declared before the store, because members are initialised in this order and the store's path
  // is built from the directory.
  ts::TempDir dir{"uibridge-setup"};
  std::shared_ptr<settings::Store> store = std::make_shared<settings::Store>(dir / "settings.json");
};

TEST_F(SetupOpsTest, TheWizardShowsUntilFinishedOrAnAccountExists) {
  Start();
  EXPECT_TRUE(SameJson(Call("SetupState"), R"({"ok":true,"data":{"show":true,"done":false,"echoNumber":"*43"}})"));
  EXPECT_TRUE(SameJson(Call("SetupFinish"), R"({"ok":true})"));
  EXPECT_TRUE(SameJson(Call("SetupState"), R"({"ok":true,"data":{"show":false,"done":true,"echoNumber":"*43"}})"));
  EXPECT_THAT(ts::ReadFile(dir / "settings.json"), HasSubstr(R"("setupDone": true)"));

  // A fresh file, and an account: no wizard.
  std::filesystem::remove(dir / "settings.json");
  AddAccount(ts::TestAccount(1));
  EXPECT_EQ(Call("SetupState")["data"]["show"], false);
  // A listing that fails counts as having accounts.
  (void)f.Accounts->Delete(base::Context::Background(), account::ID(ts::TestULID(1)));
  // Affects a single List call. The first SetupState meets the error and hides the wizard; the
  // second gets an empty list and shows it.
  f.Accounts->Fail("List", base::Error("database is locked"));
  EXPECT_EQ(Call("SetupState")["data"]["show"], false);
  EXPECT_EQ(Call("SetupState")["data"]["show"], true);

  // No account is left at this point, yet show is false: without a settings store the wizard could
  // not be marked as finished, and SetupFinish says so.
  BridgeFixture::Start(AccountOpsTest::Deps());  // no settings store
  EXPECT_TRUE(SameJson(Call("SetupState"), R"({"ok":true,"data":{"show":false,"done":false,"echoNumber":"*43"}})"));
  EXPECT_TRUE(SameJson(Call("SetupFinish"),
                       R"({"ok":false,"error":{"code":"setup","key":"error.unavailable","message":"unavailable without settings"}})"));
  EXPECT_EQ(Call("SetEchoTestNumber", R"(["*43"])")["error"]["key"], "error.unavailable");
}

TEST_F(SetupOpsTest, TheEchoNumberIsADialStringOrASipAddress) {
  Start();
  struct Case {
    std::string number;
    std::string answer;  // the echoNumber answered, or the refusal's key
  };
  const std::vector<Case> cases = {
      {" *44 ", "*44"},
      {"sip:echo@pbx.example.com", "sip:echo@pbx.example.com"},
      {"sips:echo@pbx.example.com", "sips:echo@pbx.example.com"},
      {"+5511999", "+5511999"},
      {"echo", "error.setup.echoInvalid"},
      {"sip:", "error.setup.echoInvalid"},
      {"SIP:echo@pbx", "error.setup.echoInvalid"},  // only the lower-case scheme reads as an address
      {"   ", "*43"},                                // cleared
  };
  for (const Case& c : cases) {
    Json r = Call("SetEchoTestNumber", Dump(Json::array({c.number})));
    // The one answer column serves both outcomes, told apart by the prefix, which no valid number
    // in the table has.
    if (c.answer.starts_with("error.")) {
      EXPECT_EQ(r["error"]["key"], c.answer) << c.number;
    } else {
      EXPECT_TRUE(SameJson(r, R"({"ok":true,"data":{"echoNumber":")" + c.answer + R"("}})")) << c.number;
      // Read back through SetupState to show that the number was stored and not merely echoed in
      // the answer.
      EXPECT_EQ(Call("SetupState")["data"]["echoNumber"], c.answer) << c.number;
    }
  }
  // Depends on the blank number being the last case. Clearing removes the entry from the file, so
  // the answered *43 is the default and not a stored value.
  EXPECT_THAT(ts::ReadFile(dir / "settings.json"), ::testing::Not(HasSubstr("echoTestNumber")));
}

}  // namespace
}  // namespace tovu::uibridge
