/*
 * Asks a STUN server over UDP which address and port this host appears under. Discover normalises
 * the server text, opens a connected socket, sends one request with a random transaction
 * identifier and polls until ParseResponse settles on a reply, the time runs out or the caller's
 * context ends. ParseResponse works on bytes alone and needs no network. The identifier ties the
 * halves together: the same value goes into the request, the reply check and the unmasking of an
 * IPv6 address.
 */
#include "infrastructure/vorsa/stun/stun.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/format.hpp"

namespace tovu::stun {
namespace {

using Clock = base::Context::Clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrMapped = 0x0001;
constexpr std::uint16_t kAttrXorMapped = 0x0020;
constexpr std::size_t kHeader = 20;
// A longer datagram is cut to this size by recv; ParseResponse then limits its walk to the bytes
// that arrived.
constexpr std::size_t kReadBuffer = 1280;
constexpr auto kExchangeLimit = 3s;

std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// One address attribute value; nullopt when too short or of unknown family.
std::optional<Mapped> ReadAddress(std::span<const std::uint8_t> v, bool xored, const TransactionId& id) {
  // Eight bytes are the shortest IPv4 value: a lead byte, the family, two for the port and four
  // for the address.
  if (v.size() < 8) return std::nullopt;
  std::uint8_t family = v[1];
  std::uint16_t port = Be16(&v[2]);
  // The port is masked with the upper half of the cookie, 0x2112: 0xBD52 on the wire is 0x9C40,
  // port 40000.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  char text[INET6_ADDRSTRLEN] = {};
  if (family == 1) {
    std::uint8_t a[4];
    for (int i = 0; i < 4; ++i) {
      a[i] = v[4 + i];
      if (xored) a[i] ^= static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
    }
    ::inet_ntop(AF_INET, a, text, sizeof text);
    return Mapped{text, port, true};
  }
  if (family == 2) {
    // An IPv6 value takes 4 + 16 bytes; the check above covered only 8.
    if (v.size() < 20) return std::nullopt;
    std::uint8_t a[16];
    for (int i = 0; i < 16; ++i) {
      a[i] = v[4 + i];
      if (xored) {
        // The mask is the 4 cookie bytes followed by the 12 identifier bytes, so i = 4 uses id[0]
        // and i = 15 uses id[11].
        std::uint8_t mask = i < 4 ? static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i)) : id[i - 4];
        a[i] ^= mask;
      }
    }
    ::inet_ntop(AF_INET6, a, text, sizeof text);
    return Mapped{text, port, false};
  }
  return std::nullopt;
}

// A sentinel, because Discover must tell this failure, which it waits through, from those that end
// the exchange.
inline const base::Sentinel ErrIdMismatch{"stun: transaction id mismatch"};

// Closes a socket on every way out.
struct Fd {
  // Keep this as one local object: a copy would close the same descriptor a second time.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::array<std::uint8_t, 20> BindingRequest(const TransactionId& id) {
  // Zero filling leaves the length in bytes 2 and 3 at 0, as the request carries no attributes.
  std::array<std::uint8_t, 20> m{};
  m[0] = kBindingRequest >> 8;
  m[1] = kBindingRequest & 0xff;
  for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(id.begin(), id.end(), m.begin() + 8);
  return m;
}

base::Result<Mapped> ParseResponse(std::span<const std::uint8_t> data, const TransactionId& id) {
  // Must come first: the fixed offsets read below all lie within these 20 bytes.
  if (data.size() < kHeader) return base::Fail(base::Error("stun: short response"));
  std::uint16_t type = Be16(&data[0]);
  if (type != kBindingSuccess) {
    return base::Fail(base::Error(fmt::format("stun: not a success response (0x{:04x})", type)));
  }
  if (Be32(&data[4]) != kMagicCookie) return base::Fail(base::Error("stun: bad magic cookie"));
  if (!std::equal(id.begin(), id.end(), data.begin() + 8)) return base::Fail(ErrIdMismatch);

  // The smaller of the declared and the received length, so a header that claims too much cannot
  // lead the walk outside the buffer.
  std::size_t length = std::min<std::size_t>(Be16(&data[2]), data.size() - kHeader);
  auto attrs = data.subspan(kHeader, length);
  std::optional<Mapped> mapped, xor_mapped;
  std::size_t pos = 0;
  // The subtraction is unsigned; the break at the loop's end keeps pos from passing the size,
  // where it would wrap to a huge number.
  while (attrs.size() - pos >= 4) {
    std::uint16_t atype = Be16(&attrs[pos]);
    std::size_t alen = Be16(&attrs[pos + 2]);
    if (alen > attrs.size() - pos - 4) break;  // runs past the end
    auto value = attrs.subspan(pos + 4, alen);
    if (atype == kAttrXorMapped) {
      // An unreadable value leaves the earlier result alone, a readable one replaces it.
      if (auto a = ReadAddress(value, true, id)) xor_mapped = a;
    } else if (atype == kAttrMapped) {
      if (auto a = ReadAddress(value, false, id)) mapped = a;
    }
    // The padding of the last attribute may be missing: the walk just ends.
    pos += 4 + ((alen + 3) & ~std::size_t{3});
    // A length of 5 is rounded up to 8, so with its 4-byte header pos grows by 12 and can pass the
    // end.
    if (pos > attrs.size()) break;
  }
  if (xor_mapped) return *xor_mapped;
  if (mapped) return *mapped;
  return base::Fail(base::Error("stun: response carried no mapped address"));
}

std::string ServerAddress(std::string_view server) {
  std::string s(server);
  bool bracketed = !s.empty() && s.front() == '[';
  if (bracketed) {
    // "[v6]" or "[v6]:port"
    if (s.find("]:") != std::string::npos) return s;
    return s + ":" + std::to_string(kDefaultPort);
  }
  // One colon is taken as host:port; several mean IPv6 text, which needs brackets before a port
  // can follow.
  std::size_t colons = std::count(s.begin(), s.end(), ':');
  if (colons == 0) return s + ":" + std::to_string(kDefaultPort);
  if (colons > 1) return "[" + s + "]:" + std::to_string(kDefaultPort);  // a bare IPv6 address
  return s;
}

base::Result<Mapped> Discover(const base::Context& ctx, std::string_view network, std::string_view server) {
  std::string addr = ServerAddress(server);
  std::size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  // getaddrinfo takes 99999 and wraps it to another port: check it here.
  int port_number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (ec != std::errc() || end != port.data() + port.size() || port_number < 1 || port_number > 65535) {
    return base::Fail(base::Error(fmt::format("stun: dial {}: invalid port {}", addr, base::Quote(port))));
  }

  addrinfo hints{};
  // Any other network name leaves the family to the resolver. Only the first address it returns is
  // tried.
  hints.ai_family = network == "udp6" ? AF_INET6 : (network == "udp4" ? AF_INET : AF_UNSPEC);
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0 || !res) {
    return base::Fail(base::Error(fmt::format("stun: dial {}: {}", addr, rc ? ::gai_strerror(rc) : "no address")));
  }
  Fd sock;
  sock.fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  // A connected socket only receives datagrams from the server's address.
  if (sock.fd < 0 || ::connect(sock.fd, res->ai_addr, res->ai_addrlen) != 0) {
    // Saved before freeaddrinfo and close, which may change errno.
    int err = errno;
    ::freeaddrinfo(res);
    return base::Fail(base::Error(fmt::format("stun: dial {}: {}", addr, std::strerror(err))));
  }
  ::freeaddrinfo(res);

  Clock::time_point deadline = Clock::now() + kExchangeLimit;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;

  TransactionId id;
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    return base::Fail(base::Error("stun: transaction id: random source failed"));
  }
  auto request = BindingRequest(id);
  if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return base::Fail(base::Error(fmt::format("stun: write: {}", std::strerror(errno))));
  }

  std::array<std::uint8_t, kReadBuffer> buf;
  // Only selects the error reported at the time limit: replies with a foreign identifier came, or
  // none at all.
  bool foreign_seen = false;
  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(base::Wrap("stun: read", *err));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) {
      if (foreign_seen) return base::Fail(ErrIdMismatch);
      return base::Fail(base::Error("stun: read: i/o timeout"));
    }
    pollfd p{sock.fd, POLLIN, 0};
    // Slices of at most 50 ms bring the loop back to ctx.Err(), so a cancelled call ends soon and
    // not at the deadline.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 50ms).count()));
    if (rc < 0 && errno != EINTR) return base::Fail(base::Error(fmt::format("stun: read: {}", std::strerror(errno))));
    if (rc <= 0) continue;
    ssize_t n = ::recv(sock.fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(base::Error(fmt::format("stun: read: {}", std::strerror(errno))));
    }
    auto parsed = ParseResponse(std::span(buf.data(), static_cast<std::size_t>(n)), id);
    // Somebody else's answer is not ours to fail on: wait for our own.
    if (!parsed && base::Is(parsed.error(), ErrIdMismatch)) {
      foreign_seen = true;
      continue;
    }
    // Success and the other parse failures end the exchange, so an error response is not waited
    // out.
    return parsed;
  }
}

base::Result<Mapped> DiscoverV4(const base::Context& ctx, std::string_view server) {
  return Discover(ctx, "udp4", server);
}

}  // namespace tovu::stun
