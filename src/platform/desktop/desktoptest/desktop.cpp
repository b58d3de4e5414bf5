// The headless desktop: processes stopped by pid, Xvfb, a private session
// bus, children that run on them, and the main loop inside such a child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/desktop/desktoptest/desktoptest.hpp"

// Starts an X server and a session bus as child processes and lets programs or test code run
// against them. Desktop::Start launches each server through Process and waits for the one line it
// writes to descriptor 3, which becomes the display name or the bus address. Env turns those into
// "NAME=value" entries, which Run passes to a new program and InChild applies inside a forked copy
// of the test. InLoop goes one step further and starts a MainLoop in that copy before calling the
// body. Waits on children are bounded by deadlines, after which the child is killed.
extern char** environ;

namespace tovu::desktoptest {

namespace fs = std::filesystem;

namespace {

using SteadyClock = std::chrono::steady_clock;

// An entry without "=" is its own name: find gives npos, and substr then takes the whole text.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment with `overrides` applied ("NAME=" removes).
std::vector<std::string> MergedEnv(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // Names are compared whole, so an override of "PATH" leaves "PATHEXT" alone. An inherited
    // variable is dropped even when its override is empty, which is how removal works.
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const std::string& o) { return EnvName(o) == EnvName(kv); });
    if (!replaced) out.emplace_back(kv);
  }
  for (auto o = overrides.begin(); o != overrides.end(); ++o) {
    // A later entry of the same name wins.
    const bool later =
        std::any_of(o + 1, overrides.end(), [&](const std::string& l) { return EnvName(l) == EnvName(*o); });
    // The 1 stands for the "=". "A=1" has size 3 > 2 and is kept; "A=" has size 2 and adds
    // nothing. Of "A=1", "A=2" only the second survives.
    if (!later && o->size() > EnvName(*o).size() + 1) out.push_back(*o);
  }
  return out;
}

// Reads one line from fd (without its line end), waiting until `until`.
std::optional<std::string> ReadLine(int fd, SteadyClock::time_point until) {
  std::string line;
  while (true) {
    // The cast drops fractions, so less than a millisecond left counts as expired. Recomputing it
    // on each round keeps the total wait bounded however slowly the bytes arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c = 0;
    // One byte at a time, so nothing after the line end is taken from the descriptor.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a line end gives nullopt; a partial line is discarded.
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// A file that cannot be opened reads as empty text, so error messages built from a log need no
// check of their own.
std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string RandomHex(std::size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(in.get());
    // High half first: byte 0xAF becomes "af", so the result has twice as many characters as
    // bytes.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The exit code of a finished wait status, 128 + signal when killed by one.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// Waits for pid until `until`; the exit code, or nullopt when still running.
std::optional<int> WaitUntil(pid_t pid, SteadyClock::time_point until) {
  while (true) {
    int status = 0;
    // WNOHANG makes this a poll, and it comes before the deadline check: an `until` already past
    // still collects a child that has ended.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return ExitCode(status);
    // No such child to wait for, for instance because it was already collected. The -1 is a value,
    // so callers take the child as ended, unlike nullopt.
    if (r < 0 && errno != EINTR) return -1;
    if (SteadyClock::now() >= until) return std::nullopt;
    // A child's end is not a descriptor to wait on; look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

// ---------------------------------------------------------------- processes

std::optional<std::string> FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      // Joining an absolute name discards dir, so a full path is tested as it stands.
      const fs::path p = fs::path(dir) / name;
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    // The last entry has no colon after it. Empty entries, as in "/usr/bin::/bin", are skipped
    // above and not taken as the current folder.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output,
                 int fd3) {
  // When the program is not found, pid_ stays -1 and Started() is false. A failing execve is
  // different: the process did start, and Wait reports 127.
  auto program = FindProgram(argv.at(0));
  if (!program) return;
  // Everything the child needs is ready before the fork: between fork and
  // exec only async-signal-safe calls are allowed.
  const std::vector<std::string> envs = MergedEnv(env);
  // These arrays hold bare pointers into program, argv and envs, which must stay alive and
  // unchanged until the child has called execve.
  std::vector<char*> a;
  std::vector<char*> e;
  a.push_back(program->data());
  for (std::size_t i = 1; i < argv.size(); ++i) a.push_back(const_cast<char*>(argv[i].c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Appending lets several processes share one log, as both xauth calls do. The close-on-exec flag
  // stays on this descriptor; the copies made by dup2 lack it and survive the exec.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    return;
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Ends with the test even when the test crashes before stopping it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come any more; a changed
    // parent id reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Its own process group, so that a terminal's signals reach only the test.
    ::setpgid(0, 0);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // dup2 onto the same number does nothing and would leave close-on-exec set, so a descriptor
    // that already is 3 has its flag cleared instead.
    if (fd3 == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (fd3 >= 0) {
      ::dup2(fd3, 3);  // the copy is not closed on exec
    }
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(in);
  ::close(out);
}

Process::~Process() { Stop(); }

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  auto code = WaitUntil(pid_, SteadyClock::now() + limit);
  // The id is forgotten once the child is collected, because the system may reuse it and a later
  // Stop would signal a stranger. After a timeout it is kept, so Wait can be called again.
  if (code) pid_ = -1;
  return code;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // SIGKILL cannot be ignored, so the wait after it needs no limit. It also collects the child,
  // which would otherwise remain a zombie.
  if (!WaitUntil(pid_, SteadyClock::now() + std::chrono::seconds(2))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// Signal 0 only checks that the target exists; EPERM means it exists but belongs to someone else.
// Ids of 0 and below are excluded because kill reads them as process groups.
bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

namespace {

// Starts a server that writes one line to its descriptor 3 once it serves
// (Xvfb's display number, dbus-daemon's address); that line, or nullopt.
std::optional<std::string> StartAnnouncing(const std::vector<std::string>& argv, const fs::path& log,
                                           SteadyClock::time_point until, std::unique_ptr<Process>* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  *out = std::make_unique<Process>(argv, std::vector<std::string>{}, log, fds[1]);
  ::close(fds[1]);
  // The write end is closed on this side by now, so a server that dies before announcing itself
  // gives end of file at once and does not use up the deadline.
  auto line = ReadLine(fds[0], until);
  ::close(fds[0]);
  if (!(*out)->Started() || !line || line->empty()) return std::nullopt;
  return line;
}

}  // namespace

// ---------------------------------------------------------------- Desktop

std::unique_ptr<Desktop> Desktop::Start(Options options, std::string* whyNot) {
  for (const char* program : {"Xvfb", "xauth", "dbus-daemon"}) {
    const bool needed = std::string_view(program) == "dbus-daemon" ? options.Bus : options.X;
    if (needed && !FindProgram(program)) {
      *whyNot = std::string(program) + " is not installed";
      return nullptr;
    }
  }
  // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "tovu-desktop-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *whyNot = "cannot make a folder for the desktop";
    return nullptr;
  }
  // From here on, an early return destroys d, which stops whatever already runs and removes the
  // folder. Log texts must therefore be read into whyNot before returning.
  std::unique_ptr<Desktop> d(new Desktop());
  d->dir_ = tmpl;
  fs::create_directories(d->dir_ / "run");
  fs::permissions(d->dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  // One deadline shared by the announcements of both servers; the xauth calls have limits of their
  // own.
  const auto until = SteadyClock::now() + kDeadline;

  if (options.X) {
    // A cookie of our own: the server admits only clients that know it.
    const std::string cookie = RandomHex(16);
    const std::string auth = (d->dir_ / "xauthority").string();
    const fs::path log = d->dir_ / "xauth.log";
    // The server reads this file at its start, before its display number is known, so the cookie
    // is first filed under a provisional ":0".
    Process add({"xauth", "-f", auth, "add", ":0", ".", cookie}, {}, log);
    if (add.Wait(kDeadline).value_or(-1) != 0) {
      *whyNot = "xauth failed: " + ReadWhole(log);
      return nullptr;
    }
    // Xvfb picks a free display itself and writes its number once it accepts clients.
    auto number = StartAnnouncing(
        {"Xvfb", "-displayfd", "3", "-auth", auth, "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
        d->dir_ / "xvfb.log", until, &d->x_);
    if (!number) {
      *whyNot = "Xvfb did not start: " + ReadWhole(d->dir_ / "xvfb.log");
      return nullptr;
    }
    d->display_ = ":" + *number;
    // Clients look up the cookie by display, so it is added again under the real name: for number
    // "7" that is ":7".
    Process named({"xauth", "-f", auth, "add", d->display_, ".", cookie}, {}, log);
    if (named.Wait(kDeadline).value_or(-1) != 0) {
      *whyNot = "xauth failed: " + ReadWhole(log);
      return nullptr;
    }
  }

  if (options.Bus) {
    // No service folders: nothing is started on demand, so every service on
    // the bus is one the test started.
    std::ofstream(d->dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n  <keep_umask/>\n"
        << "  <listen>unix:path=" << (d->dir_ / "bus").string() << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    // With --nofork the daemon stays the direct child, so the id held by Process is the one to
    // stop.
    auto address = StartAnnouncing({"dbus-daemon", "--config-file=" + (d->dir_ / "bus.conf").string(), "--nofork",
                                    "--nopidfile", "--print-address=3"},
                                   d->dir_ / "dbus.log", until, &d->dbus_);
    if (!address) {
      *whyNot = "dbus-daemon did not start: " + ReadWhole(d->dir_ / "dbus.log");
      return nullptr;
    }
    d->bus_ = *address;
  }
  return d;
}

Desktop::~Desktop() {
  // The servers go before the folder, since their logs and the bus socket are in it. The error
  // code keeps a failed removal from throwing out of the destructor.
  dbus_.reset();
  x_.reset();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::vector<pid_t> Desktop::Pids() const {
  std::vector<pid_t> out;
  if (x_) out.push_back(x_->Pid());
  if (dbus_) out.push_back(dbus_->Pid());
  return out;
}

std::vector<std::string> Desktop::Env() const {
  // Without X or a bus the matching values are empty, which removes the variables; a program then
  // cannot reach the display or bus of the user running the tests.
  return {
      "DISPLAY=" + display_,
      "XAUTHORITY=" + (display_.empty() ? std::string() : (dir_ / "xauthority").string()),
      "DBUS_SESSION_BUS_ADDRESS=" + bus_,
      "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
      "WAYLAND_DISPLAY=",
      "XDG_SESSION_TYPE=",
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "GIO_USE_VFS=local",
      "GSETTINGS_BACKEND=memory",
  };
}

int Desktop::Run(const std::vector<std::string>& argv, std::string* output) const {
  const fs::path out = dir_ / "run.out";
  std::error_code ec;
  // Process appends, so the output of an earlier Run has to go first.
  fs::remove(out, ec);
  Process p(argv, Env(), out);
  if (!p.Started()) return -1;
  // On a timeout p is still running; the output so far is read, and p's destructor then stops it.
  const auto code = p.Wait(kDeadline);
  if (output != nullptr) *output = ReadWhole(out);
  return code.value_or(-1);
}

std::string Desktop::InChild(const std::function<std::string()>& body) const {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const std::vector<std::string> env = Env();
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // Follows the same rule as MergedEnv: an entry with nothing after "=" unsets the variable.
    for (const auto& kv : env) {
      const std::string name(EnvName(kv));
      if (kv.size() > name.size() + 1) {
        ::setenv(name.c_str(), kv.c_str() + name.size() + 1, 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::string result;
    try {
      result = body();
    } catch (const std::exception& e) {
      result = std::string("exception: ") + e.what();
    }
    std::string_view rest = result;
    while (!rest.empty()) {
      // write may take only part of the text, so the loop sends the remainder until nothing is
      // left.
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // No exit handlers: the libraries the body used are not torn down in
    // a forked child, and leak reports of them would be noise.
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto until = SteadyClock::now() + kDeadline;
  std::string result;
  bool eof = false;
  // The result is drained before the child is waited for: a text larger than the pipe's buffer
  // blocks the child until someone reads it.
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
    } else {
      result.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fds[0]);
  // After end of file the child is about to exit and gets time to do so. Otherwise the wait has
  // already failed, and a zero limit just checks once.
  auto code = WaitUntil(pid, SteadyClock::now() + (eof ? kDeadline : std::chrono::seconds(0)));
  if (!code) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return "the child did not finish in time" + (result.empty() ? std::string() : ": " + result);
  }
  // A crash by signal 11, for example, shows up here as 139, followed by any text that arrived.
  if (*code != 0) return "the child ended with " + std::to_string(*code) + (result.empty() ? "" : ": " + result);
  return result;
}

std::string Desktop::InLoop(const std::function<std::string(MainLoop& loop)>& body) const {
  const bool gtk = !display_.empty();
  // The loop is started inside the child because threads do not survive a fork. It is destroyed
  // when this function returns, so its thread has ended before the result is sent.
  return InChild([&]() -> std::string {
    std::string why;
    auto loop = MainLoop::Start(gtk, &why);
    if (!loop) return why;
    return body(*loop);
  });
}

// ---------------------------------------------------------------- MainLoop

struct MainLoop::State {
  std::thread thread;
  GMainLoop* loop = nullptr;
};

namespace {

struct LoopCall {
  std::function<void()> fn;
  std::promise<void> done;
};

// Runs on the loop's thread. Returning G_SOURCE_REMOVE makes the source fire once, which matters
// because the call it points to is gone after Invoke returns.
gboolean RunLoopCall(gpointer data) {
  auto* call = static_cast<LoopCall*>(data);
  call->fn();
  call->done.set_value();
  return G_SOURCE_REMOVE;
}

}  // namespace

std::unique_ptr<MainLoop> MainLoop::Start(bool gtk, std::string* whyNot) {
  std::unique_ptr<MainLoop> loop(new MainLoop());
  loop->state_ = std::make_shared<State>();
  // The null context means the default one, where g_idle_add also places its sources.
  loop->state_->loop = g_main_loop_new(nullptr, FALSE);
  std::promise<bool> opened;
  auto ok = opened.get_future();
  // GTK is initialised on the thread that then runs the loop, as it expects to be used from one
  // thread. Start blocks on the future until the outcome is known.
  loop->state_->thread = std::thread([&opened, gtk, l = loop->state_->loop] {
    if (gtk && !gtk_init_check(nullptr, nullptr)) {
      opened.set_value(false);
      return;
    }
    opened.set_value(true);
    g_main_loop_run(l);
  });
  if (!ok.get()) {
    loop->state_->thread.join();
    g_main_loop_unref(loop->state_->loop);
    // With the state gone, the destructor returns early and does not post to a loop that never
    // ran.
    loop->state_.reset();
    *whyNot = "GTK cannot open the display";
    return nullptr;
  }
  return loop;
}

MainLoop::~MainLoop() {
  if (!state_) return;
  GMainLoop* l = state_->loop;
  // Quitting from within the loop ensures it is already running; a quit issued before
  // g_main_loop_run would be lost and the join would hang.
  Invoke([l] { g_main_loop_quit(l); });
  state_->thread.join();
  g_main_loop_unref(l);
}

void MainLoop::Invoke(const std::function<void()>& fn) {
  // The call lives on this stack frame, so Invoke must not return before it has run. Calling
  // Invoke from the loop's own thread would block forever, as that thread is the one to run it.
  LoopCall call{fn, {}};
  auto done = call.done.get_future();
  g_idle_add(RunLoopCall, &call);
  done.wait();
}

}  // namespace tovu::desktoptest
