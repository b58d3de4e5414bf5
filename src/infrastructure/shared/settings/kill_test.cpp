// A writer killed at any moment leaves settings.json as either the version
// before or the version after the update it was in, never a torn file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "infrastructure/shared/settings/settings.hpp"
#include "infrastructure/shared/settings/testutil_test.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::settings {
namespace {

namespace fs = std::filesystem;
using shared::port::Settings;

constexpr int kUpdates = 1000;

// Update number n: a handful of fields that must agree with each other, and
// enough of them that a write spans several blocks.
void Apply(Settings& s, int n) {
  s.Sip.ListenPort = n;
  s.Sip.User = "user-" + std::to_string(n);
  s.Vorsa.Blocked.assign(200, "sip:blocked-" + std::to_string(n) + "@example.com");
}

// The complete file of update n, as a store writes it.
std::string FileOf(const fs::path& dir, int n) {
  const fs::path p = dir / "expected.json";
  Store store(p);
  EXPECT_TRUE(store.Update(base::Context::Background(), [n](Settings& s) { Apply(s, n); }));
  std::string text = testutil::Slurp(p);
  fs::remove(p);
  return text;
}

TEST(SettingsKill, FileIsAlwaysTheOldOrTheNewVersion) {
  testutil::TempDir dir;
  const fs::path file = dir.path() / "settings.json";
  std::mt19937 rng(20261216);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store store(file);
      for (int n = 1; n <= kUpdates; ++n) {
        if (!store.Update(base::Context::Background(), [n](Settings& s) { Apply(s, n); })) ::_exit(1);
      }
      ::_exit(0);
    }

    // Read alongside the writer: every read must see a whole version.
    testsupport::RecordingHandler log;
    Store reader(file, log.Logger());
    const int kill_after = std::uniform_int_distribution<int>(10, kUpdates / 4)(rng);
    int seen = 0;
    while (seen < kill_after) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the writer ended early";
      if (!fs::exists(file)) continue;  // before the first write
      auto s = reader.Load(base::Context::Background());
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(log.Records().empty()) << "a reader saw a torn file";
      const int n = s->Sip.ListenPort;
      ASSERT_EQ(s->Sip.User, "user-" + std::to_string(n));
      ASSERT_EQ(s->Vorsa.Blocked.size(), 200u);
      seen = n;
      ::usleep(500);  // leave the writer the processor
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(rng));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer finished before it was killed";

    // The file is exactly some complete version written by the writer.
    const std::string text = testutil::Slurp(file);
    auto s = reader.Load(base::Context::Background());
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(log.Records().empty());
    EXPECT_FALSE(fs::exists(dir.path() / "settings.json.bad"));
    const int n = s->Sip.ListenPort;
    EXPECT_GE(n, seen);
    EXPECT_EQ(text, FileOf(dir.path(), n));

    // A leftover temporary file does not stand in the way of the next update.
    EXPECT_TRUE(reader.Update(base::Context::Background(), [](Settings& s) { Apply(s, 0); }));
    EXPECT_EQ(reader.Load(base::Context::Background())->Sip.ListenPort, 0);
  }
}

}  // namespace
}  // namespace tovu::settings
