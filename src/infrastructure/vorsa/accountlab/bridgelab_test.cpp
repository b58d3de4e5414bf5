// The bridge's account test over the real account store, the file secret
// store and the SIP adapter's trial registration, against the Kamailio
// registrar of lab/kamailio-udp-registrar.cfg.in. Skipped where kamailio or
// kamcmd is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "application/vorsa/accounts/accounts.hpp"
#include "infrastructure/presentation/uibridge/uibridge.hpp"
#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/accountsqlite/accountsqlite.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"
#include "platform/sip/ua/testpeer.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::accountlab {
namespace {

using namespace std::chrono_literals;
namespace tp = platform::sip::testpeer;
namespace ts = testsupport;
namespace vport = vorsa::port;

const base::Context kBridgeBg = base::Context::Background();
// The build must define TOVU_ACCOUNTLAB_LAB_DIR as the path of the folder with the registrar's
// configuration template.
const std::filesystem::path kBridgeLab = TOVU_ACCOUNTLAB_LAB_DIR;

// Lines that never start: the test needs the stored account, not its line.
class IdleLines final : public accounts::Lines {
 public:
  // An empty status is success, so the service sees its line calls succeed although nothing
  // reaches the registrar.
  base::Status Register(const base::Context&, const vport::AccountSnapshot&) override { return {}; }
  base::Status SubscribeMWI(const base::Context&, const vport::AccountSnapshot&) override { return {}; }
  base::Status Unregister(const base::Context&, std::string_view) override { return {}; }
};

// Drops what the adapter reports. The test can do without events because ProbeRegister hands the
// outcome back as its return value.
class NoEvents final : public vport::SipEventSink {
 public:
  void OnDialogStateChanged(const base::Context&, const vport::DialogStateChange&) override {}
  vport::InviteDecision OnIncomingInvite(const base::Context&, const vport::IncomingInvite&) override { return {}; }
  void OnIncomingMessage(const base::Context&, const vport::IncomingMessage&) override {}
  bool OnIncomingRefer(const base::Context&, const vport::IncomingRefer&) override { return false; }
  void OnMwiNotify(const base::Context&, const vport::MwiSummary&) override {}
  void OnRegistrationStateChanged(const base::Context&, const vport::RegStateChange&) override {}
  void OnUcNotify(const base::Context&, const vport::UcEvent&) override {}
};

TEST(BridgeAccountTest, TrialRegistrationAgainstARealRegistrar) {
  tp::Kamailio kam;
  const std::string failure = tp::Find("kamcmd") ? kam.Start(kBridgeLab / "kamailio-udp-registrar.cfg.in")
                                                 : "kamcmd is not installed";
  if (!failure.empty()) {
    // Only a missing program skips the test; when both are installed, a registrar that does not
    // start is a failure.
    if (!tp::Find("kamailio") || !tp::Find("kamcmd")) GTEST_SKIP() << failure;
    FAIL() << failure;
  }
  tp::TempDir data;
  auto db = sqlitedb::Open(data.path() / "tovu.db");
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  auto opened = keyring::FileStore::Open(data.path(), "test-machine");
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  // Shared because the adapter's secret callback and the account service both hold the store, and
  // the trial registration below reads from it too.
  std::shared_ptr<keyring::FileStore> secrets = std::move(*opened);
  auto clock = std::make_shared<ts::TestClock>();

  NoEvents sink;
  vorsa::sip::Deps sd;
  // The adapter gets a plain pointer, so the sink is declared before it and outlives it.
  sd.Sink = &sink;
  sd.Secret = [secrets](std::string_view ref) { return secrets->Get(ref); };
  // Port 0 lets the system choose a free port, so runs side by side do not collide.
  auto made = vorsa::sip::Adapter::New(kBridgeBg, sd, {.UserAgent = "", .ListenAddr = "127.0.0.1:0",
                                                       .LocalIP = "127.0.0.1", .Transport = "", .TLS = std::nullopt,
                                                       .StunServer = ""});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  std::shared_ptr<vorsa::sip::Adapter> adapter = *made;
  ASSERT_TRUE(adapter->Listen().has_value());

  accounts::Deps ad;
  ad.Repo = std::make_shared<accountsqlite::Store>(*db, clock);
  ad.Secrets = secrets;
  // With idle lines, creating the account registers nothing, so a binding found at the end could
  // only come from a trial registration.
  ad.Lines = std::make_shared<IdleLines>();
  ad.UoW = sqlitedb::NewUnitOfWork(*db);
  ad.Clock = clock;
  ad.IDs = std::make_shared<ts::FakeIDs>();
  ad.Bus = std::make_shared<ts::FakeEventBus>();
  auto svc = std::make_shared<accounts::Service>(std::move(ad));
  const std::string server = "127.0.0.1:" + std::to_string(kam.Port());
  auto created = svc->Create(kBridgeBg, {.User = "alice", .Server = server, .ExpiresSeconds = 60,
                                         .Password = "alice-pass"});
  // Err is a status despite its name: having a value means success.
  ASSERT_TRUE(created.Err.has_value()) << created.Err.error().Message();

  // The composition root's trial registration: the stored password only
  // for a saved account the bridge has vouched for.
  int probes = 0;
  // Filled by the callback from the context it is given, and compared with the clock readings
  // around the first call.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  uibridge::BridgeDeps b;
  b.Accounts = svc;
  // Captures the test's locals by reference, so the app must not invoke it after they are gone.
  b.SipTest = [&](const base::Context& ctx, std::string_view id, const shared::port::SipConfig& form,
                  std::string_view password) -> base::Result<vport::SipResult> {
    // Counted before the password is looked at, so even a call that ends in ErrSecretMissing shows
    // up in the count.
    ++probes;
    deadline = ctx.Deadline();
    std::string pw(password);
    // A typed password wins. An empty one means the stored password, which exists only under a
    // saved account's identifier; without an identifier or a stored secret the trial ends here.
    if (pw.empty()) {
      if (id.empty()) return base::Fail(uibridge::ErrSecretMissing);
      auto stored = secrets->Get(accounts::SecretRefFor(id));
      if (!stored) return base::Fail(uibridge::ErrSecretMissing);
      pw = *stored;
    }
    vport::AccountSnapshot snap;
    snap.AccountID = std::string(id);
    snap.AOR = "sip:" + form.User + "@" + form.Registrar;
    snap.AuthUsername = form.AuthUser.empty() ? form.User : form.AuthUser;
    snap.Registrar = "sip:" + form.Registrar;
    snap.Transport = form.Transport;
    snap.ExpiresSeconds = form.ExpiresSec;
    return adapter->ProbeRegister(ctx, pw, std::nullopt, snap);
  };
  uibridge::App app(std::move(b));
  // The arguments are positional: the identifier comes first and the password last. A refusal also
  // arrives as JSON with an error key, so Rejected must stay false even for the calls expected to
  // fail.
  auto test = [&](const std::string& id, const std::string& srv, const std::string& password) {
    const auto reply = app.Invoke("TestAccount", nlohmann::json::array({id, "alice", srv, "", "", "", "udp", 60, 30,
                                                                        password})
                                                     .dump());
    EXPECT_FALSE(reply.Rejected);
    return nlohmann::json::parse(reply.Json);
  };

  const auto began = std::chrono::steady_clock::now();
  // The empty password makes the callback read the one stored by Create. The JSON library keeps
  // object keys sorted, so comparing the dumped text does not depend on the order in which the
  // reply was filled.
  EXPECT_EQ(test(created.ID, server, "").dump(),
            R"({"data":{"code":200,"reason":"OK","registered":true},"ok":true})") << kam.Log();
  const auto ended = std::chrono::steady_clock::now();
  // Without a value, either the callback never ran or its context had no time limit.
  ASSERT_TRUE(deadline.has_value());
  // The limit of 12 s is set somewhere between the two readings, so it is bounded from both sides:
  // with readings at 100.0 s and 100.3 s, the deadline must lie from 112.0 s to 112.3 s.
  EXPECT_GE(*deadline, began + 12s);
  EXPECT_LE(*deadline, ended + 12s);
  // A wrong password reaches the registrar: 401 is an answer, not a failure.
  EXPECT_EQ(test("", server, "not-alice-pass").dump(),
            R"({"data":{"code":401,"reason":"Unauthorized","registered":false},"ok":true})");
  // Another server with the stored password: refused before anything is sent.
  const int sent = probes;
  // Same port, but the host text differs from the saved 127.0.0.1. The unchanged count shows that
  // the bridge itself refused, before running the callback that would have read the stored
  // password.
  const auto other = test(created.ID, "localhost:" + std::to_string(kam.Port()), "");
  EXPECT_EQ(other["error"]["key"], "error.sip.passwordRequired");
  EXPECT_EQ(probes, sent);
  // The probe left no binding behind.
  EXPECT_EQ(kam.Bindings().find("sip:alice@"), std::string::npos) << kam.Bindings();

  // Stopped while the sink and the secret store it was given still exist.
  adapter->Stop();
}

}  // namespace
}  // namespace tovu::accountlab
