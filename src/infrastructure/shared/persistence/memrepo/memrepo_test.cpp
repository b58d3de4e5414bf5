/*
 * Checks the in-memory accounts through their public calls: one live default at a time, deletion
 * that is final, ordered and filtered lists, isolation of stored state from callers' objects, and
 * the default rule under concurrent saves. Each test builds its own repository, so no state passes
 * between them.
 */
#include "infrastructure/shared/persistence/memrepo/memrepo.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "testsupport/fakes.hpp"

namespace tovu::memrepo {
namespace {

using ::testing::ElementsAre;
using shared::port::ErrNotFound;
using testsupport::TestAccount;
using testsupport::TestULID;

const base::Context kCtx = base::Context::Background();

// Reduces a list to its identifiers so that order can be compared. A failed result is reported and
// then read as an empty list, so the helper never dereferences an error.
std::vector<std::string> Ids(const base::Result<std::vector<account::SipAccount>>& accounts) {
  EXPECT_TRUE(accounts.has_value());
  std::vector<std::string> out;
  for (const auto& a : accounts.value_or(std::vector<account::SipAccount>{})) out.push_back(a.ID().String());
  return out;
}

TEST(MemAccounts, OneLiveDefaultOutbound) {
  Accounts repo;
  ASSERT_TRUE(repo.Save(kCtx, TestAccount(1)));
  // Test accounts claim the default outbound role unless told otherwise, so the second one
  // collides with the first.
  auto second = repo.Save(kCtx, TestAccount(2));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(base::Is(second.error(), account::ErrDefaultTaken));
  EXPECT_EQ(second.error().Message(), fmt::format("account {}: {}", TestULID(2), account::ErrDefaultTaken.Text()));
  EXPECT_TRUE(repo.Save(kCtx, TestAccount(1))) << "the default itself saves again";

  ASSERT_TRUE(repo.Delete(kCtx, account::ID(TestULID(1))));
  EXPECT_TRUE(repo.Save(kCtx, TestAccount(2))) << "a deleted default does not block a new one";
}

TEST(MemAccounts, DeletedAccountsNeverComeBack) {
  Accounts repo;
  EXPECT_THAT(Ids(repo.List(kCtx)), ElementsAre());
  ASSERT_TRUE(repo.Save(kCtx, TestAccount(1)));
  ASSERT_TRUE(repo.Delete(kCtx, account::ID(TestULID(1))));
  const std::string gone = fmt::format("account {}: not found", TestULID(1));

  auto again = repo.Save(kCtx, TestAccount(1));
  auto by_id = repo.ByID(kCtx, account::ID(TestULID(1)));
  auto delete_again = repo.Delete(kCtx, account::ID(TestULID(1)));
  auto delete_unknown = repo.Delete(kCtx, account::ID(TestULID(7)));
  // These three failures concern the same identifier and must read alike; the unknown one names
  // identifier 7, so only its kind is checked below.
  for (const base::Error* err : {&again.error(), &by_id.error(), &delete_again.error()}) {
    EXPECT_TRUE(base::Is(*err, ErrNotFound));
    EXPECT_EQ(err->Message(), gone);
  }
  EXPECT_TRUE(base::Is(delete_unknown.error(), ErrNotFound));
  EXPECT_THAT(Ids(repo.List(kCtx)), ElementsAre());
}

TEST(MemAccounts, ListsAreOldestFirstAndAllEnabledSkipsDisabled) {
  Accounts repo;
  ASSERT_TRUE(repo.Save(kCtx, TestAccount(3, [](auto& o) { o.Enabled = false; })));
  // Gives up the default role, otherwise saving account 2 next would be refused.
  ASSERT_TRUE(repo.Save(kCtx, TestAccount(1, [](auto& o) { o.DefaultOutbound = false; })));
  ASSERT_TRUE(repo.Save(kCtx, TestAccount(2)));
  EXPECT_THAT(Ids(repo.List(kCtx)), ElementsAre(TestULID(1), TestULID(2), TestULID(3)));
  EXPECT_THAT(Ids(repo.AllEnabled(kCtx)), ElementsAre(TestULID(1), TestULID(2)));
}

TEST(MemAccounts, StoresAndHandsOutCopies) {
  Accounts repo;
  auto mine = TestAccount(1);
  ASSERT_TRUE(repo.Save(kCtx, mine));
  const auto later = testsupport::FakeClock::DefaultStart() + std::chrono::hours(1);

  // Three objects are changed without saving: the one passed to Save, the one from ByID and the
  // one from List. The stored account must stay enabled through all of them.
  mine.SetEnabled(false, later);  // the caller's object, after saving
  auto got = repo.ByID(kCtx, mine.ID());
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->Enabled());
  got->SetEnabled(false, later);  // a returned object
  auto listed = repo.List(kCtx);
  ASSERT_EQ(listed->size(), 1u);
  (*listed)[0].SetEnabled(false, later);
  EXPECT_THAT(Ids(repo.AllEnabled(kCtx)), ElementsAre(TestULID(1))) << "nothing changed until saved";
  EXPECT_TRUE(got->DrainEvents().size() > 0) << "the copy records its own change";
  // Save drains the events of its copy, so a fresh read has none, although the changed copy above
  // has its own.
  EXPECT_TRUE(repo.ByID(kCtx, mine.ID())->DrainEvents().empty()) << "stored without pending events";

  // Saving the changed copy is what finally makes the change visible.
  ASSERT_TRUE(repo.Save(kCtx, *got));
  EXPECT_THAT(Ids(repo.AllEnabled(kCtx)), ElementsAre());
}

// Eight threads each save a different account claiming the default role. Whichever gets the
// exclusive lock first wins, so seven saves fail and one account is left, in whatever order the
// threads run.
TEST(MemAccounts, ConcurrentUseKeepsOneDefault) {
  Accounts repo;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (std::uint64_t n = 1; n <= 8; ++n) {
    threads.emplace_back([&, n] {
      if (!repo.Save(kCtx, TestAccount(n))) ++taken;
      // Reads overlap the other threads' saves, exercising the shared lock against the exclusive
      // one.
      for (int i = 0; i < 50; ++i) (void)repo.List(kCtx);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 7);
  EXPECT_EQ(Ids(repo.List(kCtx)).size(), 1u);
}

}  // namespace
}  // namespace tovu::memrepo
