/*
 * Implements time that tests move by hand, a log handler that stores records, and small helpers
 * for files, time zone and polling. Timers sit in a map ordered by due time; Advance takes them
 * out one by one and runs each without holding the lock. Log handlers derived from one another
 * share a single store, so a record logged through any of them is visible from all.
 */
#include "testsupport/testsupport.hpp"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

namespace tovu::testsupport {

// Shared by the due map and the caller's Handle, so Stop still works after the timer has left the
// map.
struct ManualScheduler::Entry {
  std::function<void()> fn;
  Duration period{0};
  std::atomic<bool> stopped{false};
};

class ManualScheduler::Handle final : public base::Timer {
 public:
  explicit Handle(std::shared_ptr<Entry> e) : entry_(std::move(e)) {}
  // True only if this call stopped the timer; false when it was stopped before or, for a one-shot,
  // has fired. Takes no lock.
  bool Stop() override { return !entry_->stopped.exchange(true); }

 private:
  std::shared_ptr<Entry> entry_;
};

ManualScheduler::TimePoint ManualScheduler::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::shared_ptr<base::Timer> ManualScheduler::AfterFunc(Duration d, std::function<void()> fn) {
  return Add(d, Duration{0}, std::move(fn));
}

std::shared_ptr<base::Timer> ManualScheduler::Every(Duration period, std::function<void()> fn) {
  // Add treats a period of 0 as one-shot, so a repeating timer needs at least one tick.
  if (period <= Duration{0}) period = Duration{1};
  return Add(period, period, std::move(fn));
}

std::shared_ptr<base::Timer> ManualScheduler::Add(Duration first, Duration period, std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->fn = std::move(fn);
  e->period = period;
  std::lock_guard lock(mu_);
  // The sequence number separates equal due times in creation order. A negative delay counts as 0
  // and waits for the next Advance.
  due_.emplace(std::make_pair(now_ + std::max(first, Duration{0}), seq_++), e);
  return std::make_shared<Handle>(e);
}

void ManualScheduler::Advance(Duration d) {
  std::unique_lock lock(mu_);
  const TimePoint target = now_ + d;
  while (!due_.empty() && due_.begin()->first.first <= target) {
    auto it = due_.begin();
    const TimePoint when = it->first.first;
    auto e = std::move(it->second);
    due_.erase(it);
    if (e->stopped.load()) continue;
    // The callback sees its own due time as Now(). The max keeps time from going back if a
    // callback itself called Advance.
    now_ = std::max(now_, when);
    if (e->period > Duration{0}) {
      // Counted from the due time, so no drift: period 10 and Advance(35) from 0 fires at 10, 20
      // and 30 and leaves 40. Queued before the call so that the callback can stop it.
      due_.emplace(std::make_pair(when + e->period, seq_++), e);
    } else {
      e->stopped.store(true);
    }
    // The callback may call Now or AfterFunc, which take this same mutex.
    lock.unlock();
    e->fn();
    lock.lock();
  }
  now_ = std::max(now_, target);
}

std::size_t ManualScheduler::Pending() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Stopped timers stay in the map until they fall due, so they must be skipped here.
  for (const auto& [k, e] : due_) n += e->stopped.load() ? 0 : 1;
  return n;
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
  // Copied because setenv may invalidate the pointer. An unset TZ leaves saved_ empty, and the
  // destructor then unsets it again.
  if (const char* old = std::getenv("TZ")) saved_ = old;
  ::setenv("TZ", tz, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

std::chrono::system_clock::time_point FakeClock::DefaultStart() {
  using namespace std::chrono;
  return sys_days{year{2026} / January / 2} + hours{3} + minutes{4} + seconds{5};
}

void RecordingHandler::Handle(const base::Record& record) {
  base::Record r = record;
  // The logger's own attributes go first, so AttrText returns them when a key occurs twice.
  r.attrs.insert(r.attrs.begin(), pre_.begin(), pre_.end());
  {
    std::lock_guard lock(store_->mu);
    store_->records.push_back(std::move(r));
  }
  store_->cv.notify_all();
}

bool RecordingHandler::WaitForMessage(std::string_view message, std::size_t n,
                                      std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(store_->mu);
  return store_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(store_->records.begin(), store_->records.end(),
                                                  [&](const base::Record& r) { return r.message == message; })) >= n;
  });
}

std::shared_ptr<base::Handler> RecordingHandler::WithAttrs(std::vector<base::Attr> attrs) const {
  std::vector<base::Attr> pre = pre_;
  pre.insert(pre.end(), attrs.begin(), attrs.end());
  // Shares store_, so the new handler's records show up here too. The constructor is private,
  // which rules out make_shared.
  return std::shared_ptr<base::Handler>(new RecordingHandler(store_, std::move(pre)));
}

std::vector<base::Record> RecordingHandler::Records() const {
  std::lock_guard lock(store_->mu);
  return store_->records;
}

std::vector<base::Record> RecordingHandler::WithMessage(std::string_view message) const {
  std::vector<base::Record> out;
  std::lock_guard lock(store_->mu);
  for (const auto& r : store_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void RecordingHandler::Clear() {
  std::lock_guard lock(store_->mu);
  store_->records.clear();
}

base::Logger RecordingHandler::Logger() const {
  return base::Logger(std::shared_ptr<base::Handler>(new RecordingHandler(store_, pre_)));
}

std::string RecordingHandler::AttrText(const base::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return base::LogValueText(a.value);
  }
  return "";
}

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the final name over the X characters in tmpl.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

bool PollUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Asks once more at the deadline, since the state may have changed during the last sleep.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace tovu::testsupport
