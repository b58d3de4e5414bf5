/*
 * Sends requests straight to the agent's REST handler, with no socket between, and checks status,
 * headers and body of each reply. Every test builds a command layer through the fixture, stores
 * its handler and only then calls Do, which fills placeholders from a shared map of ids and passes
 * the request on. The main test is one long story over a single command layer, so its requests
 * depend on the calls, messages and ids that earlier ones left behind. The other two cover the
 * replies the router gives by itself and the limits on outbound commands.
 */
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/presentation/agent/internal.hpp"
#include "infrastructure/presentation/agent/testutil_test.hpp"

namespace tovu::agent::testing {
namespace {

class AgentRestTest : public AgentFixture {
 protected:
  // Both target and body pass through Fill, so ids can stand in a path, a query or a JSON body. No
  // request headers are set, so the routes have to read a JSON body without a Content-Type.
  mcp::HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "") {
    mcp::HttpRequest req;
    req.Method = method;
    req.Target = Fill(target);
    req.Body = Fill(body);
    return handler(Context::Background(), req);
  }

  // Replaces {name} placeholders with the values noted so far.
  std::string Fill(std::string s) const {
    // The search starts over after each replacement, so repeated placeholders are all filled; it
    // ends because the values, being ids, do not contain their own placeholder. The 2 added to the
    // key length covers the braces: "{out}" is 3 + 2 characters. Unknown names stay as they are,
    // which leaves a regex count such as {26} intact.
    for (const auto& [k, v] : vars) {
      for (std::size_t at; (at = s.find("{" + k + "}")) != std::string::npos;) s.replace(at, k.size() + 2, v);
    }
    return s;
  }

  // Compares names with exact case and returns the first match. A missing header and an empty one
  // both give "", which the router test uses to expect no Allow header.
  static std::string Header(const mcp::HttpResponse& r, const std::string& name) {
    for (const auto& [k, v] : r.Headers) {
      if (k == name) return v;
    }
    return "";
  }

  // Empty until the test assigns it from RESTHandler, which has to happen before the first Do.
  mcp::HttpHandler handler;
  // Placeholder name to id. The test seeds it, and rows with a note add to it while the story
  // runs.
  std::map<std::string, std::string> vars;
};

struct Row {
  std::string method;
  std::string target;
  std::string body;
  int status;
  std::string want;  // the JSON reply; a regex when it starts with "~"
  std::string note = {};  // noted: the reply's "callId"/"messageId" under this name
};

// Every route of the API against the real use cases, in one running story:
// statuses, bodies, the mapping of failures and the router's own answers.
TEST_F(AgentRestTest, RoutesStatusesAndBodies) {
  // The voicemail number is there for the row that dials voicemail without an accountId and
  // expects 201. Account 2 is disabled so that naming it gives 409 in both the call and the
  // voicemail rows.
  f.Accounts->Put(ts::TestAccount(1, [](auto& o) { o.VoicemailNumber = "*97"; }));
  f.Accounts->Put(ts::TestAccount(2, [](auto& o) {
    o.User = "bob";
    o.Enabled = false;
  }));
  Commands& c = Make();
  handler = c.RESTHandler();
  // A well-formed id that belongs to no call, so it gets past the id check that stops "abc" with
  // 400 and reaches the 404 and 409 answers.
  vars["none"] = ts::TestULID(90);
  vars["disabled"] = ts::TestULID(2);
  // Two calls ring from the start: the first is answered, held, muted and transferred, while the
  // second stays ringing until the reject row needs it.
  vars["in"] = Ring();
  vars["in2"] = Ring("sip:dave@pbx.example.com");
  // Includes the JSON quotes, so patterns put it directly after the colon.
  const std::string id = R"("[0-9A-Z]{26}")";

  // Order matters: a row can use only ids noted above it, a call is answered before it is held,
  // and the message is sent before its thread is read. Some rows pin down decoding: "TARGET"
  // matches target, unknown keys are ignored, and the first of two accountId parameters wins. The
  // largest since value, 18446744073709551615, is accepted and yields no events. The message sent
  // to the full URI is listed under "6001", while a lookup by URI echoes the URI.
  const std::vector<Row> rows = {
      {"POST", "/api/calls", R"({"target":"6001"})", 201, "~\\{\"callId\":" + id + "\\}", "out"},
      {"POST", "/api/calls", "", 400, R"({"code":"INVALID_INPUT","message":"target is required"})"},
      {"POST", "/api/calls", "{", 400, R"(~\{"code":"INVALID_INPUT","message":"invalid JSON body: .+"\})"},
      {"POST", "/api/calls", R"({"target":5})", 400,
       R"({"code":"INVALID_INPUT","message":"invalid JSON body: \"target\" must be string, got number"})"},
      {"POST", "/api/calls", R"([1])", 400,
       R"({"code":"INVALID_INPUT","message":"invalid JSON body: cannot decode array into an object"})"},
      {"POST", "/api/calls", R"({"TARGET":"6002","accountID":"","extra":[1]})", 201, "~.*callId.*"},
      {"POST", "/api/calls", R"({"target":"6003","accountId":"{disabled}"})", 409,
       R"(~\{"code":"ACCOUNT_DISABLED","message":".+"\})"},
      {"GET", "/api/calls/{out}", "", 200, R"(~\{"callId":"{out}","direction":"outbound","state":"dialing",.*\})"},
      {"GET", "/api/calls/abc", "", 400, R"({"code":"INVALID_INPUT","message":"invalid call id"})"},
      {"GET", "/api/calls/{none}", "", 404, R"({"code":"CALL_NOT_FOUND","message":"no live call with id {none}"})"},
      {"POST", "/api/calls/{none}/hangup", "", 409, R"(~\{"code":"CALL_HANGUP_FAILED",.*)"},
      {"POST", "/api/calls/{in}/answer", "", 200, R"({"ok":true})"},
      {"POST", "/api/calls/{in}/hold", "", 200, R"({"ok":true})"},
      {"POST", "/api/calls/{in}/resume", "", 200, R"({"ok":true})"},
      {"POST", "/api/calls/{in}/mute", "", 200, R"({"ok":true})"},
      {"POST", "/api/calls/{in}/unmute", "", 200, R"({"ok":true})"},
      {"POST", "/api/calls/{in}/dtmf", R"({"digits":"1#"})", 200, R"({"ok":true})"},
      {"POST", "/api/calls/{in}/dtmf", R"({})", 400, R"({"code":"INVALID_INPUT","message":"digits is required"})"},
      {"POST", "/api/calls/{in}/leave-conference", "", 409, R"(~\{"code":"CALL_LEAVE_FAILED",.*)"},
      {"POST", "/api/calls/{in}/transfer", R"({"target":"6004"})", 200, R"({"ok":true})"},
      {"POST", "/api/calls/{in2}/reject", "", 200, R"({"ok":true})"},
      {"POST", "/api/voicemail/dial?accountId={disabled}&accountId=x", "", 409, R"(~\{"code":"ACCOUNT_DISABLED",.*)"},
      {"POST", "/api/voicemail/dial", "", 201, "~\\{\"callId\":" + id + "\\}"},
      {"POST", "/api/transfer/attended", R"({"primaryCallId":"{none}","consultCallId":"{out}"})", 409,
       R"(~\{"code":"CALL_TRANSFER_FAILED",.*)"},
      {"POST", "/api/conference/join", R"({"callAId":"{none}","callBId":"{out}"})", 409,
       R"(~\{"code":"CALL_JOIN_FAILED",.*)"},
      {"POST", "/api/conference/split", R"({"keepCallId":"{none}"})", 409, R"(~\{"code":"CALL_UNJOIN_FAILED",.*)"},
      {"POST", "/api/policy/dnd", R"({"mode":"reject486"})", 200, R"({"ok":true})"},
      {"POST", "/api/policy/dnd", R"({"mode":"loud"})", 400, R"(~\{"code":"INVALID_INPUT",.*)"},
      {"POST", "/api/policy/auto-answer", R"({"enabled":true,"afterSeconds":5})", 200, R"({"ok":true})"},
      {"POST", "/api/policy/auto-answer", R"({"enabled":true,"afterSeconds":1.5})", 400,
       R"({"code":"INVALID_INPUT","message":"invalid JSON body: \"afterSeconds\" must be integer, got number"})"},
      {"POST", "/api/policy/block", R"({"pattern":"+5511*"})", 200, R"({"ok":true})"},
      {"POST", "/api/policy/unblock", R"({"pattern":"+5511*"})", 200, R"({"ok":true})"},
      {"POST", "/api/policy/forwarding", "", 200, R"({"ok":true})"},
      {"POST", "/api/policy/forwarding", R"({"noAnswer":"6001","timeoutSeconds":1})", 400,
       R"(~\{"code":"INVALID_INPUT",.*)"},
      {"GET", "/api/events?since=-1", "", 400,
       R"({"code":"INVALID_INPUT","message":"since must be a non-negative integer"})"},
      {"GET", "/api/events?since=1x", "", 400, R"(~.*since must be a non-negative integer.*)"},
      {"GET", "/api/events?since=", "", 200, R"(~\{"cursor":[1-9][0-9]*,"events":\[.+\]\})"},
      {"GET", "/api/events?since=18446744073709551615", "", 200, R"(~\{"cursor":[0-9]+,"events":\[\]\})"},
      {"POST", "/api/messages", R"({"peer":"sip:6001@pbx.example.com","body":"hi"})", 201,
       "~\\{\"messageId\":" + id + "\\}", "msg"},
      {"POST", "/api/messages", R"({"peer":"6001","body":""})", 400,
       R"({"code":"INVALID_INPUT","message":"body is required"})"},
      {"GET", "/api/conversations", "", 200,
       R"({"conversations":[{"accountId":")" + ts::TestULID(1) + R"(","peer":"6001","unread":0}]})"},
      {"GET", "/api/conversations/sip%3A6001%40pbx.example.com", "", 200,
       R"(~\{"accountId":"[0-9A-Z]{26}","peer":"sip:6001@pbx.example.com","unread":0,"messages":\[\{"id":"{msg}",.*)"},
      {"GET", "/api/conversations/a%2Fb", "", 404,
       R"({"code":"CONVERSATION_NOT_FOUND","message":"no conversation with a/b"})"},
      {"POST", "/api/conversations/6001/read?accountId=", "", 200, R"({"ok":true})"},
      {"GET", "/api/calls", "", 200, R"(~\{"calls":\[\{.+\}\]\})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method + " " + Fill(row.target) + " " + row.body);
    const mcp::HttpResponse r = Do(row.method, row.target, row.body);
    EXPECT_EQ(r.Status, row.status);
    EXPECT_EQ(Header(r, "Content-Type"), "application/json; charset=utf-8");
    // The newline is cut off before comparing because "." in these regexes does not match a line
    // break, so patterns ending in ".*" would fail on the full body.
    ASSERT_TRUE(r.Body.ends_with("\n"));
    const std::string body = r.Body.substr(0, r.Body.size() - 1);
    const std::string want = Fill(row.want);
    // regex_match has to cover the whole body, so patterns that care only about the start end in
    // ".*".
    if (want.starts_with("~")) {
      EXPECT_TRUE(std::regex_match(body, std::regex(want.substr(1)))) << body;
    } else {
      EXPECT_EQ(body, want);
    }
    // Noted after the row's own checks, so an id can appear only in the rows that follow.
    if (!row.note.empty()) {
      const Json j = Json::parse(body);
      vars[row.note] = j.contains("callId") ? j["callId"].get<std::string>() : j["messageId"].get<std::string>();
    }
  }
  // Taking the last recorded response works because no row after the reject responds to an
  // incoming call.
  EXPECT_EQ(f.Sip->RequestsOf(ts::FakeSip::kRespond).back().Code, 486);  // the reject without a body
  // Index 1 is the target of the recorded account, target and body. The later message with an
  // empty body is refused with 400, so the last entry is still the "hi" message.
  EXPECT_EQ(transport->sent.back()[1], "sip:6001@pbx.example.com");
}

TEST_F(AgentRestTest, RouterAnswersUnknownPathsAndWrongMethods) {
  // Built without chat, which is why the conversation and message routes answer 404 here although
  // the story above uses them.
  handler = Make({}, false).RESTHandler();
  struct Case {
    std::string method, target;
    int status;
    std::string allow;
  };
  // A trailing slash makes a different path, and a broken percent escape gives 400. On a known
  // path the method is judged before the id, so "x" in a call path gives 405 and not an invalid
  // id.
  for (const Case& tc : {Case{"GET", "/api/nothing", 404, ""}, Case{"GET", "/api/calls/", 404, ""},
                         Case{"GET", "/api/conversations", 404, ""}, Case{"DELETE", "/api/calls", 405, "GET, POST"},
                         Case{"GET", "/api/calls/x/answer", 405, "POST"}, Case{"PUT", "/api/events", 405, "GET"},
                         Case{"GET", "/api/calls/%zz", 400, ""}, Case{"POST", "/api/messages", 404, ""}}) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    const mcp::HttpResponse r = Do(tc.method, tc.target);
    EXPECT_EQ(r.Status, tc.status);
    EXPECT_EQ(Header(r, "Allow"), tc.allow);
    EXPECT_THAT(Header(r, "Content-Type"), ::testing::StartsWith("text/plain"));
  }
}

TEST_F(AgentRestTest, RefusedOutboundCommandsAnswer403And429) {
  // Only 6001 may be called, once a minute. The refused call to 6002 must not use up that one
  // slot, or the next call would get 429 instead of 201.
  Commands& c = Make(GuardPolicy{true, {"6001"}, 1});
  handler = c.RESTHandler();
  EXPECT_EQ(Do("POST", "/api/calls", R"({"target":"6002"})").Status, 403);
  EXPECT_EQ(Do("POST", "/api/calls", R"({"target":"6001"})").Status, 201);
  const mcp::HttpResponse limited = Do("POST", "/api/calls", R"({"target":"6001"})");
  EXPECT_EQ(limited.Status, 429);
  EXPECT_EQ(limited.Body,
            R"({"code":"RATE_LIMITED","message":"agent outbound rate limit reached (1/min) -- slow down"})"
            "\n");
  // The new policy has to take effect through the handler already in use. A limit of 5 leaves room
  // for this call even with the earlier one still counted.
  c.SetGuardPolicy(GuardPolicy{false, {}, 5});
  EXPECT_EQ(Do("POST", "/api/calls", R"({"target":"6002"})").Status, 201);
}

}  // namespace
}  // namespace tovu::agent::testing
