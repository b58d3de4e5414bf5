// Test doubles shared by every package's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"
#include "base/scheduler.hpp"

namespace tovu::testsupport {

// Time that moves only when the test says so. Advance() fires every timer
// that falls due, in order of due time (ties in creation order), on the
// calling thread; a callback may schedule further timers.
class ManualScheduler final : public base::Scheduler {
 public:
  TimePoint Now() const override;
  std::shared_ptr<base::Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  std::shared_ptr<base::Timer> Every(Duration period, std::function<void()> fn) override;

  void Advance(Duration d);
  // Timers not yet fired or stopped.
  std::size_t Pending() const;

 private:
  struct Entry;
  class Handle;
  std::shared_ptr<base::Timer> Add(Duration first, Duration period, std::function<void()> fn);

  mutable std::mutex mu_;
  TimePoint now_{};
  std::uint64_t seq_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<Entry>> due_;
};

// A wall clock for domain code that takes the time as an argument.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = DefaultStart()) : now_(start) {}
  std::chrono::system_clock::time_point Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // 2026-01-02T03:04:05Z
  static std::chrono::system_clock::time_point DefaultStart();

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
};

// Keeps every record it is given (with WithAttrs attributes first), for
// checking what was logged.
class RecordingHandler final : public base::Handler {
 public:
  RecordingHandler() : store_(std::make_shared<Store>()) {}

  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& record) override;
  std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr> attrs) const override;

  std::vector<base::Record> Records() const;
  // Records whose message is exactly `message`.
  std::vector<base::Record> WithMessage(std::string_view message) const;
  // Waits until at least n records carry `message`; false at the deadline.
  bool WaitForMessage(std::string_view message, std::size_t n, std::chrono::nanoseconds timeout) const;
  void Clear();

  // A logger writing here.
  base::Logger Logger() const;

  // The text of attribute `key` in `r`, or "" when absent.
  static std::string AttrText(const base::Record& r, std::string_view key);

 private:
  struct Store {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<base::Record> records;
  };
  RecordingHandler(std::shared_ptr<Store> store, std::vector<base::Attr> pre)
      : store_(std::move(store)), pre_(std::move(pre)) {}
  std::shared_ptr<Store> store_;
  std::vector<base::Attr> pre_;
};

// A fresh private folder under the system's temporary folder, removed with
// everything in it when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tovu-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets the process's time zone (TZ, as a POSIX rule such as "<-03>3") until
// the object goes, then restores what was there.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Whole-file access for fixtures: "" when the file cannot be read.
std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, std::string_view data);

// For state a thread of the code under test changes without an event to
// wait on (a receive thread's counters): asks again every few milliseconds
// until pred holds or the timeout passes, and answers pred's last answer.
bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tovu::testsupport
