/*
 * Drives an in-process tool server with raw JSON-RPC messages and checks both the tool listing and
 * what tool calls return. Server() builds the commands and registers the tools, Rpc() sends one
 * request, and Call() unwraps the result of a tools/call, so a test must run Server() before the
 * other two. The listing is compared line by line with golden files, and calls are compared by
 * text and structured content. The last test reads one ringing call through the tools and through
 * the REST handler to show that both give the same text.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/agent/internal.hpp"
#include "infrastructure/presentation/agent/testutil_test.hpp"

namespace tovu::agent::testing {
namespace {

using ::testing::StartsWith;

class AgentToolsTest : public AgentFixture {
 protected:
  // May run again within one test, as the listing test does: the new server replaces the old one.
  // The fixed version 1.2.3 comes back in the text expected from qiv_health.
  mcp::ToolServer& Server(bool withChat = true) {
    Commands& c = Make({}, withChat);
    server = std::make_unique<mcp::ToolServer>(std::string(mcp::kServerName), "1.2.3");
    mcp::RegisterHealth(*server, "1.2.3");
    c.Toolset()(*server);
    return *server;
  }

  Json Rpc(const std::string& method, const Json& params) {
    const Json req{{"jsonrpc", "2.0"}, {"id", ++nextID}, {"method", method}, {"params", params}};
    const auto reply = server->HandleMessage(Context::Background(), req.dump());
    EXPECT_TRUE(reply.has_value());
    // A missing reply has already failed the expectation above; the null Json lets the test go on
    // without dereferencing an empty optional.
    return reply ? Json::parse(*reply) : Json();
  }

  // The result of tools/call.
  Json Call(const std::string& tool, const Json& args) {
    Json params{{"name", tool}};
    // Null leaves the member out altogether, which is not the same request as one with an empty
    // arguments object.
    if (!args.is_null()) params["arguments"] = args;
    const Json reply = Rpc("tools/call", params);
    // A tool that fails still answers with a result, marked isError; only a protocol error lacks
    // one, and that fails here.
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", Json::object());
  }

  // Indexing a const Json needs the member to exist, so the result must hold at least one text
  // item.
  static std::string Text(const Json& result) { return result["content"][0]["text"].get<std::string>(); }

  // Null until Server() runs; Rpc() uses it unchecked.
  std::unique_ptr<mcp::ToolServer> server;
  int nextID = 0;
};

// The listing is what agents see: names, descriptions, schemas and hints.
// Set TOVU_UPDATE_GOLDEN=1 to rewrite the files after a deliberate change.
TEST_F(AgentToolsTest, ListingMatchesTheGoldenFiles) {
  for (bool chat : {true, false}) {
    SCOPED_TRACE(chat);
    Server(chat);
    const Json tools = Rpc("tools/list", Json::object())["result"]["tools"];
    // Four tools exist only with chat. A tool added or removed changes these counts as well as the
    // golden files.
    EXPECT_EQ(tools.size(), chat ? 28u : 24u);
    EXPECT_EQ(tools[0]["name"], "qiv_health");
    const std::string path = chat ? "testdata/tools-list-chat.json" : "testdata/tools-list-nochat.json";
    const std::string got = tools.dump(2) + "\n";
    // Only the variable's presence counts, so even an empty value rewrites the file. The temporary
    // stream closes at the end of the statement, which completes the file before it is read back
    // below.
    if (std::getenv("TOVU_UPDATE_GOLDEN") != nullptr) std::ofstream(path) << got;
    std::ifstream in(path);
    ASSERT_TRUE(in.good()) << path << " (tests run in the package's folder)";
    std::stringstream want;
    want << in.rdbuf();
    // The first line that differs says more than two whole listings.
    std::istringstream g(got), w(want.str());
    std::string gl, wl;
    // The file's lines drive the loop, so a listing that is too long passes it: with 10 lines in
    // the file and 12 in the listing, the getline after the loop finds the eleventh and fails.
    for (int line = 1; std::getline(w, wl); ++line) {
      ASSERT_TRUE(std::getline(g, gl)) << path << ":" << line << ": listing ends early";
      ASSERT_EQ(gl, wl) << path << ":" << line;
    }
    EXPECT_FALSE(std::getline(g, gl)) << path << ": listing goes on past the file";
  }
}

TEST_F(AgentToolsTest, CallsValidateDecodeAndMapFailures) {
  Server();
  struct Case {
    std::string tool;
    Json args;  // null: no arguments object at all
    bool isError;
    std::string text;  // exact, or a prefix ending in "..."
  };
  // The cases share one server and run in order, so one that leaves a call or an event behind must
  // not stand before those expecting empty lists. Failures take three forms: "validating" for
  // arguments the schema refuses, "decoding" for a value such as 1e12 that passes the schema but
  // does not fit its field, and a JSON record with a code when the command itself refuses.
  const std::vector<Case> cases = {
      {"qiv_health", nullptr, false, R"({"ok":true,"name":"qiv-tovu-platform","version":"1.2.3"})"},
      {"vorsa_list_calls", nullptr, false, R"({"calls":[]})"},
      {"vorsa_poll_events", nullptr, false, R"({"cursor":0,"events":[]})"},
      {"vorsa_answer_call", nullptr, true, R"(validating "arguments": missing properties: ["callId"])"},
      {"vorsa_answer_call", Json{{"callId", 7}}, true,
       R"(validating "arguments": property "callId": got integer, want string)"},
      {"vorsa_answer_call", Json{{"callId", ""}}, true, R"({"code":"INVALID_INPUT","message":...)"},
      {"vorsa_place_call", Json{{"target", "6001"}, {"video", true}}, true,
       R"(validating "arguments": unexpected additional properties: ["video"])"},
      {"vorsa_poll_events", Json{{"sinceCursor", -1}}, true,
       R"(validating "arguments": property "sinceCursor": -1 is less than the minimum of 0)"},
      {"vorsa_reject_call", Json{{"callId", ts::TestULID(9)}, {"code", 1e12}}, true,
       R"(decoding "arguments": "code": 1000000000000.0 does not fit)"},
      {"vorsa_get_conversation", Json{{"peer", "6001"}}, true,
       R"({"code":"CONVERSATION_NOT_FOUND","message":"no conversation with 6001"})"},
      {"vorsa_get_call", Json{{"callId", "abc"}}, true, R"({"code":"INVALID_INPUT","message":"invalid call id"})"},
      {"vorsa_set_dnd", Json{{"mode", "reject486"}}, false, R"({"ok":true})"},
      {"vorsa_set_forwarding", Json::object(), false, R"({"ok":true})"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.tool + " " + tc.args.dump());
    const Json r = Call(tc.tool, tc.args);
    EXPECT_EQ(r.value("isError", false), tc.isError);
    ASSERT_EQ(r["content"].size(), 1u);
    if (tc.text.ends_with("...")) {
      // Drops the three dots and compares what precedes them, which pins the error code but leaves
      // the wording of the message free.
      EXPECT_THAT(Text(r), StartsWith(tc.text.substr(0, tc.text.size() - 3)));
    } else {
      EXPECT_EQ(Text(r), tc.text);
    }
    // Structured content always comes, and agrees with the output schema:
    // on success the same record as the text, on failure the zero record.
    ASSERT_TRUE(r.contains("structuredContent"));
    if (!tc.isError) {
      // Compared as dumped text, so the order of the members has to match too.
      EXPECT_EQ(r["structuredContent"].dump(), Text(r));
    }
  }
  // One call is refused by its command and the other by the schema; both must still carry the zero
  // record.
  EXPECT_EQ(Call("vorsa_get_call", Json{{"callId", "abc"}})["structuredContent"].dump(),
            R"({"callId":"","direction":"","state":"","remote":"","display":"","muted":false,"held":false,"remoteHeld":false})");
  EXPECT_EQ(Call("vorsa_poll_events", Json{{"sinceCursor", -1}})["structuredContent"].dump(),
            R"({"cursor":0,"events":[]})");
}

TEST_F(AgentToolsTest, ToolsRunTheirCommandsWithDefaultsForAbsentFields) {
  Server();
  const std::string ringing = Ring();
  Json r = Call("vorsa_reject_call", Json{{"callId", ringing}});
  EXPECT_FALSE(r.value("isError", false)) << r.dump();
  // The call gave no code, so 486 is the tool's default.
  EXPECT_EQ(f.Sip->RequestsOf(ts::FakeSip::kRespond).back().Code, 486);

  r = Call("vorsa_place_call", Json{{"target", "6001"}});
  ASSERT_FALSE(r.value("isError", false)) << r.dump();
  const std::string id = r["structuredContent"]["callId"];
  r = Call("vorsa_get_call", Json{{"callId", id}});
  EXPECT_EQ(r["structuredContent"]["state"], "dialing");
  // A call not yet answered leaves the member out rather than sending null or zero.
  EXPECT_FALSE(r["structuredContent"].contains("answeredAt"));

  r = Call("vorsa_send_message", Json{{"peer", "6001"}, {"body", "hi"}});
  ASSERT_FALSE(r.value("isError", false)) << r.dump();
  // The message was sent without an accountId and is read with an empty one; both must reach the
  // same conversation.
  r = Call("vorsa_get_conversation", Json{{"accountId", ""}, {"peer", "6001"}});
  EXPECT_EQ(r["structuredContent"]["messages"][0]["status"], "sent");
  EXPECT_FALSE(r["structuredContent"]["messages"][0].contains("failCode"));

  // A number written with a zero fraction must pass as an integer, both in the schema and in
  // decoding.
  r = Call("vorsa_poll_events", Json{{"sinceCursor", 486.0}});
  EXPECT_FALSE(r.value("isError", false)) << r.dump();
}

// A display name is any bytes a peer sent: one that is not UTF-8 is listed
// with its bad bytes replaced, by both faces of the layer, rather than
// failing every listing while the call lasts.
TEST_F(AgentToolsTest, TextThatIsNotUtf8IsListedReplaced) {
  Server();
  // The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that the string ends
  // before completing. Each is replaced by one U+FFFD.
  Ring("sip:carol@pbx.example.com", "Car\xffol \xc3");
  const std::string replaced = "Car\uFFFDol \uFFFD";
  const Json r = Call("vorsa_list_calls", nullptr);
  ASSERT_FALSE(r.value("isError", false)) << r.dump();
  EXPECT_EQ(r["structuredContent"]["calls"][0]["display"], replaced);
  EXPECT_EQ(Json::parse(Text(r))["calls"][0]["display"], replaced);

  mcp::HttpRequest list;
  list.Method = "GET";
  list.Target = "/api/calls";
  const mcp::HttpResponse rest = cmds->RESTHandler()(Context::Background(), list);
  ASSERT_EQ(rest.Status, 200) << rest.Body;
  EXPECT_EQ(Json::parse(rest.Body)["calls"][0]["display"], replaced);
}

}  // namespace
}  // namespace tovu::agent::testing
