#include <sqlite3.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "infrastructure/shared/sqlitedb/conn.hpp"
#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"

namespace tovu::sqlitedb {

// Who may use the connection: one statement or one transaction at a time.
// A flag under a mutex rather than a std::mutex, so that a waiter can give up
// when its context ends and a self-deadlock can be recognised.
struct ConnLock {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  std::thread::id holder;
};

namespace {

const char kTxKey = 0;  // its address keys the transaction in a context

// A certain deadlock caused by the caller: loud in debug builds, an error
// (never a hang) in release builds.
base::Error Misuse(std::string_view what) {
#ifndef NDEBUG
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
#endif
  return base::Error(std::string(what));
}

constexpr std::string_view kSelfDeadlock =
    "sqlitedb: the database handle was used while this thread's own transaction holds the "
    "connection; inside WithinTx run statements through From(ctx, db)";

base::Status Acquire(const std::shared_ptr<ConnLock>& lock, const base::Context& ctx) {
  {
    std::lock_guard g(lock->mu);
    if (!lock->held) {
      lock->held = true;
      lock->holder = std::this_thread::get_id();
      return {};
    }
    if (lock->holder == std::this_thread::get_id()) return base::Fail(Misuse(kSelfDeadlock));
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  // The hook may run after it is released, so it shares what it touches.
  auto ended = std::make_shared<bool>(false);
  base::DoneHook hook = ctx.OnDone([lock, ended] {
    {
      std::lock_guard g(lock->mu);
      *ended = true;
    }
    lock->cv.notify_all();
  });
  std::unique_lock g(lock->mu);
  lock->cv.wait(g, [&] { return !lock->held || *ended; });
  if (lock->held) {
    g.unlock();
    hook.Release();
    return base::Fail(ctx.Err().value_or(base::Error(base::ErrCanceled)));
  }
  lock->held = true;
  lock->holder = std::this_thread::get_id();
  return {};
}

void Release(const std::shared_ptr<ConnLock>& lock) {
  {
    std::lock_guard g(lock->mu);
    lock->held = false;
    lock->holder = {};
  }
  // All, since a woken waiter may be one whose context has ended.
  lock->cv.notify_all();
}

}  // namespace

// The running transaction, carried by the context under kTxKey. It owns the
// connection lock from begin to end; its statements may come from any task
// that was handed the context, one at a time.
class Tx final : public Execer {
 public:
  Tx(Database* db, base::Context begin_ctx) : db_(db), begin_ctx_(std::move(begin_ctx)) {}
  ~Tx() override {
    if (!done_) (void)Rollback();
  }

  Database* db() const { return db_; }
  bool Active() {
    std::lock_guard g(mu_);
    return !done_;
  }

  base::Status Commit() {
    std::lock_guard g(mu_);
    if (done_) return base::Fail(ErrTxDone);
    if (auto err = begin_ctx_.Err()) {
      after_commit_.clear();
      EndLocked();
      return base::Fail(*err);
    }
    auto st = db_->conn_->ExecScript("COMMIT");
    // A failed COMMIT (a deferred constraint, a busy lock) can leave the
    // transaction open; the connection must go back clean.
    if (!st) after_commit_.clear();
    EndLocked();
    return st;
  }

  base::Status Rollback() {
    std::lock_guard g(mu_);
    if (done_) return base::Fail(ErrTxDone);
    after_commit_.clear();
    EndLocked();
    return {};
  }

  // Queues fn for after a successful commit; false when the transaction has
  // already ended (fn is dropped).
  bool QueueAfterCommit(std::function<void()> fn) {
    std::lock_guard g(mu_);
    if (done_) return false;
    after_commit_.push_back(std::move(fn));
    return true;
  }

  // The functions queued for after the commit, handed over once.
  std::vector<std::function<void()>> TakeAfterCommit() {
    std::lock_guard g(mu_);
    return std::exchange(after_commit_, {});
  }

 protected:
  base::Result<std::int64_t> DoExec(const base::Context& ctx, std::string_view sql,
                                    std::span<const Value> params) override {
    std::lock_guard g(mu_);
    if (auto st = Usable(ctx); !st) return base::Fail(st.error());
    return db_->conn_->Exec(sql, params);
  }
  base::Result<Rows> DoQuery(const base::Context& ctx, std::string_view sql, std::span<const Value> params) override {
    std::lock_guard g(mu_);
    if (auto st = Usable(ctx); !st) return base::Fail(st.error());
    return db_->conn_->Query(sql, params);
  }
  base::Status DoQueryEach(const base::Context& ctx, std::string_view sql, std::span<const Value> params,
                           const RowFunc& fn) override {
    std::lock_guard g(mu_);
    if (auto st = Usable(ctx); !st) return base::Fail(st.error());
    return db_->conn_->QueryEach(sql, params, fn);
  }

 private:
  base::Status Usable(const base::Context& ctx) const {
    if (done_) return base::Fail(ErrTxDone);
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (auto err = begin_ctx_.Err()) return base::Fail(*err);
    return {};
  }

  // Rolls back whatever is still open and hands the connection back.
  void EndLocked() {
    if (sqlite3_get_autocommit(db_->conn_->Raw()) == 0) (void)db_->conn_->ExecScript("ROLLBACK");
    done_ = true;
    Release(db_->lock_);
  }

  std::mutex mu_;
  bool done_ = false;
  Database* db_;
  base::Context begin_ctx_;
  std::vector<std::function<void()>> after_commit_;
};

namespace {

// The active transaction of `db` carried by ctx, or null.
std::shared_ptr<Tx> CarriedTx(const base::Context& ctx, const Database& db) {
  const std::any* v = ctx.Value(&kTxKey);
  if (v == nullptr) return nullptr;
  const auto* tx = std::any_cast<std::shared_ptr<Tx>>(v);
  if (tx == nullptr || !*tx || (*tx)->db() != &db) return nullptr;
  return *tx;
}

}  // namespace

Database::Database(std::unique_ptr<Conn> conn, std::filesystem::path path)
    : lock_(std::make_shared<ConnLock>()), conn_(std::move(conn)), path_(std::move(path)) {}

Database::~Database() = default;

base::Status Database::WithConn(const base::Context& ctx, const std::function<base::Status(Conn&)>& fn) {
  if (auto tx = CarriedTx(ctx, *this); tx && tx->Active()) return base::Fail(Misuse(kSelfDeadlock));
  if (auto st = Acquire(lock_, ctx); !st) return st;
  struct Releaser {
    const std::shared_ptr<ConnLock>& lock;
    ~Releaser() { Release(lock); }
  } releaser{lock_};
  if (!conn_) return base::Fail(ErrClosed);
  return fn(*conn_);
}

base::Status Database::Close() {
  return WithConn(base::Context::Background(), [this](Conn&) -> base::Status {
    conn_.reset();
    return {};
  });
}

base::Result<std::int64_t> Database::DoExec(const base::Context& ctx, std::string_view sql,
                                            std::span<const Value> params) {
  std::int64_t n = 0;
  auto st = WithConn(ctx, [&](Conn& c) -> base::Status {
    auto r = c.Exec(sql, params);
    if (!r) return base::Fail(r.error());
    n = *r;
    return {};
  });
  if (!st) return base::Fail(st.error());
  return n;
}

base::Result<Rows> Database::DoQuery(const base::Context& ctx, std::string_view sql, std::span<const Value> params) {
  Rows rows;
  auto st = WithConn(ctx, [&](Conn& c) -> base::Status {
    auto r = c.Query(sql, params);
    if (!r) return base::Fail(r.error());
    rows = std::move(*r);
    return {};
  });
  if (!st) return base::Fail(st.error());
  return rows;
}

base::Status Database::DoQueryEach(const base::Context& ctx, std::string_view sql, std::span<const Value> params,
                                   const RowFunc& fn) {
  return WithConn(ctx, [&](Conn& c) { return c.QueryEach(sql, params, fn); });
}

base::Status UnitOfWork::WithinTx(const base::Context& ctx, const TxFunc& fn) {
  Database& db = *db_;
  if (const std::any* carried = ctx.Value(&kTxKey)) {
    const auto* tx = std::any_cast<std::shared_ptr<Tx>>(carried);
    if (tx && *tx && (*tx)->db() == &db) return fn(ctx);  // join: no savepoint
  }

  if (auto st = Acquire(db.lock_, ctx); !st) return base::Fail(base::Errorf("sqlitedb: begin: {}", st.error()));
  if (!db.conn_) {
    Release(db.lock_);
    return base::Fail(base::Errorf("sqlitedb: begin: {}", ErrClosed));
  }
  if (auto st = db.conn_->ExecScript("BEGIN"); !st) {
    Release(db.lock_);
    return base::Fail(base::Errorf("sqlitedb: begin: {}", st.error()));
  }
  auto tx = std::make_shared<Tx>(&db, ctx);
  const base::Context tx_ctx = base::WithValue(ctx, &kTxKey, std::any(tx));

  base::Status result;
  try {
    result = fn(tx_ctx);
  } catch (...) {
    (void)tx->Rollback();
    throw;
  }
  if (!result) {
    (void)tx->Rollback();  // a failed rollback changes nothing for the caller
    return result;
  }
  if (auto st = tx->Commit(); !st) return base::Fail(base::Errorf("sqlitedb: commit: {}", st.error()));
  // The connection is free again: what runs here may use the database.
  for (auto& after : tx->TakeAfterCommit()) after();
  return {};
}

void AfterCommit(const base::Context& ctx, Database& db, std::function<void()> fn) {
  if (const std::any* carried = ctx.Value(&kTxKey)) {
    const auto* tx = std::any_cast<std::shared_ptr<Tx>>(carried);
    if (tx && *tx && (*tx)->db() == &db) {
      (void)(*tx)->QueueAfterCommit(std::move(fn));  // an ended transaction committed nothing more
      return;
    }
  }
  fn();
}

std::unique_ptr<UnitOfWork> NewUnitOfWork(std::shared_ptr<Database> db) {
  return std::make_unique<UnitOfWork>(std::move(db));
}

Execer& From(const base::Context& ctx, Database& db) {
  // A finished transaction still answers (with ErrTxDone): a context that
  // escaped its WithinTx must not silently write outside it.
  if (const std::any* carried = ctx.Value(&kTxKey)) {
    const auto* tx = std::any_cast<std::shared_ptr<Tx>>(carried);
    if (tx && *tx && (*tx)->db() == &db) return **tx;
  }
  return db;
}

}  // namespace tovu::sqlitedb
