/*
 * Exercises the message store against a real database file: what is saved is loaded back through
 * the store and compared as short text descriptions. A second, raw connection to the same file
 * sets up states the store would not produce itself, such as rows without an account or a trigger
 * that refuses an insert. Covered are grouping and order, the rule on status changes, rollback,
 * error texts after closing, and the handover of orphaned messages.
 */
#include "infrastructure/vorsa/messagesqlite/messagesqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::messagesqlite {
namespace {

using ::testing::ElementsAre;
using messaging::Direction;
using messaging::Status;
using sqlitedb::testing::RawDb;
using sqlitedb::testing::TempDir;
using namespace std::chrono_literals;

const auto kStart = testsupport::FakeClock::DefaultStart();
const std::string kAlice = testsupport::TestULID(1);
const std::string kBob = testsupport::TestULID(2);

// Builds a message directly in the wanted state; Received makes it incoming, other statuses
// outgoing. The extra 1500 microseconds do not fit whole milliseconds, so the loss of precision in
// storage can be seen.
messaging::Message Msg(std::string id, Status status = Status::Pending, std::string body = "hi", int fail = 0) {
  return messaging::RehydrateMessage(std::move(id), status == Status::Received ? Direction::In : Direction::Out,
                                     std::move(body), status, fail, kStart + 1500us);
}

// "id:status:fail:body" per message of each thread, threads as "account/peer[...]".
std::vector<std::string> Describe(const std::vector<vorsa::port::PeerThread>& threads) {
  std::vector<std::string> out;
  for (const auto& t : threads) {
    std::string s = t.AccountID + "/" + t.Peer + "[";
    for (const auto& m : t.Messages) {
      // The blank after each message is why the expected texts end in " ]".
      s += fmt::format("{}:{}:{}:{} ", m.ID(), messaging::String(m.Status()), m.FailCode(), m.Body());
    }
    out.push_back(s + "]");
  }
  return out;
}

class MessageStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitedb::testing::OpenRecorded(dir_ / "qiv.db", log_);
    // A fatal failure in SetUp keeps the test body from running with a null store_.
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    store_ = std::make_unique<Store>(db_, log_.Logger());
  }
  std::vector<std::string> Loaded() {
    auto all = store_->LoadAll();
    EXPECT_TRUE(all.has_value()) << all.error().Message();
    // A failed load is reported above and then treated as no threads, so the comparison still runs
    // without touching a missing value.
    return Describe(all.value_or(std::vector<vorsa::port::PeerThread>{}));
  }
  RawDb Raw() { return RawDb(dir_ / "qiv.db"); }

  // Declared first and so destroyed last, after the store and the database have let go of the file
  // inside it.
  TempDir dir_;
  testsupport::RecordingHandler log_;
  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<Store> store_;
};

TEST_F(MessageStore, SavedThreadsLoadBackGroupedByAccountAndPeer) {
  ASSERT_TRUE(store_->SaveMessages(kAlice, "6001", {Msg("a1"), Msg("a2", Status::Received, "yo")}));
  ASSERT_TRUE(store_->SaveMessages(kBob, "6001", {Msg("b1", Status::Sent)}));
  ASSERT_TRUE(store_->SaveMessages(kAlice, "6002", {Msg("c1")}));
  // Saves the whole thread again with one message added: a1 and a2 keep their rows and a3 alone is
  // inserted. The empty save after it must succeed and add no thread.
  ASSERT_TRUE(store_->SaveMessages(kAlice, "6001", {Msg("a1"), Msg("a2", Status::Received, "yo"), Msg("a3")}));
  ASSERT_TRUE(store_->SaveMessages(kAlice, "6001", {}));

  // Threads stand in the order of their first message, so a3, stored last of all, still appears in
  // the first thread.
  EXPECT_THAT(Loaded(), ElementsAre(kAlice + "/6001[a1:pending:0:hi a2:received:0:yo a3:pending:0:hi ]",
                                    kBob + "/6001[b1:sent:0:hi ]", kAlice + "/6002[c1:pending:0:hi ]"));
  auto all = *store_->LoadAll();
  const auto& m = all[0].Messages[1];
  EXPECT_EQ(m.Direction(), Direction::In);
  // 1500 microseconds are cut to 1 millisecond, not rounded to 2.
  EXPECT_EQ(m.At(), kStart + 1ms) << "kept to the millisecond";
}

TEST_F(MessageStore, StoredMessageTakesOnlyAForwardStatusChange) {
  struct Case {
    Status stored;
    Status saved;
    int saved_fail;
    std::string want;
  };
  const Case cases[] = {
      {Status::Pending, Status::Sent, 0, "m:sent:0:hi"},
      {Status::Pending, Status::Failed, 488, "m:failed:488:hi"},
      {Status::Pending, Status::Pending, 0, "m:pending:0:hi"},
      // A late save of an older copy of the thread.
      {Status::Sent, Status::Pending, 0, "m:sent:0:hi"},
      {Status::Failed, Status::Pending, 0, "m:failed:503:hi"},
      {Status::Received, Status::Pending, 0, "m:received:0:hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} then {}", messaging::String(c.stored), messaging::String(c.saved)));
    // The rows share the id "m", so the table is emptied to make the first save an insert and the
    // second an update.
    Raw().Exec("DELETE FROM call_msg");
    // A failed message starts with code 503, which shows that a late pending save with code 0 does
    // not wipe it.
    ASSERT_TRUE(store_->SaveMessages(kAlice, "6001", {Msg("m", c.stored, "hi", c.stored == Status::Failed ? 503 : 0)}));
    // The body differs on purpose; the expected text still has "hi", as an update leaves the body
    // alone.
    ASSERT_TRUE(store_->SaveMessages(kAlice, "6001", {Msg("m", c.saved, "changed body", c.saved_fail)}));
    EXPECT_THAT(Loaded(), ElementsAre(kAlice + "/6001[" + c.want + " ]"));
  }
}

TEST_F(MessageStore, FailureInsideASaveChangesNothing) {
  ASSERT_TRUE(store_->SaveMessages(kAlice, "6001", {Msg("m1")}));
  // Refuses the third of five messages. By then m1 has been updated and m2 inserted, so the check
  // below shows that both are undone. The trigger is part of the database, so it also acts on the
  // store's own connection.
  Raw().Exec("CREATE TRIGGER refuse BEFORE INSERT ON call_msg WHEN NEW.id = 'm3' "
             "BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  auto st = store_->SaveMessages(kAlice, "6001",
                                 {Msg("m1", Status::Sent), Msg("m2"), Msg("m3"), Msg("m4"), Msg("m5")});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "messagesqlite: save: refused by test");
  EXPECT_THAT(Loaded(), ElementsAre(kAlice + "/6001[m1:pending:0:hi ]"));

  // From here each method must name its own step. The save has to contain a message, since an
  // empty one returns before it reaches the database.
  ASSERT_TRUE(db_->Close());
  struct {
    std::string got, want;
  } const errors[] = {
      {store_->SaveMessages(kAlice, "6001", {Msg("m9")}).error().Message(),
       "messagesqlite: begin: sqlitedb: database is closed"},
      {store_->LoadAll().error().Message(), "messagesqlite: load: sqlitedb: database is closed"},
      {store_->AssignOrphans(kAlice).error().Message(), "messagesqlite: assign orphans: sqlitedb: database is closed"},
  };
  for (const auto& e : errors) EXPECT_EQ(e.got, e.want);
}

TEST_F(MessageStore, MessagesWithoutAnAccountAreHandedToOneOnce) {
  // Leaves out account_id and fail_code, so the column defaults apply; they load back as an empty
  // account and code 0.
  Raw().Exec("INSERT INTO call_msg (id, peer, direction, body, status, at) VALUES "
             "('old1', '6001', 1, 'before accounts', 1, 0), ('old2', '6001', 0, 'reply', 3, 1)");
  ASSERT_TRUE(store_->SaveMessages(kAlice, "6001", {Msg("new")}));
  EXPECT_THAT(Loaded(), ElementsAre("/6001[old1:sent:0:before accounts old2:received:0:reply ]",
                                    kAlice + "/6001[new:pending:0:hi ]"));

  // An empty account returns 0 and leaves the rows as they are, so the next call still finds both.
  // After that none are left to hand over.
  EXPECT_EQ(*store_->AssignOrphans(""), 0);
  EXPECT_EQ(*store_->AssignOrphans(kAlice), 2);
  EXPECT_EQ(*store_->AssignOrphans(kAlice), 0);
  // Old and new rows now share account and peer and so form one thread, the old ones first because
  // they were stored first.
  EXPECT_THAT(Loaded(), ElementsAre(kAlice + "/6001[old1:sent:0:before accounts old2:received:0:reply new:pending:0:hi ]"));
}

}  // namespace
}  // namespace tovu::messagesqlite
