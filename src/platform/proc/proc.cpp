#include "platform/proc/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

extern char** environ;

namespace tovu::proc {
namespace {

std::int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// Runs in the helper after fork: only async-signal-safe calls from here on.
[[noreturn]] void HelperBody(const char* exe, char* const argv[], int pidfd, pid_t old_pid, int max_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  // Keep only the standard streams and the process handle (moved to 3):
  // an inherited descriptor, such as the one holding the single-instance
  // lock, would keep the lock alive for the new program to trip over.
  if (pidfd >= 0 && pidfd != 3) {
    ::dup2(pidfd, 3);
    pidfd = 3;
  }
  const int first_closed = pidfd >= 0 ? 4 : 3;
  if (::syscall(SYS_close_range, first_closed, ~0U, 0) != 0) {
    for (int fd = first_closed; fd <= max_fd; ++fd) ::close(fd);
  }

  const std::int64_t until = MonotonicMs() + std::chrono::milliseconds(kRelaunchWait).count();
  for (;;) {
    const std::int64_t left = until - MonotonicMs();
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r != 0 && !(r < 0 && errno == EINTR)) break;  // ended, or cannot wait on it
    } else {
      if (::kill(old_pid, 0) != 0 && errno == ESRCH) break;
      const timespec pause{0, 50'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  ::execve(exe, argv, environ);
  ::_exit(127);
}

}  // namespace

base::Result<std::filesystem::path> Executable() {
  static std::mutex mu;
  static std::filesystem::path cached;
  std::lock_guard lock(mu);
  if (!cached.empty()) return cached;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail(base::Error(fmt::format("proc: executable: {}", ec.message())));
  cached = p;
  return cached;
}

base::Status RelaunchDetached(const std::filesystem::path& exe) {
  // Everything the helper needs is made before fork: after it, a child of a
  // threaded process may only make async-signal-safe calls.
  const std::string path = exe.string();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  const pid_t self = ::getpid();
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, self, 0));
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  const int max_fd = open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 65536;

  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    if (pidfd >= 0) ::close(pidfd);
    return base::Fail(base::Error(fmt::format("proc: relaunch: start helper: {}", std::strerror(err))));
  }
  if (child == 0) {
    // A new session, then one more fork so the helper is no session leader
    // and no child of ours: it outlives us and init reaps it.
    ::setsid();
    const pid_t helper = ::fork();
    if (helper != 0) ::_exit(helper < 0 ? 1 : 0);
    HelperBody(argv[0], argv, pidfd, self, max_fd);
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return base::Fail(base::Error("proc: relaunch: start helper: fork failed"));
  }
  return {};
}

}  // namespace tovu::proc
