#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sip/sip.hpp"

namespace tovu::platform::sip {
namespace {

using ::testing::ElementsAre;

TEST(HeaderNames, CompactAndCaseFormsBecomeCanonical) {
  const std::pair<const char*, const char*> cases[] = {
      {"i", "Call-ID"},       {"m", "Contact"},         {"f", "From"},
      {"t", "To"},            {"v", "Via"},             {"l", "Content-Length"},
      {"c", "Content-Type"},  {"e", "Content-Encoding"}, {"k", "Supported"},
      {"s", "Subject"},       {"o", "Event"},           {"r", "Refer-To"},
      {"b", "Referred-By"},   {"x", "Session-Expires"}, {"u", "Allow-Events"},
      {"y", "Identity"},      {"CALL-ID", "Call-ID"},   {"cseq", "CSeq"},
      {"www-authenticate", "WWW-Authenticate"},          {"min-se", "Min-SE"},
      {"X-Call-Metadata", "X-Call-Metadata"},            {"z", "z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalName(in), want) << in;
}

TEST(Headers, OperationsKeepOrder) {
  Headers h;
  h.Append("v", "SIP/2.0/UDP a;branch=z9hG4bK1");
  h.Append("X-Agent-Id", "7");
  h.Append("Route", "<sip:p1;lr>");
  h.Prepend("Route", "<sip:p0;lr>");
  h.Append("Call-Info", "<http://x/a>;purpose=icon");
  h.Append("call-info", "<http://x/b>;answer-after=0");

  EXPECT_EQ(h.begin()->name, "Route");
  EXPECT_THAT(h.All("route"), ElementsAre("<sip:p0;lr>", "<sip:p1;lr>"));
  EXPECT_EQ(h.Get("VIA"), "SIP/2.0/UDP a;branch=z9hG4bK1");
  EXPECT_EQ(h.Get("x-agent-id"), "7");
  EXPECT_EQ(h.First("Contact"), nullptr);
  EXPECT_THAT(h.All("Call-Info"), ElementsAre("<http://x/a>;purpose=icon", "<http://x/b>;answer-after=0"));

  // Set replaces the first in place and drops the rest.
  h.Set("Route", "<sip:only;lr>");
  EXPECT_THAT(h.All("Route"), ElementsAre("<sip:only;lr>"));
  EXPECT_EQ(h.begin()->value, "<sip:only;lr>");
  h.Set("Min-SE", "90");
  EXPECT_EQ((h.end() - 1)->name, "Min-SE");

  EXPECT_EQ(h.Remove("call-info"), 2u);
  EXPECT_EQ(h.Remove("call-info"), 0u);

  Headers copy;
  copy.CopyFrom(h, "ROUTE");
  EXPECT_THAT(copy.All("Route"), ElementsAre("<sip:only;lr>"));

  Headers clone = h;
  clone.Set("X-Agent-Id", "8");
  EXPECT_EQ(h.Get("X-Agent-Id"), "7");
}

TEST(Headers, ValuesSplitListsAroundQuotesAndBrackets) {
  Headers h;
  h.Append("Contact", "\"Smith, John\" <sip:j@h;a=1,2>;q=0.7, <sip:k@h>");
  h.Append("m", "sip:l@h");
  h.Append("Allow", "INVITE,ACK , BYE,,");
  h.Append("Subject", "one, two");  // not a list header
  h.Append("Date", "Sat, 13 Nov 2010 23:29:00 GMT");
  EXPECT_THAT(h.Values("contact"),
              ElementsAre("\"Smith, John\" <sip:j@h;a=1,2>;q=0.7", "<sip:k@h>", "sip:l@h"));
  EXPECT_THAT(h.Values("Allow"), ElementsAre("INVITE", "ACK", "BYE"));
  EXPECT_THAT(h.Values("Subject"), ElementsAre("one, two"));
  EXPECT_THAT(h.Values("Date"), ElementsAre("Sat, 13 Nov 2010 23:29:00 GMT"));
  EXPECT_THAT(SplitList("\"a\\\",b\" <sip:x>, c"), ElementsAre("\"a\\\",b\" <sip:x>", "c"));
}

TEST(Print, ComputesContentLengthAndBlocksInjectedLines) {
  Request req;
  req.method = "INFO";
  req.uri = ParseUri("sip:bob@b.example").value();
  req.headers.Append("Content-Length", "999");
  req.headers.Append("Content-Type", "application/dtmf-relay");
  req.headers.Append("X-Evil", "a\r\nInjected: yes");
  req.body = "Signal=5\nDuration=250\n";
  EXPECT_EQ(Print(req),
            "INFO sip:bob@b.example SIP/2.0\r\n"
            "Content-Length: 22\r\n"
            "Content-Type: application/dtmf-relay\r\n"
            "X-Evil: a  Injected: yes\r\n"
            "\r\n"
            "Signal=5\nDuration=250\n");

  Response resp;
  resp.status = 180;
  resp.reason = "Ringing";
  EXPECT_EQ(Print(resp), "SIP/2.0 180 Ringing\r\nContent-Length: 0\r\n\r\n");
}

TEST(MakeResponse, CopiesTheTransactionHeaders) {
  auto parsed = ParseMessage(
      "INVITE sip:b@b SIP/2.0\r\n"
      "Via: SIP/2.0/UDP p1;branch=z9hG4bK1\r\n"
      "Via: SIP/2.0/UDP p2;branch=z9hG4bK2\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:a@a>;tag=1\r\n"
      "To: <sip:b@b>\r\n"
      "Call-ID: mr\r\n"
      "CSeq: 5 INVITE\r\n"
      "Contact: <sip:a@10.0.0.1>\r\n"
      "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(parsed.has_value());
  Request req = std::get<Request>(*parsed);
  req.transport = "UDP";
  req.source = "192.0.2.1:5060";
  Response resp = MakeResponse(req, 486);
  EXPECT_EQ(resp.reason, "Busy Here");
  EXPECT_EQ(resp.transport, "UDP");
  EXPECT_EQ(resp.destination, "192.0.2.1:5060");
  EXPECT_EQ(Print(resp),
            "SIP/2.0 486 Busy Here\r\n"
            "Via: SIP/2.0/UDP p1;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP p2;branch=z9hG4bK2\r\n"
            "From: <sip:a@a>;tag=1\r\n"
            "To: <sip:b@b>\r\n"
            "Call-ID: mr\r\n"
            "CSeq: 5 INVITE\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(MakeResponse(req, 299, "Custom").reason, "Custom");
}

}  // namespace
}  // namespace tovu::platform::sip
