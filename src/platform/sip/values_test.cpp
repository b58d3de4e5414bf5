/*
 * Feeds header text to the SIP value parsers and checks the fields they yield, the canonical text
 * printed back and the errors for bad input. Some tests call a parser on a bare string; others
 * append raw headers to a Request or Response and read them through the getters, which also
 * exercises the header lookup. Table-driven tests run many inputs through one loop, with a trace
 * naming the row that failed. Each test builds its own messages, so no state passes between them
 * and their order does not matter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sip/sip.hpp"

namespace tovu::platform::sip {
namespace {

using ::testing::HasSubstr;

// Drops the value type, so that getters returning different Result types can all store their error
// in one variable. A successful result becomes nullopt, which lets the caller notice input that
// was wrongly accepted.
template <class T>
std::optional<base::Error> ErrorOf(const base::Result<T>& r) {
  if (r.has_value()) return std::nullopt;
  return r.error();
}

TEST(ParseNameAddr, Forms) {
  struct Case {
    const char* in;
    const char* display;
    const char* uri;
    const char* tag;  // nullptr: none
    // The canonical text, which may differ from the input: Bob gains quotes, blanks around ';' and
    // '=' go, and a bare URI gains angle brackets. Quotes and backslashes inside a display name
    // are decoded in the field and escaped again here.
    const char* printed;
  } cases[] = {
      {"\"Alice Smith\" <sip:alice@a.example>;tag=88sja8x", "Alice Smith", "sip:alice@a.example",
       "88sja8x", "\"Alice Smith\" <sip:alice@a.example>;tag=88sja8x"},
      {"Bob <sip:bob@b.example;transport=tcp>", "Bob", "sip:bob@b.example;transport=tcp", nullptr,
       "\"Bob\" <sip:bob@b.example;transport=tcp>"},
      // addr-spec: the parameters after the URI belong to the header.
      {"sip:carol@c.example;tag=7", "", "sip:carol@c.example", "7", "<sip:carol@c.example>;tag=7"},
      {"  <sip:d@[::1]:5060> ; tag = 3 ", "", "sip:d@[::1]:5060", "3", "<sip:d@[::1]:5060>;tag=3"},
      {"\"\\\"Q\\\" \\\\ x\"<sip:e@e>", "\"Q\" \\ x", "sip:e@e", nullptr,
       "\"\\\"Q\\\" \\\\ x\" <sip:e@e>"},
      {"Bob <sip:201?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>;x=y", "Bob",
       "sip:201?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2", nullptr,
       "\"Bob\" <sip:201?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>;x=y"},
      {"\"J\xc3\xb6rg\" <sip:j@h>;+sip.instance=\"<urn:uuid:1>\"", "J\xc3\xb6rg", "sip:j@h", nullptr,
       "\"J\xc3\xb6rg\" <sip:j@h>;+sip.instance=\"<urn:uuid:1>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto na = ParseNameAddr(c.in);
    // ASSERT leaves the whole test, so a row that fails to parse also keeps the later rows from
    // running; the dereferences below rely on that.
    ASSERT_TRUE(na.has_value()) << na.error().Message();
    EXPECT_EQ(na->display, c.display);
    EXPECT_EQ(na->uri.String(), c.uri);
    // A null tag has to become nullopt first, because building a string_view from a null pointer
    // is undefined.
    EXPECT_EQ(na->Tag(), c.tag ? std::optional<std::string_view>(c.tag) : std::nullopt);
    EXPECT_EQ(na->String(), c.printed);
    // Printing must lose nothing. The second parse is compared as a whole value, which covers
    // parameters the table does not list, such as +sip.instance.
    auto again = ParseNameAddr(na->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *na);
  }
}

TEST(ParseVia, SentByAndParameters) {
  // Blanks around the slashes and before ';' are accepted, and the lower-case transport is stored
  // and printed in upper case.
  auto v = ParseVia("SIP / 2.0 / udp 192.0.2.1:5060 ;branch=z9hG4bK74bf9;received=198.51.100.7;rport=40000");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->transport, "UDP");
  EXPECT_EQ(v->host, "192.0.2.1");
  EXPECT_EQ(v->port, 5060);
  EXPECT_EQ(v->Branch(), "z9hG4bK74bf9");
  EXPECT_EQ(v->Received(), "198.51.100.7");
  EXPECT_TRUE(v->HasRport());
  EXPECT_EQ(v->Rport(), 40000);
  EXPECT_EQ(v->String(), "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK74bf9;received=198.51.100.7;rport=40000");

  // Presence and value are checked apart: an rport that is empty, zero or not a port number still
  // leaves the Via valid, but yields no value. 70000 must be refused rather than narrowed, since
  // cut to 16 bits it would pass as 4464. The last row uses 5070 and 5071 so that the sent-by port
  // cannot be mistaken for rport.
  struct Rport {
    const char* in;
    bool has;
    std::optional<std::uint16_t> value;
  } rports[] = {
      {"SIP/2.0/UDP h;rport", true, std::nullopt},
      {"SIP/2.0/UDP h;rport=", true, std::nullopt},
      {"SIP/2.0/UDP h;rport=0", true, std::nullopt},
      {"SIP/2.0/UDP h;rport=-5", true, std::nullopt},
      {"SIP/2.0/UDP h;rport=abc", true, std::nullopt},
      {"SIP/2.0/UDP h;rport=70000", true, std::nullopt},
      {"SIP/2.0/UDP h", false, std::nullopt},
      {"SIP/2.0/TCP [2001:db8::1]:5070;rport=5071", true, 5071},
  };
  for (const auto& r : rports) {
    SCOPED_TRACE(r.in);
    auto via = ParseVia(r.in);
    ASSERT_TRUE(via.has_value()) << via.error().Message();
    EXPECT_EQ(via->HasRport(), r.has);
    EXPECT_EQ(via->Rport(), r.value);
  }
}

TEST(TypedHeaders, ReadFromAMessage) {
  Request req;
  req.method = "INVITE";
  req.headers.Append("CSeq", "4711 INVITE");
  req.headers.Append("RSeq", "988");
  req.headers.Append("RAck", "776656 1 INVITE");
  // The names x, o, c, i and m are SIP compact forms; the getters below must find them when asked
  // for the full header.
  req.headers.Append("x", "1800 ; refresher=uas");
  req.headers.Append("Min-SE", "90");
  req.headers.Append("Expires", "3600");
  req.headers.Append("Min-Expires", "60");
  req.headers.Append("Max-Forwards", "70");
  req.headers.Append("o", "refer;id=93809824");
  req.headers.Append("Subscription-State", "active;expires=60");
  req.headers.Append("Replaces", "98732@sip.example;to-tag=r33th4x0r;from-tag=ff87ff;early-only");
  req.headers.Append("c", "Application/SDP ; charset=\"utf-8\"");
  req.headers.Append("i", "  abc@h ");
  // Only the first comma separates addresses, as the one in "B, Jr" is quoted. The lr parameter
  // stays with the URI inside the brackets, while q belongs to the header.
  req.headers.Append("m", "<sip:a@h>;expires=30, \"B, Jr\" <sip:b@h;lr>;q=0.5");

  auto cseq = GetCSeq(req);
  ASSERT_TRUE(cseq.has_value());
  EXPECT_EQ(cseq->seq, 4711u);
  EXPECT_EQ(cseq->method, "INVITE");
  EXPECT_EQ(GetRSeq(req).value(), 988u);
  auto rack = GetRAck(req);
  ASSERT_TRUE(rack.has_value());
  EXPECT_EQ(rack->rseq, 776656u);
  EXPECT_EQ(rack->cseq, 1u);
  EXPECT_EQ(rack->String(), "776656 1 INVITE");
  auto se = GetSessionExpires(req);
  ASSERT_TRUE(se.has_value());
  EXPECT_EQ(se->seconds, 1800u);
  EXPECT_EQ(se->Refresher(), "uas");
  EXPECT_EQ(se->String(), "1800;refresher=uas");
  EXPECT_EQ(GetMinSE(req).value().seconds, 90u);
  EXPECT_EQ(GetExpires(req).value(), 3600u);
  EXPECT_EQ(GetMinExpires(req).value(), 60u);
  EXPECT_EQ(GetMaxForwards(req).value(), 70u);
  auto ev = GetEvent(req);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, "refer");
  EXPECT_EQ(ev->Id(), "93809824");
  auto ss = GetSubscriptionState(req);
  ASSERT_TRUE(ss.has_value());
  EXPECT_EQ(ss->state, "active");
  EXPECT_EQ(ss->Expires(), 60u);
  auto rep = GetReplaces(req);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->call_id, "98732@sip.example");
  EXPECT_EQ(rep->ToTag(), "r33th4x0r");
  EXPECT_EQ(rep->FromTag(), "ff87ff");
  EXPECT_TRUE(rep->EarlyOnly());
  auto ct = GetContentType(req);
  ASSERT_TRUE(ct.has_value());
  // The header was written Application/SDP, so this passes only if case is ignored.
  EXPECT_TRUE(ct->Is("application", "sdp"));
  EXPECT_EQ(ct->params.Get("charset"), "utf-8");
  EXPECT_EQ(GetCallId(req).value(), "abc@h");
  auto contacts = GetContacts(req);
  ASSERT_TRUE(contacts.has_value());
  EXPECT_FALSE(contacts->star);
  ASSERT_EQ(contacts->addrs.size(), 2u);
  EXPECT_EQ(contacts->addrs[0].Expires(), 30u);
  EXPECT_EQ(contacts->addrs[1].display, "B, Jr");
  EXPECT_EQ(contacts->addrs[1].params.Get("q"), "0.5");

  // A star Contact is a flag with an empty list, so code that wants an address must look at star
  // or the list size first.
  Request star;
  star.headers.Append("Contact", "*");
  auto s = GetContacts(star);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->star);
  EXPECT_TRUE(s->addrs.empty());
}

TEST(TypedHeaders, ContactHostAndPortReplaced) {
  Request req;
  req.headers.Append("Contact", "<sip:alice@10.0.0.2:5060;line=ab;transport=tcp>;expires=120");
  auto c = GetContacts(req);
  ASSERT_TRUE(c.has_value());
  // This is a copy: edits to it reach the message only through the Set below.
  NameAddr na = c->addrs.front();
  na.uri.host = "203.0.113.9";
  na.uri.port = 40312;
  req.headers.Set("Contact", na.String());
  // Only host and port may change; the user, the URI parameters with their order, and the header's
  // expires must survive.
  EXPECT_EQ(req.headers.Get("Contact"),
            "<sip:alice@203.0.113.9:40312;line=ab;transport=tcp>;expires=120");
}

TEST(ParseAuth, ChallengesAndCredentials) {
  auto ch = ParseAuth(
      "Digest realm=\"atlanta.example.com\", qop=\"auth,auth-int\", nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", "
      "opaque=\"\", stale=FALSE, algorithm=MD5");
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  ASSERT_EQ(ch->size(), 1u);
  const Auth& a = ch->front();
  EXPECT_EQ(a.scheme, "Digest");
  EXPECT_EQ(a.params.Get("qop"), "auth,auth-int");
  // An empty quoted value counts as present, so Get gives an empty string and not nullopt.
  EXPECT_EQ(a.params.Get("opaque"), "");
  EXPECT_EQ(a.params.Get("algorithm"), "MD5");
  // Quoting is kept per parameter: realm stays quoted, while stale and algorithm stay bare. The
  // comma inside qop does not split it.
  EXPECT_EQ(a.String(),
            "Digest realm=\"atlanta.example.com\", qop=\"auth,auth-int\", "
            "nonce=\"ea9c8e88df84f1cec4341ae6cbe5a359\", opaque=\"\", stale=FALSE, algorithm=MD5");

  // Commas separate parameters as well as challenges, so the second Digest must open a new entry
  // instead of continuing the first one's parameters.
  auto two = ParseAuth("Digest realm=\"a\", nonce=\"1\", algorithm=SHA-256, Digest realm=\"a\", nonce=\"2\"");
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].params.Get("algorithm"), "SHA-256");
  EXPECT_EQ((*two)[1].params.Get("nonce"), "2");

  Response resp;
  resp.headers.Append("Proxy-Authenticate", "Digest realm=\"x\", nonce=\"n1\"");
  resp.headers.Append("proxy-authenticate", "Digest realm=\"x\", nonce=\"n2\", algorithm=SHA-256");
  // Both header lines count although their names differ in case, and each adds one challenge.
  auto all = GetAuth(resp, "Proxy-Authenticate");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  auto none = GetAuth(resp, "www-authenticate");
  ASSERT_FALSE(none.has_value());
  // The message uses the canonical spelling, although the lookup was made in lower case.
  EXPECT_EQ(none.error().Message(), "missing sip header: WWW-Authenticate");
}

TEST(TypedHeaders, MissingAndMalformed) {
  Request req;
  auto missing = GetCSeq(req);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), ErrNoHeader));
  EXPECT_EQ(missing.error().Message(), "missing sip header: CSeq");

  struct Bad {
    const char* header;
    const char* value;
    // Matched as a substring, so one row can pin the full message and the others just the reason.
    const char* text;
  } cases[] = {
      {"CSeq", "abc INVITE", "malformed sip header: CSeq \"abc INVITE\": bad sequence number"},
      {"CSeq", "1", "missing method"},
      {"CSeq", "1 IN VITE", "bad method"},
      {"RAck", "1 2", "too few fields"},
      {"Via", "SIP/2.0/UDP", "missing sent-by"},
      {"Via", "SIP/2.0/UDP h:0x1", "bad port"},
      {"Via", "SIP/2.0/UDP h;;branch=1", "expected a parameter name"},
      {"From", "\"unterminated <sip:a@h>", "unterminated quoted display name"},
      {"From", "<sip:a@h", "missing '>'"},
      {"From", "\"A\" sip:a@h", "display name without <uri>"},
      {"From", "<sip:a@h>;tag=\"x", "unterminated quoted string"},
      {"From", "<sip:a@h> junk", "unexpected text"},
      {"Session-Expires", "soon", "expected delta-seconds"},
      {"Event", ";id=1", "expected a token"},
      {"Content-Type", "application", "missing '/'"},
      {"Call-ID", "a b", "blank or control character"},
      {"Expires", "-1", "not a number"},
      {"Replaces", ";to-tag=1", "empty call-id"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(std::string(b.header) + ": " + b.value);
    Request m;
    m.headers.Append(b.header, b.value);
    std::string h = b.header;
    // The header name picks the getter. A new row for a header without a branch here leaves err
    // empty and fails the assertion below, just as a value that parsed would.
    std::optional<base::Error> err;
    if (h == "CSeq") err = ErrorOf(GetCSeq(m));
    if (h == "RAck") err = ErrorOf(GetRAck(m));
    if (h == "Via") err = ErrorOf(GetTopVia(m));
    if (h == "From") err = ErrorOf(GetFrom(m));
    if (h == "Session-Expires") err = ErrorOf(GetSessionExpires(m));
    if (h == "Event") err = ErrorOf(GetEvent(m));
    if (h == "Content-Type") err = ErrorOf(GetContentType(m));
    if (h == "Call-ID") err = ErrorOf(GetCallId(m));
    if (h == "Expires") err = ErrorOf(GetExpires(m));
    if (h == "Replaces") err = ErrorOf(GetReplaces(m));
    ASSERT_TRUE(err.has_value());
    // The header is present in each row, so the error must be the malformed kind and not the
    // missing one.
    EXPECT_TRUE(base::Is(*err, ErrBadHeader)) << err->Message();
    EXPECT_THAT(err->Message(), HasSubstr(b.text));
  }
}
}  // namespace
}  // namespace tovu::platform::sip
