// The MCP server core: the tool table and the JSON-RPC dispatch.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "infrastructure/presentation/mcp/mcp.hpp"
#include "infrastructure/presentation/mcp/schema.hpp"

namespace tovu::mcp {
namespace {

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// A bad tool table ends the process while tools are being registered, so a mistake in a schema
// shows at startup rather than at some later call.
[[noreturn]] void BadTool(const std::string& name, const std::string& why) {
  std::fprintf(stderr, "mcp: tool %s: %s\n", name.c_str(), why.c_str());
  std::abort();
}

// Parses with exceptions off, so malformed text comes back as a discarded value that can be
// reported with the tool's name. CheckSupported runs here because Validate and ZeroValue read
// "type" and "items" with at(), which throws when the key is absent.
Json Parsed(const std::string& name, std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) BadTool(name, "schema is not JSON");
  if (auto why = schema::CheckSupported(j)) BadTool(name, *why);
  return j;
}

// The id is null when the message was refused before its own id was accepted.
Json ErrorReply(const Json& id, int code, std::string message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

Json ResultReply(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Json::array is spelled out so that the content is a list holding one object.
Json TextContent(std::string text) { return Json::array({Json{{"type", "text"}, {"text", std::move(text)}}}); }

}  // namespace

struct ToolServer::Impl {
  struct Tool {
    ToolSpec spec;
    Json input;
    Json output;
    Json listing;  // the entry of tools/list
  };

  std::string name;
  std::string version;
  std::vector<Tool> tools;
  // Tool name to index in tools. An index stays right when push_back moves the vector's elements;
  // a pointer would not.
  std::map<std::string, std::size_t, std::less<>> byName;

  // Agrees on a protocol version without ever failing: a version found in kProtocolVersions is
  // echoed, and anything else, a missing or non-string one included, gets kProtocolVersion. The
  // client decides whether it can go on with that.
  Json Initialize(const Json& params) const {
    std::string version(kProtocolVersion);
    if (params.is_object()) {
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) {
        const std::string asked = v->get<std::string>();
        if (std::ranges::find(kProtocolVersions, asked) != std::end(kProtocolVersions)) version = asked;
      }
    }
    // The local version is the protocol's and hides the member, so the server's own needs this->.
    return Json{{"protocolVersion", version},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", name}, {"version", this->version}}}};
  }

  Json List() const {
    Json list = Json::array();
    for (const Tool& t : tools) list.push_back(t.listing);
    return Json{{"tools", std::move(list)}};
  }

  // Failures leave in two forms. Bad params, a missing name or an unknown tool are JSON-RPC
  // errors; arguments that break the input schema and failures the tool reports are results with
  // isError set, whose text the caller can read. Output that breaks the tool's own schema is an
  // internal error, as the caller cannot mend it.
  Json Call(const base::Context& ctx, const Json& id, const Json& params) const {
    if (!params.is_object()) return ErrorReply(id, kInvalidParams, "tools/call: params must be an object");
    const auto n = params.find("name");
    if (n == params.end() || !n->is_string()) return ErrorReply(id, kInvalidParams, "tools/call: name is required");
    const auto it = byName.find(n->get<std::string>());
    if (it == byName.end()) {
      return ErrorReply(id, kInvalidParams, fmt::format("unknown tool {}", Json(n->get<std::string>()).dump()));
    }
    const Tool& tool = tools[it->second];
    Json args = Json::object();
    // Absent and null arguments both count as {}. Any other value is kept as sent, so [] reaches
    // Validate and is reported as "got array, want object".
    if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) args = *a;
    // A failed call still carries structuredContent with the required fields of the output schema.
    // For the health tool that is ok false and two empty texts.
    auto failed = [&](std::string text) {
      return ResultReply(id, Json{{"content", TextContent(std::move(text))},
                                  {"structuredContent", schema::ZeroValue(tool.output)},
                                  {"isError", true}});
    };
    if (auto why = schema::Validate(tool.input, args)) return failed(fmt::format("validating \"arguments\": {}", *why));
    Json out = Json::object();
    // On failure, whatever the tool wrote to out is dropped.
    if (auto failure = tool.spec.Run(ctx, args, out)) return failed(std::move(failure->Text));
    if (auto why = schema::Validate(tool.output, out)) {
      return ErrorReply(id, kInternalError, fmt::format("tool {}: output does not match its schema: {}", tool.spec.Name, *why));
    }
    // The text is made first, because the next line moves out away.
    std::string text = JsonText(out);
    return ResultReply(id, Json{{"content", TextContent(std::move(text))}, {"structuredContent", std::move(out)}});
  }

  // Returns nullopt when the message gets no answer. The checks run from the envelope inwards, and
  // the id is echoed only after its type has been accepted.
  std::optional<Json> Dispatch(const base::Context& ctx, const Json& msg) const {
    if (msg.is_array()) return ErrorReply(nullptr, kInvalidRequest, "batches are not supported");
    // The object test comes first because value() throws on anything else. A missing "jsonrpc"
    // reads as null and so differs from "2.0".
    if (!msg.is_object() || msg.value("jsonrpc", Json()) != "2.0") {
      return ErrorReply(nullptr, kInvalidRequest, "not a JSON-RPC 2.0 message");
    }
    const auto m = msg.find("method");
    const auto idIt = msg.find("id");
    const bool hasID = idIt != msg.end();
    if (m == msg.end()) {
      // A response to a request of ours; the server sends none, so nothing to do.
      if (hasID && (msg.contains("result") || msg.contains("error"))) return std::nullopt;
      return ErrorReply(nullptr, kInvalidRequest, "a request needs a method");
    }
    // An id of null counts as present and is refused here, as is 1.5; leaving the key out is what
    // makes a notification.
    if (hasID && !idIt->is_string() && !idIt->is_number_integer()) {
      return ErrorReply(nullptr, kInvalidRequest, "id must be a string or an integer");
    }
    if (!m->is_string()) return ErrorReply(hasID ? *idIt : Json(nullptr), kInvalidRequest, "method must be a string");
    // This stands before the method is looked up, so an unknown notification stays silent and a
    // tools/call without an id does not run its tool.
    if (!hasID) return std::nullopt;  // notifications need no answer
    const Json& id = *idIt;
    const std::string method = m->get<std::string>();
    // The default covers a missing key only. An explicit null stays null, which initialize
    // tolerates and tools/call refuses.
    const Json params = msg.value("params", Json::object());
    if (method == "initialize") return ResultReply(id, Initialize(params));
    if (method == "ping") return ResultReply(id, Json::object());
    if (method == "tools/list") return ResultReply(id, List());
    if (method == "tools/call") return Call(ctx, id, params);
    return ErrorReply(id, kMethodNotFound, fmt::format("method not found: {}", method));
  }
};

ToolServer::ToolServer(std::string name, std::string version) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->version = std::move(version);
}

ToolServer::~ToolServer() = default;

// Adds a tool or aborts. The table has no lock, so registration must be finished before other
// threads call HandleMessage.
void ToolServer::AddTool(ToolSpec tool) {
  if (impl_->byName.contains(tool.Name)) BadTool(tool.Name, "registered twice");
  if (!tool.Run) BadTool(tool.Name, "no function");
  Impl::Tool t;
  t.input = Parsed(tool.Name, tool.InputSchema);
  t.output = Parsed(tool.Name, tool.OutputSchema);
  t.listing = Json{{"name", tool.Name}, {"description", tool.Description}, {"inputSchema", t.input},
                   {"outputSchema", t.output}};
  // ToolHint::None leaves the annotations key out of the listing altogether.
  switch (tool.Hint) {
    case ToolHint::Destructive:
      t.listing["annotations"] = {{"destructiveHint", true}};
      break;
    case ToolHint::Idempotent:
      t.listing["annotations"] = {{"idempotentHint", true}};
      break;
    case ToolHint::ReadOnly:
      t.listing["annotations"] = {{"readOnlyHint", true}};
      break;
    case ToolHint::None:
      break;
  }
  // The spec is moved last, since the checks, schemas and listing above read from it.
  t.spec = std::move(tool);
  // The size before push_back is the new tool's index: 0 for the first, 1 for the second.
  impl_->byName.emplace(t.spec.Name, impl_->tools.size());
  impl_->tools.push_back(std::move(t));
}

std::size_t ToolServer::ToolCount() const { return impl_->tools.size(); }
const std::string& ToolServer::Name() const { return impl_->name; }
const std::string& ToolServer::Version() const { return impl_->version; }

// Takes one message and gives the reply's text, or nullopt when nothing is to be sent. Malformed
// JSON becomes an error reply, not an exception.
std::optional<std::string> ToolServer::HandleMessage(const base::Context& ctx, std::string_view body) const {
  Json msg = Json::parse(body, nullptr, false);
  std::optional<Json> reply = msg.is_discarded() ? ErrorReply(nullptr, kParseError, "parse error: the body is not JSON")
                                                 : impl_->Dispatch(ctx, msg);
  if (!reply) return std::nullopt;
  return JsonText(*reply);
}

// Compact output on one line. Bytes that are not valid UTF-8, which a tool may put in its texts,
// are replaced; the default handler would throw on them.
std::string JsonText(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The function keeps its own copies of name and version, so it holds no reference to the server.
void RegisterHealth(ToolServer& server, std::string version) {
  std::string name = server.Name();
  server.AddTool(ToolSpec{
      .Name = "qiv_health",
      .Description =
          "Liveness check for the Tovu Phone MCP server. Returns the server name and version. Takes no arguments.",
      .InputSchema = ObjectSchema({}),
      .OutputSchema = ObjectSchema({{"ok", kBooleanSchema}, {"name", kStringSchema}, {"version", kStringSchema}}),
      .Hint = ToolHint::ReadOnly,
      .Run = [name = std::move(name), version = std::move(version)](const base::Context&, const Json&,
                                                                    Json& out) -> std::optional<ToolFailure> {
        out = Json{{"ok", true}, {"name", name}, {"version", version}};
        return std::nullopt;
      },
  });
}

// Json::parse throws here on malformed text, unlike Parsed, which aborts with the tool's name.
std::string ArraySchema(std::string_view items) {
  return Json{{"type", "array"}, {"items", Json::parse(items)}}.dump();
}

// Builds a schema that CheckSupported accepts as long as the field schemas do: additional
// properties are refused, and each required name has its property. With no fields it gives
// {"type":"object","properties":{},"additionalProperties":false}.
std::string ObjectSchema(const std::vector<SchemaField>& fields) {
  Json props = Json::object();
  Json required = Json::array();
  for (const SchemaField& f : fields) {
    props[std::string(f.Key)] = Json::parse(f.Schema);
    if (!f.Optional) required.push_back(f.Key);
  }
  Json out{{"type", "object"}, {"properties", std::move(props)}};
  // When every field is optional the key is left out; Validate reads its absence as nothing
  // required.
  if (!required.empty()) out["required"] = std::move(required);
  out["additionalProperties"] = false;
  return out.dump();
}

}  // namespace tovu::mcp
