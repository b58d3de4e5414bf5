/*
 * Runs the bus with its real worker threads and checks routing, overflow, failing handlers,
 * ending, ordering, closing, destruction and concurrent use. Events carry a sequence number;
 * handlers typically append what they get to a mutex-guarded list, and the test thread waits on a
 * condition variable before comparing exact sequences. To make a queue's depth predictable, a
 * handler parks its worker in a Gate, and the test fills the queue only once the worker is known
 * to be parked. A gate has to be opened before anything waits for that worker, be it an ending
 * subscription or the bus's destructor.
 */
#include "infrastructure/shared/eventbus/eventbus.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"

namespace tovu::eventbus {
namespace {

using namespace std::chrono_literals;

struct TestEvent final : shared::DomainEvent {
  TestEvent(std::string n, int s, int p = 0) : name(std::move(n)), seq(s), publisher(p) {}
  std::string_view EventName() const override { return name; }
  std::chrono::system_clock::time_point OccurredAt() const override { return {}; }
  std::string name;
  int seq;
  int publisher;
};

shared::EventPtr Ev(std::string name, int seq = 0, int publisher = 0) {
  return std::make_shared<TestEvent>(std::move(name), seq, publisher);
}

// The event must be a TestEvent: the cast gives null for any other type, and the result is
// dereferenced unchecked.
int Seq(const shared::EventPtr& e) { return std::dynamic_pointer_cast<const TestEvent>(e)->seq; }

// Collects what a handler receives; waits are liveness bounds, not timings.
class Collector {
 public:
  // The handler holds a plain pointer to this Collector, so every copy of it appends to the same
  // list.
  Handler AsHandler() {
    return [this](const shared::EventPtr& e) { Add(e); };
  }
  void Add(const shared::EventPtr& e) {
    std::lock_guard lock(mu_);
    got_.push_back(e);
    cv_.notify_all();
  }
  // True as soon as n or more events are in, false after 20 seconds. Surplus events pass too, so
  // tests compare the exact list afterwards.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return got_.size() >= n; });
  }
  // Returns a copy made under the lock, so a test can inspect it while workers go on adding.
  std::vector<shared::EventPtr> Got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::vector<int> Seqs() const {
    std::vector<int> out;
    // Got takes the lock itself; holding mu_ here as well would deadlock, as the mutex is not
    // recursive.
    for (const auto& e : Got()) out.push_back(Seq(e));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<shared::EventPtr> got_;
};

// A handler that holds its worker until released.
class Gate {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    // Announced before waiting, so WaitEntered can return while this worker is still parked.
    // Neither flag is ever reset: after Open, later calls of Enter pass straight through.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    // A failed ASSERT returns only from this helper; the test is marked failed but its body goes
    // on.
    ASSERT_TRUE(cv_.wait_for(lock, 20s, [&] { return entered_; }));
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

// Publishing a marker to the same subscription and waiting for it proves
// everything published before it (from this thread) was handled or lost.
void Flush(Bus& bus, Collector& c, std::string name, std::size_t expected_total) {
  // The marker has sequence -1 and counts towards expected_total: one earlier event plus the
  // marker makes 2. It works only if c is subscribed under this name.
  bus.Publish(Ev(std::move(name), -1));
  ASSERT_TRUE(c.WaitFor(expected_total));
}

TEST(EventBusRouting, NameAndStarEachGetOnceSameHandlerTwiceGetsTwice) {
  testsupport::RecordingHandler rec;
  Bus bus(rec.Logger());
  Collector named, star, twice;
  auto e1 = bus.Subscribe("call:created", named.AsHandler());
  shared::port::EventBus& port = bus;  // how the application reaches it
  auto e2 = port.Subscribe(Bus::kAllEvents, star.AsHandler());
  const Handler h = twice.AsHandler();
  auto e3 = bus.Subscribe("call:created", h);
  auto e4 = bus.Subscribe("call:created", h);

  bus.Publish(Ev("nobody:listens", 0));  // only "*" sees it
  bus.Publish(Ev("call:created", 1));
  bus.Publish(nullptr);  // ignored

  ASSERT_TRUE(named.WaitFor(1));
  ASSERT_TRUE(star.WaitFor(2));
  // Both copies of event 1 must be in before the marker goes out. The two subscriptions have
  // separate workers, so one could otherwise record -1 before the other records 1.
  ASSERT_TRUE(twice.WaitFor(2));
  Flush(bus, named, "call:created", 2);
  EXPECT_THAT(named.Seqs(), testing::ElementsAre(1, -1));
  std::this_thread::sleep_for(10ms);  // room for a wrong extra delivery to show
  EXPECT_THAT(star.Seqs(), testing::ElementsAre(0, 1, -1));
  EXPECT_THAT(twice.Seqs(), testing::ElementsAre(1, 1, -1, -1));
  EXPECT_EQ(bus.Dropped(), 0);
  EXPECT_TRUE(rec.Records().empty());
}

TEST(EventBusRouting, UnheardEventIsDiscarded) {
  Bus bus;
  Collector c;
  auto end = bus.Subscribe("a:x", c.AsHandler());
  bus.Publish(Ev("b:y", 1));
  // The total is 1 because only the marker should arrive. Had "b:y" been queued for c, it would
  // come out ahead of the marker and show in the list.
  Flush(bus, c, "a:x", 1);
  EXPECT_THAT(c.Seqs(), testing::ElementsAre(-1));
  EXPECT_EQ(bus.Dropped(), 0);
}

TEST(EventBusOverflow, KeepsNewest256AndWarnsOnceNamingTheNewEvent) {
  testsupport::RecordingHandler rec;
  Bus bus(rec.Logger());
  Gate gate;
  Collector c;
  auto end = bus.Subscribe("*", [&](const shared::EventPtr& e) {
    // Only event 0 parks the worker; the later ones run through once the gate is open.
    if (Seq(e) == 0) gate.Enter();
    c.Add(e);
  });
  bus.Publish(Ev("test:fill", 0));
  gate.WaitEntered();  // the worker holds event 0; the queue is empty
  // Exactly fills the 256 places, since event 0 has already left the queue. The last of these must
  // still cost nothing.
  for (int i = 1; i <= 256; ++i) bus.Publish(Ev("test:fill", i));
  EXPECT_EQ(bus.Dropped(), 0);
  EXPECT_TRUE(rec.Records().empty());

  // The 257th queued event pushes out event 1. Its own name tells the warning's "event" attribute
  // apart from the lost event's "test:fill".
  bus.Publish(Ev("test:extra", 257));
  EXPECT_EQ(bus.Dropped(), 1);
  const auto warnings = rec.WithMessage("eventbus: subscriber overflow, oldest dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::Level::Warn);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(warnings[0], "event"), "test:extra");

  gate.Open();
  // Event 0 plus the 256 still queued, 2 to 257, makes 257 deliveries.
  ASSERT_TRUE(c.WaitFor(257));
  std::vector<int> want{0};
  for (int i = 2; i <= 257; ++i) want.push_back(i);
  EXPECT_EQ(c.Seqs(), want);
  EXPECT_EQ(rec.Records().size(), 1u);
}

// A subscriber that watches drops hears how many it lost, just before the
// first event after the gap, and a subscription that kept up hears nothing.
TEST(EventBusOverflow, DropReportPrecedesTheFirstEventAfterTheGap) {
  Bus bus;
  Gate gate;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "e<seq>" or "lost <n>"
  // Both subscriptions' workers may call this, hence the lock around the shared list.
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  };
  auto end = bus.SubscribeWatchingDrops(
      "*",
      [&](const shared::EventPtr& e) {
        if (Seq(e) == 0) gate.Enter();
        note("e" + std::to_string(Seq(e)));
      },
      [&](std::size_t lost) { note("lost " + std::to_string(lost)); });
  Collector other;
  auto endOther =
      bus.SubscribeWatchingDrops("test:late", other.AsHandler(), [&](std::size_t) { note("other lost"); });

  bus.Publish(Ev("test:fill", 0));
  gate.WaitEntered();
  // 259 events for 256 places lose the oldest three. Event 260 then also reaches this "*"
  // subscription and pushes out 4, leaving 5 to 260, again 256 events.
  for (int i = 1; i <= 259; ++i) bus.Publish(Ev("test:fill", i));  // 1..3 lost
  bus.Publish(Ev("test:late", 260));                               // and 4
  gate.Open();
  // A drop report would come before the event on the same worker, so once other has event 260 a
  // wrong "other lost" is already in seen.
  ASSERT_TRUE(other.WaitFor(1));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !seen.empty() && seen.back() == "e260"; }));
  std::vector<std::string> want{"e0", "lost 4"};
  for (int i = 5; i <= 260; ++i) want.push_back("e" + std::to_string(i));
  EXPECT_EQ(seen, want);  // one report, in its place; the other subscription lost nothing
}

TEST(EventBusFailure, ThrowingHandlerIsLoggedAndKeepsReceiving) {
  testsupport::RecordingHandler rec;
  Bus bus(rec.Logger());
  Collector c;
  Collector other;
  auto end = bus.Subscribe("x:y", [&](const shared::EventPtr& e) {
    if (Seq(e) == 1) throw std::runtime_error("boom");
    // Not derived from std::exception, so the worker has to survive arbitrary thrown types.
    if (Seq(e) == 2) throw 42;
    c.Add(e);
  });
  auto end2 = bus.Subscribe("x:y", other.AsHandler());
  for (int i = 1; i <= 3; ++i) bus.Publish(Ev("x:y", i));
  // Event 3 follows 1 and 2 on the same worker, so both errors have been logged by the time it
  // arrives.
  ASSERT_TRUE(c.WaitFor(1));
  ASSERT_TRUE(other.WaitFor(3));
  EXPECT_THAT(c.Seqs(), testing::ElementsAre(3));
  EXPECT_THAT(other.Seqs(), testing::ElementsAre(1, 2, 3));

  const auto errors = rec.WithMessage("eventbus: subscriber panic recovered");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].level, base::Level::Error);
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(errors[0], "event"), "x:y");
  EXPECT_THAT(testsupport::RecordingHandler::AttrText(errors[0], "panic"), testing::HasSubstr("boom"));
  // An int carries no message, so the type's name is looked for instead.
  EXPECT_THAT(testsupport::RecordingHandler::AttrText(errors[1], "panic"), testing::HasSubstr("int"));
  EXPECT_FALSE(testsupport::RecordingHandler::AttrText(errors[0], "stack").empty());
}

TEST(EventBusEnd, TwiceIsHarmlessAndOthersKeepReceiving) {
  Bus bus;
  Collector a, b, c;
  auto end_a = bus.Subscribe("n:v", a.AsHandler());
  auto end_b = bus.Subscribe("n:v", b.AsHandler());
  auto end_c = bus.Subscribe("n:v", c.AsHandler());
  bus.Publish(Ev("n:v", 1));
  // b must have event 1 before it is ended, so that its expected list is exactly 1.
  ASSERT_TRUE(b.WaitFor(1));
  end_b();
  end_b();
  bus.Publish(Ev("n:v", 2));
  ASSERT_TRUE(a.WaitFor(2));
  ASSERT_TRUE(c.WaitFor(2));
  std::this_thread::sleep_for(10ms);  // room for a wrong late delivery to show
  EXPECT_THAT(b.Seqs(), testing::ElementsAre(1));
  EXPECT_THAT(a.Seqs(), testing::ElementsAre(1, 2));
  EXPECT_THAT(c.Seqs(), testing::ElementsAre(1, 2));
}

TEST(EventBusEnd, FromOutsideWaitsForTheRunningHandler) {
  Bus bus;
  Gate gate;
  std::atomic<bool> handler_done{false};
  auto end = bus.Subscribe("n:v", [&](const shared::EventPtr&) {
    gate.Enter();
    // Keeps the handler busy after the gate opens, so end is likely to be called while it still
    // runs. An end that did not wait would then return with handler_done still false.
    std::this_thread::sleep_for(20ms);
    handler_done = true;
  });
  bus.Publish(Ev("n:v"));
  gate.WaitEntered();
  // Has to come before end, which waits for the handler: with the gate shut, neither would return.
  gate.Open();
  end();
  // What the handler captured may be released once end returns.
  EXPECT_TRUE(handler_done.load());
}

TEST(EventBusEnd, HandlerMayEndItselfPublishAndSubscribe) {
  Bus bus;
  Collector self, chained;
  EndFunc self_end;
  EndFunc late_end;
  std::latch subscribed(1);
  self_end = bus.Subscribe("a:b", [&](const shared::EventPtr& e) {
    // Orders the assignment of self_end before the handler's use of it.
    subscribed.wait();
    self.Add(e);
    self_end();  // its own subscription, from its own worker
    self_end();
    // Subscribed before publishing, or event 10 would find no listener.
    late_end = bus.Subscribe("c:d", chained.AsHandler());
    bus.Publish(Ev("c:d", 10));
  });
  subscribed.count_down();
  bus.Publish(Ev("a:b", 1));
  // Event 10 is published after the handler has ended itself, so its arrival shows that event 2
  // will meet an ended subscription and event 11 a live one.
  ASSERT_TRUE(chained.WaitFor(1));
  bus.Publish(Ev("a:b", 2));
  bus.Publish(Ev("c:d", 11));
  ASSERT_TRUE(chained.WaitFor(2));
  EXPECT_THAT(self.Seqs(), testing::ElementsAre(1));
  EXPECT_THAT(chained.Seqs(), testing::ElementsAre(10, 11));
}

TEST(EventBusOrder, EachPublishersEventsArriveInOrderAndNoneVanish) {
  Bus bus;
  constexpr int kPublishers = 4, kEach = 2000;
  std::mutex mu;
  std::map<int, std::vector<int>> named_got, star_got;
  auto record = [&](std::map<int, std::vector<int>>& into) {
    return [&](const shared::EventPtr& e) {
      auto t = std::dynamic_pointer_cast<const TestEvent>(e);
      // One mutex guards both maps, because the two subscriptions record from different workers.
      std::lock_guard lock(mu);
      into[t->publisher].push_back(t->seq);
    };
  };
  auto end1 = bus.Subscribe("o:p", record(named_got));
  auto end2 = bus.Subscribe("*", record(star_got));
  {
    // The jthreads join at the end of this block, so nothing more is published once the counting
    // starts.
    std::vector<std::jthread> pubs;
    for (int p = 0; p < kPublishers; ++p) {
      pubs.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) bus.Publish(Ev("o:p", i, p));
      });
    }
  }
  // Every event is either delivered or counted as dropped.
  const auto total = [&] {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& [p, v] : named_got) n += v.size();
    for (const auto& [p, v] : star_got) n += v.size();
    return n;
  };
  // Two subscriptions, four publishers and 2000 events each make 16000 offers. Publishers may
  // outrun a queue of 256, so losses are allowed but must be counted.
  const std::size_t published = 2u * kPublishers * kEach;
  // Polls up to 2000 times at 10 ms, about 20 seconds, while the workers empty their queues.
  for (int i = 0; i < 2000 && total() + static_cast<std::size_t>(bus.Dropped()) < published; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(total() + static_cast<std::size_t>(bus.Dropped()), published);
  // Taken only after the last call of total, which locks the same mutex.
  std::lock_guard lock(mu);
  for (const auto* got : {&named_got, &star_got}) {
    for (const auto& [p, seqs] : *got) {
      // Sorted allows the gaps that drops leave: 0, 1, 5 passes. In a sorted list duplicates are
      // neighbours, so the next check catches 0, 1, 1.
      EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end())) << "publisher " << p;
      EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "publisher " << p;
    }
  }
}

TEST(EventBusClose, QueuedStillDeliveredNothingNewPublished) {
  Bus bus;
  Gate gate;
  Collector c;
  auto end = bus.Subscribe("k:v", [&](const shared::EventPtr& e) {
    if (Seq(e) == 0) gate.Enter();
    c.Add(e);
  });
  bus.Publish(Ev("k:v", 0));
  gate.WaitEntered();
  bus.Publish(Ev("k:v", 1));
  bus.Publish(Ev("k:v", 2));
  // Events 1 and 2 are queued by now and must still come out; 3 and 4 are published after closing
  // and must reach nobody, not even the late subscription.
  bus.Close();
  bus.Publish(Ev("k:v", 3));
  Collector late;
  auto end_late = bus.Subscribe("k:v", late.AsHandler());  // still registers
  bus.Publish(Ev("k:v", 4));
  gate.Open();
  ASSERT_TRUE(c.WaitFor(3));
  std::this_thread::sleep_for(10ms);  // room for a wrong delivery to show
  EXPECT_THAT(c.Seqs(), testing::ElementsAre(0, 1, 2));
  EXPECT_TRUE(late.Got().empty());
}

TEST(EventBusLifetime, EndAfterBusIsGoneAndDestroyWithPendingEvents) {
  // Declared outside the block: end is called after the bus is destroyed, and the gate must
  // outlive the worker that uses it.
  EndFunc end;
  Gate gate;
  {
    Bus bus;
    end = bus.Subscribe("z:z", [&](const shared::EventPtr&) { gate.Enter(); });
    for (int i = 0; i < 10; ++i) bus.Publish(Ev("z:z", i));
    gate.WaitEntered();
    // The bus's destructor joins the worker, so a gate left shut would hang it.
    gate.Open();
  }  // joins the worker; the queued rest is abandoned
  end();
}

TEST(EventBusConcurrency, ChurnOfSubscribersAndPublishers) {
  Bus bus;
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::vector<std::jthread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, p] {
      // Alternates the names, even i to "c:a" and odd i to "c:b", so both kinds of subscriber
      // below get traffic.
      for (int i = 0; !stop; ++i) bus.Publish(Ev(i % 2 == 0 ? "c:a" : "c:b", i, p));
    });
  }
  for (int s = 0; s < 3; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < 30; ++i) {
        auto end = bus.Subscribe(s == 0 ? "*" : "c:a", [&](const shared::EventPtr&) { ++delivered; });
        std::this_thread::sleep_for(1ms);
        end();
      }
    });
  }
  // Subscriptions that end themselves on their first event while the
  // subscribing thread ends them too.
  threads.emplace_back([&] {
    // Shares the ending function between the subscribing thread and the handler, which may run
    // before Subscribe has returned.
    struct Holder {
      std::mutex mu;
      EndFunc end;
    };
    for (int i = 0; i < 30; ++i) {
      auto holder = std::make_shared<Holder>();
      auto current = [](Holder& h) {
        std::lock_guard lock(h.mu);
        // Copies the function out under the lock so that callers run it unlocked. Ending from
        // outside waits for the handler, and the handler needs this lock to fetch its copy.
        return h.end;
      };
      {
        std::lock_guard lock(holder->mu);
        // Holding the lock across Subscribe makes an early handler wait until end is assigned. The
        // weak pointer keeps the handler from owning the Holder.
        holder->end = bus.Subscribe("c:b", [weak = std::weak_ptr<Holder>(holder), current](const shared::EventPtr&) {
          if (auto h = weak.lock()) {
            if (EndFunc end = current(*h)) end();
          }
        });
      }
      std::this_thread::sleep_for(1ms);
      current(*holder)();
    }
  });
  // Indexes 0 to 2 are the publishers. The subscribing threads finish by themselves and are joined
  // first, while events still flow; only then are the publishers stopped and joined by clear.
  for (std::size_t i = 3; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.clear();
  EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace tovu::eventbus
