// Plain sockets on loopback that speak SIP text, for tests that send what no
// well-behaved stack would: refused messages, floods, peers that never read.
// Used by the tests only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sip/ua/testpeer.hpp"

namespace tovu::platform::sip::rawpeer {

using testpeer::Loopback;

inline std::uint16_t LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// True when fd becomes readable within `wait`.
inline bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

class Udp {
 public:
  Udp() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = LocalPort(fd_);
  }
  ~Udp() { ::close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  std::uint16_t Port() const { return port_; }
  void Send(std::uint16_t to, std::string_view bytes) const {
    sockaddr_in a = Loopback(to);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  std::optional<std::string> Receive(std::chrono::milliseconds wait) const {
    if (!Readable(fd_, wait)) return std::nullopt;
    std::string buf(70000, '\0');
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class Tcp {
 public:
  explicit Tcp(std::uint16_t to) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(to);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    port_ = LocalPort(fd_);
  }
  ~Tcp() { ::close(fd_); }
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  bool Connected() const { return connected_; }
  std::uint16_t Port() const { return port_; }
  int Fd() const { return fd_; }
  bool Send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next message (framed by its Content-Length), nullopt when none
  // comes within `wait` or the peer closed.
  std::optional<std::string> Receive(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (auto m = Take()) return m;
      if (!Readable(fd_, Left(until))) return std::nullopt;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True once the peer has closed the connection (within `wait`).
  bool Closed(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      if (!Readable(fd_, Left(until))) return false;
      char buf[8192];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
      in_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  // What is left of a wait, at least a look (0 ms) at what is there now.
  static std::chrono::milliseconds Left(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
  }

  std::optional<std::string> Take() {
    std::size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::size_t length = 0;
    for (std::string_view key : {"\r\nContent-Length:", "\r\nl:"}) {
      std::size_t at = in_.find(key);
      if (at != std::string::npos && at < end) length = std::stoul(in_.substr(at + key.size()));
    }
    if (in_.size() < end + 4 + length) return std::nullopt;
    std::string msg = in_.substr(0, end + 4 + length);
    in_.erase(0, msg.size());
    return msg;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::uint16_t port_ = 0;
  std::string in_;
};

}  // namespace tovu::platform::sip::rawpeer
