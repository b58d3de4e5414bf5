// Test helpers for running real SIP peers (SIPp, Kamailio) on loopback:
// started by the test, stopped by pid, their output kept in a temporary
// directory; Kamailio from a configuration template, with a test CA for
// its TLS listener. Used by the tests only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.hpp"

extern char** environ;

namespace tovu::platform::sip::testpeer {

// The full path of a program in PATH or the sbin directories, if any.
inline std::optional<std::string> Find(const std::string& name) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::filesystem::path p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// A fresh directory under the system's temporary directory, removed when
// the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovu-sip-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A context that ends after d; its cancel function is kept for the life of
// the process, so a test never has to hold it.
inline base::Context Within(std::chrono::milliseconds d) {
  static std::mutex mu;
  static std::vector<base::CancelFunc> keep;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), d);
  std::lock_guard lock(mu);
  keep.push_back(cancel);
  return ctx;
}

// A socket descriptor, closed when the object goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

inline sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A socket of `type` bound to 127.0.0.1:port, or an empty Fd.
inline Fd BindLoopback(int type, std::uint16_t port) {
  Fd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!s) return s;
  sockaddr_in a = Loopback(port);
  if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

// A TCP connection to 127.0.0.1:port, or an empty Fd.
inline Fd ConnectTcp(std::uint16_t port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return s;
  sockaddr_in a = Loopback(port);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return Fd();
  return s;
}

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
inline std::uint16_t FreePort() {
  for (int i = 0; i < 50; ++i) {
    Fd u = BindLoopback(SOCK_DGRAM, 0);
    if (!u) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(u.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    const std::uint16_t port = ntohs(a.sin_port);
    if (BindLoopback(SOCK_STREAM, port)) return port;
  }
  return 0;
}

// The first of `count` consecutive ports free for UDP and TCP on 127.0.0.1
// at the time of asking, taken below the range the kernel hands out to
// outgoing connections: a peer that binds more than the port it is given
// (baresip takes the next one for TLS, and an RTP range) would otherwise
// race every connection opened meanwhile for them. 0 when none is found.
inline std::uint16_t FreePortRun(int count) {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  constexpr int kFloor = 10000;
  if (count < 1 || low - kFloor <= count) return 0;
  std::minstd_rand pick(static_cast<unsigned>(::getpid()) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = kFloor + static_cast<int>(pick() % static_cast<unsigned>(low - kFloor - count));
    bool free = true;
    for (int p = first; free && p < first + count; ++p) {
      const auto port = static_cast<std::uint16_t>(p);
      free = BindLoopback(SOCK_DGRAM, port) && BindLoopback(SOCK_STREAM, port);
    }
    if (free) return static_cast<std::uint16_t>(first);
  }
  return 0;
}

// True once something accepts TCP connections at 127.0.0.1:port.
inline bool WaitTcp(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ConnectTcp(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// True once something holds UDP port 127.0.0.1:port (binding it fails).
inline bool WaitUdp(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!BindLoopback(SOCK_DGRAM, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child process with its output in a log file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::filesystem::path& log,
          const std::filesystem::path& cwd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }

  // The exit code, or -1 when it had to be killed after `limit`.
  int Wait(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() >= until) {
        Stop();
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  // SIGTERM, then SIGKILL after two seconds; reaps the child.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end (bounded), for small tools such as openssl.
inline int Run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Process p(argv, cwd / "run.log", cwd);
  if (!p.Started()) return -1;
  return p.Wait(limit);
}

// A test CA and a server certificate it issued for 127.0.0.1 and
// localhost (P-256), written to dir as ca-cert.pem, server-key.pem and
// server-cert.pem. Empty when done, else why not.
inline std::string MakeServerCert(const std::filesystem::path& dir) {
  auto openssl = Find("openssl");
  if (!openssl) return "openssl is not installed";
  WriteFile(dir / "server-ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  const std::vector<std::vector<std::string>> steps = {
      {*openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
       "-subj", "/CN=Tovu Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign", "-keyout", "ca-key.pem", "-out", "ca-cert.pem"},
      {*openssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
       "-keyout", "server-key.pem", "-out", "server.csr"},
      {*openssl, "x509", "-req", "-in", "server.csr", "-CA", "ca-cert.pem", "-CAkey", "ca-key.pem",
       "-CAcreateserial", "-days", "2", "-out", "server-cert.pem", "-extfile", "server-ext.cnf"},
  };
  for (const auto& step : steps) {
    if (Run(step, dir) != 0) return "openssl failed: " + ReadFile(dir / "run.log");
  }
  return {};
}

// Kamailio in the foreground in its own temporary directory, stopped by pid
// when the object goes. Its configuration is a template in which @PORT@
// (UDP and TCP), @TLS_PORT@ and @DIR@ (the directory) are filled in.
class Kamailio {
 public:
  Kamailio() = default;
  Kamailio(const Kamailio&) = delete;
  Kamailio& operator=(const Kamailio&) = delete;
  ~Kamailio() { Stop(); }

  // Starts it from the template at `config` (and, for a TLS listener, the
  // tls module's template at `tls_config`, with a server certificate from
  // MakeServerCert) and waits until it accepts TCP connections. Empty when
  // it runs, else why not.
  std::string Start(const std::filesystem::path& config, const std::filesystem::path& tls_config = {}) {
    auto kamailio = Find("kamailio");
    if (!kamailio) return "kamailio is not installed";
    const auto& d = dir_.path();
    port_ = FreePort();
    if (!tls_config.empty()) {
      if (auto failure = MakeServerCert(d); !failure.empty()) return failure;
      do {
        tls_port_ = FreePort();
      } while (tls_port_ == port_);
    }
    auto fill = [&](std::string text) {
      text = Replace(std::move(text), "@TLS_PORT@", std::to_string(tls_port_));
      text = Replace(std::move(text), "@PORT@", std::to_string(port_));
      return Replace(std::move(text), "@DIR@", d.string());
    };
    WriteFile(d / "kamailio.cfg", fill(ReadFile(config)));
    if (!tls_config.empty()) WriteFile(d / "tls.cfg", fill(ReadFile(tls_config)));
    std::filesystem::create_directories(d / "run");
    process_ = std::make_unique<Process>(
        std::vector<std::string>{*kamailio, "-f", (d / "kamailio.cfg").string(), "-DD", "-E", "-m", "64", "-M", "8",
                                 "-Y", (d / "run").string(), "-P", (d / "run" / "kamailio.pid").string()},
        d / "kamailio.log", d);
    const auto limit = std::chrono::seconds(10);
    if (!process_->Started() || !WaitTcp(port_, limit) || (tls_port_ != 0 && !WaitTcp(tls_port_, limit))) {
      Stop();
      return "kamailio did not start: " + Log();
    }
    return {};
  }

  void Stop() {
    if (process_) process_->Stop();
    process_.reset();
  }

  std::uint16_t Port() const { return port_; }
  std::uint16_t TlsPort() const { return tls_port_; }
  const std::filesystem::path& Dir() const { return dir_.path(); }
  // The test CA that issued the TLS listener's certificate (PEM).
  std::string CaPem() const { return ReadFile(dir_.path() / "ca-cert.pem"); }
  std::string Log() const { return ReadFile(dir_.path() / "kamailio.log"); }

  // The location table as kamcmd prints it (the configuration must load
  // ctl with its socket in @DIR@/kamailio_ctl); empty without kamcmd.
  std::string Bindings() const {
    auto kamcmd = Find("kamcmd");
    if (!kamcmd) return {};
    const std::filesystem::path out = dir_.path() / "ul.txt";
    Process p({*kamcmd, "-s", "unix:" + (dir_.path() / "kamailio_ctl").string(), "ul.dump"}, out, dir_.path());
    p.Wait(std::chrono::seconds(10));
    return ReadFile(out);
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace tovu::platform::sip::testpeer
