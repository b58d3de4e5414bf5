// The streamable-HTTP transport of "/mcp": sessions named by Mcp-Session-Id,
// JSON-RPC messages posted as JSON and answered as JSON, one event stream
// per session opened by GET, sessions ended by DELETE.
#include <algorithm>

#include <openssl/rand.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "infrastructure/presentation/mcp/internal.hpp"

namespace tovu::mcp {
namespace {

// Serves the MCP endpoint's POST, GET and DELETE requests against a table of sessions. Handle
// checks the protocol version and picks the method's handler. An initialize POST creates a
// session; other requests resolve theirs through Find, which also drops idle ones. The session
// table and the closed flag are shared between requests under mu_, while messages are handled and
// streams closed with the lock released. Because of that gap, Get and Delete look the session up
// again after Find.
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

// The id is null because these errors are raised before the message reaches the server, so none is
// tied to a request id.
HttpResponse RpcError(int status, int code, std::string message) {
  const Json body{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", code}, {"message", std::move(message)}}}};
  return Respond(status, "application/json", JsonText(body));
}

bool Accepts(const HttpRequest& req, std::string_view type) {
  const std::string accept = base::ToLowerAscii(req.Header("Accept").value_or(""));
  return accept.find(type) != std::string::npos || accept.find("*/*") != std::string::npos;
}

// Sixteen random bytes become 32 lowercase hex digits, with 0x0a written as "0a". An empty string
// signals that the random source failed.
std::string NewSessionID() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string id;
  for (unsigned char b : raw) id += fmt::format("{:02x}", b);
  return id;
}

}  // namespace

Streamable::Streamable(std::shared_ptr<const ToolServer> server, Clock clock)
    : server_(std::move(server)), clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }) {}

// Idle sessions still count here until a later request reaps them.
std::size_t Streamable::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void Streamable::CloseAll() {
  // The table is swapped out under the lock so that the streams can be closed after it is
  // released.
  std::map<std::string, Session, std::less<>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) {
    if (s.stream) s.stream->Close();
  }
}

// The caller must hold mu_. Sessions dropped here have no stream or a closed one, so there is
// nothing left to close.
void Streamable::ReapLocked(std::chrono::steady_clock::time_point now) {
  // A session with an open stream is in use, however quiet.
  std::erase_if(sessions_, [&](const auto& kv) {
    const Session& s = kv.second;
    return (!s.stream || s.stream->Closed()) && now - s.lastUsed > kIdleLimit;
  });
}

HttpResponse Streamable::Handle(const base::Context& ctx, const HttpRequest& req) {
  // A request without this header passes; only a version that is named and not in the list is
  // refused.
  if (auto v = req.Header("MCP-Protocol-Version");
      v && std::ranges::find(kProtocolVersions, *v) == std::end(kProtocolVersions)) {
    return RpcError(400, -32000, fmt::format("Bad Request: unsupported protocol version {}", *v));
  }
  if (req.Method == "POST") return Post(ctx, req);
  if (req.Method == "GET") return Get(req);
  if (req.Method == "DELETE") return Delete(req);
  HttpResponse r = RpcError(405, -32000, "Method not allowed.");
  r.Headers.emplace_back("Allow", "GET, POST, DELETE");
  return r;
}

// Returns the session id, or the response that refuses the request. Reaping comes before the
// lookup, so a session past its idle limit gets 404 instead of being revived by this very request.
std::variant<std::string, HttpResponse> Streamable::Find(const HttpRequest& req) {
  const auto id = req.Header(kSessionHeader);
  if (!id || id->empty()) return RpcError(400, -32000, "Bad Request: Mcp-Session-Id header is required");
  const auto now = clock_();
  std::lock_guard lock(mu_);
  ReapLocked(now);
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return RpcError(404, -32001, "Session not found");
  it->second.lastUsed = now;
  return std::string(*id);
}

HttpResponse Streamable::Post(const base::Context& ctx, const HttpRequest& req) {
  if (!Accepts(req, "application/json") || !Accepts(req, "text/event-stream")) {
    return RpcError(406, -32000, "Not Acceptable: Client must accept both application/json and text/event-stream");
  }
  // With exceptions off, bad JSON yields a discarded value instead of a throw.
  const Json msg = Json::parse(req.Body, nullptr, false);
  if (msg.is_discarded()) return RpcError(400, -32700, "Parse error: the body is not JSON");
  if (msg.is_array()) return RpcError(400, -32600, "Invalid Request: batches are not supported");
  // The is_object test must come first, since value() throws on anything else. An "initialize"
  // without an id is a notification and needs an existing session.
  const bool isInitialize = msg.is_object() && msg.value("method", Json()) == "initialize" && msg.contains("id");

  std::string id;
  if (isInitialize) {
    if (req.Header(kSessionHeader)) return RpcError(400, -32600, "Invalid Request: initialize starts a new session");
    const auto now = clock_();
    // Held from the size check to the insertion, so two clients cannot both take the last free
    // place.
    std::lock_guard lock(mu_);
    ReapLocked(now);
    if (sessions_.size() >= kMaxSessions) {
      return RpcError(503, -32000,
                      fmt::format("Service Unavailable: too many sessions ({}); end one with DELETE or retry later",
                                  kMaxSessions));
    }
    id = NewSessionID();
    if (id.empty()) return RpcError(500, -32603, "Internal error: no session identifier");
    sessions_.emplace(id, Session{now, nullptr});
  } else {
    auto found = Find(req);
    if (auto* refused = std::get_if<HttpResponse>(&found)) return std::move(*refused);
    id = std::get<std::string>(found);
  }

  // The server gets the raw body; the parsed copy served only to classify the message. No lock is
  // held, so a slow call does not block other sessions.
  const auto reply = server_->HandleMessage(ctx, req.Body);
  HttpResponse res;
  if (reply) {
    res = Respond(200, "application/json", *reply);
  } else {
    res.Status = 202;  // a notification or a response: accepted, nothing to say
  }
  // For initialize, this is how the client learns its new id.
  res.Headers.emplace_back(kSessionHeader, id);
  return res;
}

HttpResponse Streamable::Get(const HttpRequest& req) {
  if (!Accepts(req, "text/event-stream")) {
    return RpcError(406, -32000, "Not Acceptable: Client must accept text/event-stream");
  }
  auto found = Find(req);
  if (auto* refused = std::get_if<HttpResponse>(&found)) return std::move(*refused);
  const std::string id = std::get<std::string>(found);
  auto stream = std::make_shared<EventStream>();
  std::shared_ptr<EventStream> old;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // The session may have been deleted or everything closed since Find released the lock; a
    // stream attached now would never be closed by CloseAll.
    if (closed_ || it == sessions_.end()) return RpcError(404, -32001, "Session not found");
    // One stream per session: a new GET replaces the one before.
    old = std::exchange(it->second.stream, stream);
  }
  if (old) old->Close();
  HttpResponse res;
  res.Status = 200;
  res.Headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}, {std::string(kSessionHeader), id}};
  // The response and the session share one stream object, so closing it through the session also
  // ends this response's stream.
  res.Stream = std::move(stream);
  return res;
}

HttpResponse Streamable::Delete(const HttpRequest& req) {
  auto found = Find(req);
  if (auto* refused = std::get_if<HttpResponse>(&found)) return std::move(*refused);
  std::shared_ptr<EventStream> stream;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(std::get<std::string>(found));
    // A concurrent DELETE may have removed the session first; the answer is still 200.
    if (it != sessions_.end()) {
      stream = std::move(it->second.stream);
      sessions_.erase(it);
    }
  }
  if (stream) stream->Close();
  HttpResponse res;
  res.Status = 200;
  return res;
}

}  // namespace tovu::mcp
