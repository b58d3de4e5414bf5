// Reading and writing one connection, plain or TLS, on a non-blocking
// socket.
#include "infrastructure/presentation/mcp/conn.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tovu::mcp {

// Carries out a connection's handshake, reads and writes as single attempts, through plain socket
// calls or OpenSSL, and reports both in the same Io kinds. TLS results pass through Status, so
// callers see a wanted direction instead of an OpenSSL code. WriteAll is built on Write and adds
// the waiting. The object owns the descriptor and the session, and releases both when destroyed.
Conn::Conn(int fd, ssl_st* ssl) : fd_(fd), ssl_(ssl) {}

Conn::~Conn() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ::close(fd_);
}

Io Conn::Status(int ret, std::size_t n) {
  if (ret == 1) return {Io::Data, n};
  // SSL_get_error also consults the calling thread's error queue, so callers empty it before their
  // TLS call; a leftover entry could turn a plain WantRead into Fail.
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return {Io::WantRead};
    case SSL_ERROR_WANT_WRITE:
      return {Io::WantWrite};
    case SSL_ERROR_ZERO_RETURN:
      return {Io::Eof};
    default:
      ERR_clear_error();
      return {Io::Fail};
  }
}

Io Conn::Handshake() {
  ERR_clear_error();
  return Status(SSL_do_handshake(ssl_), 0);
}

Io Conn::Read(char* buf, std::size_t cap) {
  if (ssl_ == nullptr) return ReadRaw(buf, cap);
  ERR_clear_error();
  std::size_t n = 0;
  const int ret = SSL_read_ex(ssl_, buf, cap, &n);
  return Status(ret, n);
}

Io Conn::ReadRaw(char* buf, std::size_t cap) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return {Io::Data, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::Eof};
    if (errno == EINTR) continue;
    return {errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantRead : Io::Fail};
  }
}

Io Conn::Write(std::string_view data) {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    std::size_t n = 0;
    const int ret = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    return Status(ret, n);
  }
  for (;;) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return {Io::Data, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    return {errno == EAGAIN || errno == EWOULDBLOCK ? Io::WantWrite : Io::Fail};
  }
}

bool Conn::WriteAll(std::string_view data, std::chrono::milliseconds limit) {
  while (!data.empty()) {
    // After WantRead or WantWrite, data is unchanged, so the next turn repeats the write with the
    // same bytes, as OpenSSL expects of a retry.
    const Io r = Write(data);
    if (r.Kind == Io::Data) {
      data.remove_prefix(r.N);
      continue;
    }
    if (r.Kind != Io::WantRead && r.Kind != Io::WantWrite) return false;
    // A TLS write may have to read first, so the poll follows the direction asked for.
    pollfd p{fd_, static_cast<short>(r.Kind == Io::WantRead ? POLLIN : POLLOUT), 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;  // the client stopped reading
  }
  return true;
}

void Conn::CloseWrite() {
  if (ssl_ != nullptr) {
    ERR_clear_error();
    (void)SSL_shutdown(ssl_);  // sends close_notify; its answer is not waited for
    ERR_clear_error();
  }
  ::shutdown(fd_, SHUT_WR);
}

}  // namespace tovu::mcp
