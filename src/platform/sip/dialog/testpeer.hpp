// Test helpers for the dialog tests: real SIP peers (SIPp, Kamailio) on
// loopback, started by the test and stopped by pid, their output kept in a
// temporary directory; and a stand-in for sending a request outside any
// transaction. Used by the tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "base/error.hpp"
#include "platform/sip/sip.hpp"

extern char** environ;

namespace tovu::platform::sip::dialog::testpeer {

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

// A port free for both UDP and TCP on 127.0.0.1 at the time of asking.
inline std::uint16_t FreePort() {
  asio::io_context io;
  for (int i = 0; i < 50; ++i) {
    asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint16_t port = u.local_endpoint().port();
    asio::error_code ec;
    asio::ip::tcp::acceptor t(io);
    t.open(asio::ip::tcp::v4(), ec);
    if (!ec) t.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  return 0;
}

// True once something accepts TCP connections at 127.0.0.1:port.
inline bool WaitTcp(std::uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    asio::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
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

// Sends a complete request outside any transaction (the ACK of a 2xx): over
// UDP from a socket of its own, over TCP on a connection of its own. Enough
// for loopback peers, which match an ACK by its dialog, not by where it came
// from.
class StatelessSender {
 public:
  base::Status operator()(const Request& req) {
    std::string remote = req.destination;
    if (remote.empty()) {
      Uri target = req.uri;
      if (auto route = req.headers.Get("Route")) {
        auto elems = SplitList(*route);
        if (!elems.empty()) {
          if (auto na = ParseNameAddr(elems.front())) target = na->uri;
        }
      }
      if (target.port == 0) target.port = 5060;
      remote = target.HostPort();
    }
    std::size_t colon = remote.rfind(':');
    if (colon == std::string::npos) return base::Fail(base::Error("no port in " + remote));
    std::string host = remote.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    auto port = static_cast<std::uint16_t>(std::stoi(remote.substr(colon + 1)));
    std::string bytes = Print(req);
    std::lock_guard lock(mu_);
    asio::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return base::Fail(base::Error("bad address " + host));
    if (req.transport == "UDP" || req.transport.empty()) {
      asio::ip::udp::socket s(io_);
      s.open(asio::ip::udp::v4(), ec);
      if (!ec) s.send_to(asio::buffer(bytes), asio::ip::udp::endpoint(addr, port), 0, ec);
    } else {
      // One connection per peer, kept open: some peers take only so many.
      auto& conn = conns_[remote];
      if (!conn) {
        conn = std::make_unique<asio::ip::tcp::socket>(io_);
        conn->connect(asio::ip::tcp::endpoint(addr, port), ec);
      }
      if (!ec) asio::write(*conn, asio::buffer(bytes), ec);
      if (ec) conns_.erase(remote);
      // A request the caller sends next goes on another connection: give
      // the peer time to read this one first.
      if (!ec) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ec) return base::Fail(base::Error("stateless send: " + ec.message()));
    ++sent_;
    return {};
  }
  int Sent() const { return sent_; }

 private:
  std::mutex mu_;
  asio::io_context io_;
  std::map<std::string, std::unique_ptr<asio::ip::tcp::socket>> conns_;
  std::atomic<int> sent_{0};
};

}  // namespace tovu::platform::sip::dialog::testpeer
