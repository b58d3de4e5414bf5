// The call dialogs' builders and readers: INVITE header order, PRACK, the
// failure table, intercom and call-context headers, and the handle counter.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/vorsa/sip/calls.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::vorsa::sip {
namespace {

using testsupport::RecordingHandler;

// Headers are appended in the given order and repeats are kept, so a test can pass the same name
// twice. The fixed URI matters too: BuildPrack falls back to it when a response has no Contact.
psip::Request WithHeaders(std::vector<std::pair<std::string, std::string>> headers) {
  psip::Request req;
  req.method = "INVITE";
  req.uri = *psip::ParseUri("sip:bob@192.0.2.1");
  for (auto& [n, v] : headers) req.headers.Append(n, v);
  return req;
}

// Keeps the order and the repeats, so an ElementsAre on the result fails on a moved header as well
// as on an extra one.
std::vector<std::string> Names(const psip::Message& m) {
  std::vector<std::string> out;
  for (const auto& h : m.headers) out.push_back(h.name);
  return out;
}

TEST(BuildInvite, HeaderOrderAndValues) {
  InviteInputs in;
  in.target = *psip::ParseUri("sip:bob@pbx.example.com");
  in.aor = *psip::ParseUri("sip:alice@pbx.example.com");
  in.sdp = "v=0\r\n";
  in.replaces = "cid;to-tag=a;from-tag=b";
  in.transport = "tls";
  // Of these four pairs, the one with an empty value and the one with an empty name must be left
  // out. X-Agent and X-Last stay in their given order behind the built-in headers.
  in.extra = {{"X-Agent", "7"}, {"X-Empty", ""}, {"", "nameless"}, {"X-Last", "z"}};
  psip::Request req = BuildInvite(in, "198.51.100.7", 5070, 1800, 90);

  EXPECT_THAT(Names(req), ::testing::ElementsAre("From", "To", "Contact", "Content-Type", "Allow", "Supported",
                                                 "Session-Expires", "Min-SE", "Replaces", "X-Agent", "X-Last"));
  EXPECT_EQ(req.transport, "TLS");
  EXPECT_EQ(req.uri.String(), "sip:bob@pbx.example.com");
  auto from = psip::GetFrom(req);
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->uri.String(), "sip:alice@pbx.example.com");
  ASSERT_TRUE(from->Tag().has_value());
  // The tag differs from build to build, so the test can pin its length but not its text.
  EXPECT_EQ(from->Tag()->size(), 16u);
  EXPECT_EQ(*req.headers.Get("To"), "<sip:bob@pbx.example.com>");
  // No line token: only the registrar may learn it.
  EXPECT_EQ(*req.headers.Get("Contact"), "<sip:alice@198.51.100.7:5070;transport=tls>");
  EXPECT_EQ(*req.headers.Get("Allow"), "INVITE, ACK, BYE, CANCEL, OPTIONS, UPDATE, PRACK, INFO, MESSAGE, NOTIFY, REFER");
  EXPECT_EQ(*req.headers.Get("Supported"), "timer, 100rel");
  EXPECT_EQ(*req.headers.Get("Session-Expires"), "1800;refresher=uac");
  EXPECT_EQ(*req.headers.Get("Min-SE"), "90");
  EXPECT_EQ(req.body, "v=0\r\n");
  EXPECT_FALSE(req.headers.Has("User-Agent"));
  // 100rel is offered in Supported only. In Require it would oblige the peer to support it.
  EXPECT_FALSE(req.headers.Has("Require"));

  // UDP: no transport parameter; the 422 retry's interval in both headers;
  // Content-Type even without a body; a new From tag per build.
  in.transport = "";
  in.sdp.clear();
  in.replaces.clear();
  // The inputs are reused with only transport, body and Replaces emptied, so what differs from the
  // first request comes from those fields and the two new interval arguments.
  psip::Request retry = BuildInvite(in, "198.51.100.7", 5070, 300, 300);
  EXPECT_EQ(retry.transport, "UDP");
  EXPECT_EQ(*retry.headers.Get("Contact"), "<sip:alice@198.51.100.7:5070>");
  EXPECT_EQ(*retry.headers.Get("Session-Expires"), "300;refresher=uac");
  EXPECT_EQ(*retry.headers.Get("Min-SE"), "300");
  EXPECT_TRUE(retry.headers.Has("Content-Type"));
  EXPECT_FALSE(retry.headers.Has("Replaces"));
  EXPECT_NE(*psip::GetFrom(retry)->Tag(), *from->Tag());
}

TEST(BuildPrack, NumbersAndAddresses) {
  // The INVITE's To has no tag yet and its CSeq is 101. The PRACK has to take the peer's tag from
  // the response, while Route, From and Call-ID come from here.
  psip::Request invite = WithHeaders({{"Route", "<sip:proxy.example.com;lr>"},
                                      {"From", "<sip:alice@example.com>;tag=abc"},
                                      {"To", "<sip:bob@example.com>"},
                                      {"Call-ID", "call-1"},
                                      {"CSeq", "101 INVITE"}});
  invite.transport = "TCP";
  psip::Response resp;
  resp.status = 183;
  resp.headers.Append("To", "<sip:bob@example.com>;tag=peer");
  resp.headers.Append("CSeq", "101 INVITE");
  // The blanks around the number must not reach the RAck value, which is expected as "7 101
  // INVITE".
  resp.headers.Append("RSeq", " 7 ");
  resp.headers.Append("Contact", "<sip:bob@192.0.2.9:5080;transport=tcp>");

  EXPECT_EQ(RAckValue(resp), "7 101 INVITE");
  // The caller supplies the PRACK's own sequence number: 102 goes into CSeq, while RAck still
  // names the 101 of the INVITE being acknowledged.
  psip::Request prack = BuildPrack(invite, resp, 102);
  EXPECT_EQ(prack.method, "PRACK");
  EXPECT_EQ(prack.uri.String(), "sip:bob@192.0.2.9:5080;transport=tcp");
  EXPECT_EQ(prack.transport, "TCP");
  EXPECT_THAT(Names(prack), ::testing::ElementsAre("Route", "Max-Forwards", "From", "To", "Call-ID", "CSeq", "RAck"));
  EXPECT_EQ(*prack.headers.Get("From"), "<sip:alice@example.com>;tag=abc");
  EXPECT_EQ(*prack.headers.Get("To"), "<sip:bob@example.com>;tag=peer");
  EXPECT_EQ(*prack.headers.Get("CSeq"), "102 PRACK");

  // Without a Contact the PRACK goes to the INVITE's own URI. Without a CSeq the RAck keeps its
  // three-part form, with 0 as the number and INVITE as the method.
  resp.headers.Remove("Contact");
  resp.headers.Remove("CSeq");
  EXPECT_EQ(BuildPrack(invite, resp, 2).uri.String(), "sip:bob@192.0.2.1");
  EXPECT_EQ(RAckValue(resp), "7 0 INVITE");
}

TEST(DialFailure, Table) {
  psip::Response busy;
  busy.status = 486;
  busy.reason = "Busy Here";
  struct Case {
    const char* name;
    base::Error err;
    bool provisional;
    port::DialogEventKind kind;
    int code;
    std::string reason;
  };
  // The "wait:" wrapping shows that the cause is recognised inside another error. The provisional
  // flag decides the time-outs: after ringing the code is 408, while in silence it is 0 and the
  // reason carries the whole wrapped text.
  const Case cases[] = {
      {"final response", psip::FinalResponseError(busy), true, port::DialogFailed, 486, "Busy Here"},
      {"cancelled", base::Errorf("wait: {}", base::Error(base::ErrCanceled)), true, port::DialogCanceled, 487,
       "Request Terminated"},
      {"time-out after ringing", base::Errorf("wait: {}", base::Error(base::ErrDeadlineExceeded)), true,
       port::DialogFailed, 408, "Request Timeout"},
      {"time-out in silence", base::Errorf("wait: {}", base::Error(base::ErrDeadlineExceeded)), false,
       port::DialogFailed, 0, "network error: wait: " + std::string(base::ErrDeadlineExceeded.Text())},
      {"transport", base::Error(psip::ErrTransport), false, port::DialogFailed, 0,
       "network error: " + std::string(psip::ErrTransport.Text())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DialFailure(c.err, c.provisional);
    EXPECT_EQ(got.Kind, c.kind);
    EXPECT_EQ(got.Code, c.code);
    EXPECT_EQ(got.Reason, c.reason);
  }
}

TEST(DialFailure, SessionIntervalTooSmallAndCredentials) {
  psip::Response r;
  r.status = 422;
  r.headers.Append("Min-SE", "300");
  // Only a 422 with a positive Min-SE yields an interval, here 300. A zero, a missing header or
  // another status gives 0, which therefore means that there is no interval to retry with.
  EXPECT_EQ(SessionIntervalTooSmall(psip::FinalResponseError(r)), 300);
  r.headers.Set("Min-SE", "0");
  EXPECT_EQ(SessionIntervalTooSmall(psip::FinalResponseError(r)), 0);
  r.headers.Remove("Min-SE");
  EXPECT_EQ(SessionIntervalTooSmall(psip::FinalResponseError(r)), 0);
  r.status = 486;
  // The header is back at a usable 300, so the 0 expected next can come from the 486 status alone.
  r.headers.Append("Min-SE", "300");
  EXPECT_EQ(SessionIntervalTooSmall(psip::FinalResponseError(r)), 0);

  psip::Request invite;
  psip::Response c401;
  c401.status = 401;
  psip::Response c407;
  c407.status = 407;
  EXPECT_TRUE(ResendsWithCredentials(c401, invite, "pw"));
  EXPECT_FALSE(ResendsWithCredentials(c401, invite, ""));
  // An Authorization header already in the request means the 401 was answered once, so resending
  // would only repeat it. A 407 is answered in a different header and may still be tried.
  invite.headers.Append("Authorization", "Digest x");
  EXPECT_FALSE(ResendsWithCredentials(c401, invite, "pw"));
  EXPECT_TRUE(ResendsWithCredentials(c407, invite, "pw"));
}

TEST(InboundHeaders, Intercom) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool requested;
    int after_ms;
  };
  // Seconds become milliseconds, so 5 gives 5000. Letter case and blanks around the parameter do
  // not matter. An unreadable or negative delay still counts as a request, with 0 as the delay,
  // and the two headers with 1 and 4 seconds give 4000.
  const Case cases[] = {
      {{{"Call-Info", "<sip:pbx>;answer-after=5"}}, true, 5000},
      {{{"Call-Info", "<sip:pbx>;Answer-After = 3;foo"}}, true, 3000},
      {{{"Call-Info", "<sip:pbx>;answer-after=abc"}}, true, 0},
      {{{"Call-Info", "<sip:pbx>;answer-after=-2"}}, true, 0},
      {{{"Call-Info", "<sip:pbx>;answer-after=1"}, {"Call-Info", "<sip:pbx>;answer-after=4"}}, true, 4000},
      {{{"Alert-Info", "<http://x>;info=alert-autoanswer"}}, true, 0},
      {{{"Alert-Info", "Auto Answer"}}, true, 0},
      {{{"Alert-Info", "<http://x>;info=ring2"}, {"Call-Info", "<sip:pbx>;purpose=icon"}}, false, 0},
  };
  for (const Case& c : cases) {
    // The first header's value labels the case, so each row needs at least one header.
    SCOPED_TRACE(c.headers.front().second);
    Intercom got = ParseIntercom(WithHeaders(c.headers));
    EXPECT_EQ(got.requested, c.requested);
    EXPECT_EQ(got.after_ms, c.after_ms);
  }
}

TEST(InboundHeaders, CallContextAndBoundedMetadata) {
  RecordingHandler logs;
  // The lower-case name and the padded value check that names match in any case and values are
  // trimmed. X-Call-Name is absent, which must leave Name empty without a log record.
  auto ctx = ParseCallContext(WithHeaders({{"x-call-cid", "  c-1 "},
                                           {"X-Call-Class", "vip"},
                                           {"X-Call-Metadata", R"({"queue":"sales","lang":"pt"})"}}),
                              logs.Logger());
  EXPECT_EQ(ctx.ContactID, "c-1");
  EXPECT_EQ(ctx.Class, "vip");
  EXPECT_EQ(ctx.Name, "");
  ASSERT_TRUE(ctx.Metadata.has_value());
  EXPECT_EQ(ctx.Metadata->at("queue"), "sales");
  EXPECT_EQ(ctx.Metadata->size(), 2u);
  EXPECT_TRUE(logs.Records().empty());

  // Five arrays inside the object make six levels, next to a text field that is readable by
  // itself.
  std::string deep = R"({"a":"x","n":)" + std::string(5, '[') + std::string(5, ']') + "}";
  // The last document's value alone is kMaxMetadataBytes long, so the braces and key around it
  // push the whole over that size. An empty object is ignored as well.
  const std::string ignored[] = {
      R"({"n":1})", "{}", "[\"a\"]", "not json", R"({"a":{"b":"c"}})", deep,
      R"({"big":")" + std::string(kMaxMetadataBytes, 'x') + "\"}",
  };
  for (const std::string& doc : ignored) {
    SCOPED_TRACE(doc.substr(0, 40));
    // A new recorder for each document ties the single expected record to that document. Name must
    // still be read, since bad metadata may not spoil the other headers.
    RecordingHandler l;
    auto c = ParseCallContext(WithHeaders({{"X-Call-Metadata", doc}, {"X-Call-Name", "Ann"}}), l.Logger());
    EXPECT_FALSE(c.Metadata.has_value());
    EXPECT_EQ(c.Name, "Ann");
    EXPECT_EQ(l.Records().size(), 1u);
  }
}

// The option is matched in any letter case and anywhere in the list. Supported only says that the
// peer could do it, so it does not count.
TEST(InboundHeaders, Requires100rel) {
  EXPECT_TRUE(Requires100rel(WithHeaders({{"Require", "timer, 100REL"}})));
  EXPECT_FALSE(Requires100rel(WithHeaders({{"Supported", "100rel"}})));
  EXPECT_FALSE(Requires100rel(WithHeaders({{"Require", "timer"}})));
}

TEST(DialogTableTest, HandlesNeverRepeatAcrossTables) {
  // Both prefixes draw from one counter: if this handle is out-5, the next two are in-6 and out-7.
  // The exact steps hold only while nothing else in the process takes a handle in between.
  std::string a = DialogTable::NewHandle("out");
  DialogTable other;  // a rebuilt table continues the same counter
  std::string b = DialogTable::NewHandle("in");
  std::string c = DialogTable::NewHandle("out");
  auto num = [](const std::string& h) { return std::stoll(h.substr(h.find('-') + 1)); };
  EXPECT_EQ(a.rfind("out-", 0), 0u);
  EXPECT_EQ(b.rfind("in-", 0), 0u);
  EXPECT_EQ(num(b), num(a) + 1);
  EXPECT_EQ(num(c), num(a) + 2);
}

TEST(DialogTableTest, PutDropAndRingingCap) {
  DialogTable t;
  auto e = std::make_shared<DialogEntry>();
  e->handle = "out-9";
  // One entry is filed under two dialog ids, and the second Put must not displace the first. Drop
  // then has to remove both ids along with the handle.
  t.Put(e, "early-id");
  t.Put(e, "full-id");
  EXPECT_EQ(t.HandleByDlgID("early-id").value_or(""), "out-9");
  EXPECT_EQ(t.HandleByDlgID("full-id").value_or(""), "out-9");
  EXPECT_EQ(t.Drop("out-9"), e);
  // The first Drop hands the entry back and a repeated one yields null, so dropping twice does no
  // harm.
  EXPECT_EQ(t.Drop("out-9"), nullptr);
  EXPECT_FALSE(t.HandleByDlgID("early-id").has_value());
  EXPECT_FALSE(t.HandleByDlgID("full-id").has_value());

  t.SetMaxRinging(2);
  EXPECT_TRUE(t.TryRing());
  EXPECT_TRUE(t.TryRing());
  // A refused call must not be counted. With the cap at 2 the count stays 2, EndRing lowers it to
  // 1 and the next TryRing fits; had the refusal counted, that call would fail too.
  EXPECT_FALSE(t.TryRing());
  t.EndRing();
  EXPECT_TRUE(t.TryRing());
  EXPECT_EQ(t.Ringing(), 2);
}

}  // namespace
}  // namespace tovu::vorsa::sip
