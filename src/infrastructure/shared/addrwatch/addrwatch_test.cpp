/*
 * Drives a Watch with scripted answers and checks which changes it reports, how often it asks and
 * how it ends. Most tests use a manual scheduler, so time passes only through Advance and tick
 * counts are exact. The test of a stop during a tick needs a real scheduler thread, held inside
 * the probe by promises.
 */
#include "infrastructure/shared/addrwatch/addrwatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "testsupport/testsupport.hpp"

namespace tovu::addrwatch {
namespace {

using namespace std::chrono_literals;
using Change = std::pair<std::string, std::string>;

// Answers the given addresses in turn, then the last one again.
class ScriptedProbe {
 public:
  explicit ScriptedProbe(std::deque<std::string> answers) : answers_(std::move(answers)) {}
  std::string operator()() {
    ++asked;
    // The last answer is never popped, so front() stays valid however often the probe is asked;
    // the script must hold at least one answer.
    if (answers_.size() > 1) {
      std::string a = answers_.front();
      answers_.pop_front();
      return a;
    }
    return answers_.front();
  }
  int asked = 0;

 private:
  std::deque<std::string> answers_;
};

TEST(AddressWatch, ReportsOnlyChangesOfANonEmptyAddress) {
  testsupport::ManualScheduler sched;
  ScriptedProbe probe({"", "10.0.0.5", "", "10.0.0.5", "10.0.0.7"});
  std::vector<Change> changes;
  Watch w(sched, 5s, std::ref(probe), [&](const std::string& from, const std::string& to) {
    changes.emplace_back(from, to);
  });
  EXPECT_EQ(probe.asked, 1);  // at the start
  for (int i = 0; i < 4; ++i) sched.Advance(5s);
  EXPECT_EQ(probe.asked, 5);
  EXPECT_THAT(changes, testing::ElementsAre(Change{"", "10.0.0.5"}, Change{"10.0.0.5", "10.0.0.7"}));
}

TEST(AddressWatch, AnIntervalOfZeroOrLessIsFiveSeconds) {
  for (auto interval : {0s, -1s}) {
    testsupport::ManualScheduler sched;
    ScriptedProbe probe({"10.0.0.1"});
    Watch w(sched, interval, std::ref(probe), [](const std::string&, const std::string&) {});
    // One millisecond short of five seconds only the constructor's question has been asked.
    sched.Advance(4999ms);
    EXPECT_EQ(probe.asked, 1);
    sched.Advance(1ms);
    EXPECT_EQ(probe.asked, 2);
  }
}

TEST(AddressWatch, StopEndsTheTicks) {
  testsupport::ManualScheduler sched;
  ScriptedProbe probe({"10.0.0.1", "10.0.0.2"});
  int changes = 0;
  Watch w(sched, 1s, std::ref(probe), [&](const std::string&, const std::string&) { ++changes; });
  w.Stop();
  sched.Advance(10s);
  EXPECT_EQ(probe.asked, 1);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(sched.Pending(), 0u);
}

TEST(AddressWatch, StopWaitsForATickInProgress) {
  base::ThreadScheduler sched(1);
  std::promise<void> inProbe;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<std::string> journal;
  auto note = [&](std::string what) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(what));
  };
  Watch w(
      sched, 1ms,
      [&]() -> std::string {
        // Call 0 is the constructor's, on the test's thread; call 1 is the first tick, which
        // blocks here until released.
        const int n = calls.fetch_add(1);
        if (n == 0) return "10.0.0.1";
        if (n == 1) {
          inProbe.set_value();
          released.wait();
        }
        return "10.0.0.9";  // one change, however many ticks come before the stop
      },
      [&](const std::string&, const std::string&) { note("changed"); });
  ASSERT_EQ(inProbe.get_future().wait_for(10s), std::future_status::ready);
  std::promise<void> stopping;
  auto stopped = std::async(std::launch::async, [&] {
    stopping.set_value();
    w.Stop();
    note("stopped");
  });
  // Whether Stop gets its lock before or after the release, the tick is still marked as running
  // until its callback has returned, so "changed" must come first.
  stopping.get_future().wait();
  release.set_value();
  stopped.get();
  std::lock_guard lock(mu);
  EXPECT_THAT(journal, testing::ElementsAre("changed", "stopped"));
}

TEST(AddressWatch, WatchIPReturnsWhenItsContextEnds) {
  testsupport::ManualScheduler sched;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> probed;
  std::atomic<bool> first{true};
  std::thread t([&, ctx = ctx] {
    WatchIP(
        ctx, sched, 5s,
        [&] {
          // A promise can be set only once, so later calls must skip it.
          if (first.exchange(false)) probed.set_value();
          return std::string("10.0.0.1");
        },
        [](const std::string&, const std::string&) {});
  });
  ASSERT_EQ(probed.get_future().wait_for(10s), std::future_status::ready);
  cancel();
  t.join();
  // WatchIP has returned by now, and its local Watch stopped the timer on the way out.
  EXPECT_EQ(sched.Pending(), 0u);
}

}  // namespace
}  // namespace tovu::addrwatch
