/*
 * Drives the account service through its public calls and checks what reaches the fakes behind it:
 * stored accounts, secrets, line calls, events, log records and transaction counts. The fixture
 * builds a fresh service over fakes it also keeps itself, so a test can script a failure or an id
 * beforehand and inspect the same object afterwards. Accounts are usually made with MustCreate,
 * which also moves the clock on. Many tests then clear the recorded line calls and events, because
 * the sequence matchers compare whole recordings and would otherwise count those of the creation
 * too.
 */
#include "application/vorsa/accounts/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "application/vorsa/accounts/fakes_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::accounts {
namespace {

using namespace std::chrono_literals;
using account::SipAccount;
using testing::FakeLines;
using testing::FakeSecrets;
using ::testing::ElementsAre;
namespace ts = testsupport;
namespace sport = shared::port;
namespace vport = vorsa::port;

const base::Context kBg = base::Context::Background();

// A successful outcome; RetryAt is left untouched, as only failures set it.
vport::RegStateChange Registered(const std::string& id, account::Time expires) {
  vport::RegStateChange c;
  c.AccountID = id;
  c.Registered = true;
  c.Code = 200;
  c.Reason = "OK";
  c.ExpiresAt = expires;
  return c;
}

// The retry time decides how the service takes the outcome. 503 with a retry time is published as
// a registration failure, while 403 without one counts as unregistered. The Registered flag stays
// at its default.
vport::RegStateChange Failed(const std::string& id, int code, std::string reason,
                             std::optional<account::Time> retry) {
  vport::RegStateChange c;
  c.AccountID = id;
  c.Code = code;
  c.Reason = std::move(reason);
  c.RetryAt = retry;
  return c;
}

vport::RegStateChange Unregistered(const std::string& id) { return Failed(id, 0, "unregistered", std::nullopt); }

// The fake repository, counting reads by id.
class CountingRepo final : public vport::AccountRepo {
 public:
  base::Result<std::vector<SipAccount>> AllEnabled(const Context& ctx) override { return inner.AllEnabled(ctx); }
  // Counts before forwarding, so a lookup that finds nothing is counted as well.
  base::Result<SipAccount> ByID(const Context& ctx, const account::ID& id) override {
    ++byID;
    return inner.ByID(ctx, id);
  }
  base::Status Delete(const Context& ctx, const account::ID& id) override { return inner.Delete(ctx, id); }
  base::Result<std::vector<SipAccount>> List(const Context& ctx) override { return inner.List(ctx); }
  base::Status Save(const Context& ctx, const SipAccount& a) override { return inner.Save(ctx, a); }

  // Public so that the fixture's own checks can read past the counter, and so that tests can
  // script failures on the fake.
  ts::FakeAccountRepo inner;
  // Atomic because the threaded test reaches ByID from several line threads and the editor thread
  // at once.
  std::atomic<int> byID = 0;
};

// The default password lets a form pass Create. Tests of Update and Restore pass "" instead, which
// means that no new password was typed. Fields not named here keep the defaults of Input: empty
// texts and zero seconds.
Input Form(std::string user, std::string server = "pbx.example.com", std::string password = "pw") {
  return Input{.User = std::move(user), .Server = std::move(server), .Password = std::move(password)};
}

class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() {
    Deps d;
    d.Repo = repo;
    d.Secrets = secrets;
    d.Lines = lines;
    d.UoW = uow;
    d.Clock = clock;
    d.IDs = ids;
    d.Bus = bus;
    d.Log = logs.Logger();
    // Flattens each refusal to "<id> <message>", so that a test can match account and reason as
    // one string.
    d.Refused = [this](const std::string& id, const base::Error& err) { refused.push_back(id + " " + err.Message()); };
    svc = std::make_unique<Service>(std::move(d));
  }

  // Creates an account that is expected to succeed. The clock step gives each account its own
  // creation time, which makes "oldest" well defined when the default flag has to move. The error
  // text is streamed, so it is read only if the expectation fails.
  std::string MustCreate(const Input& in) {
    clock->Advance(1s);  // creation order is the clock's order
    auto c = svc->Create(kBg, in);
    EXPECT_TRUE(c.Err.has_value()) << c.Err.error().Message();
    return c.ID;
  }
  // Reads through inner, so looking at an account does not change the byID count that some tests
  // assert. The id must belong to a stored account.
  SipAccount Stored(const std::string& id) {
    auto a = repo->inner.ByID(kBg, account::ID(id));
    EXPECT_TRUE(a.has_value());
    return *a;
  }
  // Returns every flagged account instead of the first, so that ElementsAre with one id fails both
  // when no account holds the flag and when two do.
  std::vector<std::string> DefaultIDs() {
    std::vector<std::string> out;
    const auto all = repo->inner.List(kBg);
    for (const auto& a : *all) {
      if (a.DefaultOutbound()) out.push_back(a.ID().String());
    }
    return out;
  }

  std::shared_ptr<CountingRepo> repo = std::make_shared<CountingRepo>();
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::shared_ptr<FakeLines> lines = std::make_shared<FakeLines>();
  std::shared_ptr<ts::FakeUnitOfWork> uow = std::make_shared<ts::FakeUnitOfWork>();
  std::shared_ptr<ts::TestClock> clock = std::make_shared<ts::TestClock>();
  std::shared_ptr<ts::FakeIDs> ids = std::make_shared<ts::FakeIDs>();
  std::shared_ptr<ts::FakeEventBus> bus = std::make_shared<ts::FakeEventBus>();
  ts::RecordingHandler logs;
  std::vector<std::string> refused;
  // Declared last and therefore destroyed first, while the log recorder and the refused list that
  // its logger and callback refer to still exist.
  std::unique_ptr<Service> svc;
};

// ---------------------------------------------------------------- create

TEST_F(AccountsTest, CreateStoresPasswordSavesAndStartsTheLine) {
  auto none = svc->Create(kBg, Form("alice", "pbx.example.com", ""));
  ASSERT_FALSE(none.Err.has_value());
  EXPECT_TRUE(base::Is(none.Err.error(), ErrPasswordRequired));
  EXPECT_TRUE(ids->Issued().empty()) << "no id is drawn for a refused form";

  const std::string id = MustCreate(Form("alice", "pbx.example.com", "  "));
  EXPECT_EQ(secrets->Values().at("qiv/sip/account/" + id), "  ") << "a password of blanks is kept as typed";
  // The order matters: the message-waiting subscription follows a registration that was accepted.
  EXPECT_THAT(lines->Calls(), ElementsAre("register " + id, "mwi " + id));
  EXPECT_EQ(lines->Snapshots().at(0).SecretRef, "qiv/sip/account/" + id);
  // Create ran twice, but the form refused for its missing password committed nothing.
  EXPECT_EQ(uow->Commits(), 1);
  EXPECT_EQ(svc->DefaultID(), id);
}

TEST_F(AccountsTest, FirstAccountBecomesTheDefaultAndSaysSo) {
  const std::string first = MustCreate(Form("alice"));
  // The update event belongs to the default flag that the first account takes. The second account
  // leaves the flag where it is and so publishes its creation only.
  EXPECT_THAT(bus->Names(), ElementsAre("account:created", "account:updated"));
  bus->Clear();
  const std::string second = MustCreate(Form("bob"));
  EXPECT_THAT(bus->Names(), ElementsAre("account:created"));
  EXPECT_THAT(DefaultIDs(), ElementsAre(first));
  EXPECT_EQ(svc->DefaultID(), first);
  EXPECT_FALSE(Stored(second).DefaultOutbound());
}

TEST_F(AccountsTest, FormIsNormalised) {
  struct Case {
    std::string name;
    Input in;
    std::string transport, registrar, label, authUser, proxy;
    int keepAlive;
  };
  // After the form come the expected transport, registrar, label, auth user, proxy and keep-alive.
  // In the first row "SIPS:" overrides the typed udp with tls, yet the registrar is stored with
  // "sip:". Blanks around the user are cut, an empty label and auth user take the user's name, and
  // a keep-alive of 0 becomes 25.
  const std::vector<Case> cases = {
      {"sips prefix in capitals forces tls", {.User = " alice ", .Server = "SIPS:pbx.example.com", .Transport = "udp", .Password = "p"},
       "tls", "sip:pbx.example.com", "alice", "alice", "", 25},
      {"sip prefix is dropped, transport kept", {.Label = "Work", .User = "bob", .Server = "Sip:pbx.example.com:5070", .AuthUser = "b1", .Transport = " TCP ", .Password = "p"},
       "tcp", "sip:pbx.example.com:5070", "Work", "b1", "", 25},
      {"proxy gets a scheme, negative keep-alive", {.User = "carol", .Server = "pbx.example.com", .OutboundProxy = " proxy.example.com ", .KeepAliveSeconds = -5, .Password = "p"},
       "udp", "sip:pbx.example.com", "carol", "carol", "sip:proxy.example.com", 25},
      {"keep-alive kept, sips proxy kept", {.User = "dave", .Server = "pbx.example.com", .OutboundProxy = "sips:proxy.example.com", .KeepAliveSeconds = 90, .Password = "p"},
       "udp", "sip:pbx.example.com", "dave", "dave", "sips:proxy.example.com", 90},
  };
  // All rows share one store, so each needs a different user; a repeated address would be refused
  // as a duplicate.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = MustCreate(c.in);
    const SipAccount a = Stored(id);
    EXPECT_EQ(a.Transport().String(), c.transport);
    EXPECT_EQ(a.Registrar().String(), c.registrar);
    EXPECT_EQ(a.Label(), c.label);
    EXPECT_EQ(a.AuthUsername(), c.authUser);
    EXPECT_EQ(a.OutboundProxy() ? a.OutboundProxy()->String() : "", c.proxy);
    // Zero and negative values both end as 25, so -5 gives 25, while a positive value in range
    // such as 90 is kept.
    EXPECT_EQ(a.NatPolicy().KeepAliveSeconds(), c.keepAlive);
    EXPECT_TRUE(a.NatPolicy().Rport());
    // The extra parentheses are needed because the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(a.CodecPolicy().Codecs(), (std::vector<std::string>{"pcmu", "pcma"}));
    EXPECT_EQ(a.CodecPolicy().PtimeMs(), 20);
  }
}

TEST_F(AccountsTest, BadFormsAreRefusedWithTheField) {
  struct Case {
    Input in;
    std::string field;
  };
  // None of these forms has a password, which Check does not ask for. 3601 lies one second above
  // the accepted range, and "sip:" is a proxy with a scheme but no host.
  const std::vector<Case> cases = {
      {{.User = "alice", .Server = "pbx.example.com", .Transport = "sctp"}, "transport \"sctp\""},
      {{.User = "alice", .Server = "pbx.example.com", .KeepAliveSeconds = 3601}, "keep-alive 3601s (want 0..3600)"},
      {{.User = "alice", .Server = "pbx.example.com", .VoicemailNumber = "*#!?"}, "voicemail number: "},
      {{.User = "alice", .Server = ""}, "aor: "},
      {{.User = "alice", .Server = "pbx.example.com", .OutboundProxy = "sip:"}, "outbound proxy: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto checked = svc->Check(c.in);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(base::Is(checked.error(), account::ErrValidation)) << checked.error().Message();
    EXPECT_THAT(checked.error().Message(), ::testing::HasSubstr(c.field));
    // Create needs a password here; without one it would answer ErrPasswordRequired and the
    // field's validation error would never show.
    Input withPassword = c.in;
    withPassword.Password = "pw";
    auto created = svc->Create(kBg, withPassword);
    ASSERT_FALSE(created.Err.has_value());
    EXPECT_TRUE(base::Is(created.Err.error(), account::ErrValidation));
  }
  EXPECT_TRUE(svc->Check(Form("alice", "pbx.example.com", "")).has_value()) << "Check needs no password";
  EXPECT_EQ(repo->inner.Size(), 0u);
  EXPECT_TRUE(secrets->Values().empty());
}

TEST_F(AccountsTest, SameAddressIsADuplicate) {
  struct Case {
    std::string name;
    Input first, second;
  };
  // Leaving out the port means the transport's default, 5060 for udp and 5061 for tls, so both
  // spellings name one address. The second row also picks tls in two ways, once by the scheme and
  // once by the transport field.
  const std::vector<Case> cases = {
      {"udp without port against 5060", Form("alice", "pbx.example.com"), Form("alice", "pbx.example.com:5060")},
      {"tls without port against 5061", {.User = "bob", .Server = "sips:pbx.example.com", .Password = "p"},
       {.User = "bob", .Server = "pbx.example.com:5061", .Transport = "tls", .Password = "p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = MustCreate(c.first);
    auto again = svc->Create(kBg, c.second);
    ASSERT_FALSE(again.Err.has_value());
    EXPECT_TRUE(base::Is(again.Err.error(), ErrDuplicateAccount));
    // The error carries the existing account as data, so a caller can find it without taking the
    // message apart.
    const auto* dup = base::As<DuplicateError>(again.Err.error());
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->ID, first);
    EXPECT_EQ(again.Err.error().Message(),
              fmt::format("accounts: an account with this address exists: {} ({})", dup->Label, first));
  }
  // Four forms were submitted and two accepted, hence two secrets.
  EXPECT_EQ(secrets->Values().size(), 2u) << "a refused duplicate stores no password";
}

TEST_F(AccountsTest, StoreFailuresLeaveNothingBehind) {
  // The two halves fail on either side of the password write. First the write itself fails, so no
  // account may be saved. Then the write succeeds and the save fails, so the password already
  // written has to be taken out again.
  secrets->FailPut(1);
  auto locked = svc->Create(kBg, Form("alice"));
  ASSERT_FALSE(locked.Err.has_value());
  EXPECT_THAT(locked.Err.error().Message(), ::testing::StartsWith("accounts: keyring: "));
  EXPECT_EQ(repo->inner.Size(), 0u);

  repo->inner.Fail("Save", base::Error("disk full"));
  auto failed = svc->Create(kBg, Form("alice"));
  ASSERT_FALSE(failed.Err.has_value());
  // The repository's error comes back with its text unchanged, unlike the secret store's, which
  // gets a prefix.
  EXPECT_EQ(failed.Err.error().Message(), "disk full");
  EXPECT_TRUE(secrets->Values().empty()) << "the stored password is removed again";
  // Neither half may start a line or publish an event, since no account was saved.
  EXPECT_TRUE(lines->Calls().empty());
  EXPECT_TRUE(bus->Names().empty());
}

TEST_F(AccountsTest, RefusedLineKeepsTheAccountSaved) {
  // Fixes the next id in advance, because the refusal has to be set up for that id before Create
  // draws it.
  ids->Script({ts::TestULID(7)});
  lines->Refuse(ts::TestULID(7));
  // Message-waiting failures are switched on for both accounts, but a refused line never gets as
  // far as subscribing. The single warning checked below therefore belongs to the second account.
  lines->FailMwi();
  auto c = svc->Create(kBg, Form("alice"));
  EXPECT_EQ(c.ID, ts::TestULID(7));
  ASSERT_FALSE(c.Err.has_value());
  // Callers must tell this error from a failed creation: the id is set and the account is stored,
  // so trying Create again would run into the duplicate check.
  EXPECT_TRUE(base::Is(c.Err.error(), ErrLineNotStarted));
  EXPECT_EQ(c.Err.error().Message(),
            "accounts: saved, but the line did not start: transport \"sctp\" not supported");
  EXPECT_THAT(refused, ElementsAre(ts::TestULID(7) + " transport \"sctp\" not supported"));
  EXPECT_EQ(repo->inner.Size(), 1u);

  const std::string other = MustCreate(Form("bob"));
  EXPECT_EQ(logs.WithMessage("accounts: mwi subscribe failed").size(), 1u) << "mwi failure only warns";
  EXPECT_EQ(ts::RecordingHandler::AttrText(logs.WithMessage("accounts: mwi subscribe failed").at(0), "account"), other);
}

TEST_F(AccountsTest, CreateWithSecretRefKeepsTheGivenReference) {
  // The reference is validated too; one with a blank in it is refused.
  EXPECT_FALSE(svc->CreateWithSecretRef(kBg, "has blank", Form("alice")).Err.has_value());
  auto c = svc->CreateWithSecretRef(kBg, "vault/alice", Form("alice", "pbx.example.com", "ignored"));
  ASSERT_TRUE(c.Err.has_value());
  EXPECT_EQ(Stored(c.ID).SecretRef().String(), "vault/alice");
  EXPECT_TRUE(secrets->Values().empty()) << "the password is expected under the reference already";
}

// ---------------------------------------------------------------- update

TEST_F(AccountsTest, UpdateChangesPasswordOnlyWhenGivenAndRestartsTheLine) {
  const std::string id = MustCreate(Form("alice", "pbx.example.com", "old"));
  const std::string ref = "qiv/sip/account/" + id;
  lines->Clear();
  bus->Clear();

  // An empty password in an edit means "keep the stored one", not "clear it".
  Input edit = Form("alice", "pbx.example.com", "");
  edit.Label = "Desk";
  // The blanks around the id are deliberate: the service has to accept them and still find the
  // account.
  ASSERT_TRUE(svc->Update(kBg, " " + id + " ", edit).has_value());
  EXPECT_EQ(secrets->Values().at(ref), "old");
  EXPECT_EQ(Stored(id).Label(), "Desk");
  EXPECT_TRUE(Stored(id).DefaultOutbound()) << "update keeps the flags";
  EXPECT_THAT(bus->Names(), ElementsAre("account:updated"));
  // A running line is stopped before it is started again, so that it registers with the edited
  // data.
  EXPECT_THAT(lines->Calls(), ElementsAre("unregister " + id, "register " + id, "mwi " + id));

  edit.Password = "new";
  ASSERT_TRUE(svc->Update(kBg, id, edit).has_value());
  EXPECT_EQ(secrets->Values().at(ref), "new");
}

TEST_F(AccountsTest, FailedUpdateNeverLeavesAChangedPassword) {
  const std::string id = MustCreate(Form("alice", "pbx.example.com", "old"));
  const std::string ref = "qiv/sip/account/" + id;
  lines->Clear();
  Input edit = Form("alice", "pbx.example.com", "new");
  edit.Label = "Desk";

  // The save fails while the form carries a new password; the secret must still read "old"
  // afterwards.
  repo->inner.Fail("Save", base::Error("disk full"));
  auto saveFailed = svc->Update(kBg, id, edit);
  ASSERT_FALSE(saveFailed.has_value());
  EXPECT_EQ(secrets->Values().at(ref), "old");

  // The harder case: the store reports a failure although it has already written the new value.
  // Leaving the secret alone after a failed write would keep "new", so the service has to write
  // the old value back.
  secrets->FailPut(1, /*writeAnyway=*/true);
  auto putFailed = svc->Update(kBg, id, edit);
  ASSERT_FALSE(putFailed.has_value());
  EXPECT_THAT(putFailed.error().Message(), ::testing::StartsWith("accounts: keyring: "));
  EXPECT_EQ(secrets->Values().at(ref), "old") << "the old password is put back";
  // One rollback for each failed update, which means that the password write also takes place
  // inside the transaction.
  EXPECT_EQ(uow->Rollbacks(), 2);
  // A failed edit leaves the running line alone; it is not even stopped.
  EXPECT_TRUE(lines->Calls().empty());
}

TEST_F(AccountsTest, UpdateRefusesAnotherAccountsAddressAndUnknownIDs) {
  const std::string alice = MustCreate(Form("alice"));
  const std::string bob = MustCreate(Form("bob"));
  // The explicit 5060 makes the address differ in text from the stored one, so this also covers
  // the comparison with default ports.
  auto dup = svc->Update(kBg, bob, Form("alice", "pbx.example.com:5060", ""));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(base::As<DuplicateError>(dup.error())->ID, alice);
  EXPECT_TRUE(svc->Update(kBg, alice, Form("alice", "pbx.example.com:5060", "")).has_value())
      << "an account does not repeat itself";

  // The first id does not parse, the second is well formed but names no account. Callers see the
  // same sentinel for both.
  for (const std::string& bad : std::vector<std::string>{"nonsense", ts::TestULID(99)}) {
    auto missing = svc->Update(kBg, bad, Form("x"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(base::Is(missing.error(), sport::ErrNotFound)) << bad;
  }
  EXPECT_EQ(svc->ByID(kBg, "nonsense").error().Message(), "not found: account id");
}

// ---------------------------------------------------------------- enable, default, delete

TEST_F(AccountsTest, DisablingTheDefaultMovesItToTheOldestOtherEnabled) {
  const std::string a = MustCreate(Form("alice"));
  const std::string b = MustCreate(Form("bob"));
  const std::string c = MustCreate(Form("carol"));
  lines->Clear();
  bus->Clear();

  // Both remaining accounts are enabled, so this shows that age decides: the flag goes to the
  // second account made, not to the third.
  ASSERT_TRUE(svc->SetEnabled(kBg, a, false).has_value());
  EXPECT_THAT(DefaultIDs(), ElementsAre(b));
  EXPECT_EQ(svc->DefaultID(), b);
  EXPECT_EQ(bus->Names().size(), 1u) << "no event for the account that took the flag";
  EXPECT_EQ(bus->Last<account::EventAccountUpdated>()->AccountID.String(), a);
  EXPECT_THAT(lines->Calls(), ElementsAre("unregister " + a));

  lines->Clear();
  // Enabling the account again does not give the flag back, although it is the oldest. Its line
  // was stopped, so there is nothing to unregister before the start.
  ASSERT_TRUE(svc->SetEnabled(kBg, a, true).has_value());
  EXPECT_THAT(lines->Calls(), ElementsAre("register " + a, "mwi " + a));
  EXPECT_THAT(DefaultIDs(), ElementsAre(b));

  bus->Clear();
  ASSERT_TRUE(svc->SetDefault(kBg, c).has_value());
  EXPECT_THAT(DefaultIDs(), ElementsAre(c));
  EXPECT_EQ(svc->DefaultID(), c);
  // Moving the flag by hand changes two accounts but publishes no event, so the cached default id
  // is the way to learn of it.
  EXPECT_TRUE(bus->Names().empty());
}

TEST_F(AccountsTest, SetDefaultRefusals) {
  const std::string a = MustCreate(Form("alice"));
  const std::string b = MustCreate(Form("bob"));
  // Disabled on purpose: it is stored and well formed, so only its state can cause the third
  // refusal, which is a validation error and not a missing account.
  ASSERT_TRUE(svc->SetEnabled(kBg, b, false).has_value());

  auto malformed = svc->SetDefault(kBg, "x");
  EXPECT_TRUE(base::Is(malformed.error(), sport::ErrNotFound));
  auto unknown = svc->SetDefault(kBg, ts::TestULID(99));
  EXPECT_TRUE(base::Is(unknown.error(), sport::ErrNotFound));
  auto disabled = svc->SetDefault(kBg, b);
  EXPECT_TRUE(base::Is(disabled.error(), account::ErrValidation));
  // None of the three refusals may move the flag.
  EXPECT_THAT(DefaultIDs(), ElementsAre(a));
}

TEST_F(AccountsTest, DeleteStopsTheLineMovesTheDefaultAndRemovesTheSecret) {
  const std::string a = MustCreate(Form("alice"));
  const std::string b = MustCreate(Form("bob"));
  const std::string c = MustCreate(Form("carol"));
  lines->Clear();
  bus->Clear();

  ASSERT_TRUE(svc->Delete(kBg, a).has_value());
  EXPECT_THAT(lines->Calls(), ElementsAre("unregister " + a));
  EXPECT_THAT(DefaultIDs(), ElementsAre(b));
  EXPECT_EQ(svc->DefaultID(), b);
  EXPECT_FALSE(secrets->Values().contains("qiv/sip/account/" + a));
  EXPECT_TRUE(bus->Names().empty());

  secrets->Set("unrelated", "x");
  ASSERT_TRUE(svc->Delete(kBg, c).has_value());  // its secret is still there
  // Deleting twice is an error, not a silent success.
  EXPECT_TRUE(base::Is(svc->Delete(kBg, c).error(), sport::ErrNotFound));
  // Nothing was ever stored under this reference. Creation does not mind, and the later delete
  // must treat the missing entry as already gone, without logging a failure.
  auto missingSecret = svc->CreateWithSecretRef(kBg, "vault/none", Form("dave"));
  ASSERT_TRUE(missingSecret.Err.has_value());
  EXPECT_TRUE(svc->Delete(kBg, missingSecret.ID).has_value()) << "a missing secret does not fail the delete";
  EXPECT_TRUE(logs.WithMessage("accounts: keyring delete failed").empty());
}

// ---------------------------------------------------------------- restore

TEST_F(AccountsTest, RestoreCreatesOrUpdates) {
  const std::string absent = ts::TestULID(50);
  // The id names no stored account, so there is no earlier password to keep and the form has to
  // bring one.
  auto noPassword = svc->Restore(kBg, absent, Form("alice", "pbx.example.com", ""), true);
  EXPECT_TRUE(base::Is(noPassword.error(), ErrPasswordRequired));
  EXPECT_FALSE(svc->Restore(kBg, "bad id", Form("alice"), true).has_value());

  // Restoring an absent account creates it under the given id, so its secret reference is made
  // from that id and not from a newly drawn one.
  ASSERT_TRUE(svc->Restore(kBg, absent, Form("alice", "pbx.example.com", "pw"), false).has_value());
  EXPECT_FALSE(Stored(absent).Enabled());
  EXPECT_EQ(secrets->Values().at("qiv/sip/account/" + absent), "pw");
  EXPECT_TRUE(lines->Calls().empty()) << "a disabled account gets no line";

  const std::string live = MustCreate(Form("bob"));
  lines->Clear();
  Input edit = Form("bob", "pbx.example.com", "");
  edit.Label = "Restored";
  ASSERT_TRUE(svc->Restore(kBg, live, edit, false).has_value());
  EXPECT_FALSE(Stored(live).Enabled());
  EXPECT_EQ(Stored(live).Label(), "Restored");
  // Update and disable are combined here, yet the line is only stopped. A restart in between would
  // show up as a register call.
  EXPECT_THAT(lines->Calls(), ElementsAre("unregister " + live));

  lines->Clear();
  // The same empty password that was refused at the start is accepted now, because the account
  // exists and "pw" is already stored for it.
  ASSERT_TRUE(svc->Restore(kBg, absent, Form("alice", "pbx.example.com", ""), true).has_value());
  EXPECT_TRUE(Stored(absent).Enabled());
  EXPECT_THAT(lines->Calls(), ElementsAre("register " + absent, "mwi " + absent));
}

// ---------------------------------------------------------------- registration outcomes

TEST_F(AccountsTest, RegistrationOutcomesAreCachedAndPublished) {
  const std::string id = MustCreate(Form("alice"));
  bus->Clear();
  // Reset so that the counts below cover the outcomes only.
  repo->byID = 0;
  const auto t0 = clock->Now();

  // The first outcome loads the account from the repository; the later ones work on the copy the
  // service keeps in memory.
  svc->OnRegistrationStateChanged(kBg, Registered(id, t0 + 300s));
  svc->OnRegistrationStateChanged(kBg, Registered(id, t0 + 600s));
  EXPECT_EQ(repo->byID, 1) << "a cached account is not read again";
  auto regs = bus->OfType<account::EventAccountRegistered>();
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[0]->ExpiresAt, t0 + 300s);
  EXPECT_EQ(regs[1]->ExpiresAt, t0 + 600s);
  // The event's time comes from the injected clock, which has not moved since t0 was taken.
  EXPECT_EQ(regs[1]->At, t0);

  svc->OnRegistrationStateChanged(kBg, Failed(id, 503, "Service Unavailable", t0 + 30s));
  auto failed = bus->Last<account::EventAccountRegistrationFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Code, 503);
  EXPECT_EQ(failed->Reason, "Service Unavailable");
  EXPECT_EQ(failed->RetryAt, t0 + 30s);

  svc->OnRegistrationStateChanged(kBg, Unregistered(id));
  // The repeat changes nothing and publishes nothing, which is why five outcomes give four events.
  svc->OnRegistrationStateChanged(kBg, Unregistered(id));
  EXPECT_THAT(bus->Names(), ElementsAre("account:registered", "account:registered", "account:registrationFailed",
                                        "account:unregistered"));
  EXPECT_EQ(repo->byID, 1);
  // Registration state lives in the service's memory; the stored record still shows the phase it
  // was created with.
  EXPECT_TRUE(Stored(id).RegistrationState().Phase() == account::RegPhase::Unregistered) << "never stored";
}

TEST_F(AccountsTest, RegistrationOutcomesThatAreDropped) {
  const std::string id = MustCreate(Form("alice"));
  bus->Clear();
  // A failure without a retry time counts as unregistered: nothing to record.
  svc->OnRegistrationStateChanged(kBg, Failed(id, 403, "Forbidden", std::nullopt));
  svc->OnRegistrationStateChanged(kBg, Registered("not-an-id", clock->Now()));
  // Well formed but unknown: it passes the id check and fails at the lookup, so it is logged under
  // a different message than the malformed one.
  svc->OnRegistrationStateChanged(kBg, Registered(ts::TestULID(99), clock->Now()));
  EXPECT_TRUE(bus->Names().empty());
  ASSERT_EQ(logs.WithMessage("accounts: registration result for a bad account id").size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(
                logs.WithMessage("accounts: registration result for a bad account id")[0], "account"),
            "not-an-id");
  EXPECT_EQ(logs.WithMessage("accounts: registration result dropped").size(), 1u);
}

TEST_F(AccountsTest, OutcomesFromManyLinesWhileAccountsChange) {
  std::vector<std::string> idsMade;
  for (const char* user : {"alice", "bob", "carol", "dave"}) idsMade.push_back(MustCreate(Form(user)));
  bus->Clear();
  constexpr int kRounds = 50;
  std::vector<std::thread> lineTasks;
  for (const auto& id : idsMade) {
    // The id is captured by value because the loop's reference is gone once the iteration ends,
    // while the thread goes on using it.
    lineTasks.emplace_back([&, id] {
      for (int i = 0; i < kRounds; ++i) svc->OnRegistrationStateChanged(kBg, Registered(id, clock->Now() + 60s));
    });
  }
  std::thread editor([&] {
    for (int i = 0; i < 10; ++i) {
      // Even rounds disable the account and odd rounds enable it, so it ends enabled after round
      // 9. The other three stay enabled throughout, so there is always one to take the flag and
      // the cached default is never empty.
      EXPECT_TRUE(svc->SetEnabled(kBg, idsMade[0], i % 2 == 1).has_value());
      EXPECT_FALSE(svc->DefaultID().empty());
    }
  });
  // All threads have to finish before the totals are read. Four lines with 50 rounds each give 200
  // events, so a lost outcome would show.
  for (auto& t : lineTasks) t.join();
  editor.join();
  EXPECT_EQ(bus->Count("account:registered"), idsMade.size() * kRounds);
  // Ten reads are the editor's; each line's account is read once, then cached.
  EXPECT_EQ(repo->byID, static_cast<int>(idsMade.size()) + 10);
}

// ---------------------------------------------------------------- start-up

TEST_F(AccountsTest, LegacyMigrationHappensOnceOnAnEmptyStore) {
  const Legacy legacy{.User = "alice", .Server = "pbx.example.com", .Transport = "tcp", .KeepAliveSeconds = 0};
  secrets->Set("qiv/sip/alice@pbx.example.com", "legacy-pw");

  // A server of blanks counts as no legacy account at all. That is a normal result with Created
  // false, not an error.
  auto noServer = svc->MigrateLegacy(kBg, "qiv/sip/alice@", {.User = "alice", .Server = "  "});
  ASSERT_TRUE(noServer.has_value());
  EXPECT_FALSE(noServer->Created);

  auto done = svc->MigrateLegacy(kBg, "qiv/sip/alice@pbx.example.com", legacy);
  ASSERT_TRUE(done.has_value()) << done.error().Message();
  ASSERT_TRUE(done->Created);
  const SipAccount a = Stored(done->ID);
  EXPECT_TRUE(a.Enabled());
  EXPECT_TRUE(a.DefaultOutbound());
  EXPECT_EQ(a.Label(), "alice");
  EXPECT_EQ(a.Transport().String(), "tcp");
  EXPECT_EQ(a.CodecPolicy().Codecs(), (std::vector<std::string>{"pcmu", "pcma"}));
  EXPECT_EQ(secrets->Values().at("qiv/sip/account/" + done->ID), "legacy-pw");
  EXPECT_EQ(secrets->Values().at("qiv/sip/alice@pbx.example.com"), "legacy-pw") << "the old entry stays";
  // Unlike an ordinary first Create, the migration publishes no update event, although the account
  // holds the default flag.
  EXPECT_THAT(bus->Names(), ElementsAre("account:created"));
  EXPECT_EQ(svc->DefaultID(), done->ID);
  EXPECT_TRUE(lines->Calls().empty()) << "the line starts later";

  // The store now holds an account, so the same call does nothing and can be made at every start.
  auto again = svc->MigrateLegacy(kBg, "qiv/sip/alice@pbx.example.com", legacy);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(repo->inner.Size(), 1u);
}

TEST_F(AccountsTest, LegacyMigrationWithoutPasswordOrWithAFailedSave) {
  const Legacy legacy{.User = "alice", .Server = "pbx.example.com"};
  secrets->Set("legacy", "pw");
  // The save fails after the password was copied to its new reference. Only the copy may be
  // removed; the legacy entry must survive so that the migration can be tried again.
  repo->inner.Fail("Save", base::Error("disk full"));
  auto failed = svc->MigrateLegacy(kBg, "legacy", legacy);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(secrets->Values(), ElementsAre(std::pair<const std::string, std::string>("legacy", "pw")))
      << "the copied password is removed again";

  // A missing legacy password does not stop the migration: the account is created and a warning
  // names the reference that was looked up.
  auto noPassword = svc->MigrateLegacy(kBg, "absent", legacy);
  ASSERT_TRUE(noPassword.has_value());
  EXPECT_TRUE(noPassword->Created);
  auto warned = logs.WithMessage("accounts: legacy password not found -- the migrated account asks for it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(warned[0], "ref"), "absent");
}

TEST_F(AccountsTest, StartAllStartsEveryEnabledLineAndJoinsTheFailures) {
  const std::string a = MustCreate(Form("alice"));
  const std::string b = MustCreate(Form("bob"));
  const std::string c = MustCreate(Form("carol"));
  const std::string off = MustCreate(Form("dave"));
  ASSERT_TRUE(svc->SetEnabled(kBg, off, false).has_value());
  lines->Clear();
  // Set after the creations, so the account starts normally at first and is refused only by
  // StartAll.
  lines->Refuse(b);

  auto st = svc->StartAll(kBg);
  ASSERT_FALSE(st.has_value());
  // Each joined line starts with the account's id, since the error text itself does not say which
  // account failed.
  EXPECT_EQ(st.error().Message(), b + ": accounts: saved, but the line did not start: transport \"sctp\" not supported");
  EXPECT_TRUE(base::Is(st.error(), ErrLineNotStarted));
  // Accounts start in creation order. The refused one gets no message-waiting subscription and
  // does not keep the third from starting, and the disabled one is not touched.
  EXPECT_THAT(lines->Calls(), ElementsAre("register " + a, "mwi " + a, "register " + b, "register " + c, "mwi " + c));
  EXPECT_EQ(logs.WithMessage("accounts: line did not start").size(), 1u);
  EXPECT_EQ(refused.size(), 1u);
  EXPECT_EQ(svc->DefaultID(), a);
}

}  // namespace
}  // namespace tovu::accounts
