// Drives shell_testhost (main.cpp beside this file) from a test or a
// benchmark: starts it on a headless desktop with a control socket as its
// descriptor 3, sends commands and waits for their answers and for the
// host's own reports. One JSON object per line each way:
//   -> {"id": 1, "cmd": "js", "body": "return 1 + 1"}
//   <- {"id": 1, "ok": true, "value": 2}
//   <- {"type": "op", "op": "Snapshot", "t": <steady clock, ns>}
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktoptest/desktoptest.hpp"

namespace tovu::shell::testhost {

using Json = nlohmann::json;

// The environment of the host on the desktop: no compositing (no GPU), the
// toolkit's and the web engine's files in the desktop's folder, and leak
// checking that leaves the libraries' own allocations alone (suppressions
// in the lab folder).
inline std::vector<std::string> HostEnv(const desktoptest::Desktop& d, const std::filesystem::path& lab) {
  std::vector<std::string> env = d.Env();
  const std::string home = (d.Dir() / "home").string();
  std::filesystem::create_directories(home);
  env.insert(env.end(), {"WEBKIT_DISABLE_COMPOSITING_MODE=1", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                         "XDG_CACHE_HOME=" + home + "/cache", "XDG_CONFIG_HOME=" + home + "/config",
                         "LSAN_OPTIONS=suppressions=" + (lab / "lsan.supp").string() + ":print_suppressions=0"});
  return env;
}

class Client {
 public:
  // nullptr, with the reason, when the host does not start. extraEnv
  // ("NAME=value") is added to the host's environment.
  static std::unique_ptr<Client> Start(const desktoptest::Desktop& d, const std::string& program,
                                       const std::filesystem::path& lab, const std::vector<std::string>& args,
                                       const std::filesystem::path& output, std::string* whyNot,
                                       const std::vector<std::string>& extraEnv = {}) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      *whyNot = "socketpair failed";
      return nullptr;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::unique_ptr<Client> c(new Client());
    c->fd_ = fds[0];
    std::vector<std::string> env = HostEnv(d, lab);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    c->proc_ = std::make_unique<desktoptest::Process>(argv, env, output, fds[1]);
    ::close(fds[1]);
    if (!c->proc_->Started()) {
      *whyNot = "the test host did not start";
      return nullptr;
    }
    c->reader_ = std::thread([raw = c.get()] { raw->Read(); });
    return c;
  }

  ~Client() {
    ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
    proc_.reset();
  }

  // Sends a command and waits for its answer ({"ok": false, "error":
  // "no answer"} when none comes in time).
  Json Request(Json cmd, std::chrono::seconds limit = desktoptest::kDeadline) {
    std::unique_lock lock(mu_);
    const int id = ++nextID_;
    cmd["id"] = id;
    const std::string line = cmd.dump() + "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return Json{{"ok", false}, {"error", "the host is gone"}};
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    Json answer;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if ((*it)["id"] == id) {
          answer = std::move(*it);
          answers_.erase(it);
          return true;
        }
      }
      return closed_;
    });
    if (answer.is_null()) return Json{{"ok", false}, {"error", "no answer"}};
    return answer;
  }

  // The first report of the host (in arrival order) that matches, waiting
  // for it if it has not come yet; taken out of the reports.
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& match,
                              std::chrono::seconds limit = desktoptest::kDeadline) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto it = reports_.begin(); it != reports_.end(); ++it) {
        if (match(*it)) {
          found = std::move(*it);
          reports_.erase(it);
          return true;
        }
      }
      return closed_;
    });
    return found;
  }
  std::optional<Json> WaitForType(std::string_view type, std::chrono::seconds limit = desktoptest::kDeadline) {
    return WaitFor([&](const Json& j) { return j.value("type", "") == type; }, limit);
  }

  desktoptest::Process& Process() { return *proc_; }

 private:
  Client() = default;

  void Read() {
    std::string buf;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        Json j = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard lock(mu_);
        (j.contains("id") ? answers_ : reports_).push_back(std::move(j));
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  int fd_ = -1;
  std::unique_ptr<desktoptest::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  int nextID_ = 0;
  std::deque<Json> answers_;
  std::deque<Json> reports_;
  bool closed_ = false;
};

}  // namespace tovu::shell::testhost
