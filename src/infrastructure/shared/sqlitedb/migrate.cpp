#include "infrastructure/shared/sqlitedb/migrate.hpp"

#include <openssl/evp.h>
#include <time.h>

#include <algorithm>

namespace tovu::sqlitedb {
namespace {

// applied_at may be NULL because back-filled rows have no known time. The CHECK on 64 matches the
// hex length of a SHA-256.
constexpr std::string_view kCreateLedger =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    " version INTEGER NOT NULL PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " checksum TEXT NOT NULL CHECK (length(checksum) = 64),"
    " applied_at TEXT)";

// Rolls back unless dismissed: every failure path leaves no open transaction.
class TxnGuard {
 public:
  // Construct this after BEGIN has succeeded, so that the rollback ends a transaction this
  // function opened.
  explicit TxnGuard(Conn& conn) : conn_(conn) {}
  ~TxnGuard() {
    // The result is dropped because a destructor cannot return it and the caller is already
    // returning the first error.
    if (active_) (void)conn_.ExecScript("ROLLBACK");
  }
  // Call this after COMMIT has succeeded; a failed COMMIT can leave the transaction open, and it
  // then still needs the rollback.
  void Dismiss() { active_ = false; }

 private:
  Conn& conn_;
  bool active_ = true;
};

}  // namespace

std::string Checksum(std::string_view body) {
  std::string normalized;
  normalized.reserve(body.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Drops a CR only when LF follows: "a\r\nb" becomes "a\nb", while "a\rb" and a CR at the very
    // end stay as they are.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    normalized.push_back(body[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(normalized.data(), normalized.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string FormatLedgerTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t).time_since_epoch().count();
  auto secs = static_cast<time_t>(us / 1'000'000);
  auto frac = us % 1'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives secs
  // 0 and frac -1, corrected to secs -1 and frac 999999, which prints as 23:59:59.999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::vector<MigrationFile> LoadMigrations(std::span<const MigrationScript> folder) {
  std::vector<MigrationScript> sorted(folder.begin(), folder.end());
  // Names compare as text, so number prefixes need equal width: "0010" sorts after "0009", but
  // "10" would sort before "9".
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<MigrationFile> files;
  files.reserve(sorted.size());
  for (const auto& s : sorted) {
    files.push_back(MigrationFile{static_cast<std::int64_t>(files.size()) + 1, std::string(s.name),
                                  std::string(s.body), Checksum(s.body)});
  }
  return files;
}

base::Result<std::int64_t> UserVersion(Conn& conn) {
  std::int64_t v = 0;
  auto row = conn.QueryRow("PRAGMA user_version");
  if (row) {
    if (auto st = row->Scan(v); !st) return base::Fail(base::Errorf("sqlitedb: read user_version: {}", st.error()));
    return v;
  }
  return base::Fail(base::Errorf("sqlitedb: read user_version: {}", row.error()));
}

base::Result<std::int64_t> PendingMigrations(Conn& conn, std::span<const MigrationScript> folder) {
  auto v = UserVersion(conn);
  if (!v) return v;
  // A database ahead of the build gives 0: 13 scripts at user_version 14 would otherwise be -1.
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(folder.size()) - *v);
}

base::Status EnsureLedger(Conn& conn, const std::vector<MigrationFile>& files, std::int64_t user_version) {
  if (auto st = conn.ExecScript("BEGIN"); !st) return base::Fail(base::Errorf("sqlitedb: begin ledger: {}", st.error()));
  TxnGuard guard(conn);
  if (auto st = conn.Exec(kCreateLedger); !st) {
    return base::Fail(base::Errorf("sqlitedb: create ledger: {}", st.error()));
  }
  std::int64_t rows = 0;
  auto count = conn.QueryRow("SELECT COUNT(*) FROM schema_migrations");
  if (!count) return base::Fail(base::Errorf("sqlitedb: count ledger: {}", count.error()));
  if (auto st = count->Scan(rows); !st) return base::Fail(base::Errorf("sqlitedb: count ledger: {}", st.error()));
  // Only an empty ledger is filled; one that merely lacks a row is left for VerifyLedger to
  // report. On a new database user_version is 0, so the loop stops at once.
  if (rows == 0) {
    // A database migrated before the ledger existed: adopt the compiled-in
    // scripts as what it applied.
    for (const auto& f : files) {
      if (f.version > user_version) break;
      const Value params[] = {f.version, f.name, f.checksum};
      if (auto st = conn.Exec("INSERT INTO schema_migrations (version, name, checksum, applied_at) VALUES (?, ?, ?, NULL)",
                              params);
          !st) {
        return base::Fail(base::Errorf("sqlitedb: record {}: {}", f.name, st.error()));
      }
    }
  }
  if (auto st = conn.ExecScript("COMMIT"); !st) return base::Fail(base::Errorf("sqlitedb: commit ledger: {}", st.error()));
  guard.Dismiss();
  return {};
}

base::Status VerifyLedger(Conn& conn, const std::vector<MigrationFile>& files, std::int64_t user_version) {
  for (const auto& f : files) {
    if (f.version > user_version) break;
    const Value params[] = {f.version};
    auto row = conn.QueryRow("SELECT name, checksum FROM schema_migrations WHERE version = ?", params);
    // A missing row counts as a changed migration; other query errors go on to the read error
    // below.
    if (!row && base::Is(row.error(), ErrNoRows)) {
      return base::Fail(
          base::Errorf("{}: version {} ({}) has no ledger row", ErrMigrationChanged, f.version, f.name));
    }
    std::string name, sum;
    base::Status st = row ? row->Scan(name, sum) : base::Status(base::Fail(row.error()));
    if (!st) return base::Fail(base::Errorf("sqlitedb: read ledger {}: {}", f.version, st.error()));
    if (name != f.name) {
      return base::Fail(
          base::Errorf("{}: version {} was {} and the build has {}", ErrMigrationChanged, f.version, name, f.name));
    }
    if (sum != f.checksum) {
      return base::Fail(base::Errorf("{}: {} (version {}) differs from the content this database applied",
                                     ErrMigrationChanged, f.name, f.version));
    }
  }
  return {};
}

base::Status ApplyOne(Conn& conn, const MigrationFile& file, std::chrono::system_clock::time_point at) {
  if (auto st = conn.ExecScript("BEGIN"); !st) {
    return base::Fail(base::Errorf("sqlitedb: begin {}: {}", file.name, st.error()));
  }
  TxnGuard guard(conn);
  // The body runs inside this transaction, so a script must not contain its own BEGIN or COMMIT.
  if (auto st = conn.ExecScript(file.body); !st) {
    return base::Fail(base::Errorf("sqlitedb: apply {}: {}", file.name, st.error()));
  }
  const Value params[] = {file.version, file.name, file.checksum, FormatLedgerTime(at)};
  if (auto st = conn.Exec("INSERT INTO schema_migrations (version, name, checksum, applied_at) VALUES (?, ?, ?, ?)",
                          params);
      !st) {
    return base::Fail(base::Errorf("sqlitedb: record {}: {}", file.name, st.error()));
  }
  if (auto st = conn.ExecScript(fmt::format("PRAGMA user_version={}", file.version)); !st) {
    return base::Fail(base::Errorf("sqlitedb: bump {}: {}", file.name, st.error()));
  }
  if (auto st = conn.ExecScript("COMMIT"); !st) {
    return base::Fail(base::Errorf("sqlitedb: commit {}: {}", file.name, st.error()));
  }
  guard.Dismiss();
  return {};
}

base::Status ApplyMigrations(Conn& conn, std::span<const MigrationScript> folder, const NowFunc& now) {
  // The scripts are compiled in, so unlike a folder on disk they cannot fail to load.
  const auto files = LoadMigrations(folder);
  auto version = UserVersion(conn);
  if (!version) return base::Fail(version.error());
  if (auto st = EnsureLedger(conn, files, *version); !st) return st;
  if (auto st = VerifyLedger(conn, files, *version); !st) return st;
  for (const auto& f : files) {
    if (f.version <= *version) continue;
    // Scripts commit one by one: if the second of three fails, the first stays applied and the
    // next run resumes at the second.
    if (auto st = ApplyOne(conn, f, now()); !st) return st;
  }
  return {};
}

}  // namespace tovu::sqlitedb
