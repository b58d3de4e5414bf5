#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/sip/sip.hpp"

namespace tovu::platform::sip {
namespace {

using ::testing::HasSubstr;

// Messages are written with "\n" line ends here; CRLF() turns them into the
// wire form where a fixture needs it.
std::string CRLF(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

struct RoundTrip {
  const char* name;
  std::string input;
  std::string printed;  // canonical form, "\n" for CRLF
};

const RoundTrip kRoundTrips[] = {
    {"invite_with_sdp",
     CRLF("INVITE sip:bob@biloxi.example.com SIP/2.0\n"
          "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds;rport\n"
          "Max-Forwards: 70\n"
          "To: Bob <sip:bob@biloxi.example.com>\n"
          "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\n"
          "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\n"
          "CSeq: 314159 INVITE\n"
          "Contact: <sip:alice@pc33.atlanta.example.com>\n"
          "Content-Type: application/sdp\n"
          "Content-Length: 5\n"
          "\n"
          "v=0\n"),
     "INVITE sip:bob@biloxi.example.com SIP/2.0\n"
     "Via: SIP/2.0/UDP pc33.atlanta.example.com;branch=z9hG4bK776asdhds;rport\n"
     "Max-Forwards: 70\n"
     "To: Bob <sip:bob@biloxi.example.com>\n"
     "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\n"
     "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\n"
     "CSeq: 314159 INVITE\n"
     "Contact: <sip:alice@pc33.atlanta.example.com>\n"
     "Content-Type: application/sdp\n"
     "Content-Length: 5\n"
     "\n"
     "v=0\n"},
    {"compact_headers_lf_only_no_length",
     "MESSAGE sip:bob@b.example SIP/2.0\n"
     "v: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bKx\n"
     "f: <sip:a@a.example>;tag=1\n"
     "t: sip:bob@b.example\n"
     "i: c1\n"
     "CSEQ: 2 MESSAGE\n"
     "c: text/plain\n"
     "k: timer, 100rel\n"
     "o: presence\n"
     "x: 1800;refresher=uac\n"
     "m: <sip:a@10.0.0.1>\n"
     "\n"
     "hello",
     "MESSAGE sip:bob@b.example SIP/2.0\n"
     "Via: SIP/2.0/TCP 10.0.0.1:5060;branch=z9hG4bKx\n"
     "From: <sip:a@a.example>;tag=1\n"
     "To: sip:bob@b.example\n"
     "Call-ID: c1\n"
     "CSeq: 2 MESSAGE\n"
     "Content-Type: text/plain\n"
     "Supported: timer, 100rel\n"
     "Event: presence\n"
     "Session-Expires: 1800;refresher=uac\n"
     "Contact: <sip:a@10.0.0.1>\n"
     "Content-Length: 5\n"
     "\n"
     "hello"},
    {"folding_and_blanks_around_colon",
     CRLF("OPTIONS sip:b.example SIP/2.0\n"
          "Via  :  SIP/2.0/UDP h.example;branch=z9hG4bK1\n"
          "Subject: lunch\n"
          "  plans\n"
          "\tand more\n"
          "From: <sip:a@a.example>;tag=9\n"
          "To: <sip:b.example>\n"
          "Call-ID: f1\n"
          "CSeq: 1 OPTIONS\n"
          "\n"),
     "OPTIONS sip:b.example SIP/2.0\n"
     "Via: SIP/2.0/UDP h.example;branch=z9hG4bK1\n"
     "Subject: lunch plans and more\n"
     "From: <sip:a@a.example>;tag=9\n"
     "To: <sip:b.example>\n"
     "Call-ID: f1\n"
     "CSeq: 1 OPTIONS\n"
     "Content-Length: 0\n"
     "\n"},
    {"ipv6_hosts_and_multiple_vias",
     CRLF("SIP/2.0 200 OK\n"
          "Via: SIP/2.0/UDP [2001:db8::9]:5070;branch=z9hG4bKa;received=[2001:db8::1];rport=5071, "
          "SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKb\n"
          "Via: SIP/2.0/TLS proxy.example:5061;branch=z9hG4bKc\n"
          "From: <sip:alice@[2001:db8::9]:5070>;tag=a\n"
          "To: <sip:bob@[::1]>;tag=b\n"
          "Call-ID: v6\n"
          "CSeq: 7 INVITE\n"
          "Contact: <sip:bob@[2001:db8::2];transport=tcp>;expires=60\n"
          "Content-Length: 0\n"
          "\n"),
     "SIP/2.0 200 OK\n"
     "Via: SIP/2.0/UDP [2001:db8::9]:5070;branch=z9hG4bKa;received=[2001:db8::1];rport=5071, "
     "SIP/2.0/UDP 192.0.2.4;branch=z9hG4bKb\n"
     "Via: SIP/2.0/TLS proxy.example:5061;branch=z9hG4bKc\n"
     "From: <sip:alice@[2001:db8::9]:5070>;tag=a\n"
     "To: <sip:bob@[::1]>;tag=b\n"
     "Call-ID: v6\n"
     "CSeq: 7 INVITE\n"
     "Contact: <sip:bob@[2001:db8::2];transport=tcp>;expires=60\n"
     "Content-Length: 0\n"
     "\n"},
    {"escaped_uri_and_quoted_display_with_escapes",
     CRLF("REFER sip:%61lice@a.example;line=ba7816bf8f SIP/2.0\n"
          "Via: SIP/2.0/UDP h;branch=z9hG4bK2\n"
          "From: \"Bob \\\"The Boss\\\" \\\\ B\" <sip:bob@b.example>;tag=x\n"
          "To: <sip:alice@a.example>;tag=y\n"
          "Call-ID: r1\n"
          "CSeq: 3 REFER\n"
          "Refer-To: <sip:carol@c.example?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>\n"
          "Referred-By: <sip:bob@b.example>\n"
          "Content-Length: 0\n"
          "\n"),
     "REFER sip:alice@a.example;line=ba7816bf8f SIP/2.0\n"
     "Via: SIP/2.0/UDP h;branch=z9hG4bK2\n"
     "From: \"Bob \\\"The Boss\\\" \\\\ B\" <sip:bob@b.example>;tag=x\n"
     "To: <sip:alice@a.example>;tag=y\n"
     "Call-ID: r1\n"
     "CSeq: 3 REFER\n"
     "Refer-To: <sip:carol@c.example?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>\n"
     "Referred-By: <sip:bob@b.example>\n"
     "Content-Length: 0\n"
     "\n"},
    {"leading_blank_lines_and_long_body_cut_to_length",
     CRLF("\n\nSIP/2.0 486 Busy Here\n"
          "v: SIP/2.0/UDP h;branch=z9hG4bK3\n"
          "f: <sip:a@a>;tag=1\n"
          "t: <sip:b@b>;tag=2\n"
          "i: busy\n"
          "CSeq: 1 INVITE\n"
          "l: 2\n"
          "\n"
          "okEXTRA"),
     "SIP/2.0 486 Busy Here\n"
     "Via: SIP/2.0/UDP h;branch=z9hG4bK3\n"
     "From: <sip:a@a>;tag=1\n"
     "To: <sip:b@b>;tag=2\n"
     "Call-ID: busy\n"
     "CSeq: 1 INVITE\n"
     "Content-Length: 2\n"
     "\n"
     "ok"},
};

TEST(ParseMessage, RoundTripsRealWorldMessages) {
  for (const RoundTrip& rt : kRoundTrips) {
    SCOPED_TRACE(rt.name);
    auto first = ParseMessage(rt.input);
    ASSERT_TRUE(first.has_value()) << first.error().Message();
    std::string printed = Print(*first);
    EXPECT_EQ(printed, CRLF(rt.printed));
    auto again = ParseMessage(printed);
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    // The printer adds the Content-Length a datagram may leave out.
    auto without_length = [](AnyMessage m) {
      std::visit([](Message& x) { x.headers.Remove("Content-Length"); }, m);
      return m;
    };
    EXPECT_EQ(without_length(*again), without_length(*first));
    EXPECT_EQ(Print(*again), printed);
  }
}

TEST(ParseMessage, TypedViewsOfAParsedRefer) {
  auto msg = ParseMessage(kRoundTrips[4].input);
  ASSERT_TRUE(msg.has_value());
  const auto& req = std::get<Request>(*msg);
  EXPECT_EQ(req.method, "REFER");
  EXPECT_EQ(req.uri.user, "alice");
  EXPECT_EQ(req.uri.params.Get("line"), "ba7816bf8f");
  auto from = GetFrom(req);
  ASSERT_TRUE(from.has_value());
  EXPECT_EQ(from->display, "Bob \"The Boss\" \\ B");
  EXPECT_EQ(from->Tag(), "x");
  auto refer_to = GetReferTo(req);
  ASSERT_TRUE(refer_to.has_value());
  EXPECT_EQ(refer_to->uri.Header("replaces"), "abc;to-tag=1;from-tag=2");
  auto replaces = ParseReplaces(*refer_to->uri.Header("Replaces"));
  ASSERT_TRUE(replaces.has_value());
  EXPECT_EQ(replaces->call_id, "abc");
  EXPECT_EQ(replaces->ToTag(), "1");
  EXPECT_EQ(replaces->FromTag(), "2");
}

TEST(ParseMessage, TopViaOfAResponseWithSeveralVias) {
  auto msg = ParseMessage(kRoundTrips[3].input);
  ASSERT_TRUE(msg.has_value());
  const auto& resp = std::get<Response>(*msg);
  auto top = GetTopVia(resp);
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->host, "2001:db8::9");
  EXPECT_EQ(top->port, 5070);
  EXPECT_EQ(top->Received(), "[2001:db8::1]");
  EXPECT_EQ(top->Rport(), 5071);
  auto all = GetVias(resp);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].transport, "TLS");
}

struct Malformed {
  const char* name;
  std::string input;
  const base::Sentinel* sentinel;
  const char* text;
};

const std::string kTail = CRLF(
    "Via: SIP/2.0/UDP h;branch=z9hG4bK1\n"
    "From: <sip:a@a>;tag=1\n"
    "To: <sip:b@b>\n"
    "Call-ID: c\n");

const Malformed kMalformed[] = {
    {"empty", "\r\n\r\n", &ErrMalformed, "empty message"},
    {"no_version", "INVITE sip:b@b\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n", &ErrMalformed,
     "bad request line"},
    {"wrong_version", "INVITE sip:b@b SIP/3.0\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n",
     &ErrMalformed, "unsupported version \"SIP/3.0\""},
    {"extra_field", "INVITE sip:b@b SIP/2.0 x\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n",
     &ErrMalformed, "bad request line"},
    {"bad_method", "IN<VITE sip:b@b SIP/2.0\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n",
     &ErrMalformed, "bad method"},
    {"bad_request_uri", "INVITE sip:b@b:99999 SIP/2.0\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n",
     &ErrInvalidUri, "request-uri \"sip:b@b:99999\": invalid sip uri: port"},
    {"duplicate_call_id", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "Call-ID: d\r\nCSeq: 1 OPTIONS\r\n\r\n",
     &ErrBadHeader, "more than one Call-ID header"},
    {"status_out_of_range", "SIP/2.0 700 Odd\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n",
     &ErrMalformed, "status code 700 out of range"},
    {"status_not_three_digits", "SIP/2.0 20 OK\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n",
     &ErrMalformed, "bad status line"},
    {"header_without_colon", "OPTIONS sip:b SIP/2.0\r\nJunk\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n",
     &ErrMalformed, "line 2: header line without ':'"},
    {"bad_header_name", "OPTIONS sip:b SIP/2.0\r\nBad Name: x\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n",
     &ErrMalformed, "bad header name \"Bad Name\""},
    {"continuation_first", "OPTIONS sip:b SIP/2.0\r\n  folded\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n",
     &ErrMalformed, "continuation without a header"},
    {"control_character", "OPTIONS sip:b SIP/2.0\r\nX: a\x01" "b\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n",
     &ErrMalformed, "control character"},
    {"bare_cr_in_header", "OPTIONS sip:b SIP/2.0\r\nX: a\rInjected: b\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n",
     &ErrMalformed, "control character"},
    {"length_beyond_body", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\nContent-Length: 10\r\n\r\nshort",
     &ErrMalformed, "Content-Length 10 but 5 body bytes"},
    {"bad_length", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\nl: -1\r\n\r\n",
     &ErrMalformed, "bad Content-Length \"-1\""},
    {"conflicting_lengths", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\nl: 1\r\nContent-Length: 2\r\n\r\nab",
     &ErrMalformed, "conflicting Content-Length"},
    {"missing_cseq", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "\r\n", &ErrNoHeader,
     "missing sip header: CSeq"},
    {"cseq_method_mismatch", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 INVITE\r\n\r\n",
     &ErrBadHeader, "CSeq method \"INVITE\" does not match request method \"OPTIONS\""},
    {"cseq_too_big", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 2147483648 OPTIONS\r\n\r\n",
     &ErrBadHeader, "bad sequence number"},
    {"bad_via", "OPTIONS sip:b SIP/2.0\r\nVia: SIP/3.0/UDP h\r\nFrom: <sip:a@a>;tag=1\r\nTo: <sip:b@b>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n",
     &ErrBadHeader, "protocol is not SIP/2.0"},
    {"bad_from_uri", "OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@b:99999>\r\nTo: <sip:b@b>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n",
     &ErrInvalidUri, "From \"<sip:a@b:99999>\": invalid sip uri: port \"99999\" out of range"},
    {"bad_max_forwards", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\nMax-Forwards: many\r\n\r\n",
     &ErrBadHeader, "Max-Forwards"},
    {"too_large", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n" + std::string(70000, 'x'),
     &ErrTooLarge, "the limit is 65536"},
    {"long_line", "OPTIONS sip:b SIP/2.0\r\nX: " + std::string(9000, 'y') + "\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n",
     &ErrTooLarge, "line 2 is 9003 bytes long"},
};

TEST(ParseMessage, RefusesMalformedMessages) {
  for (const Malformed& m : kMalformed) {
    SCOPED_TRACE(m.name);
    auto r = ParseMessage(m.input);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), *m.sentinel)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(m.text));
  }
}

TEST(ParseMessage, HeaderCountLimit) {
  std::string msg = "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\n";
  for (int i = 0; i < 300; ++i) msg += "X: 1\r\n";
  msg += "\r\n";
  auto r = ParseMessage(msg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), ErrTooLarge));
  EXPECT_THAT(r.error().Message(), HasSubstr("more than 256 headers"));
  Limits roomy;
  roomy.max_headers = 400;
  EXPECT_TRUE(ParseMessage(msg, roomy).has_value());
}

// --- stream framing ---

const std::string kStreamA = CRLF(
    "MESSAGE sip:b@b SIP/2.0\n"
    "Via: SIP/2.0/TCP h;branch=z9hG4bK1\n"
    "From: <sip:a@a>;tag=1\n"
    "To: <sip:b@b>\n"
    "Call-ID: s1\n"
    "CSeq: 1 MESSAGE\n"
    "Content-Length: 5\n"
    "\n"
    "hello");
const std::string kStreamB = CRLF(
    "SIP/2.0 200 OK\n"
    "Via: SIP/2.0/TCP h;branch=z9hG4bK1\n"
    "From: <sip:a@a>;tag=1\n"
    "To: <sip:b@b>;tag=2\n"
    "Call-ID: s1\n"
    "CSeq: 1 MESSAGE\n"
    "Content-Length: 0\n"
    "\n");

std::vector<AnyMessage> Drain(StreamParser& p) {
  std::vector<AnyMessage> out;
  while (true) {
    auto next = p.Next();
    EXPECT_TRUE(next.has_value()) << next.error().Message();
    if (!next.has_value() || !next->has_value()) return out;
    out.push_back(std::move(**next));
  }
}

TEST(StreamParser, FramesMessagesFedInAnyChunks) {
  const std::string wire = "\r\n\r\n" + kStreamA + "\r\n" + kStreamB + kStreamA;
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{64}, wire.size()}) {
    SCOPED_TRACE(chunk);
    StreamParser p;
    std::vector<AnyMessage> got;
    for (std::size_t i = 0; i < wire.size(); i += chunk) {
      p.Feed(std::string_view(wire).substr(i, chunk));
      for (auto& m : Drain(p)) got.push_back(std::move(m));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(std::get<Request>(got[0]).body, "hello");
    EXPECT_EQ(std::get<Response>(got[1]).status, 200);
    EXPECT_EQ(Print(got[2]), kStreamA);
    EXPECT_EQ(p.Buffered(), 0u);
  }
}

TEST(StreamParser, FramingFaultsAreSticky) {
  struct Case {
    const char* name;
    std::string wire;
    const base::Sentinel* sentinel;
    const char* text;
  } cases[] = {
      {"missing_length", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\n\r\n",
       &ErrMalformed, "missing Content-Length on a stream"},
      {"body_over_limit", "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\nl: 70000\r\n\r\n",
       &ErrTooLarge, "the limit is 65536"},
      {"endless_headers", "OPTIONS sip:b SIP/2.0\r\n" + std::string(70000, 'x'), &ErrTooLarge,
       "the limit is 65536"},
      {"garbage", "\x16\x03\x01 not sip\r\n\r\n", &ErrMalformed, "line 1: control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamParser p;
    p.Feed(c.wire);
    auto r = p.Next();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(c.text));
    p.Feed(kStreamB);
    EXPECT_FALSE(p.Next().has_value());
  }
}

// A request whose header section passes the limit on a stream is answered
// 513 like an oversized body (the stream is closed after it): by many
// lines, by one endless line, or by a head ended only past the limit.
TEST(StreamParser, HeaderSectionOverTheLimitIsAnswered513) {
  const std::string start = "OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 OPTIONS\r\n";
  std::string many_lines = start;
  while (many_lines.size() < 70000) many_lines += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"many_lines", many_lines},
      {"endless_line", start + "X-Pad: " + std::string(70000, 'p')},
      {"ended_past_the_limit", many_lines + "\r\n"},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    StreamParser p;
    p.Feed(wire);
    auto r = p.Next();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrTooLarge));
    auto answer = AnswerFor(r.error());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 513);
    EXPECT_EQ(answer->headers.Get("Call-ID").value_or(""), "c");
    EXPECT_EQ(GetCSeq(*answer)->method, "OPTIONS");
  }
}

TEST(StreamParser, InvalidButFramedMessageIsSkipped) {
  StreamParser p;
  p.Feed("OPTIONS sip:b SIP/2.0\r\n" + kTail + "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n");
  p.Feed(kStreamB);
  auto first = p.Next();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(base::Is(first.error(), ErrBadHeader));
  auto second = p.Next();
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(std::get<Response>(**second).status, 200);
}

TEST(ParseMessage, RefusalsNameTheFaultAndAnswerOnlyRequestsWithAVia) {
  const std::string kHead = "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@a>;tag=1\r\nTo: <sip:b@b>\r\n";
  struct Case {
    const char* name;
    std::string input;
    int status;  // 0: nothing may be answered
    const char* reason;
  } cases[] = {
      {"duplicate_call_id", "OPTIONS sip:b SIP/2.0\r\n" + kHead + "Call-ID: c\r\nCall-ID: d\r\nCSeq: 1 OPTIONS\r\n\r\n",
       400, "Duplicate Call-ID"},
      {"duplicate_max_forwards",
       "OPTIONS sip:b SIP/2.0\r\n" + kHead + "Call-ID: c\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 1\r\nMax-Forwards: 2\r\n\r\n",
       400, "Duplicate Max-Forwards"},
      {"bad_cseq", "OPTIONS sip:b SIP/2.0\r\n" + kHead + "Call-ID: c\r\nCSeq: x OPTIONS\r\n\r\n", 400, "Bad CSeq"},
      {"missing_call_id", "OPTIONS sip:b SIP/2.0\r\n" + kHead + "CSeq: 1 OPTIONS\r\n\r\n", 400, "Missing Call-ID"},
      {"method_mismatch", "OPTIONS sip:b SIP/2.0\r\n" + kHead + "Call-ID: c\r\nCSeq: 1 INVITE\r\n\r\n", 400,
       "CSeq Method Mismatch"},
      {"length_beyond_datagram",
       "OPTIONS sip:b SIP/2.0\r\n" + kHead + "Call-ID: c\r\nCSeq: 1 OPTIONS\r\nContent-Length: 9\r\n\r\nab", 400,
       "Content-Length Exceeds Datagram"},
      {"other_version", "OPTIONS sip:b SIP/2.1\r\n" + kHead + "Call-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n", 505,
       "Version Not Supported"},
      {"bad_header_line", "OPTIONS sip:b SIP/2.0\r\n" + kHead + "Junk\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n", 400,
       "Bad Header Line"},
      {"nul_outside_quotes",
       "OPTIONS sip:b SIP/2.0\r\n" + kHead + "Subject: a" + std::string(1, '\0') + "b\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n",
       400, "Control Character In Header"},
      {"ack", "ACK sip:b SIP/2.0\r\n" + kHead + "Call-ID: c\r\nCSeq: 1 INVITE\r\n\r\n", 0, ""},
      {"response", "SIP/2.0 200 OK\r\n" + kHead + "Call-ID: c\r\nCall-ID: d\r\nCSeq: 1 OPTIONS\r\n\r\n", 0, ""},
      {"no_via", "OPTIONS sip:b SIP/2.0\r\nFrom: <sip:a@a>;tag=1\r\nTo: <sip:b@b>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n",
       0, ""},
      {"unreadable_via", "OPTIONS sip:b SIP/2.0\r\nVia: SIP/2.0/UDP\r\nFrom: <sip:a@a>;tag=1\r\nTo: <sip:b@b>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n",
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseMessage(c.input);
    ASSERT_FALSE(r.has_value());
    auto answer = AnswerFor(r.error());
    if (c.status == 0) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << r.error().Message();
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->reason, c.reason);
    EXPECT_EQ(answer->headers.All("Call-ID").size(), answer->headers.Has("Call-ID") ? 1u : 0u);
    EXPECT_TRUE(answer->headers.Has("Via"));
  }
}

TEST(ParseMessage, AcceptsWhatTheGrammarAllows) {
  struct Case {
    const char* name;
    std::string from;
    std::string display;
    std::string uri;  // printed back
  } cases[] = {
      {"tel_uri", "<tel:+15551234567>;tag=1", "", "tel:+15551234567"},
      {"urn_addr_spec", "urn:service:sos;tag=1", "", "urn:service:sos"},
      {"blank_before_params", "sip:a@example.com ;tag=1", "", "sip:a@example.com"},
      {"escaped_control_in_display", "\"A\\\x07" "B\" <sip:a@a>;tag=1", "A\x07" "B", "sip:a@a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseMessage("INVITE tel:+1555 SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: " + c.from +
                          "\r\nTo: <sip:b@b>\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto from = GetFrom(MessageOf(*r));
    ASSERT_TRUE(from.has_value());
    EXPECT_EQ(from->display, c.display);
    EXPECT_EQ(from->uri.String(), c.uri);
    EXPECT_EQ(from->Tag(), "1");
    const auto& req = std::get<Request>(*r);
    EXPECT_FALSE(req.uri.IsSip());
    EXPECT_EQ(req.uri.String(), "tel:+1555");
    auto again = ParseMessage(Print(*r));
    ASSERT_TRUE(again.has_value()) << Print(*r);
    EXPECT_EQ(GetFrom(MessageOf(*again))->display, c.display);
  }
}

TEST(StreamParser, TooLargeReadsTheSameWhateverTheChunks) {
  const std::string wire = "OPTIONS sip:b SIP/2.0\r\nX: " + std::string(70000, 'y');
  std::string first;
  for (std::size_t chunk : {std::size_t{1000}, std::size_t{4096}, wire.size()}) {
    SCOPED_TRACE(chunk);
    StreamParser p;
    std::optional<base::Error> err;
    for (std::size_t i = 0; i < wire.size() && !err; i += chunk) {
      p.Feed(std::string_view(wire).substr(i, chunk));
      auto r = p.Next();
      if (!r) err = r.error();
    }
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(base::Is(*err, ErrTooLarge));
    if (first.empty()) first = err->Message();
    EXPECT_EQ(err->Message(), first);
  }
}

}  // namespace
}  // namespace tovu::platform::sip
