/*
 * Drives the server through HandleMessage with raw JSON texts, and the schema functions directly.
 * Most protocol tests share one server that holds just the health tool and go through Reply, which
 * parses the answer; the test for broken output builds a server of its own. The tables pair an
 * input with the exact answer, error code or message expected. Many checks compare dumped text, so
 * they pin the order of keys as well as their values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infrastructure/presentation/mcp/mcp.hpp"
#include "infrastructure/presentation/mcp/schema.hpp"

namespace tovu::mcp {
namespace {

const base::Context kBg = base::Context::Background();

// One server for all tests, built on first use. The local type registers the tool in its
// constructor, so this happens once; registering on each call would abort with "registered twice".
ToolServer& Health() {
  struct WithHealth : ToolServer {
    WithHealth() : ToolServer(std::string(kServerName), "9.8.7") { RegisterHealth(*this, "9.8.7"); }
  };
  static WithHealth s;
  return s;
}

// A message without an answer gives a null Json.
Json Reply(std::string_view body) {
  const auto r = Health().HandleMessage(kBg, body);
  return r ? Json::parse(*r) : Json();
}

TEST(McpProtocol, InitializeNegotiatesTheVersion) {
  struct Case {
    Json asked;
    std::string answered;
  };
  // The first three versions are supported and come back unchanged. An older one, an unknown one
  // and the number 7 all get the server's default.
  for (const Case& tc : {Case{"2025-11-25", "2025-11-25"}, Case{"2025-06-18", "2025-06-18"},
                         Case{"2025-03-26", "2025-03-26"}, Case{"2024-11-05", "2025-06-18"},
                         Case{"1999-01-01", "2025-06-18"}, Case{7, "2025-06-18"}}) {
    Json req{{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "initialize"},
             {"params", {{"protocolVersion", tc.asked}, {"capabilities", Json::object()}}}};
    const Json r = Reply(req.dump());
    EXPECT_EQ(r["id"], "a");
    EXPECT_EQ(r["result"]["protocolVersion"], tc.answered) << tc.asked;
    // Compared as text, so a further capability or a changed key order fails too.
    EXPECT_EQ(r["result"]["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(r["result"]["serverInfo"].dump(), R"({"name":"qiv-tovu-platform","version":"9.8.7"})");
  }
}

TEST(McpProtocol, JsonRpcErrorsAndMessagesWithoutAnswer) {
  struct Case {
    std::string body;
    int code;  // 0: no answer at all
    // Null where the message is refused before its id is accepted. The "1.0" message has a usable
    // id of 1, yet its answer carries null because the envelope is checked first.
    Json id;
  };
  // From unparsable text, through bad envelopes, to errors that echo the id, and last to messages
  // that get no answer. A result with an id is a response, so it stays unanswered although it
  // names no method.
  const std::vector<Case> cases = {
      {"{", -32700, nullptr},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", -32600, nullptr},
      {R"({"jsonrpc":"2.0","id":2,"method":"resources/list"})", -32601, 2},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nope"}})", -32602, 3},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})", -32602, 4},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 0, nullptr},
      {R"({"jsonrpc":"2.0","method":"no/such/notification"})", 0, nullptr},
      {R"({"jsonrpc":"2.0","id":5,"result":{}})", 0, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    const auto r = Health().HandleMessage(kBg, tc.body);
    // There is no reply to parse here, so the checks below are skipped.
    if (tc.code == 0) {
      EXPECT_FALSE(r.has_value());
      continue;
    }
    ASSERT_TRUE(r.has_value());
    const Json j = Json::parse(*r);
    EXPECT_EQ(j["error"]["code"], tc.code);
    EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
    EXPECT_EQ(j["id"], tc.id);
  }
  EXPECT_EQ(Reply(R"({"jsonrpc":"2.0","id":"p","method":"ping"})").dump(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
}

TEST(McpProtocol, HealthToolAndItsListing) {
  const Json list = Reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  // Depends on no other test adding a tool to the shared server.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["annotations"].dump(), R"({"readOnlyHint":true})");
  const Json r = Reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qiv_health"}})")["result"];
  EXPECT_EQ(r["structuredContent"].dump(), R"({"ok":true,"name":"qiv-tovu-platform","version":"9.8.7"})");
  // The text block repeats the structured content for clients that read only text.
  EXPECT_EQ(r["content"][0]["text"], r["structuredContent"].dump());
  // Success leaves the key out; it is not sent as false.
  EXPECT_FALSE(r.contains("isError"));
  // Arguments of the wrong type come back under "result" with isError, not as a JSON-RPC error.
  const Json bad =
      Reply(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"qiv_health","arguments":[]}})")["result"];
  EXPECT_EQ(bad["isError"], true);
  EXPECT_EQ(bad["content"][0]["text"], R"(validating "arguments": got array, want object)");
}

// A tool whose output breaks its own schema is a server fault, not a result.
TEST(McpProtocol, OutputThatBreaksItsSchemaIsAnInternalError) {
  // A separate server, so that the listing of the shared one keeps its single tool.
  ToolServer s("x", "1");
  s.AddTool(ToolSpec{"broken", "", ObjectSchema({}), ObjectSchema({{"n", kIntegerSchema}}), ToolHint::None,
                     [](const base::Context&, const Json&, Json& out) -> std::optional<ToolFailure> {
                       // The function reports success, but "three" is no integer, so Validate
                       // refuses the output and Call answers with the internal error.
                       out = Json{{"n", "three"}};
                       return std::nullopt;
                     }});
  const auto r = s.HandleMessage(kBg, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"broken"}})");
  EXPECT_EQ(Json::parse(*r)["error"]["code"], -32603);
}

TEST(McpSchema, ValidateTable) {
  // Only s is required; the true in the other fields marks them optional. The list of objects
  // makes Validate recurse through an array into an object.
  const Json schema = Json::parse(ObjectSchema({{"s", kStringSchema},
                                                {"b", kBooleanSchema, true},
                                                {"i", kIntegerSchema, true},
                                                {"u", kUnsignedSchema, true},
                                                {"list", ArraySchema(ObjectSchema({{"x", kStringSchema}})), true}}));
  // Validate relies on a schema that has passed this check, so the table would mean little without
  // it.
  ASSERT_FALSE(schema::CheckSupported(schema).has_value());
  struct Case {
    std::string value;
    std::string why;  // empty: conforms
  };
  // Some rows fix finer rules: 486.0 passes as an integer, and an optional field may be absent but
  // not null. Unexpected names keep the order of the input, z before y. Items count from 0, so
  // "item 1" is the second one.
  const std::vector<Case> cases = {
      {R"({"s":""})", ""},
      {R"({"s":"a","b":true,"i":-5,"u":0,"list":[{"x":"y"}]})", ""},
      {R"({"s":"a","i":486.0})", ""},
      {R"({})", R"(missing properties: ["s"])"},
      {R"({"s":"a","z":1,"y":2})", R"(unexpected additional properties: ["z", "y"])"},
      {R"({"s":1})", R"(property "s": got integer, want string)"},
      {R"({"s":"a","b":"true"})", R"(property "b": got string, want boolean)"},
      {R"({"s":"a","i":1.5})", R"(property "i": got number, want integer)"},
      {R"({"s":"a","i":null})", R"(property "i": got null, want integer)"},
      {R"({"s":"a","u":-1})", R"(property "u": -1 is less than the minimum of 0)"},
      {R"({"s":"a","list":{}})", R"(property "list": got object, want array)"},
      {R"({"s":"a","list":[{"x":"y"},{}]})", R"(property "list": item 1: missing properties: ["x"])"},
      {R"("s")", R"(got string, want object)"},
  };
  for (const Case& tc : cases) {
    const auto why = schema::Validate(schema, Json::parse(tc.value));
    EXPECT_EQ(why.value_or(""), tc.why) << tc.value;
  }
  // The four optional fields are left out, which leaves s with its empty text.
  EXPECT_EQ(schema::ZeroValue(schema).dump(), R"({"s":""})");
}

// In order: additional properties not refused, an unsupported type, an array without items, a
// required name that has no property, and no type at all.
TEST(McpSchema, RefusesWhatTheCheckerCannotHonour) {
  for (const char* bad : {R"({"type":"object","properties":{}})", R"({"type":"number"})",
                          R"({"type":"array"})", R"({"type":"object","properties":{},"required":["a"],"additionalProperties":false})",
                          R"({"properties":{}})"}) {
    EXPECT_TRUE(schema::CheckSupported(Json::parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tovu::mcp
