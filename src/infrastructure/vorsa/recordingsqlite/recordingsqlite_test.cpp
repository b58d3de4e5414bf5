/*
 * Runs the SQLite store of call recordings against a database file in a temporary directory: what
 * Save writes has to come back from List in save order, and the retention purge has to pick rows
 * by start time. The fixture opens the database with a capturing log handler and builds a store on
 * it. Some tests go round the store with a raw connection to the same file, to read columns or
 * plant a broken row. Helpers turn recordings into text or ids, so that one expectation compares
 * whole records.
 */
#include "infrastructure/vorsa/recordingsqlite/recordingsqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::recordingsqlite {
namespace {

using ::testing::ElementsAre;
using sqlitedb::testing::RawDb;
using sqlitedb::testing::TempDir;
using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();
const Time kStart = testsupport::FakeClock::DefaultStart();

// The call id and path derive from the id, so two results with the same id and start differ only
// in size.
recording::Recording Finished(std::string id, Time start, std::int64_t size = 51244) {
  auto r = recording::Recording::Start(id, call::ID("call-" + id), "/data/recordings/" + id + ".wav", start);
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r->Finish(size, std::string(64, 'a'), start + 90s));
  return *r;
}

// Times are printed as Unix milliseconds, the precision the store keeps, and a recording that has
// not ended prints -1.
std::string Describe(const recording::Recording& r) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.ID(), r.CallID().String(), r.Path(),
                     sqlitedb::UnixMillis(r.StartTime()), r.EndedAt() ? sqlitedb::UnixMillis(*r.EndedAt()) : -1,
                     r.SizeBytes(), r.Sha256(), r.Failed());
}

std::vector<std::string> Ids(const std::vector<recording::Recording>& recs) {
  std::vector<std::string> out;
  for (const auto& r : recs) out.push_back(r.ID());
  return out;
}

class RecordingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitedb::testing::OpenRecorded(dir_ / "qiv.db", log_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    // Retention 0 keeps the constructor from purging anything.
    auto s = Store::New(db_, 0, kStart, log_.Logger());
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }
  std::vector<recording::Recording> List() {
    auto l = store_->List(kCtx);
    EXPECT_TRUE(l.has_value());
    return l.value_or(std::vector<recording::Recording>{});
  }

  // Members are destroyed in reverse order, so the store and the database handle go before the
  // directory that holds the file.
  TempDir dir_;
  testsupport::RecordingHandler log_;
  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(RecordingStore, RecordingsComeBackAsSavedInSaveOrder) {
  // 1500 us is no whole number of milliseconds, so the start must come back as 1 ms.
  const auto done = Finished("r1", kStart + 1500us);
  auto failed = *recording::Recording::Start("r2", call::ID("call-r2"), "/data/recordings/r2.wav", kStart);
  failed.Fail("disk full", kStart + 5s);
  auto running = *recording::Recording::Start("r3", call::ID("call-r3"), "/data/recordings/r3.wav", kStart);
  for (const recording::Recording* r : {&done, static_cast<const recording::Recording*>(&failed), static_cast<const recording::Recording*>(&running)}) ASSERT_TRUE(store_->Save(kCtx, *r));

  const auto got = List();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Describe(got[0]), Describe(done));
  EXPECT_EQ(got[0].StartTime(), kStart + 1ms) << "kept to the millisecond";
  EXPECT_EQ(Describe(got[1]), Describe(failed));
  EXPECT_TRUE(got[1].Failed());
  EXPECT_EQ(Describe(got[2]), Describe(running));
  EXPECT_FALSE(got[2].EndedAt().has_value());
  // The running recording stores failed as 0 too, so that column alone does not tell it from a
  // finished one.
  EXPECT_EQ(RawDb(dir_ / "qiv.db").One("SELECT group_concat(format || '/' || channel_mode || '/' || failed) FROM call_rec"),
            "wav16/mixed/0,wav16/mixed/1,wav16/mixed/0");
}

TEST_F(RecordingStore, SavingAgainKeepsTheFirstRow) {
  ASSERT_TRUE(store_->Save(kCtx, Finished("r1", kStart, 100)));
  // A repeated id is no error: the save succeeds, and the size 999 is dropped in favour of 100.
  ASSERT_TRUE(store_->Save(kCtx, Finished("r1", kStart, 999)));
  const auto got = List();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SizeBytes(), 100);
}

TEST_F(RecordingStore, UnreadableRowIsSkippedAndLogged) {
  ASSERT_TRUE(store_->Save(kCtx, Finished("good", kStart)));
  // The text 'lots' in size_bytes makes the row unreadable as a recording.
  RawDb(dir_ / "qiv.db")
      .Exec("INSERT INTO call_rec (id, path, started_at, ended_at, size_bytes) VALUES ('bad', 'p', 0, 0, 'lots')");
  EXPECT_THAT(Ids(List()), ElementsAre("good"));
  const auto skipped = log_.WithMessage("recordingsqlite: stored recording skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(skipped[0], "id"), "bad");
}

TEST_F(RecordingStore, RetentionPurgeGoesByStartTime) {
  ASSERT_TRUE(store_->Save(kCtx, Finished("31-days", kStart - 31 * 24h)));
  ASSERT_TRUE(store_->Save(kCtx, Finished("29-days", kStart - 29 * 24h)));
  ASSERT_TRUE(store_->Purge(kStart + 3650 * 24h)) << "a retention of 0 days never purges";
  EXPECT_THAT(Ids(List()), ElementsAre("31-days", "29-days"));

  // New purges on construction: the cut-off is 30 days before kStart, so only the 31-day row goes.
  // store_ sees this because both stores share db_.
  ASSERT_TRUE(Store::New(db_, 30, kStart).has_value());
  EXPECT_THAT(Ids(List()), ElementsAre("29-days"));

  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(store_->Save(kCtx, Finished("x", kStart)).error().Message(),
            "recordingsqlite: save: sqlitedb: database is closed");
  EXPECT_EQ(store_->List(kCtx).error().Message(), "recordingsqlite: list: sqlitedb: database is closed");
  EXPECT_EQ(Store::New(db_, 30, kStart).error().Message(),
            "recordingsqlite: retention purge: sqlitedb: database is closed");
}

}  // namespace
}  // namespace tovu::recordingsqlite
