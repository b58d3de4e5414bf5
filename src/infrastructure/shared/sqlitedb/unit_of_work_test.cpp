/*
 * Exercises the SQLite layer against a database file in a temporary folder: running statements,
 * binding and scanning values, transactions, functions queued for after a commit, and one
 * connection shared by several threads. The fixture opens the database and builds a unit of work
 * over the same handle, so transactions and direct statements compete for one connection. Inside a
 * WithinTx body, statements go through From with the body's context, which leads to the running
 * transaction; with a plain context From gives the handle itself. Most tests then read back
 * through the handle, which shows both what was kept and that the connection was given back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"

namespace tovu::sqlitedb {
namespace {

using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tests return this from a callback and look for it with base::Is, so they can tell their own
// refusal from an error raised by the database layer.
const base::Sentinel ErrTest{"test: refused"};

// The tests write to call_dtmf, call_log and contact_methods without creating them, so the
// database must come out of OpenRecorded with its schema in place.
class Store : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs with a null db_.
  void SetUp() override {
    testsupport::RecordingHandler rec;
    auto db = testing::OpenRecorded(dir_ / "qiv.db", rec);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    uow_ = NewUnitOfWork(db_);
  }

  // Inserts a DTMF row through whatever the context carries.
  base::Status Add(const base::Context& ctx, const char* digit) {
    // The same helper serves both cases: a transaction's context makes the row part of that
    // transaction, while kCtx writes it directly. The insert names no seq, the column by which
    // Digits later orders the rows.
    auto r = From(ctx, *db_).Exec(ctx, "INSERT INTO call_dtmf (call_id, direction, digit, at) VALUES ('c', 0, ?, 0)",
                                  {digit});
    if (!r) return base::Fail(r.error());
    return {};
  }
  // Reads on the handle with kCtx, so call it only outside a WithinTx body: on the thread that
  // holds a transaction this is the misuse the last tests provoke.
  std::vector<std::string> Digits() {
    std::vector<std::string> out;
    auto rows = db_->Query(kCtx, "SELECT digit FROM call_dtmf ORDER BY seq");
    // ASSERT cannot be used in a function that returns a value. A failed query is therefore
    // recorded here and the list comes back empty.
    EXPECT_TRUE(rows.has_value());
    for (const auto& r : rows.value_or(Rows{})) out.push_back(r[0].Text());
    return out;
  }

  // Members are destroyed in reverse order, so the unit of work and the database handle let go
  // before the folder holding the file is removed.
  TempDir dir_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<shared::port::UnitOfWork> uow_;  // used through the services' port
};

// ---- statements and values ----

TEST_F(Store, ValuesRoundTripAndScanChecksKinds) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)"));
  // The zero byte in front would cut the value to nothing if a blob were treated as a C string;
  // 255 covers the top of the byte range.
  const Blob bytes = {0, 1, 255};
  // 1 << 40 is 1099511627776, which needs more than 32 bits, so a narrowed integer would show. The
  // empty optional is bound as NULL.
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                        {std::int64_t{1} << 40, 2.5, "text\0with nul", bytes, std::optional<std::string>()}));
  // The second row takes the neighbouring cases: a bool and an int as parameters, and an empty
  // text and an empty blob, which must not turn into NULL.
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", {true, 3, std::string(), Blob{}, "set"}));

  auto rows = db_->Query(kCtx, "SELECT i, r, s, b, n FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  std::int64_t i;
  double r;
  std::string s;
  Blob b;
  std::optional<std::string> n;
  ASSERT_TRUE((*rows)[0].Scan(i, r, s, b, n));
  EXPECT_EQ(i, std::int64_t{1} << 40);
  EXPECT_EQ(r, 2.5);
  EXPECT_EQ(s, "text");  // a C string stops at its NUL
  EXPECT_EQ(b, bytes);
  EXPECT_FALSE(n.has_value());

  // The type of the target decides the conversion, so the column read as a 64-bit integer above is
  // read as a bool here. The other variables are reused and must be overwritten, n from no value
  // to "set".
  bool flag;
  ASSERT_TRUE((*rows)[1].Scan(flag, r, s, b, n));
  EXPECT_TRUE(flag);
  EXPECT_EQ(r, 3.0) << "an integer reads as a double";
  EXPECT_EQ(s, "");
  EXPECT_FALSE((*rows)[1][3].IsNull()) << "an empty blob is not NULL";
  EXPECT_EQ(n, "set");

  // NULL needs an optional as its target, and a real is not turned into text. The message gives
  // the column's index, its name and both kinds, so a wrong Scan can be found from the error
  // alone.
  struct Case {
    std::string sql;
    std::string error;
  } cases[] = {
      {"SELECT NULL AS x", "sqlitedb: scan column 0 (x): cannot read null into string"},
      {"SELECT 1.5 AS y", "sqlitedb: scan column 0 (y): cannot read real into string"},
  };
  for (const auto& c : cases) {
    auto row = db_->QueryRow(kCtx, c.sql);
    ASSERT_TRUE(row.has_value());
    std::string out;
    auto st = row->Scan(out);
    ASSERT_FALSE(st.has_value()) << c.sql;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // A 32-bit int ends at 2147483647, so 1099511627776 has to be refused instead of cut down. The
  // second Scan offers two targets for a single column.
  int small;
  auto big = db_->QueryRow(kCtx, "SELECT 1 << 40");
  EXPECT_FALSE(big->Scan(small).has_value()) << "out of range for int";
  EXPECT_FALSE(big->Scan(small, s).has_value()) << "column count";
}

TEST_F(Store, StatementMisuseAndSqliteErrorsAreReported) {
  // The parameter count is compared in both directions, so a missing value is not bound as NULL
  // and a spare one is not ignored. Blank SQL is an error too, not a statement that does nothing.
  struct Case {
    std::string sql;
    std::vector<Value> params;
    std::string error;
  } cases[] = {
      {"SELECT 1; SELECT 2", {}, "sqlitedb: more than one statement in one call"},
      {"SELECT ?", {}, "sqlitedb: statement takes 1 parameters, got 0"},
      {"SELECT 1", {1}, "sqlitedb: statement takes 0 parameters, got 1"},
      {"   ", {}, "sqlitedb: empty statement"},
      {"SELEC 1", {}, "near \"SELEC\": syntax error"},
  };
  for (const auto& c : cases) {
    auto r = db_->Exec(kCtx, c.sql, std::span<const Value>(c.params));
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Only a further statement counts as a second one; a closing semicolon, a comment and a newline
  // may follow the first.
  EXPECT_TRUE(db_->Exec(kCtx, "SELECT 1; -- trailing comment\n"));

  // A query without a result is an error for QueryRow, with a sentinel of its own, so callers can
  // tell "not found" from a real failure.
  auto none = db_->QueryRow(kCtx, "SELECT 1 WHERE 0");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), ErrNoRows));

  const char* insert = "INSERT INTO call_log (id, direction, peer, result, started_at) VALUES ('x', 0, 'p', 0, 0)";
  ASSERT_TRUE(db_->Exec(kCtx, insert));
  auto dup = db_->Exec(kCtx, insert);
  ASSERT_FALSE(dup.has_value());
  // The SQLite codes stay reachable through the error chain. The extended code holds the primary
  // one in its low byte: SQLITE_CONSTRAINT_UNIQUE is 2067, which is 8 * 256 + 19, and 19 is
  // SQLITE_CONSTRAINT.
  const auto* code = base::As<SqliteError>(dup.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(code->extended, SQLITE_CONSTRAINT_UNIQUE);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: call_log.id");

  // Exec answers with the number of changed rows. It is 1 because the refused duplicate left only
  // the first row in the table.
  auto changed = db_->Exec(kCtx, "UPDATE call_log SET peer = 'q'");
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, 1);

  // Closing comes last because the handle is of no use afterwards. The object itself lives on and
  // answers with ErrClosed, to which WithinTx adds that it failed at begin.
  ASSERT_TRUE(db_->Close());
  auto closed = db_->Exec(kCtx, "SELECT 1");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), ErrClosed));
  auto begin = uow_->WithinTx(kCtx, [](const base::Context&) -> base::Status { return {}; });
  ASSERT_FALSE(begin.has_value());
  EXPECT_EQ(begin.error().Message(), "sqlitedb: begin: sqlitedb: database is closed");
}

TEST_F(Store, StreamedRowsAndReusedStatementsLeaveTheConnectionClean) {
  // Texts that grow, shrink and turn NULL from one row to the next.
  for (const char* d : {"longer text here", "x", "", "mid length"}) ASSERT_TRUE(Add(kCtx, d));
  std::vector<std::string> seen;
  // Rows are handed to the callback one at a time. NULLIF turns the empty text into NULL, so the
  // four rows go from long to short to NULL and back to a text.
  ASSERT_TRUE(db_->QueryEach(kCtx, "SELECT NULLIF(digit, ''), seq FROM call_dtmf WHERE seq > ? ORDER BY seq", {0},
                             [&](const Row& row) -> base::Status {
                               std::optional<std::string> d;
                               std::int64_t seq;
                               // Returning the failed status ends the iteration and makes it the
                               // result of QueryEach.
                               if (auto st = row.Scan(d, seq); !st) return st;
                               seen.push_back(d.value_or("NULL"));
                               return {};
                             }));
  // Text left over from an earlier, longer row would show up here, for instance behind the "x".
  EXPECT_THAT(seen, ElementsAre("longer text here", "x", "NULL", "mid length"));

  // Stopping early, or failing a step, inside a transaction must leave no
  // statement running: the commit and a truncating checkpoint need that.
  ASSERT_TRUE(uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    // Four rows match, but the callback refuses the second one, so the count must stop at 2.
    int calls = 0;
    auto st = From(ctx, *db_).QueryEach(ctx, "SELECT digit FROM call_dtmf ORDER BY seq", {},
                                        [&](const Row&) -> base::Status {
                                          return ++calls == 2 ? base::Status(base::Fail(ErrTest)) : base::Status();
                                        });
    EXPECT_TRUE(base::Is(st.error(), ErrTest));
    EXPECT_EQ(calls, 2);
    // Run twice on purpose. SQLite undoes just the statement that broke the constraint, so the
    // transaction stays open and the Add that follows is still committed.
    const char* dup = "INSERT INTO call_log (id, direction, peer, result, started_at) VALUES ('same', 0, 'p', 0, 0)";
    EXPECT_TRUE(From(ctx, *db_).Exec(ctx, dup));
    EXPECT_FALSE(From(ctx, *db_).Exec(ctx, dup).has_value());
    return Add(ctx, "after");
  }));
  EXPECT_TRUE(CheckpointTruncate(*db_));
  EXPECT_EQ(Digits().back(), "after");

  // More distinct statements than are kept prepared.
  for (int i = 0; i < 100; ++i) {
    // The number is part of the SQL text, so each round is a new statement to prepare, while the 1
    // is bound. With i = 41 the text is "SELECT 41 + ?" and the result 42.
    auto r = db_->QueryRow(kCtx, fmt::format("SELECT {} + ?", i), {1});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[0].Integer(), i + 1);
  }
  // The text of the first round comes back after 99 others and must work whether or not its
  // prepared form was kept.
  EXPECT_EQ((*db_->QueryRow(kCtx, "SELECT 0 + ?", {1}))[0].Integer(), 1);
}

// ---- the unit of work ----

TEST_F(Store, FailureRollsBackAndComesBackUnchanged) {
  // Wrapping the sentinel lets the test check two things: base::Is still finds ErrTest in the
  // result, and the message has gained no prefix on its way through WithinTx.
  const base::Error refusal = base::Errorf("save: {}", ErrTest);
  auto st = uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    // The row has to be written before the refusal, otherwise the empty table at the end would
    // prove no rollback.
    if (auto a = Add(ctx, "1"); !a) return a;
    return base::Fail(refusal);
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrTest));
  EXPECT_EQ(st.error().Message(), "save: test: refused");
  EXPECT_THAT(Digits(), ElementsAre());
}

TEST_F(Store, ExceptionRollsBackAndPropagates) {
  // The exception must pass through WithinTx to the caller, but only after the rollback; a
  // connection still held would make the Digits and Add calls below fail.
  EXPECT_THROW((void)uow_->WithinTx(kCtx,
                                    [&](const base::Context& ctx) -> base::Status {
                                      EXPECT_TRUE(Add(ctx, "1"));
                                      throw std::runtime_error("boom");
                                    }),
               std::runtime_error);
  EXPECT_THAT(Digits(), ElementsAre());
  EXPECT_TRUE(Add(kCtx, "2")) << "the connection is free again";
}

TEST_F(Store, NestedCallJoinsAndTheOuterResultDecides) {
  auto st = uow_->WithinTx(kCtx, [&](const base::Context& outer) -> base::Status {
    EXPECT_TRUE(Add(outer, "1"));
    // Passing the outer context is what makes this call join the running transaction. Joining
    // opens no savepoint: the inner refusal is merely returned, and row "2" stays unless the outer
    // body fails as well.
    auto inner = uow_->WithinTx(outer, [&](const base::Context& ctx) -> base::Status {
      // From returns a reference, so equal addresses show that both contexts lead to the same
      // transaction object.
      EXPECT_EQ(&From(ctx, *db_), &From(outer, *db_)) << "same transaction";
      EXPECT_TRUE(Add(ctx, "2"));
      return base::Fail(ErrTest);
    });
    EXPECT_TRUE(base::Is(inner.error(), ErrTest));
    // Reads inside the transaction see its own writes.
    auto n = From(outer, *db_).QueryRow(outer, "SELECT count(*) FROM call_dtmf");
    EXPECT_EQ((*n)[0].Integer(), 2);
    return {};  // the inner failure is ignored: everything commits
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_THAT(Digits(), ElementsAre("1", "2"));
}

TEST_F(Store, FailedCommitIsReportedAndLeavesNothing) {
  auto st = uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    // This row breaks no rule. It is there to show that a failing COMMIT takes the whole
    // transaction with it, not only the offending row.
    EXPECT_TRUE(Add(ctx, "1"));
    // The foreign-key check moves to COMMIT, where it fails.
    EXPECT_TRUE(From(ctx, *db_).Exec(ctx, "PRAGMA defer_foreign_keys=ON"));
    // No contact has the id 'missing'. With the check deferred the insert itself succeeds, so the
    // body returns success and the error can only come from the commit.
    auto r = From(ctx, *db_).Exec(ctx,
                                  "INSERT INTO contact_methods (id, contact_id, kind, value, value_key, position, "
                                  "created_at, updated_at) VALUES (?, 'missing', 'sip', 'v', 'v', 0, 't', 't')",
                                  {std::string(26, 'M')});
    EXPECT_TRUE(r.has_value());
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "sqlitedb: commit: FOREIGN KEY constraint failed");
  // SQLite leaves the transaction open when a deferred foreign key makes COMMIT fail, so WithinTx
  // has to roll back itself. Without that the next begin would fail.
  EXPECT_THAT(Digits(), ElementsAre());
  // The connection came back without an open transaction.
  EXPECT_TRUE(uow_->WithinTx(kCtx, [&](const base::Context& ctx) { return Add(ctx, "2"); }));
  EXPECT_THAT(Digits(), ElementsAre("2"));
}

// ---- after-commit hook ----

// What each queued function saw when it ran: its label and the rows then
// readable through the database handle itself.
struct Seen {
  std::string label;
  std::vector<std::string> digits;
  // ElementsAre compares whole entries with this, so the label and the rows seen must both match.
  bool operator==(const Seen&) const = default;
};
// gtest finds this by argument lookup, so it must stay in the namespace of Seen. A failure then
// prints the label, "@" and the rows.
void PrintTo(const Seen& s, std::ostream* os) { *os << s.label << "@" << ::testing::PrintToString(s.digits); }

TEST_F(Store, AfterCommitRunsOnceCommittedOnTheFreedConnectionAndNeverOnRollback) {
  std::vector<Seen> seen;
  // The label is captured by value because the queued function runs after this call has returned;
  // seen is captured by reference and outlives each transaction. Digits reads through the handle,
  // so it only works once the transaction has let go of the connection.
  auto queue = [&](const base::Context& ctx, std::string label) {
    AfterCommit(ctx, *db_, [this, &seen, label] { seen.push_back({label, Digits()}); });
  };

  // Committed: every function runs after the commit, in order, including one
  // queued by a nested call that joined.
  ASSERT_TRUE(uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    EXPECT_TRUE(Add(ctx, "1"));
    queue(ctx, "outer");
    // The nested call ends before the outer transaction does, so its function has to wait for the
    // outer commit. The check for an empty list right after it shows that.
    EXPECT_TRUE(uow_->WithinTx(ctx, [&](const base::Context& inner) {
      queue(inner, "nested");
      return Add(inner, "2");
    }));
    EXPECT_TRUE(seen.empty()) << "nothing runs before the commit";
    return {};
  }));
  // "outer" was queued before row "2" existed and still sees it, because the rows are read when
  // the function runs, not when it is queued.
  EXPECT_THAT(seen, ElementsAre(Seen{"outer", {"1", "2"}}, Seen{"nested", {"1", "2"}}));

  // Rolled back by an error, by an exception or by a failed commit: dropped.
  seen.clear();
  auto failed = uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    EXPECT_TRUE(Add(ctx, "x"));
    queue(ctx, "error");
    return base::Fail(ErrTest);
  });
  EXPECT_TRUE(base::Is(failed.error(), ErrTest));
  EXPECT_THROW((void)uow_->WithinTx(kCtx,
                                    [&](const base::Context& ctx) -> base::Status {
                                      queue(ctx, "exception");
                                      throw std::runtime_error("boom");
                                    }),
               std::runtime_error);
  // Here the body succeeds and only COMMIT fails, so the queue must depend on the outcome of the
  // commit and not on what the body returned.
  auto commit_failed = uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    queue(ctx, "commit");
    EXPECT_TRUE(From(ctx, *db_).Exec(ctx, "PRAGMA defer_foreign_keys=ON"));
    EXPECT_TRUE(From(ctx, *db_).Exec(ctx,
                                     "INSERT INTO contact_methods (id, contact_id, kind, value, value_key, position, "
                                     "created_at, updated_at) VALUES (?, 'missing', 'sip', 'v', 'v', 0, 't', 't')",
                                     {std::string(26, 'M')}));
    return {};
  });
  EXPECT_FALSE(commit_failed.has_value());
  EXPECT_TRUE(seen.empty());

  // A context whose transaction already ended drops it; none runs it at once.
  base::Context escaped = kCtx;
  ASSERT_TRUE(uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    escaped = ctx;
    return {};
  }));
  // The copied context still names its ended transaction, so this function is dropped and not run
  // as if there were none. kCtx carries no transaction, so "direct" runs before AfterCommit
  // returns.
  queue(escaped, "late");
  queue(kCtx, "direct");
  EXPECT_THAT(seen, ElementsAre(Seen{"direct", {"1", "2"}}));
}

TEST_F(Store, ContextThatOutlivesItsTransactionCannotWrite) {
  base::Context escaped = kCtx;
  ASSERT_TRUE(uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    escaped = ctx;
    return Add(ctx, "1");
  }));
  // From must not fall back to the handle when the transaction is over: the row would then be
  // written on its own, outside the unit it was meant for. The write is refused with ErrTxDone
  // instead.
  auto st = Add(escaped, "2");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrTxDone));
  EXPECT_EQ(&From(kCtx, *db_), db_.get());
  EXPECT_THAT(Digits(), ElementsAre("1"));
}

TEST_F(Store, TransactionsFromManyThreadsAreSerialised) {
  ASSERT_TRUE(db_->Exec(kCtx, "CREATE TABLE counter (n INTEGER NOT NULL)"));
  ASSERT_TRUE(db_->Exec(kCtx, "INSERT INTO counter VALUES (0)"));
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  // Atomic because all the worker threads count into it; the verdict is left to the main thread
  // after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Read, then write: lost updates would show if two ran at once.
        auto st = uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
          auto row = From(ctx, *db_).QueryRow(ctx, "SELECT n FROM counter");
          if (!row) return base::Fail(row.error());
          std::this_thread::yield();
          // The sum is made here and not in SQL, which opens the gap between read and write. Two
          // overlapping transactions that both read 7 would both write 8, and one step would be
          // lost.
          auto w = From(ctx, *db_).Exec(ctx, "UPDATE counter SET n = ?", {(*row)[0].Integer() + 1});
          if (!w) return base::Fail(w.error());
          return {};
        });
        if (!st) ++failures;
        // Direct statements interleave with the transactions.
        if (!db_->QueryRow(kCtx, "SELECT n FROM counter")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads with 25 rounds each must leave exactly 100.
  EXPECT_EQ((*db_->QueryRow(kCtx, "SELECT n FROM counter"))[0].Integer(), kThreads * kRounds);
}

TEST_F(Store, WaitingForTheConnectionEndsWithTheContext) {
  // The first promise reports that the holder is inside its transaction, the second lets it
  // finish. Waiting for the first is needed, or the main thread might get the connection before
  // the holder does.
  std::promise<void> inside, release;
  auto holder = std::async(std::launch::async, [&] {
    return uow_->WithinTx(kCtx, [&](const base::Context&) -> base::Status {
      inside.set_value();
      release.get_future().wait();
      return {};
    });
  });
  inside.get_future().wait();

  // Both calls below share this one deadline. Exec waits until it runs out, and WithinTx then
  // starts with a context that has already expired.
  auto [ctx, cancel] = base::WithTimeout(kCtx, std::chrono::milliseconds(50));
  auto r = db_->Exec(ctx, "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  auto st = uow_->WithinTx(ctx, [](const base::Context&) -> base::Status { return {}; });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "sqlitedb: begin: context deadline exceeded");

  // Must come before holder.get(), which would otherwise wait forever for a transaction that is
  // itself waiting for this signal.
  release.set_value();
  EXPECT_TRUE(holder.get());
  EXPECT_TRUE(db_->Exec(kCtx, "SELECT 1"));
}

#ifndef NDEBUG
// Debug builds abort on this misuse, so each case runs as a death test and is matched by the text
// it prints. A thread waiting for a connection it holds itself would never wake up.
TEST_F(Store, DirectUseInsideOwnTransactionFailsLoudly) {
  // This style runs the test binary again for each death check instead of carrying on in a bare
  // fork, which suits code that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With the transaction's own context, bypassing From.
  EXPECT_DEATH((void)uow_->WithinTx(kCtx,
                                    [&](const base::Context& ctx) -> base::Status {
                                      (void)db_->Exec(ctx, "SELECT 1");
                                      return {};
                                    }),
               "inside WithinTx run statements through From");
  // With an unrelated context on the thread that holds the transaction.
  EXPECT_DEATH((void)uow_->WithinTx(kCtx,
                                    [&](const base::Context&) -> base::Status {
                                      (void)uow_->WithinTx(kCtx, [](const base::Context&) -> base::Status { return {}; });
                                      return {};
                                    }),
               "own transaction holds the connection");
}
#else
// With NDEBUG set the same two mistakes come back as errors with the same texts. They do not spoil
// the transaction: the row added afterwards is committed.
TEST_F(Store, DirectUseInsideOwnTransactionFailsInsteadOfHanging) {
  auto st = uow_->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
    auto direct = db_->Exec(ctx, "SELECT 1");
    EXPECT_THAT(direct.error().Message(), HasSubstr("inside WithinTx run statements through From"));
    auto unrelated = uow_->WithinTx(kCtx, [](const base::Context&) -> base::Status { return {}; });
    EXPECT_THAT(unrelated.error().Message(), HasSubstr("own transaction holds the connection"));
    return Add(ctx, "1");
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_THAT(Digits(), ElementsAre("1"));
}
#endif

}  // namespace
}  // namespace tovu::sqlitedb
