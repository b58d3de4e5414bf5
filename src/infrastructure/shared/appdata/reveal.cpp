#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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

base::Status StartDetached(const std::vector<std::string>& argv) {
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

  // Two forks: the middle child starts a session and ends at once, so the
  // program is nobody's child here and never becomes a zombie of ours.
  const pid_t middle = ::fork();
  if (middle < 0) return base::Fail(base::Errorf("start {}: fork: {}", base::Quote(argv[0]), std::strerror(errno)));
  if (middle == 0) {
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int err = errno;
        (void)!::write(p[1], &err, sizeof err);
      }
      ::_exit(0);
    }
    ::dup2(devnull.get(), 0);
    ::dup2(devnull.get(), 1);
    ::dup2(devnull.get(), 2);
    ::execve(program->c_str(), args.data(), environ);
    const int err = errno;  // the pipe closes on a successful exec, else it says why
    (void)!::write(p[1], &err, sizeof err);
    ::_exit(127);
  }
  status_write.Reset();
  int wstatus = 0;
  while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(status_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    return base::Fail(base::Errorf("start {}: {}", base::Quote(argv[0]), std::strerror(child_errno)));
  }
  return {};
}

void RevealFolder(const std::filesystem::path& dir, const base::Logger& log, const ProcessStarter& start) {
  if (auto st = start({"xdg-open", dir.string()}); !st) {
    log.Warn("open folder failed", {{"dir", dir.string()}, {"err", st.error()}});
  }
}

std::function<void()> FolderOpener(std::filesystem::path dir, base::Logger log, ProcessStarter start) {
  return [dir = std::move(dir), log = std::move(log), start = std::move(start)] { RevealFolder(dir, log, start); };
}

}  // namespace tovu::appdata
