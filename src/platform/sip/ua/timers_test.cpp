// The transports' timers on the I/O thread: a stopped timer must not wake
// that thread at the time it would have fired (the retransmission timer of
// every request answered in time is stopped so). Counted by the thread's
// voluntary context switches: each is one wait that ended.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>

#include "platform/sip/ua/transport.hpp"

namespace tovu::platform::sip {
namespace {

using namespace std::chrono_literals;

long WaitsEnded(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

TEST(IoTimers, StoppedTimerDoesNotWakeTheThread) {
  auto transport = Transport::Create({}, [](AnyMessage, const Flow&) {}, base::Logger());
  ASSERT_TRUE(transport.has_value());
  base::Scheduler& timers = (*transport)->Timers();

  std::promise<long> started, done;
  timers.AfterFunc(0ms, [&] { started.set_value(static_cast<long>(syscall(SYS_gettid))); });
  auto tid_future = started.get_future();
  ASSERT_EQ(tid_future.wait_for(30s), std::future_status::ready);
  const long tid = tid_future.get();

  long before = -1;
  // The sooner timer goes last, so that the thread waits for it; it is
  // stopped from the thread once armed, as a transaction stops its own.
  auto last = timers.AfterFunc(600ms, [&] { done.set_value(WaitsEnded(tid)); });
  auto stopped = timers.AfterFunc(300ms, [] { ADD_FAILURE() << "a stopped timer ran"; });
  auto stopper = timers.AfterFunc(0ms, [&] {
    stopped->Stop();
    before = WaitsEnded(tid);
  });
  auto end_future = done.get_future();
  ASSERT_EQ(end_future.wait_for(30s), std::future_status::ready);
  // One wait, ended by the 600 ms timer; none at 300 ms.
  EXPECT_EQ(end_future.get() - before, 1);
  (*transport)->Close();
}

// A timer kept by something that ends after the transport is stopped then,
// harmlessly: the transport's thread and queue are gone.
TEST(IoTimers, TimerOutlivingItsTransportStopsQuietly) {
  auto transport = Transport::Create({}, [](AnyMessage, const Flow&) {}, base::Logger());
  ASSERT_TRUE(transport.has_value());
  auto timer = (*transport)->Timers().AfterFunc(1h, [] { ADD_FAILURE() << "ran after its transport ended"; });
  (*transport)->Close();
  transport->reset();
  EXPECT_TRUE(timer->Stop());
  EXPECT_FALSE(timer->Stop());
}

}  // namespace
}  // namespace tovu::platform::sip
