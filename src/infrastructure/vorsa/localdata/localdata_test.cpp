// Erasing the personal data of a real database file: what a later start
// finds, through the address book's own search and through the raw tables.
#include "infrastructure/vorsa/localdata/localdata.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "application/vorsa/contacts/service.hpp"
#include "infrastructure/shared/ids/ids.hpp"
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::localdata {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

// Adapts ids::Generator to the ID port that the contacts service is given in Book.
class EraseIDs final : public shared::port::IDGenerator {
 public:
  std::string NewID() const override { return gen_.NewID(); }

 private:
  ids::Generator gen_;
};

// Tables that hold no personal data, and the shadow tables of the full-text
// indexes (read through their index).
bool Kept(const std::string& table) {
  // accounts has to keep its row, and schema_migrations is the ledger of applied migrations.
  static const std::set<std::string> kKept{"accounts", "schema_migrations"};
  // SQLite reserves the sqlite_ prefix for its own internal tables.
  if (kKept.contains(table) || table.starts_with("sqlite_")) return true;
  for (const char* shadow : {"_data", "_idx", "_content", "_docsize", "_config"}) {
    // Prefix and suffix must both match: contacts_fts_data is passed over, while contacts_fts
    // itself is still counted. Shadow tables such as _data and _config keep bookkeeping rows even
    // when their index is empty, so counting them would fail the test for no reason.
    if ((table.starts_with("contacts_fts") || table.starts_with("contact_numbers")) && table.ends_with(shadow)) {
      return true;
    }
  }
  return false;
}

// Each test gets a fresh fixture and with it its own directory and clock. The database path is
// fixed within that directory, so a test can close the file and open the same one again.
class LocalDataTest : public ::testing::Test {
 protected:
  std::shared_ptr<sqlitedb::Database> OpenDb() {
    auto db = sqlitedb::Open(Path());
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    // A failed open is recorded above and gives null, which the tests check before they go on.
    return db ? *db : nullptr;
  }
  fs::path Path() const { return dir_.path() / "tovu.db"; }

  std::unique_ptr<contacts::Service> Book(const std::shared_ptr<sqlitedb::Database>& db) {
    // One store serves as both the contact repository and the group repository, and the unit of
    // work is built on the same database, so all that the service writes lands in the file under
    // test.
    auto store = std::make_shared<contactsqlite::Store>(db, clock_);
    contacts::Deps d;
    d.Repo = store;
    d.Groups = store;
    d.UoW = sqlitedb::NewUnitOfWork(db);
    d.Clock = clock_;
    d.IDs = std::make_shared<EraseIDs>();
    return std::make_unique<contacts::Service>(d);
  }

  // Fills every personal table and one account.
  void Fill(const std::shared_ptr<sqlitedb::Database>& db) {
    // The contact goes in through the service rather than by SQL, so that the search indexes are
    // filled the way the application fills them.
    auto book = Book(db);
    auto group = book->CreateGroup(kBg, "Família");
    ASSERT_TRUE(group.has_value()) << group.error().Message();
    contacts::Input in;
    in.Name = "Ana Souza";
    in.Org = "Padaria Central";
    in.Group = *group;
    in.Methods = {{"tel", "+5511987654321", true}, {"sip", "sip:ana@pbx.example.com", true}};
    auto id = book->Create(kBg, in);
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    // The remaining tables are filled with plain SQL. The accounts row is the counter-check: it
    // must still be there after the erase.
    for (const char* sql : {
             "INSERT INTO call_log (id, direction, peer, result, started_at) VALUES ('h1', 1, '+5511987654321', 1, 1)",
             "INSERT INTO call_rec (id, path, started_at, ended_at) VALUES ('r1', '/rec/r1.wav', 1, 2)",
             "INSERT INTO call_msg (id, peer, direction, body, status, at) VALUES ('m1', 'sip:ana@pbx', 1, 'oi', 1, 1)",
             "INSERT INTO call_dtmf (call_id, direction, digit, at) VALUES ('c1', 1, '5', 1)",
             "INSERT INTO accounts (id, label, aor_uri, auth_username, secret_ref, registrar_uri, transport, "
             "codec_policy_json, nat_policy_json, created_at, updated_at) VALUES ('01HZZZZZZZZZZZZZZZZZZZZZZZ', "
             "'Office', 'sip:6001@pbx', '6001', 'ref', 'sip:pbx', 'udp', '{}', '{}', 't', 't')",
         }) {
      auto r = db->Exec(kBg, sql);
      ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
    }
  }

  std::int64_t Count(sqlitedb::Database& db, const std::string& sql) {
    auto row = db.QueryRow(kBg, sql);
    // No COUNT gives -1, so a query that failed cannot pass for an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(row && row->Scan(n)) << sql;
    return n;
  }

  testsupport::TempDir dir_{"localdata-test"};
  std::shared_ptr<testsupport::TestClock> clock_ = std::make_shared<testsupport::TestClock>();
};

// The inner block fills, backs up, erases and closes; the loop after it opens the files anew, so
// its checks see what reached the disk and not what a live connection remembers.
TEST_F(LocalDataTest, AStartAfterTheEraseFindsNothingOfTheOldContactsByNameOrNumber) {
  {
    auto db = OpenDb();
    ASSERT_TRUE(db);
    Fill(db);
    auto book = Book(db);
    vorsa::port::ContactQuery byNumber;
    // These digits lie in the middle of +5511987654321, so a hit shows that the search matches
    // inside a number.
    byNumber.Text = "98765";
    ASSERT_EQ(book->List(kBg, byNumber)->Total, 1);  // the search reaches it before
    // This backup still holds the contacts. Without it ClearTables would find no backup to replace
    // and that branch would go untested.
    ASSERT_TRUE(sqlitedb::Backup(*db, Path()).has_value());

    // An ok status covers the deletes only, as later failures are just logged; the loop below is
    // what checks the backup and the free pages.
    auto st = ClearTables(kBg, db, {});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    ASSERT_TRUE(db->Close().has_value());
  }

  for (const fs::path& file : {Path(), sqlitedb::BackupPath(Path())}) {
    SCOPED_TRACE(file.filename().string());
    // The backup opens as the database would after a damaged main file.
    fs::path open = file;
    if (file != Path()) {
      // Working on a copy leaves the backup as ClearTables wrote it.
      open = dir_.path() / "from-backup.db";
      fs::copy_file(file, open);
    }
    auto reopened = sqlitedb::Open(open);
    ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();
    // The first star unwraps the result, the second the shared pointer inside it.
    auto& db = **reopened;
    auto book = Book(*reopened);
    // Last name, first name in another case, part of the number, the whole number and the
    // organisation.
    for (const char* text : {"Souza", "ana", "98765", "+5511987654321", "Padaria"}) {
      vorsa::port::ContactQuery q;
      q.Text = text;
      auto page = book->List(kBg, q);
      ASSERT_TRUE(page.has_value()) << page.error().Message();
      EXPECT_EQ(page->Total, 0) << text;
    }
    // Asks the indexes directly, since a search through the service could come back empty merely
    // because the contact rows are gone.
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM contacts_fts WHERE contacts_fts MATCH 'souza'"), 0);
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM contact_numbers WHERE contact_numbers MATCH '98765'"), 0);
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM contact_numbers"), 0);
    // This FTS5 command fails when an index disagrees with its stored text, so success shows the
    // plain DELETE left no stale entries.
    EXPECT_TRUE(db.Exec(kBg, "INSERT INTO contacts_fts (contacts_fts) VALUES ('integrity-check')").has_value());
    EXPECT_TRUE(db.Exec(kBg, "INSERT INTO contact_numbers (contact_numbers) VALUES ('integrity-check')").has_value());

    // Every table but the kept ones is empty, also one a later migration adds.
    auto tables = db.Query(kBg, "SELECT name FROM sqlite_master WHERE type = 'table'");
    ASSERT_TRUE(tables.has_value());
    for (const auto& row : *tables) {
      const std::string name = row.TextAt(0);
      if (Kept(name)) continue;
      // A table name cannot be bound as a parameter, so it is joined into the statement.
      EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM " + name), 0) << name;
    }
    EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM accounts"), 1);
    // Pages released by deletes stay on the free list until VACUUM rebuilds the file.
    EXPECT_EQ(Count(db, "PRAGMA freelist_count"), 0);
    ASSERT_TRUE(db.Close().has_value());
  }
}

TEST_F(LocalDataTest, AFailureLeavesEveryTableAsItWas) {
  auto db = OpenDb();
  ASSERT_TRUE(db);
  Fill(db);
  // A trigger refuses the last statement, after the others ran.
  ASSERT_TRUE(db->Exec(kBg,
                       "CREATE TEMP TRIGGER keep_groups BEFORE DELETE ON contact_groups "
                       "BEGIN SELECT RAISE(ABORT, 'groups are busy'); END")
                  .has_value());
  // A TEMP trigger exists only on the connection that made it, so this relies on ClearTables
  // deleting over that same connection.
  auto st = ClearTables(kBg, db, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "clear: DELETE FROM contact_groups: groups are busy");
  // call_log is the first table emptied, so its row is back only if the whole transaction was
  // rolled back.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM call_log"), 1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM contacts"), 1);
  // The full-text index takes part in the rollback as well: the number can be found again.
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM contact_numbers WHERE contact_numbers MATCH '98765'"), 1);
}

}  // namespace
}  // namespace tovu::localdata
