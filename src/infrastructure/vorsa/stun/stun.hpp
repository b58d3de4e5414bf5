// A minimal STUN client (RFC 5389): one Binding request over UDP tells the
// address and port a NAT maps this host to. Replies are not authenticated, so
// an answer is taken only from the server's own address (the socket is
// connected to it) and only when it carries our transaction identifier.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovu::stun {

inline constexpr std::uint16_t kDefaultPort = 3478;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;

using TransactionId = std::array<std::uint8_t, 12>;

struct Mapped {
  std::string ip;  // textual address, IPv6 without brackets
  std::uint16_t port = 0;
  bool v4 = false;

  bool operator==(const Mapped&) const = default;
};

// The 20-byte Binding request with the given transaction identifier.
std::array<std::uint8_t, 20> BindingRequest(const TransactionId& id);

// Checks a Binding response to the request with `id` and returns the mapped
// address: XOR-MAPPED-ADDRESS when present, else MAPPED-ADDRESS.
base::Result<Mapped> ParseResponse(std::span<const std::uint8_t> data, const TransactionId& id);

// "host" or "host:port" (a bare IPv6 address is bracketed) with the default
// port added when none is given.
std::string ServerAddress(std::string_view server);

// One Binding exchange with `server` over `network` ("udp4" or "udp6"),
// bounded by 3 s or the caller's earlier deadline.
base::Result<Mapped> Discover(const base::Context& ctx, std::string_view network, std::string_view server);
// Discover over IPv4.
base::Result<Mapped> DiscoverV4(const base::Context& ctx, std::string_view server);

}  // namespace tovu::stun
