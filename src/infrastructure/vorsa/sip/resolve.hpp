// Locating SIP servers (RFC 3263 without NAPTR): SRV records for the
// transport, then the addresses of their targets, else the host's own
// addresses at the default port. DNS goes through c-ares, which reads
// /etc/resolv.conf unless it is pointed at particular servers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tovu::vorsa::sip {

inline constexpr std::size_t kMaxCandidates = 8;

struct SrvRecord {
  std::string target;
  std::uint16_t port = 0;
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;

  bool operator==(const SrvRecord&) const = default;
};

// The two DNS look-ups the resolver needs.
class DnsLookups {
 public:
  virtual ~DnsLookups() = default;
  // The host's addresses as text (IPv6 without brackets), in answer order.
  virtual base::Result<std::vector<std::string>> LookupIPAddr(const base::Context& ctx, std::string_view host) = 0;
  // The SRV records of _service._proto.name, in answer order.
  virtual base::Result<std::vector<SrvRecord>> LookupSRV(const base::Context& ctx, std::string_view service,
                                                         std::string_view proto, std::string_view name) = 0;
};

// DNS through c-ares. With no servers it uses the system configuration
// (/etc/resolv.conf, and /etc/hosts for addresses); with servers ("ip:port"
// joined by commas) it asks only those.
std::shared_ptr<DnsLookups> NewCaresDns(std::string servers = {});

// 5061 for "tls" (any case), else 5060.
std::uint16_t DefaultSipPort(std::string_view transport);

// SRV records in the order RFC 2782 asks for: by priority, and within one
// priority a weighted random draw (zero weights included). `pick(n)` returns
// a number in [0, n].
std::vector<SrvRecord> OrderSrv(std::vector<SrvRecord> records,
                                const std::function<std::uint32_t(std::uint32_t)>& pick);

class Resolver3263 {
 public:
  explicit Resolver3263(std::shared_ptr<DnsLookups> dns = nullptr,
                        std::function<std::uint32_t(std::uint32_t)> pick = {});

  // Up to 8 "address:port" candidates (IPv6 in brackets) for a host, a port
  // (0: none given) and a transport ("udp", "tcp", "tls").
  base::Result<std::vector<std::string>> Resolve(const base::Context& ctx, std::string_view host, int port,
                                                 std::string_view transport) const;

 private:
  base::Result<std::vector<std::string>> Addresses(const base::Context& ctx, std::string_view host,
                                                   std::uint16_t port) const;
  std::shared_ptr<DnsLookups> dns_;
  std::function<std::uint32_t(std::uint32_t)> pick_;
};

// True for an IPv4 or IPv6 literal (brackets allowed).
bool IsIPLiteral(std::string_view host);
// "host:port", an IPv6 address in brackets.
std::string JoinHostPort(std::string_view host, int port);
// Splits "host:port" / "[v6]:port"; false when there is no port.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port);

}  // namespace tovu::vorsa::sip
