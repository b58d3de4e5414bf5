/*
 * Runs the store against a real SQLite file and checks what it returns, what it logs and the exact
 * error texts. The fixture gives each test its own directory, clock, log and store. Raw opens the
 * same file beside the store, to look at columns the store does not expose or to damage rows
 * behind its back. Accounts come from TestAccount, which makes a default outbound account unless
 * told otherwise, so tests that save several live ones switch that off.
 */
#include "infrastructure/vorsa/accountsqlite/accountsqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::accountsqlite {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using shared::port::ErrNotFound;
using sqlitedb::testing::RawDb;
using sqlitedb::testing::TempDir;
using testsupport::TestAccount;

// Carries no transaction, so calls made with it work on the database directly.
// JoinsTheCallersTransaction relies on this to look from outside after the rollback.
const base::Context kCtx = base::Context::Background();

// Every stored field of an account, as one text.
std::string Describe(const account::SipAccount& a) {
  // An absent proxy or voicemail number is written as "-". A field left out of this text would
  // escape the round-trip test, so new account fields belong here too.
  const auto proxy = a.OutboundProxy();
  const auto vm = a.VoicemailNumber();
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}/{}|{}/{}/{}|{}|{}|{}|{}|{}", a.ID().String(), a.Label(),
                     a.AOR().String(), a.AuthUsername(), a.SecretRef().String(), a.Registrar().String(),
                     proxy ? proxy->String() : "-", a.Transport().String(), a.ExpiresSeconds(),
                     fmt::join(a.CodecPolicy().Codecs(), ","), a.CodecPolicy().PtimeMs(), a.NatPolicy().Rport(),
                     a.NatPolicy().KeepAliveSeconds(), a.NatPolicy().StunServer(), vm ? vm->String() : "-",
                     a.DefaultOutbound(), a.Enabled(), sqlitedb::FormatTextTime(a.CreationTime()),
                     sqlitedb::FormatTextTime(a.LastChangeTime()));
}

std::vector<std::string> Ids(const std::vector<account::SipAccount>& accounts) {
  std::vector<std::string> out;
  for (const auto& a : accounts) out.push_back(a.ID().String());
  return out;
}

class AccountStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitedb::testing::OpenRecorded(dir_ / "qiv.db", log_);
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null store_.
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    store_ = std::make_unique<Store>(db_, clock_, log_.Logger());
  }
  RawDb Raw() { return RawDb(dir_ / "qiv.db"); }

  // Members are destroyed in reverse order: the store and database pointers go first, and the
  // directory holding the file goes last.
  TempDir dir_;
  testsupport::RecordingHandler log_;
  std::shared_ptr<testsupport::TestClock> clock_ = std::make_shared<testsupport::TestClock>();
  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(AccountStore, SaveInsertsThenUpdatesOneRowAndReadsBackEveryField) {
  auto full = TestAccount(1, [](auto& o) {
    o.OutboundProxy = "sip:proxy.example.com:5070;lr";
    o.VoicemailNumber = "*97";
    o.Transport = "tls";
  });
  auto p = full.Params();
  // The two policies are set apart from each other on purpose of the round trip: two codecs in a
  // given order, 30 ms, rport off and a server name all have to come back unchanged.
  p.CodecPolicy = *account::NewCodecPolicy({"opus", "pcma"}, 30);
  p.NatPolicy = *account::NewNatPolicy(false, 25, "stun.example.com:3478");
  // A time with all nine fraction digits in use shows that nothing is rounded; the stored text
  // must end in .123456789Z.
  p.CreationTime += std::chrono::nanoseconds(123456789);
  full = *account::SipAccount::Reconstitute(p);
  // The first account is already the live default, so a second one would be refused.
  auto bare = TestAccount(2, [](auto& o) { o.DefaultOutbound = false; });

  ASSERT_TRUE(store_->Save(kCtx, full));
  ASSERT_TRUE(store_->Save(kCtx, bare));
  for (const auto* want : {&full, &bare}) {
    auto got = store_->ByID(kCtx, want->ID());
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Describe(*got), Describe(*want));
  }
  {
    // The block ends this second handle's life before the store writes again.
    auto raw = Raw();
    const std::string id1 = full.ID().String(), id2 = bare.ID().String();
    EXPECT_EQ(raw.One("SELECT codec_policy_json || ' ' || nat_policy_json FROM accounts WHERE id = '" + id1 + "'"),
              R"({"codecs":["opus","pcma"],"ptimeMs":30} {"rport":false,"keepAliveSeconds":25,"stunServer":"stun.example.com:3478"})");
    EXPECT_EQ(raw.One("SELECT created_at FROM accounts WHERE id = '" + id1 + "'"), "2026-01-02T03:04:06.123456789Z");
    // quote turns NULL into the word NULL, whereas joining a bare NULL with || would make the
    // whole result NULL. An empty string would show as '' and fail the comparison. The store never
    // writes mwi_target_uri, so it stays NULL.
    EXPECT_EQ(raw.One("SELECT quote(outbound_proxy_uri) || quote(voicemail_number) || quote(mwi_target_uri) "
                      "FROM accounts WHERE id = '" + id2 + "'"),
              "NULLNULLNULL");
  }

  auto changed = full.Params();
  changed.Label = "renamed";
  // Dropping a value that was stored before checks that the update writes NULL over it rather than
  // keeping the old proxy.
  changed.OutboundProxy.reset();
  auto updated = *account::SipAccount::Reconstitute(changed);
  ASSERT_TRUE(store_->Save(kCtx, updated));
  // Still two rows, so the third save changed a row instead of adding one.
  EXPECT_EQ(Raw().One("SELECT count(*) FROM accounts"), "2");
  EXPECT_EQ(Describe(*store_->ByID(kCtx, full.ID())), Describe(updated));
}

TEST_F(AccountStore, DeletedAccountsAreGoneForGood) {
  const auto a = TestAccount(1);
  ASSERT_TRUE(store_->Save(kCtx, a));
  // The clock moves one hour from its start at 03:04:05, so a deletion time of 04:04:05 can only
  // have come from it.
  clock_->Set(testsupport::FakeClock::DefaultStart() + std::chrono::hours(1));
  ASSERT_TRUE(store_->Delete(kCtx, a.ID()));
  const std::string row_after_delete = Raw().One("SELECT label || deleted_at FROM accounts");
  EXPECT_EQ(row_after_delete, a.Label() + "2026-01-02T04:04:05.000000000Z");

  const std::string id = a.ID().String();
  struct Case {
    std::string name;
    base::Status got;
    std::string text;
  };
  auto renamed = a.Params();
  // A different label makes a wrongly applied save visible in the row comparison at the end.
  renamed.Label = "back again";
  auto by_id = store_->ByID(kCtx, a.ID());
  // The calls run here, in the order written, while the array is being built; the loop below only
  // inspects their results.
  const Case cases[] = {
      {"delete again", store_->Delete(kCtx, a.ID()), "account " + id + ": not found"},
      {"by id", by_id ? base::Status() : base::Fail(by_id.error()), "account " + id + ": not found"},
      {"save", store_->Save(kCtx, *account::SipAccount::Reconstitute(renamed)),
       "accountsqlite: save " + id + " (deleted): not found"},
      {"delete unknown", store_->Delete(kCtx, account::ID(testsupport::TestULID(9))),
       "account " + testsupport::TestULID(9) + ": not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_TRUE(base::Is(c.got.error(), ErrNotFound));
    EXPECT_EQ(c.got.error().Message(), c.text);
  }
  EXPECT_EQ(Raw().One("SELECT label || deleted_at FROM accounts"), row_after_delete) << "the row stays as it was";
  EXPECT_THAT(Ids(*store_->List(kCtx)), ElementsAre());
}

TEST_F(AccountStore, OnlyOneLiveDefaultOutbound) {
  const auto first = TestAccount(1);
  const auto second = TestAccount(2);
  // Without two defaults there would be no conflict to provoke, so this guards the test's own
  // premise.
  ASSERT_TRUE(first.DefaultOutbound() && second.DefaultOutbound());
  ASSERT_TRUE(store_->Save(kCtx, first));
  auto st = store_->Save(kCtx, second);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), account::ErrDefaultTaken));
  EXPECT_EQ(st.error().Message(),
            "accountsqlite: save " + second.ID().String() + ": " + std::string(account::ErrDefaultTaken.Text()));
  // The update meets only its own entry in the unique index.
  EXPECT_TRUE(store_->Save(kCtx, first)) << "saving the default itself again is no conflict";

  ASSERT_TRUE(store_->Delete(kCtx, first.ID()));
  EXPECT_TRUE(store_->Save(kCtx, second)) << "a deleted default does not count";
}

TEST_F(AccountStore, ListsAreOldestFirstWithTiesByIdAndFilterEnabled) {
  // Makes accounts created 5 s and 7 ns after the start, all at the same instant, so that only the
  // identifier can order them.
  auto same_instant = [](std::uint64_t n, bool enabled) {
    auto p = TestAccount(n, [&](auto& o) {
               o.DefaultOutbound = false;
               o.Enabled = enabled;
             }).Params();
    p.CreationTime = testsupport::FakeClock::DefaultStart() + std::chrono::seconds(5) + std::chrono::nanoseconds(7);
    return *account::SipAccount::Reconstitute(p);
  };
  ASSERT_TRUE(store_->Save(kCtx, TestAccount(9, [](auto& o) { o.DefaultOutbound = false; })));  // newest
  // Account 3 is saved before account 2, so the expected order 1, 2, 3, 9 cannot come from
  // insertion order. Being disabled, 3 is also the one AllEnabled has to leave out.
  ASSERT_TRUE(store_->Save(kCtx, same_instant(3, false)));
  ASSERT_TRUE(store_->Save(kCtx, same_instant(2, true)));
  ASSERT_TRUE(store_->Save(kCtx, TestAccount(1, [](auto& o) { o.DefaultOutbound = false; })));

  using testsupport::TestULID;
  EXPECT_THAT(Ids(*store_->List(kCtx)), ElementsAre(TestULID(1), TestULID(2), TestULID(3), TestULID(9)));
  EXPECT_THAT(Ids(*store_->AllEnabled(kCtx)), ElementsAre(TestULID(1), TestULID(2), TestULID(9)));
}

TEST_F(AccountStore, DamagedRowIsSkippedByTheListsAndLoggedWithItsId) {
  for (std::uint64_t n : {1, 2, 3}) ASSERT_TRUE(store_->Save(kCtx, TestAccount(n, [](auto& o) { o.DefaultOutbound = false; })));
  const std::string bad = testsupport::TestULID(2);
  // The damaged row sits between two good ones, so a list that stopped at it would lose account 3.
  Raw().Exec("UPDATE accounts SET aor_uri = 'not a uri' WHERE id = '" + bad + "'");

  using ListFn = base::Result<std::vector<account::SipAccount>> (Store::*)(const base::Context&);
  for (ListFn list : {ListFn(&Store::List), ListFn(&Store::AllEnabled)}) {
    // Starting each round with an empty log lets the count below stand for one load only.
    log_.Clear();
    auto got = ((*store_).*list)(kCtx);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_THAT(Ids(*got), ElementsAre(testsupport::TestULID(1), testsupport::TestULID(3)));
    const auto recs = log_.WithMessage("accountsqlite: stored account skipped");
    ASSERT_EQ(recs.size(), 1u) << "once per load";
    EXPECT_EQ(recs[0].level, base::Level::Warn);
    EXPECT_EQ(testsupport::RecordingHandler::AttrText(recs[0], "id"), bad);
    EXPECT_THAT(testsupport::RecordingHandler::AttrText(recs[0], "err"), HasSubstr("account " + bad + ": aor: "));
  }

  auto one = store_->ByID(kCtx, account::ID(bad));
  ASSERT_FALSE(one.has_value());
  EXPECT_THAT(one.error().Message(), ::testing::StartsWith("accountsqlite: by id " + bad + ": account " + bad + ": aor: "));
  // The row exists but cannot be read, and callers must be able to tell that from a missing
  // account.
  EXPECT_FALSE(base::Is(one.error(), ErrNotFound));
}

TEST_F(AccountStore, RowsTheDomainRefusesNameTheirStep) {
  const std::string id = testsupport::TestULID(1);
  // Each value is a ready SQL literal, quotes included, since it is pasted into the UPDATE. The
  // prefix is what follows ByID's own "by id" text and shows which step of the reading refused the
  // row. The label case has no identifier in it because that error comes from the final domain
  // check.
  const struct {
    std::string column, value, prefix;
  } cases[] = {
      {"registrar_uri", "'nope'", "account " + id + ": registrar: "},
      {"outbound_proxy_uri", "'nope'", "account " + id + ": outbound proxy: "},
      {"voicemail_number", "'12 34'", "account " + id + ": voicemail number: "},
      {"secret_ref", "'has space'", "account " + id + ": "},
      {"codec_policy_json", "'{\"codecs\":'", "account " + id + ": codec policy: "},
      {"codec_policy_json", "'{\"codecs\":[\"nosuch\"],\"ptimeMs\":20}'", "account " + id + ": account: validation"},
      {"nat_policy_json", "'[1]'", "account " + id + ": nat policy: "},
      {"created_at", "'2026-01-02T03:04:05Z'", "account " + id + ": created_at: "},
      {"updated_at", "'2026-01-02T03:04:05.000000000+00:00'", "account " + id + ": updated_at: "},
      {"label", "''", "account: validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + "=" + c.value);
    // The row is really removed, not soft-deleted, as its identifier could not be saved again
    // otherwise. It also leaves a single row, which is why the UPDATE needs no WHERE.
    Raw().Exec("DELETE FROM accounts");
    ASSERT_TRUE(store_->Save(kCtx, TestAccount(1)));
    Raw().Exec("UPDATE accounts SET " + c.column + " = " + c.value);
    auto got = store_->ByID(kCtx, account::ID(id));
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("accountsqlite: by id " + id + ": " + c.prefix));
  }
}

TEST_F(AccountStore, JoinsTheCallersTransaction) {
  auto uow = sqlitedb::NewUnitOfWork(db_);
  // An error of the test's own proves that the callback's failure, and not some other one, comes
  // out of WithinTx.
  const base::Sentinel refuse{"test: refused"};
  // The calls inside must use the ctx handed to the callback, since that is how the store finds
  // the open transaction. The list already sees the uncommitted account there, and returning a
  // failure then rolls it back.
  auto st = uow->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    EXPECT_TRUE(store_->Save(ctx, TestAccount(1)));
    EXPECT_THAT(Ids(*store_->List(ctx)), ElementsAre(testsupport::TestULID(1)));
    return base::Fail(refuse);
  });
  EXPECT_TRUE(base::Is(st.error(), refuse));
  EXPECT_THAT(Ids(*store_->List(kCtx)), ElementsAre()) << "rolled back with the transaction";
}

}  // namespace
}  // namespace tovu::accountsqlite
