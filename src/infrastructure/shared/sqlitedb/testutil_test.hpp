// Test helpers: a private temporary folder and a raw SQLite handle for
// building the files the tests need (old versions, damaged files, locks).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::sqlitedb {

inline const base::Context kCtx = base::Context::Background();

// 2026-03-01T09:05:07.123456789Z
inline std::chrono::system_clock::time_point FixedNow() {
  return std::chrono::system_clock::time_point(std::chrono::nanoseconds(1772355907123456789));
}

}  // namespace tovu::sqlitedb

namespace tovu::sqlitedb::testing {

namespace fs = std::filesystem;

class TempDir : public testsupport::TempDir {
 public:
  TempDir() : testsupport::TempDir("sqlitedb-test") {}

  // File names in the folder, sorted.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A connection that bypasses the package, for setting up and inspecting files.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs a script; returns the SQLite result code (and records a failure unless allowed).
  int Exec(const std::string& sql, bool may_fail = false) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK && !may_fail) ADD_FAILURE() << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
    return rc;
  }
  // The first column of the first row as text ("" when none).
  std::string One(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::string ReadAll(const fs::path& p) { return testsupport::ReadFile(p); }

inline void WriteAll(const fs::path& p, const std::string& bytes) { testsupport::WriteFile(p, bytes); }

// Opens with a recording logger and the real clock.
inline base::Result<std::shared_ptr<Database>> OpenRecorded(const fs::path& path,
                                                            const testsupport::RecordingHandler& rec) {
  OpenOptions opts;
  opts.log = rec.Logger();
  return Open(path, opts);
}

}  // namespace tovu::sqlitedb::testing
