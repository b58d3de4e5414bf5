// Loopback checks, addresses and the request guards.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/text.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"

namespace tovu::mcp {
namespace {

// Judges from a request's headers and peer address whether it may go on, and splits, joins and
// checks the address texts needed for that and for binding. Refuse runs its checks in turn and
// returns the first refusal, or nullopt when the request passes. The Host and Origin checks both
// reduce their value with HostOfHeader and test it with NamesUs, so they accept the same names.
bool IPIsLoopback(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 loopback address written in its IPv6-mapped form.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

HttpResponse Text(int status, std::string body) { return Respond(status, "text/plain; charset=utf-8", std::move(body)); }

// The host of a Host header value: "name", "name:port", "[v6]:port".
std::string HostOfHeader(std::string_view value) {
  // "localhost:8766" splits and gives "localhost"; "[::1]" has no port, so the split fails and the
  // next line strips its brackets.
  if (auto hp = SplitHostPort(value)) return hp->Host;
  if (value.starts_with('[') && value.ends_with(']')) return std::string(value.substr(1, value.size() - 2));
  return std::string(value);
}

bool NamesUs(std::string_view host, std::string_view configured) {
  // Lower-cased here because HostIsLoopback matches "localhost" exactly. An empty configured name
  // is skipped, or an empty Host header would match it.
  const std::string h = base::ToLowerAscii(host);
  return HostIsLoopback(h) || (!configured.empty() && h == base::ToLowerAscii(configured));
}

// "http://localhost:8766" and the like: a page served from this machine.
bool OriginIsLocal(std::string_view origin, std::string_view configured) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.starts_with(scheme)) return NamesUs(HostOfHeader(origin.substr(scheme.size())), configured);
  }
  return false;
}

}  // namespace

bool HostIsLoopback(std::string_view host) { return host == "localhost" || IPIsLoopback(host); }

bool RemoteIsLoopback(std::string_view remote) {
  if (auto hp = SplitHostPort(remote)) return IPIsLoopback(hp->Host);
  return IPIsLoopback(remote);
}

std::optional<HostPort> SplitHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    const auto close = addr.find(']');
    // In "[::1]:8766" the bracket closes at index 4, so the host is the 3 characters from 1 and
    // the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  const auto colon = addr.rfind(':');
  // A second colon without brackets leaves the port's start ambiguous, so "::1:8766" is refused
  // instead of split.
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::nullopt;
  return HostPort{std::string(addr.substr(0, colon)), std::string(addr.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

base::Result<HostPort> RequireLoopback(std::string_view addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Fail(base::Errorf("mcp: bad addr {}: missing port in address", base::Quote(addr)));
  if (!HostIsLoopback(hp->Host)) {
    return base::Fail(base::Errorf(
        "mcp: refusing non-loopback bind {} (agent endpoint must stay on 127.0.0.1)", base::Quote(addr)));
  }
  return *hp;
}

std::string BuildURL(bool tls, std::string_view host, std::string_view bound) {
  auto hp = SplitHostPort(bound);
  if (!hp) return "";
  const std::string h = host.empty() ? hp->Host : std::string(host);
  return fmt::format("{}://{}/mcp", tls ? "https" : "http", JoinHostPort(h, hp->Port));
}

bool TokenMatches(std::string_view header, std::string_view expected) {
  // CRYPTO_memcmp reads the given length from both buffers, so the sizes must be equal before it
  // runs.
  return header.size() == expected.size() && CRYPTO_memcmp(header.data(), expected.data(), header.size()) == 0;
}

std::optional<HttpResponse> Refuse(const GuardConfig& cfg, const HttpRequest& req, bool hasBody) {
  if (cfg.RequireToken) {
    const std::string expected = "Bearer " + cfg.Token;
    // A missing header compares as empty text, which can't equal a value starting with "Bearer ".
    if (!TokenMatches(req.Header("Authorization").value_or(""), expected)) return Text(401, "unauthorized\n");
  }
  if (!RemoteIsLoopback(req.RemoteAddr)) {
    cfg.Log.Warn("mcp: rejected non-loopback client", {{"remote", req.RemoteAddr}});
    return Text(403, "forbidden\n");
  }
  const std::string_view host = req.Header("Host").value_or("");
  if (!NamesUs(HostOfHeader(host), cfg.Host)) {
    return Text(403, fmt::format("Forbidden: invalid Host header {}\n", base::Quote(host)));
  }
  if (auto origin = req.Header("Origin"); origin && !OriginIsLocal(*origin, cfg.Host)) {
    return Text(403, "forbidden: cross-origin request\n");
  }
  if (req.Method == "POST") {
    const auto type = req.Header("Content-Type");
    if (type || hasBody) {
      // "application/json; charset=utf-8" is cut at the semicolon before comparing. A body without
      // a type becomes empty text and gets 415, while a POST with neither passes.
      const std::string media = base::ToLowerAscii(base::TrimSpace(type.value_or("").substr(0, type.value_or("").find(';'))));
      if (media != "application/json") return Text(415, "unsupported media type: send application/json\n");
    }
  }
  return std::nullopt;
}

}  // namespace tovu::mcp
