/*
 * Drives opening, recovery, backup and upkeep of the SQLite database against real files in a
 * temporary folder, then checks which files remain, which rows they hold and which warnings were
 * logged. The usual path is to create a database, back it up, harm or remove a file, and open
 * again. Rows inserted before and after a backup tell which copy a start ended up with. A fixed
 * clock makes the names of quarantined files predictable, and a recording logger keeps the
 * messages in order. Steps that kill the process or give up its rights run in a forked child,
 * whose memory changes do not reach the parent.
 */
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "infrastructure/shared/sqlitedb/migrate.hpp"
#include "infrastructure/shared/sqlitedb/open_internal.hpp"
#include "infrastructure/shared/sqlitedb/testutil_test.hpp"

namespace tovu::sqlitedb {
namespace {

using testing::RawDb;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so the folder and the recorded log start afresh;
// a test that loops over cases has to clear both itself.
class OpenTest : public ::testing::Test {
 protected:
  fs::path Path() const { return dir_ / "qiv.db"; }

  // Goes through the public Open, so cleanup, recovery and migration all run as at a real start.
  // Calling it again in one test imitates a restart: the folder and the clock stay the same, and
  // the recorded messages add up.
  base::Result<std::shared_ptr<Database>> OpenDb() {
    OpenOptions opts;
    opts.log = rec_.Logger();
    opts.now = FixedNow;
    return Open(Path(), opts);
  }

  // A migrated database holding one call-log row per id.
  void Create(std::initializer_list<const char*> ids) {
    // A failed ASSERT leaves this helper but not the calling test, which then goes on and fails at
    // its own checks.
    auto db = OpenDb();
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    for (const char* id : ids) Insert(**db, id);
    ASSERT_TRUE((*db)->Close());
  }
  static void Insert(Database& db, const char* id) {
    ASSERT_TRUE(db.Exec(kCtx, "INSERT INTO call_log (id, direction, peer, result, started_at) VALUES (?, 0, 'p', 0, 0)",
                        {id}));
  }
  static std::vector<std::string> Ids(Database& db) {
    std::vector<std::string> ids;
    // Sorting by seq rather than id keeps the expected lists in a fixed order that does not depend
    // on how the ids are spelled.
    auto rows = db.Query(kCtx, "SELECT id FROM call_log ORDER BY seq");
    EXPECT_TRUE(rows.has_value());
    // A failed query is reported above and then read as no rows, so the test continues to its own
    // comparison instead of touching an absent result.
    for (const auto& r : rows.value_or(Rows{})) ids.push_back(r[0].Text());
    return ids;
  }
  // The folder without the side files of the database open right now.
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    for (auto& n : dir_.Names()) {
      // Just the two side files of the live database are dropped. Those of a quarantined file
      // carry its longer name and would still show up in the list.
      if (n != "qiv.db-wal" && n != "qiv.db-shm") out.push_back(n);
    }
    return out;
  }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    // Takes messages of any level, so an unexpected info or error record also breaks the exact
    // lists the tests compare; the level itself is checked where it matters.
    for (const auto& r : rec_.Records()) out.push_back(r.message);
    return out;
  }

  TempDir dir_;
  testsupport::RecordingHandler rec_;
};

// The database holds messages, history, contacts and the digits typed in
// calls: it, its log, its shared memory and its backup are made for their
// user alone, whatever the umask.
TEST_F(OpenTest, EveryFileOfTheDatabaseIsPrivate) {
  // With 022 a file created with SQLite's usual 0644 would be readable by others, so 0600 below
  // can only come from the mode the database code chooses. The umask belongs to the whole process
  // and is put back before the checks.
  const mode_t umask_before = ::umask(022);
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  Insert(**db, "one");
  ASSERT_TRUE(Backup(**db, Path()));
  ::umask(umask_before);
  // The database is still open here, which is why its log and shared memory exist to be examined.
  for (const char* name : {"qiv.db", "qiv.db-wal", "qiv.db-shm", "qiv.db.bak"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// Damage of the kinds a crash or a bad disk leaves behind.
enum class Damage { Truncated, GarbageHeader, ZeroedPage };

// Rewrites the file in place with one kind of damage. Each kind must be reported as damage by
// SQLite or by the quick check, because Open returns other failures without recovering. The caller
// closes the database first, so no connection holds pages of the old content.
void DamageFile(const fs::path& p, Damage how) {
  std::string bytes = ReadAll(p);
  // The file consists of whole 4096-byte pages, so more than 8192 bytes means at least 12288, and
  // page 3 can be zeroed without running past the end.
  ASSERT_GT(bytes.size(), 8192u);
  if (how == Damage::Truncated) {
    // A file of 40960 bytes is cut to 20580, which is five pages and 100 bytes. The extra 100 keep
    // the cut off a page boundary even when half the size falls on one.
    bytes.resize(bytes.size() / 2 + 100);  // mid-page: pages the schema points to are gone
  } else if (how == Damage::ZeroedPage) {
    std::fill_n(bytes.begin() + 8192, 4096, '\0');  // page 3: opens, but fails the quick check
  } else {
    // The SQLite header is 100 bytes long and begins with ASCII text. For i below 100 the XOR
    // leaves the top bit of 0xA5 set, so no byte can match that text and the file is not taken for
    // a database.
    for (std::size_t i = 0; i < 100; ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
  }
  WriteAll(p, bytes);
}

// A missing file with no backup beside it is an ordinary first start, so nothing is logged. When
// such a start fails, Open returns the first error at once, since there was no file to set aside.
TEST_F(OpenTest, FirstStartCreatesTheFileAndAFailureIsReturnedAsIs) {
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(Warnings().empty());
  EXPECT_THAT(dir_.Names(), ::testing::Contains("qiv.db"));

  // The clock is left unset, so Open falls back to the system clock; no quarantine happens here
  // that would put it into a name.
  OpenOptions opts;
  opts.log = rec_.Logger();
  auto missing = Open(dir_ / "no-such-folder" / "qiv.db", opts);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("sqlitedb: open \"" + (dir_ / "no-such-folder/qiv.db").string()));
  EXPECT_TRUE(Warnings().empty());
}

// One combination of damage and backup state. The name becomes part of the test's name, so it must
// be unique and made of letters and digits.
struct RecoveryCase {
  std::string name;
  Damage damage;
  enum Backup { None, Healthy, Damaged } backup;
};

// GoogleTest finds this by argument-dependent lookup; otherwise it would print the raw bytes of
// the struct in failure messages.
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class Recovery : public OpenTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, DamagedFileIsQuarantinedAndReplaced) {
  const auto& c = GetParam();
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  // This row goes into both copies and the next one only into the live file, so the ids found
  // after recovery show where the data came from.
  Insert(**db, "in-backup");
  ASSERT_TRUE(Backup(**db, Path()));
  Insert(**db, "after-backup");
  ASSERT_TRUE((*db)->Close());
  db->reset();

  DamageFile(Path(), c.damage);
  // The backup is taken in each case and removed or spoiled afterwards, which keeps the steps
  // before the damage identical.
  if (c.backup == RecoveryCase::None) fs::remove(BackupPath(Path()));
  if (c.backup == RecoveryCase::Damaged) DamageFile(BackupPath(Path()), Damage::GarbageHeader);
  // Read after the damage, because quarantine has to preserve these very bytes for a later rescue.
  const std::string damaged_bytes = ReadAll(Path());

  auto reopened = OpenDb();
  ASSERT_TRUE(reopened.has_value()) << reopened.error().Message();

  const std::string bad1 = "qiv.db.bad-20260301-090507.123456789";
  // The second quarantine gets the same time, finds the first name taken and adds one nanosecond,
  // so 789 becomes 790.
  const std::string bad2 = "qiv.db.bad-20260301-090507.123456790";  // same clock: the name moves on
  const auto recs = rec_.WithMessage("sqlitedb: unhealthy database quarantined");
  // One record even when the backup is damaged too: setting that one aside is logged under a
  // different message.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(recs[0], "quarantined"), (dir_ / bad1).string());
  const std::string err = testsupport::RecordingHandler::AttrText(recs[0], "err");
  EXPECT_FALSE(err.empty());
  // With page 3 zeroed the file still opens, and the failure comes from the quick check's verdict.
  // IsDamage knows it by the error's payload, not by an SQLite code. The other kinds may fail at
  // an earlier statement, so their text is left open.
  if (c.damage == Damage::ZeroedPage) {
    EXPECT_THAT(err, ::testing::StartsWith("sqlitedb: quick_check: *** in database main ***"));
  }
  EXPECT_EQ(ReadAll(dir_ / bad1), damaged_bytes) << "the quarantined file is the damaged one, unchanged";

  switch (c.backup) {
    // With nothing to promote, Open goes straight to its last attempt, which creates a new file at
    // the free path.
    case RecoveryCase::None:
      EXPECT_THAT(Warnings(), ElementsAre("sqlitedb: unhealthy database quarantined",
                                          "sqlitedb: recreated an empty database"));
      EXPECT_THAT(Ids(**reopened), ElementsAre());
      EXPECT_THAT(Files(), ElementsAre("qiv.db", bad1));
      break;
    // The row added after the backup is gone from the live database but survives in the
    // quarantined file.
    case RecoveryCase::Healthy:
      EXPECT_THAT(Warnings(), ElementsAre("sqlitedb: unhealthy database quarantined", "sqlitedb: restored from backup"));
      EXPECT_THAT(Ids(**reopened), ElementsAre("in-backup"));
      EXPECT_THAT(Files(), ElementsAre("qiv.db", bad1)) << "promotion consumes the backup";
      break;
    // The promoted backup fails as damage as well, is set aside in turn, and the third attempt
    // starts from nothing.
    case RecoveryCase::Damaged: {
      EXPECT_THAT(Warnings(), ElementsAre("sqlitedb: unhealthy database quarantined",
                                          "sqlitedb: backup restore failed -- recreating",
                                          "sqlitedb: recreated an empty database"));
      const auto failed = rec_.WithMessage("sqlitedb: backup restore failed -- recreating");
      EXPECT_EQ(testsupport::RecordingHandler::AttrText(failed.at(0), "quarantined"), (dir_ / bad2).string());
      EXPECT_THAT(Ids(**reopened), ElementsAre());
      EXPECT_THAT(Files(), ElementsAre("qiv.db", bad1, bad2));
      break;
    }
  }
  for (const auto& r : rec_.Records()) EXPECT_EQ(r.level, base::Level::Warn) << r.message;
  // Whichever way recovery ended, the database must have gone through all migrations, 13 at this
  // point.
  auto v = (*reopened)->QueryRow(kCtx, "PRAGMA user_version");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)[0].Integer(), 13);
}

// The zeroed page is paired with a healthy backup and the spoiled backup with a garbage header;
// crossing all the values would mostly repeat the same paths through Open.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, Recovery,
    ::testing::Values(RecoveryCase{"TruncatedNoBackup", Damage::Truncated, RecoveryCase::None},
                      RecoveryCase{"GarbageNoBackup", Damage::GarbageHeader, RecoveryCase::None},
                      RecoveryCase{"TruncatedHealthyBackup", Damage::Truncated, RecoveryCase::Healthy},
                      RecoveryCase{"GarbageHealthyBackup", Damage::GarbageHeader, RecoveryCase::Healthy},
                      RecoveryCase{"QuickCheckFailsHealthyBackup", Damage::ZeroedPage, RecoveryCase::Healthy},
                      RecoveryCase{"GarbageDamagedBackup", Damage::GarbageHeader, RecoveryCase::Damaged}),
    [](const auto& info) { return info.param.name; });

// Runs fn in a child process and returns how it ended (waitpid status).
int InChild(const std::function<int()>& fn) {
  // The child gets a copy of the parent's memory, so hooks it sets and messages it records are
  // lost to the parent, while its changes to files remain. Leaving through _exit skips destructors
  // and exit handlers, which must run once, in the parent.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

TEST_F(OpenTest, RecoveryKilledBetweenItsRenamesIsFinishedByTheNextOpen) {
  Create({"in-backup"});
  {
    auto db = OpenDb();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(Backup(**db, Path()));
    // Present only in the live file, so its absence after recovery proves that the backup was
    // used.
    Insert(**db, "after-backup");
  }
  DamageFile(Path(), Damage::GarbageHeader);
  const std::string backup_bytes = ReadAll(BackupPath(Path()));

  const int status = InChild([&] {
    // SIGKILL cannot be caught, so no cleanup runs after the damaged file was renamed. The hook is
    // set in the child alone; in the parent it stays null and the later open runs to its end.
    g_after_quarantine_hook = [] { ::raise(SIGKILL); };
    (void)OpenDb();
    // Reached only if the hook did not fire; the child then exits normally and the signal check
    // below fails.
    return 0;
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const std::string bad = "qiv.db.bad-20260301-090507.123456789";
  ASSERT_THAT(dir_.Names(), ElementsAre(bad, "qiv.db.bak")) << "the kill left no database beside the backup";
  EXPECT_EQ(ReadAll(BackupPath(Path())), backup_bytes);

  auto db = OpenDb();
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_THAT(Ids(**db), ElementsAre("in-backup"));
  // A single warning, because the quarantine was logged in the child's memory. This open finds no
  // file and promotes the backup before its first attempt.
  EXPECT_THAT(Warnings(), ElementsAre("sqlitedb: database missing or empty -- restored from backup"));
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(rec_.Records().at(0), "path"), Path().string());
  EXPECT_THAT(Files(), ElementsAre("qiv.db", bad));
}

TEST_F(OpenTest, MissingOrEmptyFileIsReplacedByAnExistingBackup) {
  struct Case {
    std::string name;
    bool empty_file;  // else missing
    bool backup;
    bool damaged_backup;
    std::vector<std::string> ids;
    std::vector<std::string> warnings;
    std::size_t files;  // the database and any quarantined copy
  };
  // Promotion at this early stage marks the file as having existed. A damaged backup therefore
  // enters the normal recovery, is quarantined, and leaves no backup for a second promotion: three
  // warnings and two files. An empty file without a backup is simply filled as a new database,
  // with no warning.
  const std::string restored = "sqlitedb: database missing or empty -- restored from backup";
  const Case cases[] = {
      {"missing, backup", false, true, false, {"saved"}, {restored}, 1},
      {"empty, backup", true, true, false, {"saved"}, {restored}, 1},
      {"empty, no backup", true, false, false, {}, {}, 1},
      {"missing, damaged backup",
       false,
       true,
       true,
       {},
       {restored, "sqlitedb: unhealthy database quarantined", "sqlitedb: recreated an empty database"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder and one log, so what an earlier case left behind would change the
    // file counts and the warnings of the next.
    for (const auto& n : dir_.Names()) fs::remove(dir_ / n);
    rec_.Clear();
    Create({"saved"});
    if (c.backup) {
      auto db = OpenDb();
      ASSERT_TRUE(db.has_value());
      ASSERT_TRUE(Backup(**db, Path()));
    }
    if (c.damaged_backup) DamageFile(BackupPath(Path()), Damage::GarbageHeader);
    fs::remove(Path());
    // SQLite accepts a file of zero bytes as a new database, so without the size check in Open the
    // backup would be passed over silently.
    if (c.empty_file) WriteAll(Path(), "");

    auto db = OpenDb();
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    std::vector<std::string> ids;
    for (auto& id : Ids(**db)) ids.push_back(id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(Warnings(), c.warnings);
    EXPECT_EQ(Files().size(), c.files);
    EXPECT_THAT(Files(), ::testing::Contains("qiv.db"));
  }
}

TEST_F(OpenTest, ReadOnlyFileIsRefusedAtOpenAndLeftInPlace) {
  Create({"mine"});
  const std::string before = ReadAll(Path());
  fs::permissions(Path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Root writes through any permission: check as an unprivileged user.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // The rights are dropped in a child because setuid cannot be undone for the parent. Failures of
  // GoogleTest checks would not travel back either, so each step has its own exit code, and the
  // code names the step that failed.
  const int status = InChild([&] {
    if (::geteuid() == 0 && ::setuid(65534) != 0) return 10;
    auto db = OpenDb();
    if (db.has_value()) return 1;
    if (!base::Is(db.error(), ErrReadOnly)) return 2;
    const std::string want = "sqlitedb: open " + base::Quote(Path().string()) + ": sqlitedb: database file is read-only";
    if (db.error().Message() != want) return 3;
    if (!Warnings().empty()) return 4;
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A read-only file is not damage: no quarantine, no new database, and no side files appear
  // beside it.
  EXPECT_THAT(dir_.Names(), ElementsAre("qiv.db"));
  EXPECT_EQ(ReadAll(Path()), before);
}

TEST_F(OpenTest, QuarantineMovesSideFilesAndNeverOverwrites) {
  // Quarantine only renames and never opens the file, so plain text is enough to follow each of
  // the three files to its new name.
  WriteAll(Path(), "damaged");
  WriteAll(dir_ / "qiv.db-wal", "log");
  WriteAll(dir_ / "qiv.db-shm", "index");
  const std::string bad = "qiv.db.bad-20260301-090507.123456789";
  WriteAll(dir_ / bad, "an earlier quarantine");  // same stamp: must survive
  auto moved = Quarantine(Path(), FixedNow());
  ASSERT_TRUE(moved.has_value());
  const std::string next = "qiv.db.bad-20260301-090507.123456790";
  EXPECT_EQ(*moved, dir_ / next);
  // The side files take the final name, after the step past the occupied one, so the log stays
  // matched to its database.
  EXPECT_THAT(dir_.Names(), ElementsAre(bad, next, next + "-shm", next + "-wal"));
  EXPECT_EQ(ReadAll(dir_ / bad), "an earlier quarantine");
  EXPECT_EQ(ReadAll(dir_ / next), "damaged");
  EXPECT_EQ(ReadAll(dir_ / (next + "-wal")), "log");
}

TEST_F(OpenTest, OlderBackupIsRestoredAndMigrated) {
  // A backup at version 11 (with the table 12 drops), then a damaged file.
  {
    RawDb raw(BackupPath(Path()));
    auto conn = Conn::Open(BackupPath(Path()));
    ASSERT_TRUE(conn.has_value());
    auto scripts = EmbeddedMigrations();
    // Applies versions 1 to 11 and leaves two of the 13 pending, which is what makes the later
    // open take a backup before upgrading.
    ASSERT_TRUE(ApplyMigrations(**conn, scripts.first(11), FixedNow));
  }
  // Long enough to be read as a database header and plainly not one, so SQLite rejects it and
  // recovery begins.
  WriteAll(Path(), std::string(16384, 'x'));

  auto db = OpenDb();
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_THAT(Warnings(), ElementsAre("sqlitedb: unhealthy database quarantined", "sqlitedb: restored from backup"));
  auto v = (*db)->QueryRow(kCtx, "PRAGMA user_version");
  EXPECT_EQ((*v)[0].Integer(), 13);
  EXPECT_FALSE((*db)->QueryRow(kCtx, "SELECT 1 FROM sqlite_master WHERE name = 'atend_outbox'").has_value());
  // The upgrade itself was preceded by a fresh backup of the version-11 file.
  RawDb bak(BackupPath(Path()));
  // Promotion had used up the original backup, so this file can only be the one written between
  // the restore and the migrations.
  EXPECT_EQ(bak.One("PRAGMA user_version"), "11");
}

TEST_F(OpenTest, UpgradeTakesABackupFirst) {
  {
    auto conn = Conn::Open(Path());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(ApplyMigrations(**conn, EmbeddedMigrations().first(11), FixedNow));
  }
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  EXPECT_TRUE(Warnings().empty());
  RawDb bak(BackupPath(Path()));
  EXPECT_EQ(bak.One("PRAGMA user_version"), "11");
  // The dropped table is still there, so the copy was made before the first pending migration ran.
  EXPECT_EQ(bak.One("SELECT count(*) FROM sqlite_master WHERE name = 'atend_outbox'"), "1");
}

TEST_F(OpenTest, FailedPreUpgradeBackupIsLoggedAndTheUpgradeGoesOn) {
  {
    auto conn = Conn::Open(Path());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(ApplyMigrations(**conn, EmbeddedMigrations().first(11), FixedNow));
  }
  // A folder in the way of the temporary file: VACUUM INTO cannot write it.
  fs::create_directory(dir_ / "qiv.db.bak.tmp");
  // A folder with something in it cannot be deleted by fs::remove, so it outlasts the cleanup in
  // Open and the one in the backup itself.
  WriteAll(dir_ / "qiv.db.bak.tmp" / "blocker", "x");
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  const auto recs = rec_.WithMessage("sqlitedb: pre-migration backup failed");
  ASSERT_EQ(recs.size(), 1u) << ::testing::PrintToString(Warnings());
  EXPECT_EQ(recs[0].level, base::Level::Warn);
  EXPECT_THAT(testsupport::RecordingHandler::AttrText(recs[0], "err"), ::testing::StartsWith("sqlitedb: backup: "));
  EXPECT_FALSE(fs::exists(BackupPath(Path())));
  // BackupBeforeMigrate returns nothing and merely logs, so a failed copy does not hold back the
  // upgrade.
  EXPECT_EQ((*(*db)->QueryRow(kCtx, "PRAGMA user_version"))[0].Integer(), 13);
}

TEST_F(OpenTest, LockedFileIsLeftInPlace) {
  Create({"mine"});
  const std::string before = ReadAll(Path());
  {
    // Another process holds the file exclusively.
    RawDb other(Path());
    other.Exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;");
    auto db = OpenDb();
    ASSERT_FALSE(db.has_value());
    const auto* code = base::As<SqliteError>(db.error());
    ASSERT_NE(code, nullptr) << db.error().Message();
    // A busy code is not among those IsDamage accepts, so Open returns the error before it reaches
    // quarantine or the backup.
    EXPECT_EQ(code->code, SQLITE_BUSY) << db.error().Message();
    EXPECT_TRUE(Warnings().empty());
    EXPECT_THAT(dir_.Names(), ::testing::Not(::testing::Contains(HasSubstr(".bad-"))));
    other.Exec("ROLLBACK");
  }
  EXPECT_EQ(ReadAll(Path()), before);
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  EXPECT_THAT(Ids(**db), ElementsAre("mine")) << "the data is found again once the lock is gone";
}

TEST_F(OpenTest, UnopenablePathIsNotRenamed) {
  // A folder counts as existing but not as an empty file, so no backup is looked for; the failure
  // to open it is no damage either, and the rename is never tried.
  fs::create_directory(Path());
  auto db = OpenDb();
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(fs::is_directory(Path()));
  EXPECT_THAT(Files(), ElementsAre("qiv.db"));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(OpenTest, ChangedMigrationLeavesTheFileUntouched) {
  Create({"keep"});
  {
    RawDb raw(Path());
    // Stands for a script edited after it was applied: the recorded checksum no longer agrees with
    // the embedded one. No migration is pending, so no backup is expected here.
    raw.Exec("UPDATE schema_migrations SET checksum = '" + std::string(64, '0') + "' WHERE version = 3");
  }
  const std::string before = ReadAll(Path());
  auto db = OpenDb();
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(base::Is(db.error(), ErrMigrationChanged));
  EXPECT_EQ(db.error().Message(),
            "sqlitedb: an applied migration changed: 0003_call_rec.sql (version 3) differs from the content this "
            "database applied");
  EXPECT_EQ(ReadAll(Path()), before);
  EXPECT_THAT(Files(), ElementsAre("qiv.db")) << "no quarantine, no side files left open";
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(OpenTest, ChangedMigrationWithPendingOnesKeepsThePreUpgradeBackup) {
  {
    auto conn = Conn::Open(Path());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(ApplyMigrations(**conn, EmbeddedMigrations().first(11), FixedNow));
    // A different name counts as a change just as a different checksum does. Versions 12 and 13
    // are pending, so the backup is written before the ledger is compared, and neither of them may
    // be applied afterwards.
    ASSERT_TRUE((*conn)->ExecScript("UPDATE schema_migrations SET name = 'renamed.sql' WHERE version = 1"));
  }
  auto db = OpenDb();
  ASSERT_FALSE(db.has_value());
  EXPECT_TRUE(base::Is(db.error(), ErrMigrationChanged));
  EXPECT_THAT(Files(), ElementsAre("qiv.db", "qiv.db.bak"));
  RawDb raw(Path());
  EXPECT_EQ(raw.One("PRAGMA user_version"), "11");
}

// A backup killed half-way leaves its copy and the copy's journal: the
// next open removes them and leaves the last backup alone.
TEST_F(OpenTest, OpenRemovesWhatAKilledBackupLeftBehind) {
  Create({"one"});
  {
    auto db = OpenDb();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(Backup(**db, Path()));
  }
  const std::string backup_bytes = ReadAll(BackupPath(Path()));
  // Neither leftover is valid SQLite; they are removed by name alone, without being read.
  WriteAll(dir_ / "qiv.db.bak.tmp", std::string(4096, 'x'));
  WriteAll(dir_ / "qiv.db.bak.tmp-journal", "stale journal");
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  EXPECT_THAT(Files(), ElementsAre("qiv.db", "qiv.db.bak"));
  EXPECT_EQ(ReadAll(BackupPath(Path())), backup_bytes);
  EXPECT_THAT(Ids(**db), ElementsAre("one"));
}

TEST_F(OpenTest, BackupReplacesThePreviousGenerationAndKeepsItOnFailure) {
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  Insert(**db, "one");
  // What a killed backup leaves: the copy and its rollback journal.
  WriteAll(dir_ / "qiv.db.bak.tmp", "leftover");
  // Written after the open, so its cleanup cannot have removed them and the backup has to do it.
  WriteAll(dir_ / "qiv.db.bak.tmp-journal", "stale journal");
  ASSERT_TRUE(Backup(**db, Path()));
  Insert(**db, "two");
  ASSERT_TRUE(Backup(**db, Path()));
  EXPECT_THAT(dir_.Names(), ::testing::Not(::testing::Contains(HasSubstr("qiv.db.bak.tmp"))));
  {
    RawDb bak(BackupPath(Path()));
    // Both rows show that the second backup replaced the first as a whole.
    EXPECT_EQ(bak.One("SELECT group_concat(id) FROM call_log"), "one,two");
  }

  // A backup that cannot be written leaves the last good one in place.
  fs::create_directory(dir_ / "qiv.db.bak.tmp");
  // The backup fails while preparing its temporary file, before the rename that would touch the
  // last good copy.
  WriteAll(dir_ / "qiv.db.bak.tmp" / "blocker", "x");
  Insert(**db, "three");
  auto st = Backup(**db, Path());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("sqlitedb: backup: "));
  RawDb bak(BackupPath(Path()));
  EXPECT_EQ(bak.One("SELECT group_concat(id) FROM call_log"), "one,two");
}

// No sequence of starts and backups loses the last backup with data: after
// a damaged start the restored data is what the next backup holds, and a
// database recreated empty beside a backup with data (the backup was out of
// reach at that start) never replaces it; a database with data again does.
TEST_F(OpenTest, BackupWithDataIsNeverReplacedByACopyOfAnEmptyDatabase) {
  Create({"kept"});
  {
    auto db = OpenDb();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(Backup(**db, Path()));
  }
  DamageFile(Path(), Damage::GarbageHeader);
  {
    auto db = OpenDb();  // restored from the backup
    ASSERT_TRUE(db.has_value());
    // The restore consumed the backup, so until this call the live file is the only copy of the
    // row.
    ASSERT_TRUE(Backup(**db, Path()));  // the daily backup
  }
  {
    RawDb bak(BackupPath(Path()));
    EXPECT_EQ(bak.One("SELECT group_concat(id) FROM call_log"), "kept");
  }

  const fs::path aside = dir_ / "aside";
  // With both files out of sight the next open is a plain first start and creates an empty
  // database without complaint.
  fs::rename(BackupPath(Path()), aside);
  fs::remove(Path());
  auto empty = OpenDb();
  ASSERT_TRUE(empty.has_value());
  fs::rename(aside, BackupPath(Path()));
  const std::string backup_bytes = ReadAll(BackupPath(Path()));
  auto st = Backup(**empty, Path());
  ASSERT_FALSE(st.has_value());
  // The live database has no user rows and the backup has some, so the copy is refused before a
  // temporary file is created.
  EXPECT_TRUE(base::Is(st.error(), ErrBackupKept)) << st.error().Message();
  EXPECT_EQ(ReadAll(BackupPath(Path())), backup_bytes);
  EXPECT_THAT(dir_.Names(), ::testing::Not(::testing::Contains(HasSubstr("qiv.db.bak.tmp"))));
  ASSERT_TRUE((*empty)->Close());
  empty->reset();

  // Still restorable: a start that finds no database takes it back.
  fs::remove(Path());
  auto restored = OpenDb();
  ASSERT_TRUE(restored.has_value());
  EXPECT_THAT(Ids(**restored), ElementsAre("kept"));

  // Data again: the backup moves on.
  Insert(**restored, "new");
  // A single user row in the live database is enough; the old backup is then replaced without
  // being examined.
  ASSERT_TRUE(Backup(**restored, Path()));
  RawDb bak(BackupPath(Path()));
  EXPECT_EQ(bak.One("SELECT group_concat(id) FROM call_log"), "kept,new");
}

// Both conditions are tried at their edges. With 256 pages, 64 free ones give 4 * 64 = 256 and
// pass, while 63 give 252 and do not. 255 pages fail on size alone, however many are free, and so
// does 0/0, where the ratio test by itself would hold.
TEST(Maintenance, VacuumRule) {
  struct Case {
    std::int64_t pages, free;
    bool vacuum;
  } cases[] = {{255, 200, false}, {256, 64, true}, {256, 63, false}, {1000, 249, false}, {1000, 250, true}, {0, 0, false}};
  for (const auto& c : cases) EXPECT_EQ(ShouldVacuum(c.pages, c.free), c.vacuum) << c.pages << "/" << c.free;
}

TEST_F(OpenTest, MaintenanceVacuumRunsOnlyOnAMostlyFreeFile) {
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  // The result tells two things apart: whether the check succeeded, and whether a vacuum was run.
  auto small = MaintenanceVacuum(**db);
  ASSERT_TRUE(small.has_value());
  EXPECT_FALSE(*small);

  const std::string blob(3000, 'z');
  // A 4096-byte page has no room for two rows of 3000 bytes, so 400 rows take about 400 pages,
  // above the minimum of 256. Deleting them moves those pages to the free list, far more than a
  // quarter of the file.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE((*db)->Exec(kCtx, "INSERT INTO call_rec (id, path, started_at, ended_at, sha256) VALUES (?, 'p', 0, 0, ?)",
                            {i, blob}));
  }
  ASSERT_TRUE((*db)->Exec(kCtx, "DELETE FROM call_rec"));
  auto big = MaintenanceVacuum(**db);
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(*big);
  auto free_pages = (*db)->QueryRow(kCtx, "PRAGMA freelist_count");
  EXPECT_EQ((*free_pages)[0].Integer(), 0);
}

TEST_F(OpenTest, CheckpointTruncateEmptiesTheLogOrReportsAReader) {
  auto db = OpenDb();
  ASSERT_TRUE(db.has_value());
  Insert(**db, "a");
  ASSERT_TRUE(CheckpointTruncate(**db));
  // A TRUNCATE checkpoint cuts the log to zero bytes but leaves the file in place while the
  // database is open.
  EXPECT_EQ(fs::file_size(dir_ / "qiv.db-wal"), 0u);

  RawDb reader(Path());
  reader.Exec("BEGIN; SELECT count(*) FROM call_log;");  // holds a snapshot
  // Written after the reader's snapshot, so the log holds a frame that the reader must not see and
  // cannot be emptied until it finishes.
  Insert(**db, "b");
  auto st = CheckpointTruncate(**db);  // waits out the busy timeout, then gives up
  ASSERT_FALSE(st.has_value());
  // SQLite reports a blocked checkpoint as a row with a busy flag, not as a failed statement, and
  // CheckpointTruncate turns that flag into an error. The page counts vary, hence the pattern.
  EXPECT_THAT(st.error().Message(),
              ::testing::MatchesRegex("sqlitedb: wal_checkpoint: busy \\(log=[0-9]+ checkpointed=[0-9]+\\)"));
  reader.Exec("COMMIT");
  EXPECT_TRUE(CheckpointTruncate(**db));
}

}  // namespace
}  // namespace tovu::sqlitedb
