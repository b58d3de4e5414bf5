// Which destinations a picture may be fetched from: only globally reachable
// ones, after the IANA special-purpose address registries for IPv4 and IPv6.
// An IPv4 address carried in IPv6 (mapped, or behind the well-known NAT64
// prefix) is judged as that IPv4 address, since that is where it leads.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "infrastructure/vorsa/avatarfile/avatarfile.hpp"

namespace tovu::avatarfile {
namespace {

struct Block {
  std::uint8_t prefix[16];
  int bits;
};

bool InBlock(std::span<const std::uint8_t> a, const Block& b) {
  const int whole = b.bits / 8;
  if (std::memcmp(a.data(), b.prefix, static_cast<std::size_t>(whole)) != 0) return false;
  const int rest = b.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[static_cast<std::size_t>(whole)] & mask) == (b.prefix[whole] & mask);
}

bool InAny(std::span<const std::uint8_t> a, std::span<const Block> blocks) {
  for (const Block& b : blocks) {
    if (InBlock(a, b)) return true;
  }
  return false;
}

// Not globally reachable, or not a unicast destination at all.
constexpr Block kV4Refused[] = {
    {{0, 0, 0, 0}, 8},          // "this network"
    {{10, 0, 0, 0}, 8},         // private
    {{100, 64, 0, 0}, 10},      // shared address space (carrier-grade NAT)
    {{127, 0, 0, 0}, 8},        // loopback
    {{169, 254, 0, 0}, 16},     // link local
    {{172, 16, 0, 0}, 12},      // private
    {{192, 0, 0, 0}, 24},       // IETF protocol assignments
    {{192, 0, 2, 0}, 24},       // documentation
    {{192, 88, 99, 0}, 24},     // 6to4 relay anycast, deprecated
    {{192, 168, 0, 0}, 16},     // private
    {{198, 18, 0, 0}, 15},      // benchmarking
    {{198, 51, 100, 0}, 24},    // documentation
    {{203, 0, 113, 0}, 24},     // documentation
    {{224, 0, 0, 0}, 4},        // multicast
    {{240, 0, 0, 0}, 4},        // reserved, and the limited broadcast
};
// Inside the blocks above but globally reachable.
constexpr Block kV4Global[] = {
    {{192, 0, 0, 9}, 32},   // port control protocol anycast
    {{192, 0, 0, 10}, 32},  // TURN anycast
};

// IPv6 blocks that carry an IPv4 address in their last four bytes.
constexpr Block kV4Mapped = {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
constexpr Block kNat64 = {{0x00, 0x64, 0xff, 0x9b}, 96};
// Global unicast; everything outside it is special or not yet allocated
// (loopback, unspecified, IPv4-compatible, discard-only, local-use NAT64,
// unique local, link local, site local, multicast).
constexpr Block kGlobalUnicast = {{0x20}, 3};
// Inside global unicast but not globally reachable.
constexpr Block kV6Refused[] = {
    {{0x20, 0x01, 0x00, 0x00}, 23},  // IETF protocol assignments: Teredo, benchmarking, ORCHID
    {{0x20, 0x01, 0x0d, 0xb8}, 32},  // documentation
    {{0x20, 0x02}, 16},              // 6to4
    {{0x3f, 0xff, 0x00}, 20},        // documentation
};
// Inside the IETF protocol assignments but globally reachable.
constexpr Block kV6Global[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // port control protocol anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 128},  // DNS-SD service registration anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                       // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                           // AS112
    {{0x20, 0x01, 0x00, 0x20}, 28},                                       // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                       // drone remote identification
};

bool GlobalV4(std::span<const std::uint8_t> a) { return !InAny(a, kV4Refused) || InAny(a, kV4Global); }

bool GlobalV6(std::span<const std::uint8_t> a) {
  if (InBlock(a, kV4Mapped) || InBlock(a, kNat64)) return GlobalV4(a.subspan(12));
  if (!InBlock(a, kGlobalUnicast)) return false;
  return !InAny(a, kV6Refused) || InAny(a, kV6Global);
}

}  // namespace

bool IsGlobalAddress(std::string_view ip) {
  const std::string s(ip);
  std::uint8_t b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return GlobalV4(std::span(b, 4));
  if (::inet_pton(AF_INET6, s.c_str(), b) == 1) return GlobalV6(b);
  return false;  // not an address: never a destination
}

}  // namespace tovu::avatarfile
