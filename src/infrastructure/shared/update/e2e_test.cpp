// End to end with real processes: a tiny program (e2e/updtest.cpp) updates
// itself to a second build through the loopback release service, the
// detached relaunch starts the new build once the old one has exited, and a
// crash loop of the new build puts the old one back.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "base/file.hpp"

#include <gtest/gtest.h>

#include "infrastructure/shared/update/testutil_test.hpp"

extern char** environ;

namespace tovu::shared::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 60s;  // a safety net only

// Runs `argv` with `env` added to this environment; answers its wait status,
// or -1 when it could not start or did not end within the limit.
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<std::string> all_env = env;
  for (char** e = environ; *e != nullptr; ++e) all_env.emplace_back(*e);
  std::vector<char*> envp, args;
  for (auto& e : all_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  const auto until = std::chrono::steady_clock::now() + kLimit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Waits until the log holds `line`; answers the log.
std::string WaitForLine(const fs::path& log, const std::string& line) {
  const auto until = std::chrono::steady_clock::now() + kLimit;
  std::string text;
  while (std::chrono::steady_clock::now() < until) {
    text = testsupport::ReadFile(log);
    if (text.find(line) != std::string::npos) return text;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "no line " << line << " in:\n" << text;
  return text;
}

// The lines of `log` that start with `prefix`, in order, first words only.
std::vector<std::string> Lines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < log.size()) {
    const auto eol = log.find('\n', pos);
    const std::string line = log.substr(pos, eol - pos);
    const auto a = line.find(' ');
    const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
    out.push_back(line.substr(0, b));  // "start 2.0.0", "crash 2.0.0", ...
    pos = eol == std::string::npos ? log.size() : eol + 1;
  }
  return out;
}

class EndToEnd : public testutil::ServiceTest {};

TEST_F(EndToEnd, AnUpdateRelaunchesTheNewBuildAndACrashLoopRestoresTheOld) {
  // The builds are large: compared by their digests.
  const std::string old_build = base::ReadFile(TOVU_UPDTEST_OLD).value_or("");
  const std::string new_build = base::ReadFile(TOVU_UPDTEST_NEW).value_or("");
  ASSERT_FALSE(old_build.empty());
  const std::string old_sha = releasetest::Sha256Hex(old_build);
  const std::string new_sha = releasetest::Sha256Hex(new_build);
  ASSERT_NE(old_sha, new_sha);
  const auto sha = [](const fs::path& p) { return release::update::Sha256File(p).value_or("missing"); };

  testsupport::TempDir tmp("update-e2e");
  const fs::path app = tmp / "app/tovu-updtest";
  const fs::path data = tmp / "data";
  fs::create_directories(app.parent_path());
  fs::create_directories(data);
  fs::copy_file(TOVU_UPDTEST_OLD, app);
  ::chmod(app.c_str(), 0755);

  releasetest::Body body;
  body.Version = "2.0.0";
  body.URL = service_.URL("/artifacts/tovu-updtest");
  body.SizeBytes = static_cast<std::int64_t>(new_build.size());
  body.SHA256 = new_sha;
  Serve(body);
  service_.SetArtifact(new_build);

  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::vector<std::string> env = {
      "UPDTEST_DIR=" + data.string(),
      "UPDTEST_ENDPOINT=" + service_.BaseURL(),
      "UPDTEST_KEY=" + signer_.PublicKeyBase64(),
      // The relaunched programs write nowhere a test sees; their sanitizer
      // reports go to files instead.
      fmt::format("ASAN_OPTIONS={}{}log_path={}", asan ? asan : "", asan ? ":" : "", (data / "asan").string()),
  };
  const fs::path log = data / "events.log";
  testsupport::WriteFile(data / "crash-2.0.0", "");

  // 1.0.0 finds 2.0.0, swaps it in and relaunches; the new build may only
  // start once the old one has closed and let go of the instance lock.
  const int updated = RunProgram({app.string(), "update"}, env);
  ASSERT_TRUE(WIFEXITED(updated) && WEXITSTATUS(updated) == 0) << testsupport::ReadFile(log);
  std::string text = WaitForLine(log, "crash 2.0.0");
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"start 1.0.0", "applied 1.0.0", "start 2.0.0", "crash 2.0.0"})) << text;
  EXPECT_EQ(sha(app), new_sha);
  EXPECT_EQ(sha(release::update::BackupPath(app)), old_sha);
  struct stat st {};
  ASSERT_EQ(::stat(app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Two more quick crashing starts: the third start of 2.0.0 restores 1.0.0,
  // which is relaunched once 2.0.0 has ended.
  const int second = RunProgram({app.string()}, env);
  EXPECT_TRUE(WIFSIGNALED(second) && WTERMSIG(second) == SIGABRT) << second;
  const int third = RunProgram({app.string()}, env);
  EXPECT_TRUE(WIFEXITED(third) && WEXITSTATUS(third) == 0) << third;
  text = WaitForLine(log, "ran 1.0.0");
  EXPECT_EQ(Lines(text), (std::vector<std::string>{"start 1.0.0", "applied 1.0.0", "start 2.0.0", "crash 2.0.0",
                                                   "start 2.0.0", "crash 2.0.0", "start 2.0.0", "restored true",
                                                   "start 1.0.0", "ran 1.0.0"}))
      << text;
  EXPECT_EQ(sha(app), old_sha);
  EXPECT_EQ(sha(release::update::SetAsidePath(app)), new_sha);
  EXPECT_FALSE(fs::exists(release::update::BackupPath(app)));

  for (const auto& entry : fs::directory_iterator(data)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("asan")) << testsupport::ReadFile(entry.path());
  }
}

}  // namespace
}  // namespace tovu::shared::update
