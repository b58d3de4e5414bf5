// The agent endpoint: a loopback HTTP server that speaks the Model Context
// Protocol (streamable HTTP at "/mcp": tools only) and, when given a handler,
// serves a REST command API under "/api/", both behind a bearer token and
// loopback guards, optionally over TLS with a per-install identity.
//
// The protocol core (ToolServer) and both HTTP handlers are plain functions
// of a request record, so they are tested without sockets; Server puts them
// on a listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "application/shared/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tovu::mcp {

// The implementation name the server announces.
inline constexpr std::string_view kServerName = "qiv-tovu-platform";
// The protocol revision this server implements, and the ones it also
// answers with when a client asks for them.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26"};

using Json = nlohmann::ordered_json;

// JSON text for a client: bytes that are not UTF-8 in a string (text a peer
// sent) come out as U+FFFD instead of failing the whole answer.
std::string JsonText(const Json& j);

// ---------------------------------------------------------------- tools

enum class ToolHint { None, Destructive, Idempotent, ReadOnly };

// What a failed tool answers: the text of the error result's one block.
struct ToolFailure {
  std::string Text;
};

// Runs a tool whose arguments passed its input schema; fills `out` with the
// output record, or answers the failure.
using ToolFunc = std::function<std::optional<ToolFailure>(const base::Context& ctx, const Json& args, Json& out)>;

struct ToolSpec {
  std::string Name;
  std::string Description;
  std::string InputSchema;   // JSON text (see ObjectSchema)
  std::string OutputSchema;  // JSON text
  ToolHint Hint = ToolHint::None;
  ToolFunc Run;
};

// Schemas of the subset the server checks: objects with ordered properties,
// required fields and no others; strings, booleans, integers (optionally
// with a minimum) and arrays.
inline constexpr std::string_view kStringSchema = R"({"type":"string"})";
inline constexpr std::string_view kBooleanSchema = R"({"type":"boolean"})";
inline constexpr std::string_view kIntegerSchema = R"({"type":"integer"})";
inline constexpr std::string_view kUnsignedSchema = R"({"type":"integer","minimum":0})";
std::string ArraySchema(std::string_view items);
struct SchemaField {
  std::string_view Key;
  std::string_view Schema;
  bool Optional = false;
};
std::string ObjectSchema(const std::vector<SchemaField>& fields);

// The MCP server proper: identity, tool table and JSON-RPC dispatch of
// initialize, ping, tools/list and tools/call. Tools are added before the
// server is shared; dispatching is then safe from many threads at once.
class ToolServer {
 public:
  ToolServer(std::string name, std::string version);
  ~ToolServer();
  ToolServer(const ToolServer&) = delete;
  ToolServer& operator=(const ToolServer&) = delete;

  // Registers a tool after the ones before it. A malformed schema or a
  // repeated name is a programming error (aborts with the reason).
  void AddTool(ToolSpec tool);
  std::size_t ToolCount() const;
  const std::string& Name() const;
  const std::string& Version() const;

  // One JSON-RPC message (the body of a POST) in, the response text out;
  // nullopt for a notification or a response, which need no answer.
  std::optional<std::string> HandleMessage(const base::Context& ctx, std::string_view body) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

using Registrar = std::function<void(ToolServer&)>;

// Registers "qiv_health": answers ok, the server's name and `version`.
void RegisterHealth(ToolServer& server, std::string version);

// ---------------------------------------------------------------- HTTP records

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string Method;
  std::string Target;  // as sent: path and query, still percent-encoded
  HeaderList Headers;
  std::string Body;
  std::string RemoteAddr;  // the peer's address, host part only
  std::string LocalAddr;   // the address the connection reached

  // The first value of the header (names compare without case).
  std::optional<std::string_view> Header(std::string_view name) const;
};

// An open server-sent event stream: the server writes keep-alive comments
// until Close (by the handler that made it, or the server stopping).
class EventStream {
 public:
  EventStream();
  void Close();
  bool Closed() const;
  // Waits until closed or the time is up; true when closed.
  bool WaitClosed(std::chrono::milliseconds d) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct HttpResponse {
  int Status = 200;
  HeaderList Headers;
  std::string Body;
  std::shared_ptr<EventStream> Stream;  // set: answer with this open stream, no body
};

using HttpHandler = std::function<HttpResponse(const base::Context& ctx, const HttpRequest& req)>;

// A response with a body and its content type.
HttpResponse Respond(int status, std::string contentType, std::string body);

// ---------------------------------------------------------------- the endpoint

// What the server allows a connection. Nothing waits on a thread until a
// request has passed the guards, so slow clients hold sockets, not workers.
struct ServerLimits {
  // The whole header section: from the connection's start (its TLS
  // handshake included), or on a kept connection from the request's first
  // byte.
  std::chrono::milliseconds HeaderTime{10'000};
  // A kept connection waiting for its next request (clients reuse it for
  // a second less).
  std::chrono::milliseconds IdleTime{30'000};
  // Without progress while reading a body, and for each write of an answer.
  std::chrono::milliseconds ReadTime{10'000};
  std::chrono::milliseconds WriteTime{5'000};
  std::size_t MaxHeaderBytes = 32 * 1024;  // beyond: 431
  std::size_t MaxBody = 1 << 20;           // beyond: 413, sized or chunked
  // Connections of one client address that have not yet sent a request past
  // the guards; one more closes that client's oldest.
  std::size_t MaxUnprovenPerClient = 32;
  // Every open connection; one more closes the oldest unproven or idle one.
  std::size_t MaxConnections = 256;
};

struct Config {
  std::string Addr;  // host:port; empty: "127.0.0.1:0"
  std::string Token;
  bool RequireToken = false;
  bool TLS = false;
  std::string CertFile;
  std::string KeyFile;
  std::string Host;      // the name clients use; empty for none
  std::string StateDir;  // folder for the per-install TLS identity; empty: ephemeral
  std::string Version;
  HttpHandler APIHandler;  // the REST API under "/api/"; empty for none
  std::optional<base::Logger> Log;
  ServerLimits Limits;
};

class Server {
 public:
  // Checks, builds and starts the endpoint; nothing listens after a failure.
  static base::Result<std::unique_ptr<Server>> Start(const std::vector<Registrar>& registrars, Config cfg);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:8766", "[::1]:8766").
  const std::string& Addr() const;
  // "http(s)://<host>:<port>/mcp".
  const std::string& URL() const;
  // Stops accepting, closes every event stream and waits for the requests
  // in progress until ctx ends. Later calls do nothing.
  void Stop(const base::Context& ctx);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------- the bearer token

// The secret-store entry of the endpoint's token.
inline constexpr std::string_view kTokenEntry = "qiv-tovu-phone/mcp-bearer";

// 32 random bytes in unpadded URL-safe base64 (43 characters).
base::Result<std::string> NewToken();
// The stored token; a new one is made and stored when none is there.
base::Result<std::string> BearerToken(shared::port::SecretStore& store);
// A new token, stored in place of the old one.
base::Result<std::string> RegenerateToken(shared::port::SecretStore& store);

}  // namespace tovu::mcp
