/*
 * Exercises the encrypted file store on real files in a temporary folder. The tests look at both
 * sides: what the store returns, and the bytes, modes and presence of the files it leaves. Several
 * open a second store on the same folder, to show that state lives in the files and not in the
 * object. Others damage the files, change the machine id, or write from several threads and
 * processes at once.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/shared/keyring/testutil_test.hpp"

namespace tovu::keyring {
namespace {

namespace fs = std::filesystem;
using shared::port::ErrNotFound;
using testing::HasSubstr;
using testutil::Slurp;
using testutil::Spit;

class FileStoreTest : public testing::Test {
 protected:
  std::unique_ptr<FileStore> Open(std::string_view machine = "machine-a") {
    auto s = FileStore::Open(dir_.path(), machine);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  fs::path Bin() const { return dir_.path() / "secrets.bin"; }
  fs::path Salt() const { return dir_.path() / "secrets.salt"; }

  // GoogleTest builds a new fixture for each test, so each starts in its own folder.
  testutil::TempDir dir_;
};

TEST_F(FileStoreTest, OpeningCreatesOnlyThePrivateSalt) {
  auto store = Open();
  ASSERT_TRUE(store);
  EXPECT_EQ(Slurp(Salt()).size(), 32u);
  EXPECT_EQ(testutil::Mode(Salt()), 0600u);
  EXPECT_FALSE(fs::exists(Bin()));
  EXPECT_EQ(store->Path(), Bin());

  auto got = store->Get("qiv/sip/account/1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
  EXPECT_FALSE(fs::exists(Bin())) << "a read never creates the file";

  // A second opening keeps the salt.
  const std::string salt = Slurp(Salt());
  // The temporary store is destroyed at once; only its effect on the salt file matters.
  ASSERT_TRUE(Open());
  EXPECT_EQ(Slurp(Salt()), salt);
}

TEST_F(FileStoreTest, RoundTripAcrossOpenings) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Put("b", "two"));
  ASSERT_TRUE(store->Put("a", "one"));
  ASSERT_TRUE(store->Put("b", "zwei"));  // replaces
  const std::string big(2561, 'x');      // more than the vault takes
  ASSERT_TRUE(store->Put("big", big));
  EXPECT_EQ(testutil::Mode(Bin()), 0600u);
  EXPECT_FALSE(fs::exists(dir_.path() / "secrets.bin.tmp"));

  // The sealed file is nonce, the compact JSON object sealed, and the tag.
  const std::string plain = R"({"a":"one","b":"zwei","big":")" + big + R"("})";
  // The first two entries take 22 bytes, the start of the third 7, its value 2561 and the closing
  // 2, so 2592; with nonce and tag the file has 2620.
  EXPECT_EQ(Slurp(Bin()).size(), 12 + plain.size() + 16);

  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("a").value_or("?"), "one");
  EXPECT_EQ(again->Get("b").value_or("?"), "zwei");
  EXPECT_EQ(again->Get("big").value_or("?"), big);

  ASSERT_TRUE(again->Delete("a"));
  // This store was opened before the other one deleted the entry, and it notices because each Get
  // reads the file again.
  auto gone = store->Get("a");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));

  // Deleting an absent entry says so and leaves the file alone.
  const std::string before = Slurp(Bin());
  auto del = store->Delete("a");
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(base::Is(del.error(), ErrNotFound));
  EXPECT_EQ(Slurp(Bin()), before);
}

TEST_F(FileStoreTest, EveryWriteDrawsAFreshNonce) {
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Put("k", "secret"));
  const std::string first = Slurp(Bin());
  ASSERT_TRUE(store->Put("k", "secret"));
  const std::string second = Slurp(Bin());
  // The sizes match because the ciphertext is as long as the plain text, so the difference below
  // comes from the nonce and not from the content.
  ASSERT_EQ(first.size(), second.size());
  EXPECT_NE(first.substr(0, 12), second.substr(0, 12));
  EXPECT_NE(first, second);
  // Both versions open to the same entries.
  Spit(Bin(), first);
  // The nonce travels in the file, so an older copy still opens with the same key.
  EXPECT_EQ(store->Get("k").value_or("?"), "secret");
}

// A file that does not open fails every operation and is never overwritten.
TEST_F(FileStoreTest, DamagedFileFailsAndStaysInPlace) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
    const char* want;
  };
  // The sealed file is 12 + 14 + 16 = 42 bytes for {"k":"secret"}, so index 14 lies in the
  // ciphertext. Without its tag it has 26 bytes: 14 follow the nonce, too few for a tag, and the
  // answer is the authentication error. Below 12 bytes Load reports a truncated file before trying
  // to decrypt.
  const Case cases[] = {
      {"nonce changed", [](std::string s) { s[0] ^= 1; return s; }, "keyring fallback: unseal: "},
      {"ciphertext changed", [](std::string s) { s[14] ^= 0x40; return s; }, "keyring fallback: unseal: "},
      {"tag changed", [](std::string s) { s.back() ^= 1; return s; }, "keyring fallback: unseal: "},
      {"tag cut off", [](std::string s) { return s.substr(0, s.size() - 16); }, "keyring fallback: unseal: "},
      {"nonce only", [](std::string s) { return s.substr(0, 12); }, "keyring fallback: unseal: "},
      {"shorter than a nonce", [](std::string s) { return s.substr(0, 11); }, "keyring fallback: sealed file truncated"},
      {"empty", [](std::string) { return std::string(); }, "keyring fallback: sealed file truncated"},
  };
  auto store = Open();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Put("k", "secret"));
  const std::string good = Slurp(Bin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = c.damage(good);
    Spit(Bin(), bad);
    auto got = store->Get("k");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().Message(), HasSubstr(c.want));
    // Damage must not look like a missing entry, or a caller could take the secret as never
    // stored.
    EXPECT_FALSE(base::Is(got.error(), ErrNotFound));
    auto put = store->Put("other", "x");
    ASSERT_FALSE(put.has_value());
    EXPECT_THAT(put.error().Message(), HasSubstr(c.want));
    EXPECT_FALSE(store->Delete("k").has_value());
    EXPECT_EQ(Slurp(Bin()), bad);
  }
}

TEST_F(FileStoreTest, FileSealedOnAnotherMachineDoesNotOpen) {
  auto a = Open("machine-a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Put("k", "secret"));
  const std::string sealed = Slurp(Bin());

  auto b = Open("machine-b");  // same salt, other machine id
  // Opening succeeds because it does not read secrets.bin; the wrong key shows only when Get
  // checks the tag.
  ASSERT_TRUE(b);
  auto got = b->Get("k");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("keyring fallback: unseal: "));
  EXPECT_FALSE(b->Put("k", "mine").has_value());
  EXPECT_EQ(Slurp(Bin()), sealed);

  // An unreadable machine id is the empty text: still a key, just another one.
  auto none = Open("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Get("k").has_value());
}

TEST_F(FileStoreTest, SaltOfTheWrongLengthIsAnErrorNotReplaced) {
  // Empty, one byte short and one byte long: only exactly 32 bytes pass.
  for (std::size_t n : {0u, 31u, 33u}) {
    SCOPED_TRACE(n);
    const std::string salt(n, 's');
    Spit(Salt(), salt);
    auto s = FileStore::Open(dir_.path(), "machine-a");
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().Message(), HasSubstr("keyring fallback: salt: "));
    EXPECT_THAT(s.error().Message(), HasSubstr(Salt().string()));
    EXPECT_EQ(Slurp(Salt()), salt);
  }
}

TEST_F(FileStoreTest, MissingFolderFailsToOpen) {
  auto s = FileStore::Open(dir_.path() / "absent", "machine-a");
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("keyring fallback: "));
}

// Each thread writes its own 10 names through one shared store, so a lost update shows as a
// missing entry among the 40.
TEST_F(FileStoreTest, ThreadsDoNotLoseEachOthersWrites) {
  auto store = Open();
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(store->Put("t" + std::to_string(t) + "/" + std::to_string(i), "v"));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(store->Get("t" + std::to_string(t) + "/" + std::to_string(i)));
  }
}

// Two processes writing at once take turns on the advisory lock, so neither
// overwrites the other's entries with a stale copy.
TEST_F(FileStoreTest, ProcessesDoNotLoseEachOthersWrites) {
  constexpr int kWriters = 3;
  constexpr int kEach = 15;
  ASSERT_TRUE(Open());  // the salt exists before the children start
  std::vector<pid_t> kids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child opens its own store and reports only through its exit status. It leaves by
      // _exit, so it does not return into the test or run its teardown.
      auto s = FileStore::Open(dir_.path(), "machine-a");
      int failed = s ? 0 : 1;
      for (int i = 0; s && i < kEach; ++i) {
        if (!(*s)->Put("w" + std::to_string(w) + "/" + std::to_string(i), "v")) ++failed;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    // Waiting for each child first means all writes are finished before the entries are counted.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = Open();
  ASSERT_TRUE(store);
  int present = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kEach; ++i) present += store->Get("w" + std::to_string(w) + "/" + std::to_string(i)) ? 1 : 0;
  }
  // All 3 * 15 = 45 names are distinct, so a smaller count means that one process saved over
  // another's entry.
  EXPECT_EQ(present, kWriters * kEach);
}

}  // namespace
}  // namespace tovu::keyring
