// The vault against a real Secret Service: gnome-keyring on a private D-Bus
// session bus, started by the test (lab/secret-service.sh under
// dbus-run-session) with a throwaway, unlocked keyring in a temporary home,
// and stopped by its process id. Skipped where either program is missing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/shared/keyring/keyring.hpp"
#include "infrastructure/shared/keyring/testutil_test.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::keyring {
namespace {

namespace fs = std::filesystem;
using shared::port::ErrNotFound;

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    if (::access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Without any session bus the probe fails at once (no hang) and the file
// fallback takes over. Run in a child process: GLib keeps its first session
// bus connection for the life of a process. Declared before the suite below
// so that this process has not connected to a bus yet when it forks.
TEST(SecretServiceVault, NoSessionBusFallsBackToTheFile) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "GLib is not built for ThreadSanitizer";
#endif
  testutil::TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::create_directories(dir.path() / "data");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
    testsupport::RecordingHandler log;
    auto got = NewAuto(dir.path() / "data", log.Logger());
    const auto recs = log.Records();
    const bool warned = recs.size() == 1 && !testsupport::RecordingHandler::AttrText(recs[0], "err").empty();
    const bool ok = got.fallback && warned && got.store->Put("k", "v") && got.store->Get("k").value_or("") == "v";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(fs::exists(dir.path() / "data" / "secrets.bin"));
}

// The session bus with its keyring; every test of the suite shares it, since
// the process keeps one connection to the session bus.
class SecretServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(__SANITIZE_THREAD__)
    // GLib's D-Bus worker thread is not instrumented, so ThreadSanitizer
    // reports its hand-offs as races; these tests run in the other builds.
    skip_ = "GLib is not built for ThreadSanitizer";
    return;
#endif
    if (!OnPath("dbus-run-session") || !OnPath("gnome-keyring-daemon")) {
      skip_ = "dbus-run-session or gnome-keyring-daemon is not installed";
      return;
    }
    home_ = new testutil::TempDir();
    const fs::path h = home_->path();
    for (const char* d : {"data", "config", "run"}) fs::create_directories(h / d);
    fs::permissions(h / "run", fs::perms::owner_all, fs::perm_options::replace);

    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const std::string script = fs::path(TOVU_KEYRING_LAB_DIR) / "secret-service.sh";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("HOME", h.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (h / "data").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (h / "config").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (h / "run").c_str(), 1);
      ::unsetenv("DISPLAY");
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // The first line is the bus address, printed once the keyring is unlocked.
    std::string address;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(out[0]);
    if (address.rfind("unix:", 0) != 0) {
      skip_ = "the private Secret Service did not start";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    vault_ = new std::shared_ptr<Vault>(SecretServiceVault(std::chrono::seconds(10)));
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      ::close(stdin_);  // the script ends, and dbus-run-session with it
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 100 && !ended; ++i) {
        ended = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) ::usleep(50'000);
      }
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = 0;
    }
    delete vault_;
    vault_ = nullptr;
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  Vault& vault() { return **vault_; }

  static inline std::string skip_;
  static inline pid_t pid_ = 0;
  static inline int stdin_ = -1;
  static inline testutil::TempDir* home_ = nullptr;
  static inline std::shared_ptr<Vault>* vault_ = nullptr;
};

TEST_F(SecretServiceTest, StoresReadsAndDeletesASecret) {
  Store store(*vault_);
  const std::string ref = "qiv/sip/account/01HZXKQ4Y7R2VJ3M8N5P6T9W0A";
  ASSERT_TRUE(store.Put(ref, "s3cret pässword")) << "";
  EXPECT_EQ(store.Get(ref).value_or("?"), "s3cret pässword");
  ASSERT_TRUE(store.Put(ref, "changed"));
  EXPECT_EQ(store.Get(ref).value_or("?"), "changed");

  // The same entry name under the legacy service is another entry.
  EXPECT_TRUE(base::Is(vault().Get(kLegacyService, ref).error(), ErrSecretNotFound));

  ASSERT_TRUE(store.Delete(ref));
  auto get = store.Get(ref);
  ASSERT_FALSE(get.has_value());
  EXPECT_TRUE(base::Is(get.error(), ErrNotFound)) << get.error().Message();
  auto del = store.Delete(ref);
  ASSERT_FALSE(del.has_value());
  EXPECT_TRUE(base::Is(del.error(), ErrNotFound)) << del.error().Message();
}

TEST_F(SecretServiceTest, RefusesSecretsOverTheVaultLimit) {
  Store store(*vault_);
  const std::string limit(kMaxSecretBytes, 'x');
  ASSERT_TRUE(store.Put("big", limit));
  EXPECT_EQ(store.Get("big").value_or("?"), limit);

  auto put = store.Put("big", limit + "x");
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().Message(), "data passed to Set was too big");
  EXPECT_EQ(store.Get("big").value_or("?"), limit);
  ASSERT_TRUE(store.Delete("big"));
}

TEST_F(SecretServiceTest, NewAutoChoosesTheVaultAndLeavesNoProbe) {
  testsupport::RecordingHandler log;
  testutil::TempDir data;
  auto got = NewAuto(*vault_, data.path(), log.Logger());
  EXPECT_FALSE(got.fallback);
  EXPECT_EQ(got.where, Where::kVault);
  EXPECT_TRUE(log.Records().empty());
  EXPECT_TRUE(base::Is(vault().Get(kService, kProbeEntry).error(), ErrSecretNotFound));
  EXPECT_FALSE(fs::exists(data.path() / "secrets.salt"));
}

TEST_F(SecretServiceTest, MigratesALegacyEntry) {
  ASSERT_TRUE(vault().Set(kLegacyService, "alpha/dev", "lab-pass"));
  EXPECT_EQ(MigrateLegacy(vault(), {"alpha/dev", "qiv-tovu-phone/mcp-bearer"}), 1);
  EXPECT_EQ(vault().Get(kService, "alpha/dev").value_or("?"), "lab-pass");
  EXPECT_TRUE(base::Is(vault().Get(kLegacyService, "alpha/dev").error(), ErrSecretNotFound));
  ASSERT_TRUE(vault().Delete(kService, "alpha/dev"));
}

}  // namespace
}  // namespace tovu::keyring
