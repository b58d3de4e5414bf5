/*
 * Runs the DTMF store against a real database file in a temporary directory, with a test clock and
 * a recording log. The fixture's store has no retention, so rows leave only when a test builds a
 * second store on the same handle with a retention set. Bad rows are planted through RawDb,
 * because Append takes nothing but built signals.
 */
#include "infrastructure/vorsa/dtmfsqlite/dtmfsqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::dtmfsqlite {
namespace {

using ::testing::ElementsAre;
using sqlitedb::testing::RawDb;
using sqlitedb::testing::TempDir;
using namespace std::chrono_literals;

const Time kStart = testsupport::FakeClock::DefaultStart();

call::DtmfSignal Key(char32_t digit, call::DtmfDirection dir, Time at) {
  // NewDtmfSignal may refuse its input. EXPECT is used because ASSERT cannot return from a
  // function with a result; a refusal marks the test failed and yields a default signal.
  auto s = call::NewDtmfSignal(digit, dir, at);
  EXPECT_TRUE(s.has_value());
  return s.value_or(call::DtmfSignal{});
}

std::string Keys(const std::vector<call::DtmfSignal>& signals) {
  std::string out;
  for (const auto& s : signals) out += static_cast<char>(s.Digit());
  return out;
}

class DtmfStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitedb::testing::OpenRecorded(dir_ / "qiv.db", log_);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    auto s = Store::New(db_, clock_, 0, log_.Logger());
    ASSERT_TRUE(s.has_value());
    store_ = std::move(*s);
  }

  // Members are destroyed in reverse order, so the store and the handle go before the log and the
  // directory they use.
  TempDir dir_;
  testsupport::RecordingHandler log_;
  std::shared_ptr<testsupport::TestClock> clock_ = std::make_shared<testsupport::TestClock>();
  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(DtmfStore, KeysComeBackPerCallInOrderWithDirectionAndMillisecondTime) {
  // 1234567 microseconds lie between two milliseconds; the row keeps 1234 ms and drops the
  // remaining 567 microseconds.
  const auto one = Key(U'1', call::DtmfDirection::Sent, kStart + 1234567us);
  const auto hash = Key(U'#', call::DtmfDirection::Received, kStart + 2s);
  const auto a = Key(U'a', call::DtmfDirection::Sent, kStart + 3s);
  ASSERT_TRUE(store_->Append("call-1", one));
  ASSERT_TRUE(store_->Append("call-2", Key(U'9', call::DtmfDirection::Sent, kStart)));
  ASSERT_TRUE(store_->Append("call-1", hash));
  ASSERT_TRUE(store_->Append("call-1", a));

  auto got = store_->ByCall("call-1");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  // The lower-case a was made upper case when the signal was built, so the stored key equals it.
  EXPECT_EQ(Keys(*got), "1#A");
  EXPECT_EQ((*got)[0].At(), kStart + 1234ms) << "kept to the millisecond";
  EXPECT_EQ((*got)[1], hash);
  EXPECT_EQ((*got)[2], a);
  EXPECT_EQ(Keys(*store_->ByCall("call-2")), "9");
  EXPECT_THAT(*store_->ByCall("no-such-call"), ElementsAre());
}

TEST_F(DtmfStore, StoredRowsThatAreNoKeyAreSkippedAndLogged) {
  // Rows 2 to 6 fail in turn: a letter beyond D, two characters, no character, a letter that takes
  // two bytes in UTF-8, and a direction that is no number.
  RawDb(dir_ / "qiv.db")
      .Exec("INSERT INTO call_dtmf (call_id, direction, digit, at) VALUES "
            "('c', 0, '1', 0), ('c', 0, 'E', 0), ('c', 1, '12', 0), ('c', 0, '', 0), ('c', 1, 'é', 0), "
            "('c', 'sent', '5', 0), ('c', 1, '*', 0)");
  auto got = store_->ByCall("c");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Keys(*got), "1*");
  const auto skipped = log_.WithMessage("dtmfsqlite: stored key skipped");
  ASSERT_EQ(skipped.size(), 5u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(skipped[0], "call"), "c");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(skipped[0], "seq"), "2");
}

TEST_F(DtmfStore, RetentionPurgeAndErrors) {
  ASSERT_TRUE(store_->Append("c", Key(U'1', call::DtmfDirection::Sent, kStart - 31 * 24h)));
  ASSERT_TRUE(store_->Append("c", Key(U'2', call::DtmfDirection::Sent, kStart - 29 * 24h)));
  ASSERT_TRUE(store_->Purge(kStart + 365 * 24h)) << "no retention keeps everything";
  EXPECT_EQ(Keys(*store_->ByCall("c")), "12");

  // The cutoff is 30 days before kStart: the key from 31 days before goes, the one from 29 days
  // before stays.
  auto thirty = Store::New(db_, clock_, 30);
  ASSERT_TRUE(thirty.has_value()) << "New purges with the clock's time";
  EXPECT_EQ(Keys(*store_->ByCall("c")), "2");

  // Closing comes last, since each call after it is expected to fail.
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(store_->Append("c", Key(U'3', call::DtmfDirection::Sent, kStart)).error().Message(),
            "dtmfsqlite: append: sqlitedb: database is closed");
  EXPECT_EQ(store_->ByCall("c").error().Message(), "dtmfsqlite: query: sqlitedb: database is closed");
  EXPECT_EQ(Store::New(db_, clock_, 30).error().Message(),
            "dtmfsqlite: retention purge: sqlitedb: database is closed");
}

}  // namespace
}  // namespace tovu::dtmfsqlite
