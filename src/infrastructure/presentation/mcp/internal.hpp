// Internal parts of the endpoint shared by its files and tests: the
// loopback and token checks, the request guards, the streamable-HTTP
// sessions and the TLS identity.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "infrastructure/presentation/mcp/mcp.hpp"

namespace tovu::mcp {

// ---- loopback and addresses

// Exactly "localhost", or an IP address in 127.0.0.0/8 or ::1.
bool HostIsLoopback(std::string_view host);
// The request's remote address (host and port, or a bare host) is a
// loopback IP address.
bool RemoteIsLoopback(std::string_view remote);
struct HostPort {
  std::string Host;  // without brackets
  std::string Port;
};
// "host:port" or "[v6]:port".
std::optional<HostPort> SplitHostPort(std::string_view addr);
// "host:port", bracketing a host that holds ":".
std::string JoinHostPort(std::string_view host, std::string_view port);
// The bind address checked: only a loopback host (see Start's errors).
base::Result<HostPort> RequireLoopback(std::string_view addr);
// "http(s)://<host or bound host>:<port>/mcp"; empty when bound does not split.
std::string BuildURL(bool tls, std::string_view host, std::string_view bound);

// ---- guards

struct GuardConfig {
  bool RequireToken = false;
  std::string Token;
  std::string Host;  // a configured non-loopback name clients may use
  base::Logger Log;
};
// The refusal of a request the guards stop, judged on its header section
// alone (before any body is read), in this order: bearer token (401),
// loopback client (403), Host naming neither a loopback host nor the
// configured one (403, against DNS rebinding), an Origin that is not a
// loopback page (403), a POST with a body or a type that is not JSON (415).
std::optional<HttpResponse> Refuse(const GuardConfig& cfg, const HttpRequest& req, bool hasBody);
// The expected header compared in constant time (length first).
bool TokenMatches(std::string_view header, std::string_view expected);

// ---- streamable HTTP sessions

class Streamable {
 public:
  static constexpr std::size_t kMaxSessions = 32;
  static constexpr std::chrono::minutes kIdleLimit{30};
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Streamable(std::shared_ptr<const ToolServer> server, Clock clock = {});
  // POST, GET and DELETE of "/mcp".
  HttpResponse Handle(const base::Context& ctx, const HttpRequest& req);
  // Ends every event stream; later GETs are refused.
  void CloseAll();
  std::size_t Sessions() const;

 private:
  struct Session {
    std::chrono::steady_clock::time_point lastUsed;
    std::shared_ptr<EventStream> stream;
  };
  HttpResponse Post(const base::Context& ctx, const HttpRequest& req);
  HttpResponse Get(const HttpRequest& req);
  HttpResponse Delete(const HttpRequest& req);
  // The session the request names, touched; or the refusal (400, 404).
  std::variant<std::string, HttpResponse> Find(const HttpRequest& req);
  void ReapLocked(std::chrono::steady_clock::time_point now);  // mu_ held

  std::shared_ptr<const ToolServer> server_;
  Clock clock_;
  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, Session, std::less<>> sessions_;
  bool closed_ = false;
};

// ---- TLS identity

struct KeyPair {
  std::string CertPEM;  // one or more CERTIFICATE blocks, leaf first
  std::string KeyPEM;
};
inline constexpr std::string_view kCertCommonName = "qiv-tovu-platform-mcp";
// The fixed name the identity carries beside "localhost": the name many
// systems give the loopback address besides it.
inline constexpr std::string_view kCertLocalName = "localhost.localdomain";
// A self-signed P-256 identity naming "localhost", kCertLocalName, the
// loopback addresses and host (as a name or an address) when set.
base::Result<KeyPair> MintSelfSigned(std::string_view host);
// Loads as a certificate chain and its matching key; when host is set the
// leaf must be valid for it. The reason when not.
base::Status CheckPair(const KeyPair& pair, std::string_view host);
// The per-install identity in <stateDir>/mcp-tls: reused while usable, else
// minted and stored (folder 0700, files 0600); ephemeral without stateDir.
base::Result<KeyPair> GeneratedKeyPair(std::string_view stateDir, std::string_view host, const base::Logger& log);

}  // namespace tovu::mcp

struct ssl_ctx_st;

namespace tovu::mcp {
// Puts the pair into a server TLS context (TLS 1.2 at least, no client
// certificates).
base::Status UseKeyPair(ssl_ctx_st* ctx, const KeyPair& pair);
}  // namespace tovu::mcp
