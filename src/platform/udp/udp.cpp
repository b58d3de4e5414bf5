/*
 * Holds IPv4 and IPv6 addresses as values and wraps an IPv4 datagram socket whose blocking receive
 * can be interrupted. Socket::Bind parses the address and pairs the socket with an eventfd;
 * RecvFrom polls both, and Interrupt writes to the eventfd to end the wait. A Socket owns both
 * descriptors, a move hands them over, and -1 marks one that is not held.
 */
#include "platform/udp/udp.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/format.hpp"

namespace tovu::udp {
namespace {

// Takes the error number as an argument because a close or other call after the failure may
// overwrite errno.
base::Error Sys(std::string_view what, int err) {
  return base::Error(fmt::format("udp: {}: {}", what, std::strerror(err)));
}

// The IPv4 address of a v4 or v4-mapped v6 address, if it is one.
bool V4Of(const sockaddr_storage& ss, in_addr& out) {
  if (ss.ss_family == AF_INET) {
    out = reinterpret_cast<const sockaddr_in&>(ss).sin_addr;
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      std::memcpy(&out, a6.s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

}  // namespace

base::Result<Addr> Addr::Parse(std::string_view ip, std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise. It does no name
  // lookup, so "localhost" is refused.
  const std::string s(ip);
  Addr a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.ss_);
  if (inet_pton(AF_INET, s.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len_ = sizeof(sockaddr_in);
    return a;
  }
  // The IPv6 attempt starts from zeroed storage, which also leaves flow information and scope at
  // 0.
  a.ss_ = {};
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.ss_);
  if (inet_pton(AF_INET6, s.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len_ = sizeof(sockaddr_in6);
    return a;
  }
  return base::Fail(base::Error(fmt::format("udp: not a numeric ip address: {}", base::Quote(ip))));
}

// Null, a zero or oversized length, or another address family gives a default Addr instead of an
// error.
Addr Addr::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Addr a;
  if (sa && len > 0 && len <= static_cast<socklen_t>(sizeof a.ss_) &&
      (sa->sa_family == AF_INET || sa->sa_family == AF_INET6)) {
    std::memcpy(&a.ss_, sa, len);
    a.len_ = len;
  }
  return a;
}

std::string Addr::IP() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss_.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss_).sin_addr, buf, sizeof buf);
  } else if (ss_.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss_).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::uint16_t Addr::Port() const {
  if (ss_.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss_).sin_port);
  if (ss_.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss_).sin6_port);
  return 0;
}

// Changes a copy; an address of neither family comes back unchanged.
Addr Addr::WithPort(std::uint16_t port) const {
  Addr a = *this;
  if (ss_.ss_family == AF_INET) reinterpret_cast<sockaddr_in&>(a.ss_).sin_port = htons(port);
  if (ss_.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6&>(a.ss_).sin6_port = htons(port);
  return a;
}

std::string Addr::String() const {
  if (Empty()) return "";
  // The brackets keep the port apart from the address's own colons, as in [::1]:5004.
  if (ss_.ss_family == AF_INET6) return fmt::format("[{}]:{}", IP(), Port());
  return fmt::format("{}:{}", IP(), Port());
}

bool Addr::operator==(const Addr& o) const {
  if (Empty() || o.Empty()) return Empty() && o.Empty();
  if (Port() != o.Port()) return false;
  in_addr a{}, b{};
  const bool av4 = V4Of(ss_, a), bv4 = V4Of(o.ss_, b);
  if (av4 || bv4) return av4 && bv4 && a.s_addr == b.s_addr;
  // Both sides are plain IPv6 here, since V4Of has caught the IPv4 and mapped ones.
  const auto& x = reinterpret_cast<const sockaddr_in6&>(ss_).sin6_addr;
  const auto& y = reinterpret_cast<const sockaddr_in6&>(o.ss_).sin6_addr;
  return std::memcmp(&x, &y, sizeof x) == 0;
}

base::Result<Socket> Socket::Bind(std::string_view ip, std::uint16_t port) {
  auto addr = Addr::Parse(ip, port);
  if (!addr) return base::Fail(addr.error());
  // Parse also accepts IPv6, but the socket below is AF_INET.
  if (addr->Sockaddr()->sa_family != AF_INET) return base::Fail(base::Error("udp: only IPv4 is bound"));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(Sys("socket", errno));
  if (::bind(fd, addr->Sockaddr(), addr->Len()) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(Sys(fmt::format("bind {}", addr->String()), err));
  }
  // Non-blocking, so the write in Interrupt cannot stall its caller. No Socket owns fd yet, so a
  // failure here has to close it.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(Sys("eventfd", err));
  }
  return Socket(fd, wake);
}

Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), wake_(std::exchange(o.wake_, -1)) {}
Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-move would close the descriptors it is meant to keep.
  if (this != &o) {
    CloseFds();
    fd_ = std::exchange(o.fd_, -1);
    wake_ = std::exchange(o.wake_, -1);
  }
  return *this;
}
Socket::~Socket() { CloseFds(); }

void Socket::CloseFds() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
  fd_ = wake_ = -1;
}

// After a bind to port 0 this tells which port the kernel chose.
base::Result<Addr> Socket::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return base::Fail(Sys("getsockname", errno));
  return Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
}

// Does not wait for buffer space: a full send buffer gives ErrWouldBlock and the datagram is not
// sent.
base::Status Socket::SendTo(std::span<const std::uint8_t> data, const Addr& to) const {
  if (fd_ < 0) return base::Fail(ErrClosed);
  if (to.Empty()) return base::Fail(base::Error("udp: send to an empty address"));
  const ssize_t n = ::sendto(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.Sockaddr(), to.Len());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Fail(ErrWouldBlock);
    return base::Fail(Sys("sendto", errno));
  }
  return {};
}

base::Result<Datagram> Socket::RecvFrom(std::span<std::uint8_t> buf) const {
  if (fd_ < 0) return base::Fail(ErrClosed);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(Sys("poll", errno));
    }
    // Tested before the socket, so an interrupt wins over queued datagrams. The eventfd is never
    // read and stays readable, so later calls return ErrClosed too.
    if (fds[1].revents != 0) return base::Fail(ErrClosed);
    if (fds[0].revents == 0) continue;
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &ss;
    msg.msg_namelen = sizeof ss;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      // A datagram can be gone after poll reported it, for instance dropped for a bad checksum, so
      // the wait starts again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return base::Fail(Sys("recvmsg", errno));
    }
    Datagram d;
    // Zero is a valid empty datagram, not an end of stream. A 1500-byte datagram read into 1000
    // bytes gives Len 1000 with Truncated set.
    d.Len = static_cast<std::size_t>(n);
    d.From = Addr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
    d.Truncated = (msg.msg_flags & MSG_TRUNC) != 0;
    return d;
  }
}

void Socket::Interrupt() const {
  if (wake_ < 0) return;
  const std::uint64_t one = 1;
  // The write can be refused when the counter is full, but the eventfd is then already readable
  // and the wake-up stands.
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
}

// Sets the whole TOS byte, with DSCP in the upper six bits: DSCP 46 is passed as 184.
base::Status Socket::SetTos(int tos) const {
  if (::setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return base::Fail(Sys("set IP_TOS", errno));
  return {};
}

}  // namespace tovu::udp
