/*
 * Checks the migration runner and the schema it produces against real SQLite files in temporary
 * folders. The FreshDatabase tests go through Open and then inspect the result, comparing SQLite's
 * catalogue with hand-written tables and trying statements that constraints must accept or refuse.
 * The Migrations tests mostly call ApplyMigrations on a bare connection, so they can prepare
 * older, newer or altered states first. A fixed clock makes the ledger times exact. Adding a
 * script means updating the expected version, row counts and last file name here, along with any
 * schema it changes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "infrastructure/shared/sqlitedb/migrate.hpp"
#include "infrastructure/shared/sqlitedb/testutil_test.hpp"

namespace tovu::sqlitedb {
namespace {

using testing::RawDb;
using testing::TempDir;
using ::testing::HasSubstr;

// Opens a connection without migrating it, so that a test decides which scripts run and when.
std::unique_ptr<Conn> OpenConn(const std::filesystem::path& p) {
  auto c = Conn::Open(p);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// ---- the final schema, as the tables of the design give it, read back from
// SQLite's own catalogue ----

struct Col {
  std::string name;
  std::string type;
  bool notnull;
  // This is the SQL text of the default, so a default of the empty string is two quote characters
  // and stays distinct from no default.
  std::string dflt;  // "" when the column has no default
  // Place of the column within the primary key, counted from 1; 0 means it is not part of the key.
  int pk;
};

// These builders name the recurring column shapes. Text may be omitted from an INSERT because it
// has a default, TextReq and IntReq must be supplied, and TextNull may be left NULL.
Col Text(std::string n) { return {std::move(n), "TEXT", true, "''", 0}; }
Col TextNull(std::string n) { return {std::move(n), "TEXT", false, "", 0}; }
Col TextReq(std::string n) { return {std::move(n), "TEXT", true, "", 0}; }
Col IntReq(std::string n) { return {std::move(n), "INTEGER", true, "", 0}; }
Col Int0(std::string n) { return {std::move(n), "INTEGER", true, "0", 0}; }
Col Real0(std::string n) { return {std::move(n), "REAL", true, "0", 0}; }
// notnull is false although an INTEGER PRIMARY KEY cannot hold NULL: table_info reports just the
// declared NOT NULL.
Col Seq() { return {"seq", "INTEGER", false, "", 1}; }
Col Id() { return {"id", "TEXT", true, "", 1}; }

// Column order is part of the expectation, because the test compares by position. SQLite puts a
// column added with ALTER TABLE last, so a new one belongs at the end of its table's list.
std::map<std::string, std::vector<Col>> ExpectedTables() {
  std::vector<Col> call_log = {Seq(),
                               {"id", "TEXT", true, "", 0},
                               Text("call_id"),
                               Text("account_id"),
                               IntReq("direction"),
                               TextReq("peer"),
                               Text("peer_display"),
                               IntReq("result"),
                               IntReq("started_at"),
                               {"answered_at", "INTEGER", false, "", 0},
                               Int0("duration_ms"),
                               Real0("mos_min"),
                               Real0("mos_avg")};
  for (const char* n : {"cid", "hid", "pid", "qid", "qnm", "gid", "gnm", "name", "phone", "email", "document",
                        "external_code", "external_order"}) {
    call_log.push_back(Text(n));
  }
  // Pushed between the loops to keep its position; its default is an empty JSON object and not the
  // empty string that Text gives.
  call_log.push_back({"metadata", "TEXT", true, "'{}'", 0});
  for (const char* n : {"avg_rtt_ms", "avg_jitter_ms", "avg_loss_pct"}) call_log.push_back(Real0(n));
  for (const char* n : {"did", "tid", "rid", "mid", "wid", "nid", "ident_id", "call_type", "call_class"}) {
    call_log.push_back(Text(n));
  }
  for (const char* n : {"quality_verdict", "quality_score", "det_packet_loss", "det_robotization", "det_one_way",
                        "det_clipping", "det_call_drop"}) {
    call_log.push_back(Int0(n));
  }
  const Col created = TextReq("created_at"), updated = TextReq("updated_at"), deleted = TextNull("deleted_at");
  return {
      {"call_log", call_log},
      {"call_rec",
       {Seq(),
        {"id", "TEXT", true, "", 0},
        Text("call_id"),
        TextReq("path"),
        {"format", "TEXT", true, "'wav16'", 0},
        {"channel_mode", "TEXT", true, "'mixed'", 0},
        IntReq("started_at"),
        IntReq("ended_at"),
        Int0("size_bytes"),
        Text("sha256"),
        Int0("failed")}},
      {"call_msg",
       {Seq(),
        {"id", "TEXT", true, "", 0},
        TextReq("peer"),
        IntReq("direction"),
        TextReq("body"),
        IntReq("status"),
        Int0("fail_code"),
        IntReq("at"),
        Text("account_id")}},
      {"call_dtmf", {Seq(), TextReq("call_id"), IntReq("direction"), TextReq("digit"), IntReq("at")}},
      {"accounts",
       {Id(), TextReq("label"), TextReq("aor_uri"), TextReq("auth_username"), TextReq("secret_ref"),
        TextReq("registrar_uri"), TextNull("outbound_proxy_uri"), TextReq("transport"),
        {"expires_seconds", "INTEGER", true, "300", 0}, TextReq("codec_policy_json"), TextReq("nat_policy_json"),
        TextNull("mwi_target_uri"), TextNull("voicemail_number"), Int0("is_default_outbound"),
        {"enabled", "INTEGER", true, "1", 0}, created, updated, deleted}},
      {"contact_groups", {Id(), TextReq("name"), TextReq("name_key"), Int0("sort_order"), created, updated, deleted}},
      {"contacts",
       {Id(), IntReq("fts_rowid"), TextReq("display_name"), TextReq("name_key"), TextNull("org"), TextNull("note"),
        TextNull("avatar_path"), Int0("favorite"), TextNull("group_id"), created, updated, deleted}},
      {"contact_methods",
       {Id(), TextReq("contact_id"), TextReq("kind"), TextReq("value"), TextReq("value_key"), Int0("is_primary"),
        IntReq("position"), created, updated}},
      {"schema_migrations",
       {{"version", "INTEGER", true, "", 1}, TextReq("name"), TextReq("checksum"), TextNull("applied_at")}},
  };
}

// What the test gathers about one index: the columns in key order, and whether it has a WHERE
// clause, which is what partial means.
struct Idx {
  std::string table;
  std::vector<std::string> columns;
  bool unique;
  bool partial;
};

// Holds just the indexes made by CREATE INDEX. Those SQLite builds by itself for UNIQUE and
// PRIMARY KEY are filtered out by the query and checked separately where they matter.
std::map<std::string, Idx> ExpectedIndexes() {
  return {
      {"idx_call_log_started", {"call_log", {"started_at"}, false, false}},
      {"idx_call_msg_peer", {"call_msg", {"peer", "seq"}, false, false}},
      {"idx_call_msg_account_peer", {"call_msg", {"account_id", "peer", "seq"}, false, false}},
      {"idx_call_dtmf_call", {"call_dtmf", {"call_id", "seq"}, false, false}},
      {"ux_accounts_default_outbound", {"accounts", {"is_default_outbound"}, true, true}},
      {"ux_contact_groups_name", {"contact_groups", {"name_key"}, true, true}},
      {"ix_contacts_group", {"contacts", {"group_id"}, false, true}},
      {"ix_contacts_name", {"contacts", {"name_key", "id"}, false, true}},
      {"ix_methods_contact", {"contact_methods", {"contact_id", "position"}, false, false}},
      {"ix_methods_key", {"contact_methods", {"value_key"}, false, false}},
  };
}

// Gives each test its own folder and a database created from nothing, so rows left by one test
// cannot affect another. The log recorder is attached before opening, which lets a test assert on
// what opening logged.
class FreshDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions opts;
    opts.log = rec_.Logger();
    opts.now = FixedNow;
    auto db = Open(dir_ / "qiv.db", opts);
    // A fatal failure here makes gtest skip the test body, so the tests can use db_ without
    // checking it.
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
  }

  // Returns the rows, or an empty vector after recording a failure. It uses EXPECT because the
  // ASSERT macros need a function that returns void.
  std::vector<Row> Q(std::string_view sql, std::initializer_list<Value> params = {}) {
    auto rows = db_->Query(kCtx, sql, params);
    EXPECT_TRUE(rows.has_value()) << sql << ": " << rows.error().Message();
    return rows ? *rows : std::vector<Row>{};
  }
  // Runs a statement and returns the SQLite primary result code (0 when it succeeded).
  int Try(std::string_view sql) {
    auto r = db_->Exec(kCtx, sql);
    if (r) return 0;
    const auto* e = base::As<SqliteError>(r.error());
    // -1 stands for an error that carries no SQLite code; it equals neither 0 nor
    // SQLITE_CONSTRAINT, so comparisons with those fail visibly.
    return e ? e->code : -1;
  }

  // Declared first and so destroyed last: db_ is released while the folder object and the log
  // recorder still exist.
  TempDir dir_;
  testsupport::RecordingHandler rec_;
  std::shared_ptr<Database> db_;
};

TEST_F(FreshDatabase, ReachesTheLatestVersionWithALedgerRowPerMigration) {
  auto v = db_->QueryRow(kCtx, "PRAGMA user_version");
  ASSERT_TRUE(v.has_value());
  // The version equals the number of compiled-in scripts, because LoadMigrations numbers them from
  // 1 without gaps.
  EXPECT_EQ((*v)[0].Integer(), 13);

  const auto rows = Q("SELECT version, name, checksum, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_EQ(rows.size(), 13u);
  const auto files = LoadMigrations(EmbeddedMigrations());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::int64_t version;
    std::string name, sum, at;
    ASSERT_TRUE(rows[i].Scan(version, name, sum, at));
    EXPECT_EQ(version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(name, files[i].name);
    EXPECT_THAT(sum, ::testing::MatchesRegex("[0-9a-f]{64}"));
    // On a new database nothing is back-filled, so every row must carry the time from the injected
    // clock.
    EXPECT_EQ(at, "2026-03-01T09:05:07.123456Z");
  }
  EXPECT_EQ(files.front().name, "0001_call_log.sql");
  EXPECT_EQ(files.back().name, "0013_contact_numbers.sql");
  EXPECT_TRUE(rec_.Records().empty()) << "a first start logs no recovery";
}

TEST_F(FreshDatabase, TablesColumnsAndIndexesMatchTheDesign) {
  std::set<std::string> tables;
  // FTS5 stores its index in shadow tables named after the virtual table plus a suffix, such as
  // contacts_fts_data. The patterns need at least one character after the prefix, so contacts_fts
  // and contact_numbers themselves stay in the result.
  for (const auto& r : Q("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                         "AND name NOT LIKE 'contacts_fts_%' AND name NOT LIKE 'contact_numbers_%'")) {
    tables.insert(r[0].Text());
  }
  const auto expected = ExpectedTables();
  // The two virtual tables are not in ExpectedTables, so their names are added here and their
  // definitions are checked further down.
  std::set<std::string> want = {"contacts_fts", "contact_numbers"};
  for (const auto& [name, cols] : expected) want.insert(name);
  EXPECT_EQ(tables, want) << "atend_outbox must be gone";

  for (const auto& [table, cols] : expected) {
    const auto info = Q("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
    // Fatal on purpose: the loop below indexes info by the positions of cols.
    ASSERT_EQ(info.size(), cols.size()) << table;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      SCOPED_TRACE(table + "." + cols[i].name);
      std::string name, type;
      bool notnull;
      std::optional<std::string> dflt;
      std::int64_t pk;
      ASSERT_TRUE(info[i].Scan(name, type, notnull, dflt, pk));
      EXPECT_EQ(name, cols[i].name);
      EXPECT_EQ(type, cols[i].type);
      EXPECT_EQ(notnull, cols[i].notnull);
      // SQLite gives NULL for a column without a default, which becomes "" here, whereas a default
      // of the empty string arrives as two quote characters.
      EXPECT_EQ(dflt.value_or(""), cols[i].dflt);
      EXPECT_EQ(pk, cols[i].pk);
    }
  }

  std::map<std::string, Idx> indexes;
  // Indexes that SQLite creates for UNIQUE and PRIMARY KEY have no SQL text, so this condition
  // keeps just the ones made by CREATE INDEX.
  for (const auto& r : Q("SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL")) {
    const std::string name = r[0].Text();
    Idx idx{r[1].Text(), {}, false, false};
    // seqno is the place within the key. Ordering by it matters because an index on (peer, seq)
    // serves different queries than one on (seq, peer).
    for (const auto& c : Q("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {name})) {
      idx.columns.push_back(c[0].Text());
    }
    // Uniqueness and partiality are reported per table by index_list and not by index_info, hence
    // the second lookup filtered by index name.
    for (const auto& l : Q("SELECT \"unique\", partial FROM pragma_index_list(?) WHERE name = ?", {idx.table, name})) {
      idx.unique = l[0].Integer() == 1;
      idx.partial = l[1].Integer() == 1;
    }
    indexes[name] = idx;
  }
  const auto want_idx = ExpectedIndexes();
  // Equal sizes, together with finding every expected name below, prove that no extra index
  // exists.
  ASSERT_EQ(indexes.size(), want_idx.size());
  for (const auto& [name, idx] : want_idx) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(indexes.contains(name));
    EXPECT_EQ(indexes[name].table, idx.table);
    EXPECT_EQ(indexes[name].columns, idx.columns);
    EXPECT_EQ(indexes[name].unique, idx.unique);
    EXPECT_EQ(indexes[name].partial, idx.partial);
  }

  // UNIQUE columns of the design.
  for (const auto& [table, column] : std::vector<std::pair<std::string, std::string>>{
           {"call_log", "id"}, {"call_rec", "id"}, {"call_msg", "id"}, {"contacts", "fts_rowid"}}) {
    // Origin 'u' marks an index that comes from a UNIQUE constraint. The join yields one row per
    // indexed column, so exactly one row means a single constraint over a single column; a pair
    // such as UNIQUE (a, b) would give two.
    const auto u = Q("SELECT ii.name FROM pragma_index_list(?) il, pragma_index_info(il.name) ii "
                     "WHERE il.origin = 'u'",
                     {table});
    ASSERT_EQ(u.size(), 1u) << table;
    EXPECT_EQ(u[0][0].Text(), column);
  }

  const auto fk_contacts = Q("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('contacts')");
  ASSERT_EQ(fk_contacts.size(), 1u);
  // The four values are joined without separators: referenced table contact_groups, column
  // group_id, referenced column id, and the action SET NULL.
  EXPECT_EQ(fk_contacts[0][0].Text() + fk_contacts[0][1].Text() + fk_contacts[0][2].Text() + fk_contacts[0][3].Text(),
            "contact_groupsgroup_ididSET NULL");
  const auto fk_methods = Q("SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('contact_methods')");
  ASSERT_EQ(fk_methods.size(), 1u);
  EXPECT_EQ(fk_methods[0][0].Text() + fk_methods[0][1].Text() + fk_methods[0][2].Text() + fk_methods[0][3].Text(),
            "contactscontact_ididCASCADE");

  const auto fts = Q("SELECT name FROM pragma_table_info('contacts_fts')");
  // table_info leaves out the hidden columns that FTS5 adds, so just the three declared ones are
  // counted.
  ASSERT_EQ(fts.size(), 3u);
  EXPECT_EQ(fts[0][0].Text() + "," + fts[1][0].Text() + "," + fts[2][0].Text(), "display_name,org,method_values");
  const auto fts_sql = Q("SELECT sql FROM sqlite_master WHERE name = 'contacts_fts'");
  ASSERT_EQ(fts_sql.size(), 1u);
  // Tokenizer options are visible only in the stored SQL. remove_diacritics 2 is what lets a
  // search for "jose" find "José", which a later test exercises. MatchesRegex has to match the
  // whole text, hence the wildcard at both ends.
  EXPECT_THAT(fts_sql[0][0].Text(), ::testing::MatchesRegex(".*USING fts5 *\\(.*tokenize *= *'unicode61 remove_diacritics 2'.*"));
  const auto numbers = Q("SELECT sql FROM sqlite_master WHERE name = 'contact_numbers'");
  ASSERT_EQ(numbers.size(), 1u);
  // The trigram tokenizer indexes every run of three characters, so a number can be found by a
  // part from its middle and not just by its start.
  EXPECT_THAT(numbers[0][0].Text(), ::testing::MatchesRegex(".*USING fts5 *\\([[:space:]]*number_keys,.*tokenize *= *'trigram'.*"));

  EXPECT_TRUE(Q("SELECT type, name FROM sqlite_master WHERE type NOT IN ('table', 'index')").empty())
      << "no triggers, no views";
}

TEST_F(FreshDatabase, ConnectionIsConfigured) {
  // Apart from WAL, which is stored in the database file, these settings belong to a connection
  // and must be set each time one is opened. A synchronous value of 1 is NORMAL.
  const std::pair<std::string, std::string> pragmas[] = {
      {"journal_mode", "wal"}, {"busy_timeout", "5000"}, {"synchronous", "1"}, {"foreign_keys", "1"}};
  for (const auto& [name, want] : pragmas) {
    const auto rows = Q("PRAGMA " + name);
    ASSERT_EQ(rows.size(), 1u) << name;
    const Value& v = rows[0][0];
    // journal_mode comes back as text and the others as integers, so both are brought to text
    // before comparing.
    EXPECT_EQ(v.kind() == Value::Kind::Text ? v.Text() : std::to_string(v.Integer()), want) << name;
  }
}

TEST_F(FreshDatabase, ConstraintsRejectWhatTheDesignForbids) {
  const std::string acc_cols =
      "INSERT INTO accounts (id, label, aor_uri, auth_username, secret_ref, registrar_uri, transport, "
      "codec_policy_json, nat_policy_json, created_at, updated_at, expires_seconds, is_default_outbound, enabled) ";
  // Builds an account that is valid except for what the caller varies, so a refusal points to that
  // one value. The last three numbers follow the order at the end of acc_cols: expiry, default
  // flag, enabled flag.
  auto account = [&](std::string id, std::string transport, int expires, int def, int enabled) {
    return acc_cols + "VALUES ('" + id + "', 'l', 'sip:a@b', 'a', 'r', 'sip:b', '" + transport +
           "', '{}', '{}', 't', 't', " + std::to_string(expires) + ", " + std::to_string(def) + ", " +
           std::to_string(enabled) + ")";
  };
  // Ids must be exactly 26 characters. The refused cases can share this id because they store no
  // row; the first accepted account takes it, and the next one needs another.
  const std::string id26(26, 'A');
  // Shows that a minimal group is accepted, so the refusal of the negative order below is due to
  // the order alone.
  ASSERT_EQ(Try("INSERT INTO contact_groups (id, name, name_key, created_at, updated_at) "
                "VALUES ('" + std::string(26, 'G') + "', 'g', 'g', 't', 't')"),
            0);
  // This contact takes fts_rowid 1, which the shared rowid case collides with, and is the parent
  // of the rows that method builds.
  ASSERT_EQ(Try("INSERT INTO contacts (id, fts_rowid, display_name, name_key, created_at, updated_at) "
                "VALUES ('" + std::string(26, 'C') + "', 1, 'c', 'c', 't', 't')"),
            0);
  // The contact id refers to the row inserted above, so the foreign key holds and just the kind or
  // the flag can cause a refusal.
  auto method = [&](std::string kind, int primary) {
    return "INSERT INTO contact_methods (id, contact_id, kind, value, value_key, is_primary, position, created_at, "
           "updated_at) VALUES ('" + std::string(26, 'M') + "', '" + std::string(26, 'C') + "', '" + kind +
           "', 'v', 'v', " + std::to_string(primary) + ", 0, 't', 't')";
  };
  // Limits are probed on both sides: expiry 59 and 3601 must fail while 60 and 3600 must pass. The
  // cases share one database and run in order, so an accepted row is still there for the cases
  // after it.
  struct Case {
    std::string what;
    std::string sql;
    bool ok;
  } cases[] = {
      {"account id of 25 characters", account(std::string(25, 'A'), "udp", 300, 0, 1), false},
      {"unknown transport", account(id26, "sctp", 300, 0, 1), false},
      {"expiry below 60", account(id26, "udp", 59, 0, 1), false},
      {"expiry above 3600", account(id26, "udp", 3601, 0, 1), false},
      {"default flag 2", account(id26, "udp", 300, 2, 1), false},
      {"enabled flag 2", account(id26, "udp", 300, 0, 2), false},
      {"expiry 60 is fine", account(id26, "tls", 60, 0, 1), true},
      {"expiry 3600 is fine", account(std::string(25, 'A') + "B", "tcp", 3600, 0, 0), true},
      {"negative group order",
       "INSERT INTO contact_groups (id, name, name_key, sort_order, created_at, updated_at) VALUES ('" +
           std::string(26, 'H') + "', 'h', 'h', -1, 't', 't')",
       false},
      {"favourite flag 2",
       "INSERT INTO contacts (id, fts_rowid, display_name, name_key, favorite, created_at, updated_at) VALUES ('" +
           std::string(26, 'D') + "', 2, 'd', 'd', 2, 't', 't')",
       false},
      {"shared fts rowid",
       "INSERT INTO contacts (id, fts_rowid, display_name, name_key, created_at, updated_at) VALUES ('" +
           std::string(26, 'E') + "', 1, 'e', 'e', 't', 't')",
       false},
      {"contact in a missing group",
       "INSERT INTO contacts (id, fts_rowid, display_name, name_key, group_id, created_at, updated_at) VALUES ('" +
           std::string(26, 'F') + "', 3, 'f', 'f', 'nope', 't', 't')",
       false},
      {"method kind fax", method("fax", 0), false},
      {"primary flag 2", method("tel", 2), false},
      {"method of a missing contact",
       "INSERT INTO contact_methods (id, contact_id, kind, value, value_key, position, created_at, updated_at) "
       "VALUES ('" + std::string(26, 'N') + "', 'nope', 'sip', 'v', 'v', 0, 't', 't')",
       false},
      {"short ledger checksum",
       "INSERT INTO schema_migrations (version, name, checksum) VALUES (99, 'x', '" + std::string(63, 'a') + "')",
       false},
  };
  for (const auto& c : cases) {
    // Compares success or refusal, not the error code, and carries on after a failure so that one
    // run reports every wrong case.
    EXPECT_EQ(Try(c.sql) == 0, c.ok) << c.what;
  }
}

TEST_F(FreshDatabase, PartialUniqueIndexesIgnoreDeletedRows) {
  // deleted is pasted in as SQL, so a time needs its own quotes while NULL is the keyword. Doubled
  // braces in the format string come out as single ones, giving the JSON text {}.
  auto account = [](char c, int def, const char* deleted) {
    return fmt::format(
        "INSERT INTO accounts (id, label, aor_uri, auth_username, secret_ref, registrar_uri, transport, "
        "codec_policy_json, nat_policy_json, created_at, updated_at, is_default_outbound, deleted_at) "
        "VALUES ('{}', 'l', 'sip:a@b', 'a', 'r', 'sip:b', 'udp', '{{}}', '{{}}', 't', 't', {}, {})",
        std::string(26, c), def, deleted);
  };
  EXPECT_EQ(Try(account('A', 1, "'2026-01-01T00:00:00.000000000Z'")), 0);  // a deleted default
  // Passes although a default account already exists, because that one is deleted and so is
  // outside the index.
  EXPECT_EQ(Try(account('B', 1, "NULL")), 0);
  EXPECT_EQ(Try(account('C', 1, "NULL")), SQLITE_CONSTRAINT) << "second live default";
  EXPECT_EQ(Try(account('D', 0, "NULL")), 0);

  // All groups share the name_key 'familia'; they differ in id and in whether they are deleted, so
  // a conflict can come just from the name index.
  auto group = [](char c, const char* deleted) {
    return fmt::format(
        "INSERT INTO contact_groups (id, name, name_key, created_at, updated_at, deleted_at) "
        "VALUES ('{}', 'Família', 'familia', 't', 't', {})",
        std::string(26, c), deleted);
  };
  EXPECT_EQ(Try(group('A', "'t'")), 0);
  // A live group may reuse the name of a deleted one; the next insert shows that two live ones may
  // not share it.
  EXPECT_EQ(Try(group('B', "NULL")), 0);
  EXPECT_EQ(Try(group('C', "NULL")), SQLITE_CONSTRAINT);
}

TEST_F(FreshDatabase, ForeignKeysAndFullTextIndexBehave) {
  // Builds a chain of group, contact and method, then deletes from the top to see what each
  // foreign key does to the row below it.
  const std::string g(26, 'G'), c(26, 'C');
  ASSERT_EQ(Try("INSERT INTO contact_groups (id, name, name_key, created_at, updated_at) VALUES ('" + g +
                "', 'g', 'g', 't', 't')"),
            0);
  ASSERT_EQ(Try("INSERT INTO contacts (id, fts_rowid, display_name, name_key, group_id, created_at, updated_at) "
                "VALUES ('" + c + "', 7, 'José', 'jose', '" + g + "', 't', 't')"),
            0);
  ASSERT_EQ(Try("INSERT INTO contact_methods (id, contact_id, kind, value, value_key, position, created_at, "
                "updated_at) VALUES ('" + std::string(26, 'M') + "', '" + c + "', 'tel', '1', '1', 0, 't', 't')"),
            0);
  // The contact must survive this with group_id cleared; the next step needs it, to show that
  // deleting a contact takes its methods along. SQLite does this only while foreign_keys is on for
  // the connection.
  ASSERT_EQ(Try("DELETE FROM contact_groups"), 0);
  EXPECT_TRUE(Q("SELECT group_id FROM contacts")[0][0].IsNull()) << "ON DELETE SET NULL";
  ASSERT_EQ(Try("DELETE FROM contacts"), 0);
  EXPECT_TRUE(Q("SELECT id FROM contact_methods").empty()) << "ON DELETE CASCADE";

  // Written to the index directly: the schema has no triggers, so rows in contacts and in
  // contacts_fts do not follow each other by themselves.
  ASSERT_EQ(Try("INSERT INTO contacts_fts (rowid, display_name, org, method_values) "
                "VALUES (7, 'José da Família', 'ACME', 'sip:jose@x')"),
            0);
  // Both words are typed without accents or capitals, and the star makes each a prefix search. The
  // match depends on the tokenizer folding "José" and "Família" to the same plain letters.
  const auto hit = Q("SELECT rowid FROM contacts_fts WHERE contacts_fts MATCH ?", {"\"familia\"* AND \"jose\"*"});
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0][0].Integer(), 7);
}

TEST_F(FreshDatabase, CallTablesNeverReuseASequenceNumber) {
  for (const std::string table : {"call_log", "call_rec", "call_msg", "call_dtmf"}) {
    // The one parameter fills id, except in call_dtmf, which has no id column and takes it as
    // call_id.
    const std::map<std::string, std::string> insert = {
        {"call_log", "INSERT INTO call_log (id, direction, peer, result, started_at) VALUES (?, 0, 'p', 0, 0)"},
        {"call_rec", "INSERT INTO call_rec (id, path, started_at, ended_at) VALUES (?, 'p', 0, 0)"},
        {"call_msg", "INSERT INTO call_msg (id, peer, direction, body, status, at) VALUES (?, 'p', 0, 'b', 0, 0)"},
        {"call_dtmf", "INSERT INTO call_dtmf (call_id, direction, digit, at) VALUES (?, 0, '1', 0)"},
    };
    ASSERT_TRUE(db_->Exec(kCtx, insert.at(table), {"a"}));
    ASSERT_TRUE(db_->Exec(kCtx, insert.at(table), {"b"}));
    // Deletes the highest number on purpose. A plain INTEGER PRIMARY KEY would hand out the
    // largest remaining value plus one, so 2 again; the expected 3 shows that used numbers are
    // remembered.
    ASSERT_TRUE(db_->Exec(kCtx, "DELETE FROM " + table + " WHERE seq = 2"));
    ASSERT_TRUE(db_->Exec(kCtx, insert.at(table), {"c"}));
    EXPECT_EQ(Q("SELECT MAX(seq) FROM " + table)[0][0].Integer(), 3) << table;
  }
}

// ---- the runner ----

// Builds a database that ran the first `n` compiled-in scripts before the
// ledger existed: their schema and user_version, no schema_migrations.
void BuildWithoutLedger(const std::filesystem::path& path, int n) {
  // n must not exceed the number of compiled-in scripts, since the loop indexes files without a
  // check.
  RawDb raw(path);
  const auto files = LoadMigrations(EmbeddedMigrations());
  for (int i = 0; i < n; ++i) raw.Exec(files[static_cast<std::size_t>(i)].body);
  // Without this, user_version would stay 0, and ApplyMigrations would run the scripts again from
  // the first one.
  raw.Exec("PRAGMA user_version=" + std::to_string(n));
}

TEST(Migrations, VersionSevenWithoutLedgerIsBackFilledThenUpgraded) {
  TempDir dir;
  // With user_version 7 and no ledger, EnsureLedger records scripts 1 to 7, VerifyLedger finds
  // them equal because they come from the same build, and ApplyOne runs 8 to 13.
  BuildWithoutLedger(dir / "qiv.db", 7);
  {
    // The block ends the lifetime of raw before the connection under test is opened.
    RawDb raw(dir / "qiv.db");
    raw.Exec("INSERT INTO call_log (id, direction, peer, result, started_at) VALUES ('old', 0, 'p', 0, 1)");
  }
  auto conn = OpenConn(dir / "qiv.db");
  ASSERT_TRUE(ApplyMigrations(*conn, EmbeddedMigrations(), FixedNow));

  auto rows = conn->Query("SELECT version, applied_at FROM schema_migrations ORDER BY version");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 13u);
  for (const auto& r : *rows) {
    std::int64_t version;
    std::optional<std::string> at;
    ASSERT_TRUE(r.Scan(version, at));
    // Back-filled rows have no time, since nobody recorded when those scripts ran; the ones
    // applied just now carry the clock's time.
    if (version <= 7) {
      EXPECT_FALSE(at.has_value()) << version;
    } else {
      EXPECT_EQ(at.value_or(""), "2026-03-01T09:05:07.123456Z") << version;
    }
  }
  EXPECT_EQ(*UserVersion(*conn), 13);
  // The old row kept its data and took the defaults of later columns.
  auto old = conn->QueryRow("SELECT peer, quality_score FROM call_log WHERE id = 'old'");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ((*old)[0].Text(), "p");
  EXPECT_EQ((*old)[1].Integer(), 0);
}

TEST(Migrations, ChecksumReadsCrLfAsLf) {
  EXPECT_EQ(Checksum("CREATE TABLE t (a);\r\nSELECT 1;\r\n"), Checksum("CREATE TABLE t (a);\nSELECT 1;\n"));
  // Only the pair CR LF is folded, so changing a lone CR still changes the checksum.
  EXPECT_NE(Checksum("a\rb"), Checksum("a\nb")) << "a lone CR is content";
  EXPECT_EQ(Checksum(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // A database migrated with LF scripts opens with CR LF copies of them.
  TempDir dir;
  auto conn = OpenConn(dir / "qiv.db");
  ASSERT_TRUE(ApplyMigrations(*conn, EmbeddedMigrations(), FixedNow));
  std::vector<std::string> crlf_bodies;
  for (const auto& s : EmbeddedMigrations()) {
    std::string b;
    for (char ch : s.body) {
      if (ch == '\n') b += '\r';
      b += ch;
    }
    crlf_bodies.push_back(std::move(b));
  }
  std::vector<MigrationScript> crlf;
  // A second loop, because MigrationScript holds views. While crlf_bodies still grows, its strings
  // may move and a view taken earlier could dangle.
  for (std::size_t i = 0; i < crlf_bodies.size(); ++i) {
    crlf.push_back({EmbeddedMigrations()[i].name, crlf_bodies[i]});
  }
  // The database is already at the last version, so no script runs and the result rests on
  // VerifyLedger accepting the checksums.
  EXPECT_TRUE(ApplyMigrations(*conn, crlf, FixedNow));
}

TEST(Migrations, LedgerMismatchesGiveTheSentinelAndChangeNothing) {
  const auto embedded = EmbeddedMigrations();
  // The added line is just an SQL comment, yet it must be refused: the ledger compares content,
  // not effect. The string is kept out here because the script's body is a view into it.
  const std::string edited_body = std::string(embedded[2].body) + "\n-- edited\n";
  struct Case {
    std::string what;
    std::string ledger_change;  // run on the migrated database
    std::function<std::vector<MigrationScript>()> build;
    std::string text;
  } cases[] = {
      {"edited script", "",
       [&] {
         std::vector<MigrationScript> v(embedded.begin(), embedded.end());
         // Index 2 is version 3, as versions count from 1.
         v[2].body = edited_body;
         return v;
       },
       "sqlitedb: an applied migration changed: 0003_call_rec.sql (version 3) differs from the content this "
       "database applied"},
      {"renamed script", "",
       [&] {
         std::vector<MigrationScript> v(embedded.begin(), embedded.end());
         // The new name still sorts into fourth place, so the other versions keep their numbers
         // and the name is the one thing that differs. The body is unchanged, so the checksum
         // could not reveal it.
         v[3].name = "0004_call_messages.sql";
         return v;
       },
       "sqlitedb: an applied migration changed: version 4 was 0004_call_msg.sql and the build has "
       "0004_call_messages.sql"},
      {"missing ledger row", "DELETE FROM schema_migrations WHERE version = 5",
       [&] { return std::vector<MigrationScript>(embedded.begin(), embedded.end()); },
       "sqlitedb: an applied migration changed: version 5 (0005_call_dtmf.sql) has no ledger row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    auto conn = OpenConn(dir / "qiv.db");
    // Applies 11 scripts and leaves two pending, so a mismatch that failed to stop the run would
    // show as a higher user_version.
    ASSERT_TRUE(ApplyMigrations(*conn, std::vector<MigrationScript>(embedded.begin(), embedded.begin() + 11),
                                FixedNow));
    // Deleting one row leaves ten, so EnsureLedger does not back-fill and the gap reaches
    // VerifyLedger. An emptied ledger would be filled again instead.
    if (!c.ledger_change.empty()) {
      ASSERT_TRUE(conn->ExecScript(c.ledger_change));
    }
    const auto scripts = c.build();
    auto st = ApplyMigrations(*conn, scripts, FixedNow);
    ASSERT_FALSE(st.has_value());
    // Callers can recognise this case by the sentinel even though the message adds the script and
    // version, so both are checked.
    EXPECT_TRUE(base::Is(st.error(), ErrMigrationChanged));
    EXPECT_EQ(st.error().Message(), c.text);
    EXPECT_EQ(*UserVersion(*conn), 11) << "migration 12 must not run";
  }
}

TEST(Migrations, NewerDatabasePassesAndFailingScriptRollsBack) {
  TempDir dir;
  auto conn = OpenConn(dir / "qiv.db");
  const auto embedded = EmbeddedMigrations();
  ASSERT_TRUE(ApplyMigrations(*conn, embedded, FixedNow));

  // Written by a newer build: known versions verified, nothing applied.
  ASSERT_TRUE(conn->ExecScript("PRAGMA user_version=14"));
  EXPECT_TRUE(ApplyMigrations(*conn, embedded, FixedNow));
  EXPECT_EQ(*UserVersion(*conn), 14);
  // Back to 13, since at 14 the added script would count as applied and be skipped.
  ASSERT_TRUE(conn->ExecScript("PRAGMA user_version=13"));

  // A fourteenth script whose second statement fails leaves version 13 and no trace.
  std::vector<MigrationScript> more(embedded.begin(), embedded.end());
  // The first statement succeeds, so the rollback has a table to undo; a script failing at once
  // would prove less.
  more.push_back({"0014_broken.sql", "CREATE TABLE half_done (a);\nINSERT INTO no_such_table VALUES (1);\n"});
  auto st = ApplyMigrations(*conn, more, FixedNow);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), HasSubstr("sqlitedb: apply 0014_broken.sql: no such table: no_such_table"));
  // The version, the table and the ledger row are checked separately, because all three have to be
  // undone together for the next start to retry the script.
  EXPECT_EQ(*UserVersion(*conn), 13);
  EXPECT_FALSE(conn->QueryRow("SELECT 1 FROM sqlite_master WHERE name = 'half_done'").has_value());
  EXPECT_FALSE(conn->QueryRow("SELECT 1 FROM schema_migrations WHERE version = 14").has_value());
  // Fourteen scripts less version 13 leaves the failed one pending.
  EXPECT_EQ(*PendingMigrations(*conn, more), 1);
}

TEST(Migrations, EmbeddedScriptsAreTheFilesByteForByte) {
  // Tests run in the package folder.
  std::vector<std::string> on_disk;
  for (const auto& e : std::filesystem::directory_iterator("migrations")) on_disk.push_back(e.path().filename());
  std::sort(on_disk.begin(), on_disk.end());
  // The loop below starts from the compiled-in scripts, so the count is what catches a file in the
  // folder that was not compiled in.
  ASSERT_EQ(on_disk.size(), EmbeddedMigrations().size());
  for (const auto& s : EmbeddedMigrations()) {
    // Stricter than Checksum: a copy that differs only in CR LF line ends fails here, although the
    // ledger would accept it.
    EXPECT_EQ(testing::ReadAll(std::filesystem::path("migrations") / std::string(s.name)), s.body) << s.name;
  }
}

// Every database that applied a script keeps its checksum: editing a released
// script makes those databases refuse to open. Add a new script instead.
TEST(Migrations, ReleasedScriptsAreFrozen) {
  // The checksums are written out and not computed, so that an edit to a script cannot change both
  // sides of the comparison.
  const std::pair<std::string, std::string> frozen[] = {
      {"0001_call_log.sql", "3dc3649a56af59308fa40553a247c2374a62644b0e112684eb0ee90118a7cdfb"},
      {"0002_call_log_quality.sql", "bf5e3f54d37ecb2ee0eda08c142810f56c0a3b68aab5f41146a1083e7be82218"},
      {"0003_call_rec.sql", "8d6569de8157f738bba2269f3ee34c02c99e7485154caac877ae20debe35f38c"},
      {"0004_call_msg.sql", "188faaa22cb32c5abdde2c1c93f08853f58df726f001e22e25d3b3cb58d8fa19"},
      {"0005_call_dtmf.sql", "d399ba221bbaaf4002ef3d110da852ea2e90e9f0ec1faf2939ae8b9526888101"},
      {"0006_call_log_ef06_routing.sql", "860c1fff555a8478edac3ad49130418ad26db86b7914c23f2ed57478ac75c4da"},
      {"0007_call_log_quality_detail.sql", "a319bdfd5acd65b6f22c298e840fd28a0630d0c0d681b20f582636c3bcfd8558"},
      {"0008_atend_outbox.sql", "24020d6464a64bf4bfb5ee2ff4992703bdc963493ba45213aa789134e2849c9a"},
      {"0009_accounts.sql", "6bbc9e948796f45273009a50c3e510d1bac828565b1afb75ea16dc498aca88de"},
      {"0010_call_msg_account.sql", "b047d861d1efd51a18e2b34b44c5739734303d1feebe85a81a679e5f50a9daa4"},
      {"0011_contacts.sql", "52f2177a41b8eb871d5425e2d0bc67fa12a9500cb103923f593a0ca869d781de"},
      {"0012_drop_atend_outbox.sql", "29473bfb0bffaf2bf574a14e19a6ce95a442c68d098b3888828b52280f9910ef"},
      {"0013_contact_numbers.sql", "399878a075ae25813c8dc6c9ccd2f8750b616fdcaa186ad3ba3fbbba473757ae"},
  };
  const auto files = LoadMigrations(EmbeddedMigrations());
  // At least as many, not exactly: a script still being worked on may follow the frozen ones. Once
  // released, it belongs in the list.
  ASSERT_GE(files.size(), std::size(frozen));
  for (std::size_t i = 0; i < std::size(frozen); ++i) {
    // Compared by position, so a script whose name sorts between two released ones fails as well:
    // it would shift the version of each one after it.
    EXPECT_EQ(files[i].name, frozen[i].first);
    EXPECT_EQ(files[i].checksum, frozen[i].second) << files[i].name;
  }
}

TEST(Migrations, LedgerTimeHasSixFractionDigits) {
  using namespace std::chrono;
  // A whole second still prints six zeros, which keeps the text at a fixed width.
  EXPECT_EQ(FormatLedgerTime(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(FormatLedgerTime(FixedNow()), "2026-03-01T09:05:07.123456Z");
}

}  // namespace
}  // namespace tovu::sqlitedb
