#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/format.hpp"
#include "infrastructure/shared/appdata/appdata.hpp"

extern char** environ;

namespace tovu::appdata {
namespace {

// The program's path as execve wants it: argv[0] itself when it names a
// path, else the first executable match on PATH.
std::optional<std::string> ResolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() { Reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

}  // namespace

namespace {

// What the children tell the caller through the status pipe.
struct ChildNote {
  int kind;   // kExecFailed: value is errno; kEnded: value is the wait status
  int value;
};
constexpr int kExecFailed = 1;
constexpr int kEnded = 2;

// Starts argv detached (see StartDetached); with a watch above zero it also
// waits up to that long for the program to end and reports a failed end.
base::Status Spawn(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  if (argv.empty() || argv[0].empty()) return base::Fail(base::Error("start: no program given"));
  const auto program = ResolveProgram(argv[0]);
  if (!program) return base::Fail(base::Errorf("start {}: not found on PATH", base::Quote(argv[0])));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // Everything the children need is made before fork: after it, a child of
  // a threaded process may only make async-signal-safe calls.
  OwnedFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int p[2];
  if (devnull.get() < 0 || ::pipe2(p, O_CLOEXEC) != 0) {
    return base::Fail(base::Errorf("start {}: {}", base::Quote(argv[0]), std::strerror(errno)));
  }
  OwnedFd status_read(p[0]);
  OwnedFd status_write(p[1]);
  const long watch_ns = static_cast<long>(std::chrono::nanoseconds(watch).count());

  // Two forks: the middle child starts a session and ends (at once, or once
  // the watch is over), so the program is nobody's child here and never
  // becomes a zombie of ours.
  const pid_t middle = ::fork();
  if (middle < 0) return base::Fail(base::Errorf("start {}: fork: {}", base::Quote(argv[0]), std::strerror(errno)));
  if (middle == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::dup2(devnull.get(), 0);
      ::dup2(devnull.get(), 1);
      ::dup2(devnull.get(), 2);
      ::execve(program->c_str(), args.data(), environ);
      const ChildNote note{kExecFailed, errno};  // the pipe closes on a successful exec, else it says why
      (void)!::write(p[1], &note, sizeof note);
      ::_exit(127);
    }
    if (grandchild < 0) {
      const ChildNote note{kExecFailed, errno};
      (void)!::write(p[1], &note, sizeof note);
      ::_exit(0);
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    while (watch_ns > 0) {
      int wstatus = 0;
      const pid_t r = ::waitpid(grandchild, &wstatus, WNOHANG);
      if (r == grandchild) {
        const ChildNote note{kEnded, wstatus};
        (void)!::write(p[1], &note, sizeof note);
        break;
      }
      if (r < 0 && errno != EINTR) break;
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >= watch_ns) break;
      const timespec tick{0, 10000000};  // 10 ms
      ::nanosleep(&tick, nullptr);
    }
    ::_exit(0);
  }
  status_write.Reset();
  int wstatus = 0;
  while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
  }
  ChildNote note{};
  ssize_t n;
  while ((n = ::read(status_read.get(), &note, sizeof note)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof note)) return {};  // started, and running still or past the watch
  if (note.kind == kExecFailed) {
    return base::Fail(base::Errorf("start {}: {}", base::Quote(argv[0]), std::strerror(note.value)));
  }
  if (WIFEXITED(note.value) && WEXITSTATUS(note.value) != 0) {
    return base::Fail(base::Errorf("{} ended with status {}", base::Quote(argv[0]), WEXITSTATUS(note.value)));
  }
  if (WIFSIGNALED(note.value)) {
    return base::Fail(base::Errorf("{} ended by signal {}", base::Quote(argv[0]), WTERMSIG(note.value)));
  }
  return {};
}

}  // namespace

base::Status StartDetached(const std::vector<std::string>& argv) { return Spawn(argv, std::chrono::milliseconds(0)); }

base::Status StartWatched(const std::vector<std::string>& argv, std::chrono::milliseconds watch) {
  return Spawn(argv, watch);
}

base::Status StartOpener(const std::vector<std::string>& argv) { return Spawn(argv, kOpenerWatch); }

base::Status RevealFolder(const std::filesystem::path& dir, const base::Logger& log, const ProcessStarter& start) {
  auto st = start({"xdg-open", dir.string()});
  if (!st) log.Warn("open folder failed", {{"dir", dir.string()}, {"err", st.error()}});
  return st;
}

std::function<base::Status()> FolderOpener(std::filesystem::path dir, base::Logger log, ProcessStarter start) {
  return [dir = std::move(dir), log = std::move(log), start = std::move(start)] { return RevealFolder(dir, log, start); };
}

}  // namespace tovu::appdata
