// The account service with the real account store (SQLite), the file secret
// store and the SIP adapter, against a Kamailio registrar on loopback
// (lab/kamailio-udp-registrar.cfg.in). Skipped where kamailio or kamcmd is
// missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/accounts/accounts.hpp"
#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/accountsqlite/accountsqlite.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::accountlab {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace tp = platform::sip::testpeer;
namespace ts = testsupport;
namespace vport = vorsa::port;

const base::Context kBg = base::Context::Background();
const std::filesystem::path kLab = TOVU_ACCOUNTLAB_LAB_DIR;

// A registrar whose location table kamcmd reads.
struct Kamailio {
  tp::Kamailio kamailio;
  std::string failure = tp::Find("kamcmd") ? kamailio.Start(kLab / "kamailio-udp-registrar.cfg.in")
                                           : "kamcmd is not installed";
  std::uint16_t port = kamailio.Port();

  std::string Bindings() const { return kamailio.Bindings(); }
  std::string Log() const { return kamailio.Log(); }
};

// The composition root's forwarding of the service's lines to the adapter.
class AdapterLines final : public accounts::Lines {
 public:
  explicit AdapterLines(vorsa::sip::Adapter& a) : a_(a) {}
  base::Status Register(const base::Context& ctx, const vport::AccountSnapshot& s) override {
    return a_.Register(ctx, s);
  }
  base::Status SubscribeMWI(const base::Context&, const vport::AccountSnapshot&) override {
    return {};  // this registrar serves no message-waiting subscriptions
  }
  base::Status Unregister(const base::Context& ctx, std::string_view id) override { return a_.Unregister(ctx, id); }

 private:
  vorsa::sip::Adapter& a_;
};

// The composition root's SIP event fan-out, reduced to registrations.
class Sink final : public vport::SipEventSink {
 public:
  void OnDialogStateChanged(const base::Context&, const vport::DialogStateChange&) override {}
  vport::InviteDecision OnIncomingInvite(const base::Context&, const vport::IncomingInvite&) override { return {}; }
  void OnIncomingMessage(const base::Context&, const vport::IncomingMessage&) override {}
  bool OnIncomingRefer(const base::Context&, const vport::IncomingRefer&) override { return false; }
  void OnMwiNotify(const base::Context&, const vport::MwiSummary&) override {}
  void OnRegistrationStateChanged(const base::Context& ctx, const vport::RegStateChange& c) override {
    if (auto* s = svc.load()) s->OnRegistrationStateChanged(ctx, c);
  }
  void OnUcNotify(const base::Context&, const vport::UcEvent&) override {}

  std::atomic<accounts::Service*> svc = nullptr;
};

TEST(AccountServiceWiring, LinesFollowTheAccountsAgainstARealRegistrar) {
  Kamailio kam;
  if (!kam.failure.empty()) {
    if (!tp::Find("kamailio") || !tp::Find("kamcmd")) GTEST_SKIP() << kam.failure;
    FAIL() << kam.failure;
  }
  tp::TempDir data;
  auto db = sqlitedb::Open(data.path() / "tovu.db");
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto opened = keyring::FileStore::Open(data.path(), "test-machine");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  std::shared_ptr<keyring::FileStore> secrets = std::move(*opened);
  auto clock = std::make_shared<ts::TestClock>();
  auto bus = std::make_shared<ts::FakeEventBus>();

  Sink sink;
  vorsa::sip::Deps sd;
  sd.Sink = &sink;
  sd.Secret = [secrets](std::string_view ref) { return secrets->Get(ref); };
  auto made = vorsa::sip::Adapter::New(kBg, sd, {.UserAgent = "", .ListenAddr = "127.0.0.1:0", .LocalIP = "127.0.0.1",
                                                  .Transport = "", .TLS = std::nullopt, .StunServer = ""});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<vorsa::sip::Adapter> adapter = *made;
  ASSERT_TRUE(adapter->Listen().has_value());

  accounts::Deps d;
  d.Repo = std::make_shared<accountsqlite::Store>(*db, clock);
  d.Secrets = secrets;
  d.Lines = std::make_shared<AdapterLines>(*adapter);
  d.UoW = sqlitedb::NewUnitOfWork(*db);
  d.Clock = clock;
  d.IDs = std::make_shared<ts::FakeIDs>();
  d.Bus = bus;
  accounts::Service svc(std::move(d));
  sink.svc = &svc;

  // Created with a wrong password: the line starts and the refusal arrives.
  const accounts::Input form{.User = "alice", .Server = "127.0.0.1:" + std::to_string(kam.port),
                             .ExpiresSeconds = 60, .Password = "not-alice-pass"};
  auto created = svc.Create(kBg, form);
  ASSERT_TRUE(created.Err.has_value()) << created.Err.error().Message();
  const std::string id = created.ID;
  ASSERT_TRUE(bus->WaitFor("account:registrationFailed", 1, 20s)) << kam.Log();
  EXPECT_EQ(bus->Last<account::EventAccountRegistrationFailed>()->AccountID.String(), id);
  EXPECT_EQ(bus->Count("account:registered"), 0u);

  // The right password: the line is restarted and registers with it.
  accounts::Input fixed = form;
  fixed.Password = "alice-pass";
  ASSERT_TRUE(svc.Update(kBg, id, fixed).has_value());
  ASSERT_TRUE(bus->WaitFor("account:registered", 1, 20s)) << kam.Log();
  EXPECT_EQ(*secrets->Get(accounts::SecretRefFor(id)), "alice-pass");
  EXPECT_THAT(kam.Bindings(), HasSubstr("sip:alice@"));

  // Disabled: the binding is removed and the service says so (the restart
  // above already reported the failed line as unregistered once).
  const std::size_t before = bus->Count("account:unregistered");
  ASSERT_TRUE(svc.SetEnabled(kBg, id, false).has_value());
  ASSERT_TRUE(bus->WaitFor("account:unregistered", before + 1, 20s));
  EXPECT_THAT(kam.Bindings(), Not(HasSubstr("sip:alice@")));

  // Deleted: its password goes with it.
  ASSERT_TRUE(svc.Delete(kBg, id).has_value());
  auto gone = secrets->Get(accounts::SecretRefFor(id));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), shared::port::ErrNotFound));
  EXPECT_FALSE(svc.List(kBg)->size());

  adapter->UnregisterAll(kBg);
  adapter->Stop();
  sink.svc = nullptr;
}

}  // namespace
}  // namespace tovu::accountlab
