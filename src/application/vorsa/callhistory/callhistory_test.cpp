/*
 * Checks the in-memory call history through its public methods, with a fake bus that counts
 * announcements and a test clock that stamps them. Entries are told apart by identifier alone, so
 * expected lists are written as identifiers, newest first. The last test calls the store from
 * inside a subscriber and then from several threads at once.
 */
#include "application/vorsa/callhistory/callhistory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testsupport/fakes.hpp"

namespace tovu::callhistory {
namespace {

using ::testing::ElementsAre;

const base::Context kCtx = base::Context::Background();

// Only the identifier varies between entries; the other fields are fixed values.
history::CallLogEntry Entry(std::string id) {
  history::CallLogInput in;
  in.ID = std::move(id);
  in.Peer = "sip:bob@example.com";
  in.Result = history::Result::Missed;
  in.StartTime = testsupport::FakeClock::DefaultStart();
  return history::NewCallLogEntry(in).value();
}

std::vector<std::string> Ids(const std::vector<history::CallLogEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ID());
  return out;
}

class History : public ::testing::Test {
 protected:
  std::shared_ptr<testsupport::FakeEventBus> bus_ = std::make_shared<testsupport::FakeEventBus>();
  std::shared_ptr<testsupport::TestClock> clock_ = std::make_shared<testsupport::TestClock>();
};

TEST_F(History, KeepsTheNewestUpToItsCapacity) {
  Store store(512, bus_, clock_);
  // Appends e0 to e512, one more than fits, so exactly e0 is pushed out.
  for (int i = 0; i < 513; ++i) ASSERT_TRUE(store.Append(kCtx, Entry(fmt::format("e{}", i))));
  const auto all = store.List(kCtx, 0);
  ASSERT_EQ(all.size(), 512u);
  EXPECT_EQ(all.front().ID(), "e512");
  EXPECT_EQ(all.back().ID(), "e1") << "the first appended entry is gone";
  EXPECT_THAT(Ids(store.List(kCtx, 2)), ElementsAre("e512", "e511"));

  // Also covers the null bus: Append has to skip the announcement and still keep the entry.
  Store tiny(0, nullptr, clock_);
  ASSERT_TRUE(tiny.Append(kCtx, Entry("a")));
  ASSERT_TRUE(tiny.Append(kCtx, Entry("b")));
  EXPECT_THAT(Ids(tiny.List(kCtx, -1)), ElementsAre("b")) << "capacity below 1 counts as 1";
}

TEST_F(History, ListLimitAboveTheCountGivesEverything) {
  Store store(512, bus_, clock_);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(store.Append(kCtx, Entry(id)));
  EXPECT_THAT(Ids(store.List(kCtx, 5)), ElementsAre("c", "b", "a"));
}

TEST_F(History, RepeatedEntriesAreKeptAnnouncedAndDeletedTogether) {
  Store store(512, bus_, clock_);
  for (const char* id : {"x", "y", "x"}) ASSERT_TRUE(store.Append(kCtx, Entry(id)));
  EXPECT_EQ(bus_->Count("history:appended"), 3u);
  const auto last = bus_->Last<history::EventHistoryAppended>();
  EXPECT_EQ(last->Entry.ID(), "x");
  EXPECT_EQ(last->At, clock_->Now());

  ASSERT_TRUE(store.Delete(kCtx, "x"));
  // Deleting an identifier that was never held succeeds too and removes nothing.
  ASSERT_TRUE(store.Delete(kCtx, "never"));
  EXPECT_THAT(Ids(store.List(kCtx, 0)), ElementsAre("y"));
}

TEST_F(History, AnnouncesOutsideItsLock) {
  Store store(4, bus_, clock_);
  std::vector<std::string> seen;
  // The callback calls List while Append is still running. The mutex is not recursive, so
  // publishing under the lock would hang here.
  auto end = bus_->Subscribe("history:appended", [&](const shared::EventPtr&) { seen = Ids(store.List(kCtx, 0)); });
  ASSERT_TRUE(store.Append(kCtx, Entry("a")));
  EXPECT_THAT(seen, ElementsAre("a")) << "a subscriber reading the history does not deadlock";
  // Ended before the threads start: seen has no lock, and callbacks from four threads would race
  // on it.
  end();

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        (void)store.Append(kCtx, Entry(fmt::format("t{}-{}", t, i)));
        (void)store.List(kCtx, 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.List(kCtx, 0).size(), 4u);
  // One append from above plus 4 threads with 100 each.
  EXPECT_EQ(bus_->Count("history:appended"), 401u);
}

}  // namespace
}  // namespace tovu::callhistory
