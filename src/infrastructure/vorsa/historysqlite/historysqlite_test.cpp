/*
 * Checks the call log against a real database file, with a test clock, a recording log and a fake
 * event bus that counts announcements. Calls go in through Append and come back through List,
 * while Raw looks at stored columns and plants values the domain refuses. The fixture's store has
 * no retention; tests that need a purge build another store over the same handle. Transactions
 * come from a unit of work whose context is passed on to Append.
 */
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::historysqlite {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using sqlitedb::testing::RawDb;
using sqlitedb::testing::TempDir;
using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();
const Time kStart = testsupport::FakeClock::DefaultStart();

// A missed call started `ago` before kStart.
history::CallLogInput Missed(std::string id, std::chrono::milliseconds ago = 0ms) {
  history::CallLogInput in;
  in.ID = std::move(id);
  // Built from in.ID, since the id parameter was moved from on the line above.
  in.CallID = call::ID("call-" + in.ID);
  in.Direction = call::Direction::Inbound;
  in.Peer = "sip:bob@example.com";
  in.Result = history::Result::Missed;
  in.StartTime = kStart - ago;
  return in;
}

history::CallLogEntry Build(const history::CallLogInput& in) {
  auto e = history::NewCallLogEntry(in);
  // The message after << is evaluated only if the check fails, so error() is not asked of a good
  // entry.
  EXPECT_TRUE(e.has_value()) << e.error().Message();
  return e.value_or(history::CallLogEntry{});
}

std::vector<std::string> Ids(const std::vector<history::CallLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ID());
  return out;
}

class HistoryStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitedb::testing::OpenRecorded(dir_ / "qiv.db", log_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    store_ = MakeStore(0);
  }
  // Each store made here shares the database and the bus, so a positive retention purges the rows
  // store_ sees. On failure it returns null, which the callers' ASSERT_TRUE catches.
  std::unique_ptr<Store> MakeStore(int retention_days) {
    auto s = Store::New(db_, bus_, clock_, retention_days, log_.Logger());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // Opens the file by its path and not through db_, to see what is stored without the store's own
  // conversions.
  RawDb Raw() { return RawDb(dir_ / "qiv.db"); }
  std::size_t Announced() const { return bus_->Count("history:appended"); }

  // Declared first and so destroyed last, after the store and the database handle that use the
  // file in it.
  TempDir dir_;
  testsupport::RecordingHandler log_;
  std::shared_ptr<testsupport::TestClock> clock_ = std::make_shared<testsupport::TestClock>();
  std::shared_ptr<testsupport::FakeEventBus> bus_ = std::make_shared<testsupport::FakeEventBus>();
  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(HistoryStore, EveryFieldSurvivesTheRoundTrip) {
  history::CallLogInput in = Missed("full");
  in.AccountID = account::ID(testsupport::TestULID(1));
  in.Direction = call::Direction::Outbound;
  in.PeerDisplay = "Bob";
  in.Result = history::Result::Answered;
  in.AnsweredAt = kStart + 2500ms;
  // 61 s plus 999999 microseconds is just short of 62 s, so rounding would show as 62000 ms where
  // cutting gives 61999.
  in.Duration = 61s + 999999us;  // stored in whole milliseconds
  in.Quality = {3.1, 3.9, 40.5, 12.25, 1.5};
  // Reading sets the detail's summary from the quality figures; without this line the two details
  // could not compare equal.
  in.Detail.Summary = in.Quality;
  in.Detail.PacketLoss.Hit = true;
  in.Detail.Clipping.Hit = true;
  // Numbers the 22 texts v1 to v22, so that two swapped columns would be noticed.
  int n = 0;
  for (std::string history::PlatformContext::*f : {&history::PlatformContext::ContactID, &history::PlatformContext::HistoryID,
                  &history::PlatformContext::ProtocolID, &history::PlatformContext::QueueID,
                  &history::PlatformContext::QueueName, &history::PlatformContext::GroupID,
                  &history::PlatformContext::GroupName, &history::PlatformContext::Name,
                  &history::PlatformContext::Phone, &history::PlatformContext::Email,
                  &history::PlatformContext::Document, &history::PlatformContext::ExternalCode,
                  &history::PlatformContext::ExternalOrder, &history::PlatformContext::DID,
                  &history::PlatformContext::TID, &history::PlatformContext::RID, &history::PlatformContext::MID,
                  &history::PlatformContext::WID, &history::PlatformContext::NID,
                  &history::PlatformContext::IdentID, &history::PlatformContext::Type,
                  &history::PlatformContext::Class}) {
    in.Context.*f = fmt::format("v{}", ++n);
  }
  in.Context.Metadata = std::map<std::string, std::string>{{"crm", "42"}};
  const auto entry = Build(in);
  ASSERT_TRUE(store_->Append(kCtx, entry));

  const auto got = store_->List(kCtx, 0);
  ASSERT_EQ(got.size(), 1u);
  const auto& e = got[0];
  EXPECT_EQ(e.ID(), "full");
  EXPECT_EQ(e.CallID(), entry.CallID());
  EXPECT_EQ(e.AccountID(), entry.AccountID());
  EXPECT_EQ(e.Direction(), call::Direction::Outbound);
  EXPECT_EQ(e.PeerDisplay(), "Bob");
  EXPECT_EQ(e.Result(), history::Result::Answered);
  EXPECT_EQ(e.StartTime(), kStart);
  EXPECT_EQ(e.AnsweredAt(), kStart + 2500ms);
  EXPECT_EQ(e.Duration(), 61999ms);
  EXPECT_EQ(e.Quality(), in.Quality);
  EXPECT_EQ(e.Context(), in.Context);
  EXPECT_EQ(e.Detail(), in.Detail) << "the detail is rebuilt from the stored figures and flags";
  // The digits 10010 are the five flags in column order: packet loss and clipping set,
  // robotization, one way and call drop clear. The doubled braces are fmt's escape for single
  // ones.
  EXPECT_EQ(Raw().One("SELECT quality_verdict || '/' || quality_score || '/' || det_packet_loss || det_robotization || "
                      "det_one_way || det_clipping || det_call_drop || '/' || metadata FROM call_log"),
            fmt::format("{}/{}/10010/{{\"crm\":\"42\"}}", static_cast<int>(in.Detail.Verdict()), in.Detail.Score()));
}

TEST_F(HistoryStore, AbsentAnswerTimeAndEmptyMetadataAreStoredAsNullAndEmptyObject) {
  auto in = Missed("plain");
  ASSERT_TRUE(store_->Append(kCtx, Build(in)));
  in.ID = "empty-map";
  in.Context.Metadata = std::map<std::string, std::string>{};
  ASSERT_TRUE(store_->Append(kCtx, Build(in)));
  // quote() turns NULL into the text NULL. Without it the concatenation would itself be NULL and
  // group_concat would leave the row out.
  EXPECT_EQ(Raw().One("SELECT group_concat(quote(answered_at) || metadata, ' ') FROM call_log"), "NULL{} NULL{}");
  for (const auto& e : store_->List(kCtx, 0)) {
    EXPECT_FALSE(e.AnsweredAt().has_value());
    // The first entry had no metadata and the second an empty map. Both are stored as {} and so
    // both come back as an empty map, present but without pairs.
    ASSERT_TRUE(e.Context().Metadata.has_value());
    EXPECT_TRUE(e.Context().Metadata->empty());
  }
}

TEST_F(HistoryStore, ListsNewestFirstUpToTheLimit) {
  // One transaction holds the 520 inserts, and List runs after it has committed.
  auto uow = sqlitedb::NewUnitOfWork(db_);
  ASSERT_TRUE(uow->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    for (int i = 0; i < 520; ++i) {
      if (auto st = store_->Append(ctx, Build(Missed(fmt::format("e{:03}", i)))); !st) return st;
    }
    return {};
  }));
  const auto all = store_->List(kCtx, 0);
  // 520 rows less the 512 listed leaves out the first eight, e000 to e007, so the last one listed
  // is e008. The calls share one start time, so the order rests on seq alone.
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front().ID(), "e519");
  EXPECT_EQ(all.back().ID(), "e008");
  EXPECT_THAT(Ids(store_->List(kCtx, 3)), ElementsAre("e519", "e518", "e517"));
  EXPECT_EQ(store_->List(kCtx, -1).size(), 512u);
}

TEST_F(HistoryStore, DuplicateAppendKeepsTheFirstRowAndAnnouncesOnce) {
  auto first = Missed("dup");
  ASSERT_TRUE(store_->Append(kCtx, Build(first)));
  auto second = first;
  // A different peer shows whether the second append overwrote the row or was ignored.
  second.Peer = "sip:someone-else@example.com";
  ASSERT_TRUE(store_->Append(kCtx, Build(second)));

  EXPECT_EQ(Raw().One("SELECT count(*) || ' ' || peer FROM call_log"), "1 sip:bob@example.com");
  ASSERT_EQ(Announced(), 1u);
  const auto ev = bus_->Last<history::EventHistoryAppended>();
  EXPECT_EQ(ev->Entry.ID(), "dup");
  // The event carries the clock's time, which has not moved from kStart.
  EXPECT_EQ(ev->At, kStart);
}

TEST_F(HistoryStore, AnnouncesOnlyAfterTheTransactionCommits) {
  auto uow = sqlitedb::NewUnitOfWork(db_);
  const base::Sentinel refuse{"test: refused"};
  auto rolled_back = uow->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    // The append itself succeeds; it is the error returned below that undoes it and drops its
    // announcement.
    EXPECT_TRUE(store_->Append(ctx, Build(Missed("lost"))));
    return base::Fail(refuse);
  });
  EXPECT_TRUE(base::Is(rolled_back.error(), refuse));
  EXPECT_EQ(Announced(), 0u);
  EXPECT_THAT(Ids(store_->List(kCtx, 0)), ElementsAre());

  // Filled from inside the handler, to prove that the row is already visible when the event
  // arrives.
  std::vector<std::string> seen_by_subscriber;
  auto end = bus_->Subscribe("history:appended", [&](const shared::EventPtr&) {
    seen_by_subscriber = Ids(store_->List(kCtx, 0));  // may read: the connection is free again
  });
  ASSERT_TRUE(uow->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    EXPECT_TRUE(store_->Append(ctx, Build(Missed("kept"))));
    EXPECT_EQ(Announced(), 0u) << "not before the commit";
    return {};
  }));
  EXPECT_EQ(Announced(), 1u);
  EXPECT_THAT(seen_by_subscriber, ElementsAre("kept"));
  end();

  // Without a bus nothing is announced and appends still work.
  auto quiet = Store::New(db_, nullptr, clock_, 0);
  ASSERT_TRUE(quiet.has_value());
  ASSERT_TRUE((*quiet)->Append(kCtx, Build(Missed("silent"))));
  // Still the one announcement of "kept".
  EXPECT_EQ(Announced(), 1u);
}

TEST_F(HistoryStore, RowsTheDomainRefusesAreSkippedAndLogged) {
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(store_->Append(kCtx, Build(Missed(id))));
  // Written past the domain's checks: a peer of blanks and a result number it does not know.
  Raw().Exec("UPDATE call_log SET peer = '  ' WHERE id = 'b'; UPDATE call_log SET result = 9 WHERE id = 'c'");
  EXPECT_THAT(Ids(store_->List(kCtx, 0)), ElementsAre("d", "a"));
  const auto recs = log_.WithMessage("historysqlite: stored entry skipped");
  ASSERT_EQ(recs.size(), 2u);
  // Skipped rows are logged in list order, newest first, so c comes before b.
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(recs[0], "id"), "c");
  EXPECT_THAT(testsupport::RecordingHandler::AttrText(recs[0], "err"), HasSubstr("unknown result 9"));
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(recs[1], "id"), "b");
}

TEST_F(HistoryStore, DeleteRemovesOneEntryAndIgnoresUnknownIds) {
  for (const char* id : {"a", "b"}) ASSERT_TRUE(store_->Append(kCtx, Build(Missed(id))));
  ASSERT_TRUE(store_->Delete(kCtx, "a"));
  // An identifier with no row deletes nothing and still succeeds, so deleting twice is harmless.
  ASSERT_TRUE(store_->Delete(kCtx, "never-stored"));
  EXPECT_THAT(Ids(store_->List(kCtx, 0)), ElementsAre("b"));
}

TEST_F(HistoryStore, RetentionPurgeRemovesOnlyOlderCalls) {
  const auto day = std::chrono::duration_cast<std::chrono::milliseconds>(24h);
  // The calls lie around a cutoff of 90 days before kStart. 91 days and 90 days plus 1 ms fall
  // before it and go; exactly 90 days and 89 days stay.
  ASSERT_TRUE(store_->Append(kCtx, Build(Missed("91-days", 91 * day))));
  ASSERT_TRUE(store_->Append(kCtx, Build(Missed("90-days-1ms", 90 * day + 1ms))));
  ASSERT_TRUE(store_->Append(kCtx, Build(Missed("90-days", 90 * day))));
  ASSERT_TRUE(store_->Append(kCtx, Build(Missed("89-days", 89 * day))));

  ASSERT_TRUE(MakeStore(0)) << "no retention keeps everything";
  EXPECT_EQ(store_->List(kCtx, 0).size(), 4u);
  ASSERT_TRUE(MakeStore(90)) << "New purges with the clock's time";
  // 89-days comes first because it was appended last.
  EXPECT_THAT(Ids(store_->List(kCtx, 0)), ElementsAre("89-days", "90-days"));
  // Two days later a 90-day retention would also have removed 90-days; store_ was made with 0, so
  // its purge returns at once.
  ASSERT_TRUE(store_->Purge(kStart + 2 * day));  // this store keeps everything
  EXPECT_EQ(store_->List(kCtx, 0).size(), 2u);

  // Last step, as the closed handle serves no further query. With a retention of 0 New would still
  // succeed here, because the purge would not reach the database.
  ASSERT_TRUE(db_->Close());
  auto failed = Store::New(db_, bus_, clock_, 90);
  ASSERT_FALSE(failed.has_value()) << "a failed purge fails New";
  EXPECT_EQ(failed.error().Message(), "historysqlite: retention purge: sqlitedb: database is closed");
}

}  // namespace
}  // namespace tovu::historysqlite
