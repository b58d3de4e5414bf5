/*
 * Exercises the recordings store: what it loads at construction, the single active recording per
 * call, and the finished list with its saves. A fake repository holds the stored rows and can be
 * told to fail by method name, while a recording log handler captures the warnings the store
 * writes. The concurrency tests at the end count results across threads instead of expecting a
 * particular order.
 */
#include "application/vorsa/callrec/callrec.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/fakes.hpp"

namespace tovu::callrec {
namespace {

using testsupport::FakeClock;
using testsupport::FakeRecordingRepo;
using testsupport::FakeRecordingSink;
using testsupport::RecordingHandler;
using testsupport::TestULID;

// Derives both identifiers from n: Finished(3) is recording TestULID(3) of call TestULID(1003).
// The default path need not exist, because the store checks files only while loading, not in
// AddDone.
recording::Recording Finished(std::uint64_t n, std::string path = "/rec/x.wav", bool failed = false) {
  const auto start = FakeClock::DefaultStart();
  return recording::Recording::Rehydrate(TestULID(n), call::ID(TestULID(1000 + n)), std::move(path), start,
                                         start + std::chrono::seconds(5), 1024, "ab", failed);
}

// The recording carries call TestULID(1000 + n), but the store files it under the identifier given
// to SetActive, so a test may use a different one.
Active ActiveFor(std::uint64_t n) {
  auto rec = recording::Recording::Start(TestULID(n), call::ID(TestULID(1000 + n)), "/rec/a.wav",
                                         FakeClock::DefaultStart());
  EXPECT_TRUE(rec.has_value());
  return Active{*rec, std::make_shared<FakeRecordingSink>("/rec/a.wav")};
}

// Stored recordings whose file is gone are left out, each reported once;
// a failed one stays (its failure is what the list shows of it).
TEST(Store, LoadsTheFinishedListAtConstruction) {
  testsupport::TempDir dir("callrec-test");
  // Only the file's existence is checked, so the content does not matter.
  testsupport::WriteFile(dir / "1.wav", "RIFF");
  testsupport::WriteFile(dir / "2.wav", "RIFF");
  auto repo = std::make_shared<FakeRecordingRepo>();
  repo->Put(Finished(1, (dir / "1.wav").string()));
  repo->Put(Finished(5, (dir / "gone.wav").string()));
  // An empty path counts as missing without a look at the disk.
  repo->Put(Finished(6, ""));
  repo->Put(Finished(2, (dir / "2.wav").string()));
  // This file does not exist either; the row stays because a failed recording is exempt from the
  // file check.
  repo->Put(Finished(7, (dir / "failed.wav").string(), true));
  RecordingHandler missing;
  Store store(repo, missing.Logger());
  auto done = store.Done();
  ASSERT_EQ(done.size(), 3u);
  // The repository's order 1, 5, 6, 2, 7 is kept, less the two dropped rows.
  EXPECT_EQ(done[0].ID(), TestULID(1));
  EXPECT_EQ(done[1].ID(), TestULID(2));
  EXPECT_EQ(done[2].ID(), TestULID(7));
  EXPECT_FALSE(store.ByID(TestULID(5)).has_value());
  auto warned = missing.WithMessage("recording: file missing -- left out of the list");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(RecordingHandler::AttrText(warned[0], "path"), (dir / "gone.wav").string());
  EXPECT_EQ(RecordingHandler::AttrText(warned[1], "recording"), TestULID(6));
  (void)store.Done();
  // Listing again adds no warning, since files are checked at construction alone.
  EXPECT_EQ(missing.Records().size(), 2u);

  auto failing = std::make_shared<FakeRecordingRepo>();
  // A row is present, so the empty list below comes from the failed listing and not from an empty
  // repository.
  failing->Put(Finished(1));
  failing->Fail("List", base::Error("disk gone"));
  RecordingHandler logs;
  EXPECT_TRUE(Store(failing, logs.Logger()).Done().empty());
  EXPECT_EQ(logs.WithMessage("recording: listing stored recordings failed").size(), 1u);

  EXPECT_TRUE(Store(nullptr).Done().empty());
}

TEST(Store, OneActiveRecordingPerCall) {
  Store store(nullptr);
  const call::ID id(TestULID(7));
  EXPECT_FALSE(store.IsActive(id));
  EXPECT_FALSE(store.TakeActive(id).has_value());

  Active first = ActiveFor(1);
  // Copied before the move, which leaves first.Sink empty; it is compared with the sink taken out
  // later.
  auto firstSink = first.Sink;
  EXPECT_TRUE(store.SetActive(id, std::move(first)));
  EXPECT_TRUE(store.IsActive(id));
  // A second recording for the same call changes nothing.
  EXPECT_FALSE(store.SetActive(id, ActiveFor(2)));
  EXPECT_FALSE(store.IsActive(call::ID(TestULID(8))));

  auto taken = store.TakeActive(id);
  ASSERT_TRUE(taken.has_value());
  // Still recording 1 with its own sink: the refused second one replaced neither part.
  EXPECT_EQ(taken->Rec.ID(), TestULID(1));
  EXPECT_EQ(taken->Sink, firstSink);
  EXPECT_FALSE(store.IsActive(id));
  EXPECT_FALSE(store.TakeActive(id).has_value());
}

TEST(Store, AddDoneKeepsAndSavesTheRecording) {
  auto repo = std::make_shared<FakeRecordingRepo>();
  RecordingHandler logs;
  Store store(repo, logs.Logger());
  store.AddDone(Finished(1));
  ASSERT_EQ(store.Done().size(), 1u);
  ASSERT_EQ(repo->Saved().size(), 1u);
  EXPECT_EQ(repo->Saved()[0].ID(), TestULID(1));
  EXPECT_TRUE(logs.Records().empty());
}

TEST(Store, AddDoneWarnsWhenTheSaveFails) {
  auto repo = std::make_shared<FakeRecordingRepo>();
  RecordingHandler logs;
  Store store(repo, logs.Logger());
  repo->Fail("Save", base::Error("database is locked"));
  store.AddDone(Finished(3));

  // The recording stays listed for this run; the failure is reported.
  ASSERT_EQ(store.Done().size(), 1u);
  // Shows that the save really failed, so the entry in Done comes from the store's own list.
  EXPECT_TRUE(repo->Saved().empty());
  auto warned = logs.WithMessage("recording: metadata save failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::Level::Warn);
  EXPECT_EQ(RecordingHandler::AttrText(warned[0], "recording"), TestULID(3));
  // Finished(3) belongs to call 1000 + 3.
  EXPECT_EQ(RecordingHandler::AttrText(warned[0], "call"), TestULID(1003));
  EXPECT_EQ(RecordingHandler::AttrText(warned[0], "err"), "database is locked");
}

TEST(Store, ClearForgetsOnlyTheFinishedList) {
  auto repo = std::make_shared<FakeRecordingRepo>();
  // With saves failing, ByID can only find these recordings in memory, not through the repository.
  repo->Fail("Save", base::Error("database is locked"));
  RecordingHandler logs;
  Store store(repo, logs.Logger());
  store.AddDone(Finished(1));
  store.AddDone(Finished(2));
  // Found even though its save failed; active recordings are not found.
  ASSERT_TRUE(store.ByID(TestULID(2)).has_value());
  EXPECT_EQ(store.ByID(TestULID(2))->CallID().String(), TestULID(1002));
  ASSERT_TRUE(store.SetActive(call::ID(TestULID(1003)), ActiveFor(3)));
  EXPECT_FALSE(store.ByID(TestULID(3)).has_value());

  store.Clear();
  EXPECT_TRUE(store.Done().empty());
  EXPECT_FALSE(store.ByID(TestULID(1)).has_value());
  EXPECT_TRUE(store.IsActive(call::ID(TestULID(1003))));
  auto taken = store.TakeActive(call::ID(TestULID(1003)));
  ASSERT_TRUE(taken.has_value());
  // The usual end of a recording: taken out of the active ones, then added as finished. It also
  // shows that the list accepts entries again after Clear.
  store.AddDone(Finished(3));
  EXPECT_TRUE(store.ByID(TestULID(3)).has_value());
}

// SetActive and TakeActive race on the same calls: every recording that was
// stored is taken exactly once, and no take invents one.
TEST(StoreConcurrency, SetActiveAgainstTakeActive) {
  Store store(nullptr);
  constexpr int kCalls = 4;
  constexpr int kRounds = 2000;
  std::vector<call::ID> ids;
  for (int i = 0; i < kCalls; ++i) ids.emplace_back(TestULID(500 + static_cast<std::uint64_t>(i)));

  std::atomic<int> stored{0};
  std::atomic<int> taken{0};
  // Holds all four threads at the start so that they overlap instead of running one after another.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        // The setter and the taker with the same t walk the calls in the same order, so they meet
        // on the same identifiers; t = 1 begins one call further on. With four calls, t = 0 visits
        // 0, 1, 2, 3 and t = 1 visits 1, 2, 3, 0.
        const call::ID& id = ids[static_cast<std::size_t>((r + t) % kCalls)];
        if (store.SetActive(id, ActiveFor(static_cast<std::uint64_t>(r)))) stored.fetch_add(1);
      }
    });
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        const call::ID& id = ids[static_cast<std::size_t>((r + t) % kCalls)];
        if (auto a = store.TakeActive(id)) {
          // A take must hand over the whole entry, sink included, never a half-moved one.
          EXPECT_NE(a->Sink, nullptr);
          taken.fetch_add(1);
        }
        (void)store.IsActive(id);
      }
    });
  }
  // Has to come before the joins, as the threads spin until it is set.
  go.store(true);
  for (auto& th : threads) th.join();

  // Collects what the takers left behind, at most one recording per call. Without this the two
  // totals could differ by up to four.
  for (const auto& id : ids) {
    if (store.TakeActive(id)) taken.fetch_add(1);
    EXPECT_FALSE(store.IsActive(id));
  }
  // Keeps the equality below from passing as 0 == 0.
  EXPECT_GT(stored.load(), 0);
  EXPECT_EQ(taken.load(), stored.load());
}

TEST(StoreConcurrency, AddDoneFromManyThreadsLosesNothing) {
  auto repo = std::make_shared<FakeRecordingRepo>();
  Store store(repo);
  constexpr int kThreads = 4;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Gives each recording its own number: thread 0 uses 1 to 100, thread 3 uses 301 to 400.
      for (int i = 0; i < kEach; ++i) store.AddDone(Finished(static_cast<std::uint64_t>(t * kEach + i + 1)));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.Done().size(), static_cast<std::size_t>(kThreads * kEach));
  // Saves run outside the store's lock, so the repository is called from several threads at once
  // and must still hold all 400.
  EXPECT_EQ(repo->Saved().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace tovu::callrec
