// The watchdog really ends a process whose close hangs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/shared/shutdown/shutdown.hpp"
#include "testsupport/testsupport.hpp"

// POSIX leaves this declaration to the program; it hands the test's own environment on to the
// child.
extern char** environ;

namespace tovu::shutdown {
namespace {

TEST(WatchdogProcess, AHangingStepEndsTheProcessWithCode3InTime) {
  testsupport::TempDir tmp;
  const std::string out = (tmp / "out").string();
  std::string program = TOVU_CLOSE_CHILD;
  char* argv[] = {program.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output goes to a file, so its log can be read after it has died and no
  // pipe has to be drained meanwhile.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // A process descriptor becomes readable when the process ends, so poll can wait with a time
  // limit, which waitpid does not offer.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);

  // The limit plus one second for the child to end.
  pollfd p{pidfd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kLimit + std::chrono::seconds(1)).count()));
  ::close(pidfd);
  // A child that is still running is killed first; otherwise the blocking waitpid below might
  // never return. Reaping comes before the check of ready, so a failure leaves no child behind.
  if (ready != 1) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(ready, 1) << "the process was still running a second after the limit";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  std::vector<std::string> lines;
  nlohmann::json error;
  const std::string text = testsupport::ReadFile(out);
  std::size_t start = 0;
  // Only text up to a newline is parsed, so a last line cut short by the exit would be skipped.
  for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    const auto j = nlohmann::json::parse(text.substr(start, end - start));
    lines.push_back(j["msg"].get<std::string>() + (j.contains("step") ? " " + j["step"].get<std::string>() : ""));
    if (j["level"] == "ERROR") error = j;
  }
  // The hanging step has a start but no end, and "sip adapter" never appears because the plan does
  // not get past it.
  EXPECT_EQ(lines, (std::vector<std::string>{"close started", "close step started global shortcuts",
                                            "close step done global shortcuts", "close step started mcp server",
                                            "close step done mcp server", "close step started sip unregister",
                                            "close: the watchdog ends the process sip unregister"}));
  ASSERT_TRUE(error.is_object());
  EXPECT_GE(error["after_ms"].get<int>(), 8000);
  EXPECT_LT(error["after_ms"].get<int>(), 9000);
  EXPECT_LE(error["step_ms"].get<int>(), error["after_ms"].get<int>());
}

}  // namespace
}  // namespace tovu::shutdown
