/*
 * Checks how published events are numbered, kept and handed to a polling reader, and when that
 * reader is told to resync. One test publishes through the fixture's bus and overflows the ring.
 * Another uses the real bus and blocks its worker inside an event, so that the bus itself has to
 * drop events before the pump sees them. The lookup of an event's call identifier is tested
 * directly.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/vorsa/account/account.hpp"
#include "domain/vorsa/media/media.hpp"
#include "infrastructure/presentation/agent/internal.hpp"
#include "infrastructure/presentation/agent/testutil_test.hpp"
#include "infrastructure/shared/eventbus/eventbus.hpp"

namespace tovu::agent::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> Seqs(const PollOut& p) {
  std::vector<std::uint64_t> out;
  for (const EventRec& e : p.Events) out.push_back(e.Seq);
  return out;
}

// Both ends are included, and a start above the end gives an empty list: Range(301, 300) stands
// for "no events".
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST_F(AgentFixture, PumpSequenceCursorAndRingOverflow) {
  Commands& c = Make();
  const PollOut none = c.PollEvents(0);
  EXPECT_EQ(none.Cursor, 0u);
  EXPECT_TRUE(none.Events.empty());
  EXPECT_FALSE(none.Resync);
  EXPECT_EQ(ToJson(none).dump(), R"({"cursor":0,"events":[]})");

  const call::ID id(ts::TestULID(7));
  const auto t0 = f.Clock->Now();
  // A time 1.25 s after the start shows that fractions are kept without trailing zeros:
  // 03:04:06.25Z.
  f.Bus->Publish(std::make_shared<call::EventCallRinging>(id, t0 + 1250ms));
  f.Bus->Publish(std::make_shared<media::EventQualityStatsUpdated>(media::ID(), id, media::QualityStats{}, t0));
  auto stats = std::make_shared<call::EventCallQualityStats>();
  stats->CallID = id;
  f.Bus->Publish(stats);
  f.Bus->Publish(std::make_shared<account::EventAccountCreated>(account::ID(ts::TestULID(1)), t0));
  const PollOut two = c.PollEvents(0);
  ASSERT_EQ(two.Events.size(), 2u);  // quality stats neither recorded nor numbered
  EXPECT_EQ(ToJson(two).dump(),
            R"({"cursor":2,"events":[{"seq":1,"name":"call:ringing","callId":")" + id.String() +
                R"(","at":"2026-01-02T03:04:06.25Z"},{"seq":2,"name":"account:created","at":"2026-01-02T03:04:05Z"}]})");

  // With the two events above this makes 300. The ring keeps 256 of them, numbers 45 to 300.
  for (int i = 0; i < 298; ++i) f.Bus->Publish(std::make_shared<call::EventCallAnswered>(id, t0));
  struct Case {
    std::uint64_t since;
    std::uint64_t first;
    bool resync;
  };
  // The oldest record is 45, so a reader at 44 has missed nothing, while one at 43 or 10 has lost
  // at least number 44. Zero is a fresh start and never resyncs. At 300, and at 5000, which was
  // never handed out, there is nothing to return.
  for (const Case& tc : {Case{10, 45, true}, Case{0, 45, false}, Case{44, 45, false}, Case{43, 45, true},
                         Case{299, 300, false}, Case{300, 301, false}, Case{5000, 301, false}}) {
    SCOPED_TRACE(tc.since);
    const PollOut p = c.PollEvents(tc.since);
    EXPECT_EQ(p.Cursor, 300u);
    EXPECT_EQ(Seqs(p), Range(tc.first, 300));
    EXPECT_EQ(p.Resync, tc.resync);
  }
}

TEST(AgentEventCallID, CallEventsCarryItOthersDoNot) {
  const call::ID id("01KCALL0000000000000000000");
  const auto at = std::chrono::system_clock::time_point{};
  // A call event with no identifier set still counts as a call event, so the result is an empty
  // string and not nullopt.
  EXPECT_EQ(EventCallID(call::EventCallEnded{}), "");
  EXPECT_EQ(EventCallID(call::EventCallHeld(id, at)), id.String());
  EXPECT_EQ(EventCallID(call::EventDtmfReceived(id, U'5', at)), id.String());
  EXPECT_EQ(EventCallID(recording::EventRecordingStarted("r", id, "/tmp/x.wav", at)), id.String());
  EXPECT_EQ(EventCallID(account::EventAccountCreated(account::ID("a"), at)), std::nullopt);
  // This type belongs to the call domain but is not among the types EventCallID looks for.
  EXPECT_EQ(EventCallID(call::EventCallRejectedByPolicy{}), std::nullopt);
}

// An event whose time the pump reads on the bus's worker: the first one
// holds the worker there until released, so the subscription's queue fills.
struct HeldEvent final : shared::DomainEvent {
  // Shared by the test and the event, since the two meet on different threads. "entered" tells the
  // test that the worker has arrived; "open" lets the worker go on.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  explicit HeldEvent(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
  std::string_view EventName() const override { return "test:held"; }
  // Record reads the time before it takes the pump's lock, so a worker held here does not block
  // polling.
  std::chrono::system_clock::time_point OccurredAt() const override {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->open; });
    return {};
  }
  std::shared_ptr<Gate> gate;
};

// Events the bus dropped before the pump saw them are not silently lost:
// a poll whose cursor lies before the gap asks for a resync.
TEST_F(AgentFixture, PumpReportsEventsTheBusDropped) {
  auto bus = std::make_shared<eventbus::Bus>(f.Log());
  // Replaced before Make, so that the commands subscribe to this bus.
  d.Bus = bus;
  Commands& c = Make();
  auto first = std::make_shared<HeldEvent::Gate>();
  auto last = std::make_shared<HeldEvent::Gate>();
  last->open = true;  // only tells when the pump reached it
  bus->Publish(std::make_shared<HeldEvent>(first));
  {
    std::unique_lock lock(first->mu);
    // Waits until the worker has taken the first event off the queue; otherwise that event could
    // still fill a place and change the number dropped. The time limit turns a stuck worker into a
    // failed test instead of an endless wait.
    ASSERT_TRUE(first->cv.wait_for(lock, 20s, [&] { return first->entered; }));
  }
  const call::ID id(ts::TestULID(3));
  for (int i = 0; i < 300; ++i) bus->Publish(std::make_shared<call::EventCallAnswered>(id, f.Clock->Now()));
  bus->Publish(std::make_shared<HeldEvent>(last));
  {
    // Changed under the lock, so the worker cannot check the old value and then miss the wake-up.
    std::lock_guard lock(first->mu);
    first->open = true;
  }
  first->cv.notify_all();
  {
    std::unique_lock lock(last->mu);
    ASSERT_TRUE(last->cv.wait_for(lock, 20s, [&] { return last->entered; }));
  }
  // Everything before the last event has been recorded by now.
  const PollOut before = c.PollEvents(1);  // seen: the held event only
  // The held event got number 1 and the loss a later one, so a reader at 1 is behind the gap. A
  // fresh reader and one at the current cursor are not.
  EXPECT_TRUE(before.Resync);
  EXPECT_EQ(c.PollEvents(0).Resync, false);
  EXPECT_EQ(c.PollEvents(before.Cursor).Resync, false);
  // 301 events were published behind the held one and 256 of them got through, which leaves 45.
  EXPECT_EQ(bus->Dropped(), 45);
}

}  // namespace
}  // namespace tovu::agent::testing
