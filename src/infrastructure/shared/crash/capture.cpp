// The crash handlers. Everything that runs in a signal handler here is
// async-signal-safe: no allocation, no locks, no stdio; only write(2) and
// friends on buffers of fixed size. backtrace() is called once when arming,
// so that the unwinder is loaded before a crash needs it.
#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "infrastructure/shared/crash/crash.hpp"

namespace tovu::crash {
namespace {

std::atomic<int> g_crash_fd{-1};
// The thread writing the crash output; 0 while none is.
std::atomic<pid_t> g_writer{0};
constexpr std::size_t kAltStackSize = 256 * 1024;
alignas(64) char g_alt_stack[kAltStackSize];

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Collects one piece of output on the stack and writes it to the crash
// file and to standard error.
class Out {
 public:
  Out& Text(const char* s) {
    while (*s && n_ < sizeof buf_) buf_[n_++] = *s++;
    return *this;
  }
  Out& Text(const char* s, std::size_t len) {
    for (std::size_t i = 0; i < len && n_ < sizeof buf_; ++i) buf_[n_++] = s[i];
    return *this;
  }
  Out& Dec(std::uint64_t v) {
    char tmp[24];
    int i = 0;
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (i > 0 && n_ < sizeof buf_) buf_[n_++] = tmp[--i];
    return *this;
  }
  Out& Hex(std::uintptr_t v) {
    Text("0x");
    char tmp[2 * sizeof v];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v > 0);
    while (i > 0 && n_ < sizeof buf_) buf_[n_++] = tmp[--i];
    return *this;
  }
  void Flush() {
    const int fd = g_crash_fd.load();
    if (fd >= 0) WriteAll(fd, buf_, n_);
    WriteAll(STDERR_FILENO, buf_, n_);
    n_ = 0;
  }

 private:
  char buf_[1024];
  std::size_t n_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV: segmentation violation";
    case SIGBUS: return "SIGBUS: bus error";
    case SIGFPE: return "SIGFPE: arithmetic exception";
    case SIGILL: return "SIGILL: illegal instruction";
    case SIGABRT: return "SIGABRT: abort";
    default: return "unexpected signal";
  }
}

// The first line of a small file, without its line end.
std::size_t ReadSmall(const char* path, char* buf, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  while ((n = ::read(fd, buf, size)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 0;
  for (std::size_t i = 0; i < len; ++i) {
    if (buf[i] == '\n') return i;
  }
  return len;
}

// Each thread of the process with its name, from /proc/self/task.
void WriteThreads() {
  Out out;
  out.Text("\nthreads of the process (id name):\n").Flush();
  const int dir = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[4096];
  while (true) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(entries + off);
      off += e->d_reclen;
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      char path[64] = "/proc/self/task/";
      std::size_t len = std::strlen(path);
      for (const char* c = e->d_name; *c && len < sizeof path - 6; ++c) path[len++] = *c;
      std::memcpy(path + len, "/comm", 6);
      char name[64];
      const std::size_t name_len = ReadSmall(path, name, sizeof name);
      out.Text(e->d_name).Text(" ").Text(name, name_len).Text("\n").Flush();
    }
  }
  ::close(dir);
}

void WriteStack() {
  Out out;
  out.Text("\nstack of the crashing thread:\n").Flush();
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  const int fd = g_crash_fd.load();
  if (fd >= 0) ::backtrace_symbols_fd(frames, n, fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void ResetToDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const pid_t me = ThreadId();
  pid_t idle = 0;
  if (!g_writer.compare_exchange_strong(idle, me)) {
    if (idle != me) {
      // Another thread is writing the crash output and will end the process.
      while (true) ::pause();
    }
    // The handler itself failed: end with the default action at once.
    ResetToDefault(sig);
    ::raise(sig);
    return;
  }
  Out out;
  out.Text("fatal signal ").Dec(static_cast<std::uint64_t>(sig)).Text(" (").Text(SignalName(sig)).Text(")");
  if (info && info->si_code > 0) {
    out.Text(" at address ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  } else if (info) {
    out.Text(" sent by process ").Dec(static_cast<std::uint64_t>(info->si_pid));
  }
  char name[17] = {};
  ::prctl(PR_GET_NAME, name, 0, 0, 0);
  out.Text("\ncrashing thread: ").Dec(static_cast<std::uint64_t>(me)).Text(" \"").Text(name).Text("\"\n").Flush();
  WriteStack();
  WriteThreads();
  // The default action ends the process once this handler returns: a fault
  // happens again, a raised signal is delivered as it is unblocked.
  ResetToDefault(sig);
  ::raise(sig);
}

[[noreturn]] void OnTerminate() {
  Out out;
  if (std::exception_ptr e = std::current_exception()) {
    out.Text("terminate called after an uncaught exception");
    if (const std::type_info* type = abi::__cxa_current_exception_type()) {
      int status = 0;
      char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
      out.Text(" of type ").Text(status == 0 && readable ? readable : type->name());
      std::free(readable);
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.Text(": ").Text(ex.what());
    } catch (...) {
    }
  } else {
    out.Text("terminate called without an active exception");
  }
  out.Text("\n\n").Flush();
  std::abort();
}

}  // namespace

base::Status CrashLog::Install() {
  if (file_ < 0) return {};
  auto fail = [](const char* what) {
    return base::Fail(base::Errorf("platform: install crash file: {}: {}", what, std::strerror(errno)));
  };
  const int fd = ::fcntl(file_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail("dup");
  ::close(std::exchange(file_, -1));

  void* warm[4];
  (void)::backtrace(warm, 4);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  if (::sigaltstack(&ss, nullptr) != 0) {
    ::close(fd);
    return fail("alternate signal stack");
  }
  const int old = g_crash_fd.exchange(fd);
  if (old >= 0) ::close(old);
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(sig, &sa, nullptr) != 0) return fail("signal handler");
  }
  std::set_terminate(OnTerminate);
  return {};
}

}  // namespace tovu::crash
