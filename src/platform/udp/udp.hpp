// UDP sockets for the media path: IPv4 datagram sockets whose blocking read
// can be interrupted from another thread, non-blocking sends, the IPv4
// type-of-service option, and an address type under which an IPv4 address
// equals its IPv4-mapped IPv6 form.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovu::udp {

inline const base::Sentinel ErrClosed{"udp: use of closed socket"};
inline const base::Sentinel ErrWouldBlock{"udp: send would block"};

class Addr {
 public:
  Addr() = default;  // empty
  // A numeric IPv4 or IPv6 address and a port.
  static base::Result<Addr> Parse(std::string_view ip, std::uint16_t port);
  static Addr FromSockaddr(const sockaddr* sa, socklen_t len);

  bool Empty() const { return len_ == 0; }
  std::string IP() const;
  std::uint16_t Port() const;
  Addr WithPort(std::uint16_t port) const;
  std::string String() const;  // "ip:port", "[ip6]:port", "" when empty
  const sockaddr* Sockaddr() const { return reinterpret_cast<const sockaddr*>(&ss_); }
  socklen_t Len() const { return len_; }

  // Same port and same IP; an IPv4 address equals its ::ffff: form.
  bool operator==(const Addr& o) const;

 private:
  sockaddr_storage ss_{};
  socklen_t len_ = 0;
};

struct Datagram {
  std::size_t Len = 0;     // bytes copied into the buffer
  Addr From;
  bool Truncated = false;  // the datagram was longer than the buffer
};

class Socket {
 public:
  Socket() = default;
  // An IPv4 socket bound to ip:port (port 0 picks a free one).
  static base::Result<Socket> Bind(std::string_view ip, std::uint16_t port);
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  base::Result<Addr> LocalAddr() const;

  // Never waits: a full send buffer gives ErrWouldBlock.
  base::Status SendTo(std::span<const std::uint8_t> data, const Addr& to) const;
  // Waits for one datagram; after Interrupt (even one that came first) it
  // returns ErrClosed.
  base::Result<Datagram> RecvFrom(std::span<std::uint8_t> buf) const;
  // Wakes a blocked RecvFrom for good. Safe from any thread.
  void Interrupt() const;

  // IP_TOS; errors are returned, never logged.
  base::Status SetTos(int tos) const;

 private:
  Socket(int fd, int wake) : fd_(fd), wake_(wake) {}
  void CloseFds();
  int fd_ = -1;
  int wake_ = -1;  // eventfd that Interrupt makes readable
};

}  // namespace tovu::udp
