#include "platform/audio/audiotest/audiotest.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/file.hpp"

extern char** environ;

// PortAudio's start makes ALSA load all its plugins, some of which never free
// what they allocate, and unloads them again at the end. A full unwind finds
// ALSA's own frames under those allocations, so they can be set aside.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libasound.so\n"; }
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
// The sound libraries synchronise in ways ThreadSanitizer cannot see (they
// are not instrumented); what they do inside themselves is not ours to judge.
extern "C" const char* __tsan_default_suppressions() {
  // The called_from_lib entries ignore intercepted calls made by a library itself; the race
  // entries drop reports that have the library in a stack.
  return "called_from_lib:libpulse.so.0\n"
         "called_from_lib:libpulsecommon-16.1.so\n"
         "called_from_lib:libasound.so.2\n"
         "race:libasound_module_pcm_pulse.so\n"
         "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n"
         "race:libasound.so.2\n"
         "race:libportaudio.so.2\n";
}

namespace tovu::audiotest {

// ---------------------------------------------------------------------------
// FakeStream and FakeBackend

bool FakeStream::Started() const {
  std::lock_guard lock(mu_);
  return started_;
}
bool FakeStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Runs the callback once on the calling thread, with mu_ free, so the callback may call Started or
// Closed. Captured input is fitted to the period: with frames 160 and 100 samples given, the last
// 60 are zero; samples beyond 160 are dropped. Without a capture side, `in` is ignored.
std::vector<std::int16_t> FakeStream::Period(int frames, std::span<const std::int16_t> in) {
  std::vector<std::int16_t> out(cfg_.Playback ? static_cast<std::size_t>(frames) : 0);
  std::vector<std::int16_t> cap;
  if (cfg_.Capture) {
    cap.assign(static_cast<std::size_t>(frames), 0);
    std::copy_n(in.begin(), std::min(in.size(), cap.size()), cap.begin());
  }
  cb_(out, cap);
  return out;
}

// The caller's end of a fake stream. It shares the FakeStream with the backend's list, and
// destroying it marks the stream closed without ending the stream's life.
class FakeHandle final : public audio::Stream {
 public:
  FakeHandle(std::shared_ptr<FakeStream> s, std::optional<base::Error> failStart)
      : s_(std::move(s)), failStart_(std::move(failStart)) {}
  ~FakeHandle() override { Close(); }
  base::Status Start() override {
    // The error was copied at Open, so a later FailStart does not reach this handle. A failed
    // start leaves started_ unset.
    if (failStart_) return base::Fail(*failStart_);
    std::lock_guard lock(s_->mu_);
    s_->started_ = true;
    return {};
  }
  void Close() override {
    std::lock_guard lock(s_->mu_);
    s_->closed_ = true;
  }

 private:
  std::shared_ptr<FakeStream> s_;
  std::optional<base::Error> failStart_;
};

void FakeBackend::SetDevices(std::vector<audio::DeviceInfo> capture, std::vector<audio::DeviceInfo> playback) {
  std::lock_guard lock(mu_);
  capture_ = std::move(capture);
  playback_ = std::move(playback);
}
void FakeBackend::FailList(bool capture, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  (capture ? failCapture_ : failPlayback_) = std::move(err);
}
// `after` is how many opens still succeed before the error applies; an empty `err` turns failing
// off.
void FakeBackend::FailOpen(std::optional<base::Error> err, int after) {
  std::lock_guard lock(mu_);
  failOpen_ = std::move(err);
  failOpenAfter_ = after;
}
void FakeBackend::FailStart(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  failStart_ = std::move(err);
}

base::Result<std::vector<audio::DeviceInfo>> FakeBackend::Devices(bool capture) {
  std::lock_guard lock(mu_);
  // Counted before the failure check, so failed listings count too.
  ++listings_;
  if (const auto& f = capture ? failCapture_ : failPlayback_) return base::Fail(*f);
  return capture ? capture_ : playback_;
}

base::Result<std::unique_ptr<audio::Stream>> FakeBackend::Open(const audio::StreamConfig& cfg, audio::Callback cb) {
  std::lock_guard lock(mu_);
  // The count drops only while an error is set. With `after` 2, two opens see 2 and 1 and pass,
  // the third sees 0 and fails, as do later ones. A refused open adds nothing to streams_.
  if (failOpen_ && failOpenAfter_-- <= 0) return base::Fail(*failOpen_);
  auto s = std::make_shared<FakeStream>(cfg, std::move(cb));
  streams_.push_back(s);
  return std::unique_ptr<audio::Stream>(std::make_unique<FakeHandle>(s, failStart_));
}

std::vector<std::shared_ptr<FakeStream>> FakeBackend::Streams() const {
  std::lock_guard lock(mu_);
  return streams_;
}
// Works on a copy of the list, so the backend's lock is already released when each stream's own
// lock is taken.
std::vector<std::shared_ptr<FakeStream>> FakeBackend::OpenStreams() const {
  std::vector<std::shared_ptr<FakeStream>> out;
  for (auto& s : Streams()) {
    if (!s->Closed()) out.push_back(s);
  }
  return out;
}
int FakeBackend::Listings() const {
  std::lock_guard lock(mu_);
  return listings_;
}

// ---------------------------------------------------------------------------
// PrivatePulse

namespace {

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Runs argv with extra environment entries; output to outFile (or /dev/null).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& outFile) {
  std::vector<std::string> envs = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view kv(*e);
    // The name keeps its '=', so an override of HOME= does not also hide a variable such as
    // HOMEDIR=. Inherited variables that the caller overrides are left out.
    const auto name = kv.substr(0, kv.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& s) { return s.starts_with(name); })) {
      envs.emplace_back(kv);
    }
  }
  // These arrays point into the strings of argv and envs, so envs must be complete first: growing
  // it could move them.
  std::vector<char*> a, en;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : envs) en.push_back(const_cast<char*>(s.c_str()));
  en.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Has to follow the opening of descriptor 1, so that errors land in the same file as normal
  // output.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), en.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Returns the exit code, or -1 when the child was ended by a signal or cannot be waited for. An
// interrupted wait is repeated.
int WaitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Returns null with the reason in `whyNot`, which must not be null.
std::unique_ptr<PrivatePulse> PrivatePulse::Start(std::string* whyNot) {
  if (!OnPath("pulseaudio") || !OnPath("pactl")) {
    *whyNot = "pulseaudio or pactl is not installed";
    return nullptr;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovu-pulse-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    *whyNot = "cannot make a runtime folder";
    return nullptr;
  }
  // From here an early return destroys `p`, which stops a server already spawned and removes the
  // folder.
  std::unique_ptr<PrivatePulse> p(new PrivatePulse());
  p->dir_ = tmpl;
  p->server_ = "unix:" + (p->dir_ / "native").string();
  const std::string d = p->dir_.string();
  // Staying in the foreground keeps pid_ the server's own process, which the destructor signals
  // and waits for.
  p->pid_ = Spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                   "--use-pid-file=no", "--log-target=stderr", "--log-level=notice",
                   "--load=module-native-protocol-unix socket=" + d + "/native auth-anonymous=1",
                   "--load=module-null-sink sink_name=tovu_null sink_properties=device.description=TovuNull rate=48000",
                   "--load=module-always-sink"},
                  {"PULSE_RUNTIME_PATH=" + d, "HOME=" + d, "XDG_RUNTIME_DIR=" + d}, d + "/pulse.log");
  if (p->pid_ < 0) {
    *whyNot = "pulseaudio did not start";
    return nullptr;
  }
  bool up = false;
  // Up to 100 tries with 50 ms pauses: about five seconds, plus the time pactl itself takes.
  for (int i = 0; i < 100 && !up; ++i) {
    up = p->Pactl({"info"}) == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!up || p->Pactl({"set-default-sink", "tovu_null"}) != 0 ||
      p->Pactl({"set-default-source", "tovu_null.monitor"}) != 0) {
    *whyNot = "pulseaudio did not answer: " + base::ReadFile(p->dir_ / "pulse.log").value_or("");
    return nullptr;
  }
  if (const char* old = std::getenv("PULSE_SERVER")) p->oldServer_ = old;
  ::setenv("PULSE_SERVER", p->server_.c_str(), 1);
  return p;
}

PrivatePulse::~PrivatePulse() {
  if (oldServer_) {
    ::setenv("PULSE_SERVER", oldServer_->c_str(), 1);
  } else {
    ::unsetenv("PULSE_SERVER");
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and ensures it has stopped using the folder before that is deleted.
    WaitExit(pid_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Returns pactl's exit code, or -1 if it could not be run. Each call overwrites the same output
// file, so calls on one server must not overlap.
int PrivatePulse::Pactl(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string outFile = (dir_ / "pactl.out").string();
  // The address is passed explicitly because Start calls this before it sets PULSE_SERVER for the
  // process.
  const pid_t pid = Spawn(argv, {"PULSE_SERVER=" + server_}, outFile);
  if (pid < 0) return -1;
  const int rc = WaitExit(pid);
  if (out != nullptr) *out = base::ReadFile(outFile).value_or("");
  return rc;
}

}  // namespace tovu::audiotest
