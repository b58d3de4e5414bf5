/*
 * Checks header name spelling, the ordered header list, its kept core values, the printer and the
 * response builder through their public calls. Messages come either from wire text given to
 * ParseMessage or from headers stored one at a time, and are read back by lookup, iteration, Core
 * or Print. ExpectCoreMatchesTyped ties two ways of reading together: it holds Core against the
 * typed Get* readers for the same message. Core hands out views into the headers, so the tests
 * keep the message alive while they use them and call Core again after a change.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/sip/sip.hpp"

namespace tovu::platform::sip {
namespace {

using ::testing::ElementsAre;

TEST(HeaderNames, CompactAndCaseFormsBecomeCanonical) {
  // Each pair is the name as given and the spelling expected back. The CR rows matter because CR
  // (0x0D) and '-' (0x2D) differ only in bit 0x20, the bit that separates upper from lower case in
  // ASCII: a comparison that merely sets that bit on both sides would take "Call\rID" for
  // "Call-ID".
  const std::pair<const char*, const char*> cases[] = {
      {"i", "Call-ID"},       {"m", "Contact"},         {"f", "From"},
      {"t", "To"},            {"v", "Via"},             {"l", "Content-Length"},
      {"c", "Content-Type"},  {"e", "Content-Encoding"}, {"k", "Supported"},
      {"s", "Subject"},       {"o", "Event"},           {"r", "Refer-To"},
      {"b", "Referred-By"},   {"x", "Session-Expires"}, {"u", "Allow-Events"},
      {"y", "Identity"},      {"CALL-ID", "Call-ID"},   {"cseq", "CSeq"},
      {"www-authenticate", "WWW-Authenticate"},          {"min-se", "Min-SE"},
      {"X-Call-Metadata", "X-Call-Metadata"},            {"z", "z"},
      // Near misses keep their spelling: one letter off at either end of a
      // long name, in the middle of a short one, and a CR where a '-' is.
      {"CONTENT-LENGTH", "Content-Length"}, {"Xontent-Length", "Xontent-Length"},
      {"Content-Lengtx", "Content-Lengtx"}, {"Proxy-AuthoriZation", "Proxy-Authorization"},
      {"Proxy-Authorizatiox", "Proxy-Authorizatiox"}, {"Vla", "Vla"}, {"Frim", "Frim"},
      {"Call\rID", "Call\rID"}, {"Min\rSE", "Min\rSE"},
  };
  // The input is added to the failure text because the table is walked in one loop and the
  // expected name alone would not tell which spelling failed.
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalName(in), want) << in;
}

// One list is taken through each kind of change in turn, so later expectations depend on the
// earlier steps: the Route added by Prepend is the one that Set later rewrites.
TEST(Headers, OperationsKeepOrder) {
  Headers h;
  h.Append("v", "SIP/2.0/UDP a;branch=z9hG4bK1");
  h.Append("X-Agent-Id", "7");
  h.Append("Route", "<sip:p1;lr>");
  h.Prepend("Route", "<sip:p0;lr>");
  h.Append("Call-Info", "<http://x/a>;purpose=icon");
  h.Append("call-info", "<http://x/b>;answer-after=0");

  // The prepended Route comes before the Via that was stored first; All then gives p0 before p1,
  // which is list order and not the order of the calls.
  EXPECT_EQ(h.begin()->name, "Route");
  EXPECT_THAT(h.All("route"), ElementsAre("<sip:p0;lr>", "<sip:p1;lr>"));
  EXPECT_EQ(h.Get("VIA"), "SIP/2.0/UDP a;branch=z9hG4bK1");
  EXPECT_EQ(h.Get("x-agent-id"), "7");
  EXPECT_EQ(h.First("Contact"), nullptr);
  EXPECT_THAT(h.All("Call-Info"), ElementsAre("<http://x/a>;purpose=icon", "<http://x/b>;answer-after=0"));

  // Set replaces the first in place and drops the rest.
  h.Set("Route", "<sip:only;lr>");
  // Two Route lines went in and one is left. It is still at the front, since the first one keeps
  // its place and p1, further down, is the one removed.
  EXPECT_THAT(h.All("Route"), ElementsAre("<sip:only;lr>"));
  EXPECT_EQ(h.begin()->value, "<sip:only;lr>");
  h.Set("Min-SE", "90");
  // No Min-SE was stored before, so Set falls back to appending and the new header is the last
  // one.
  EXPECT_EQ((h.end() - 1)->name, "Min-SE");

  EXPECT_EQ(h.Remove("call-info"), 2u);
  // Removing a name that is no longer there is not an error; it reports 0 and changes nothing.
  EXPECT_EQ(h.Remove("call-info"), 0u);

  Headers copy;
  copy.CopyFrom(h, "ROUTE");
  EXPECT_THAT(copy.All("Route"), ElementsAre("<sip:only;lr>"));

  // A copy owns its own text, so a change to the clone must not show through in the original,
  // which still reads 7.
  Headers clone = h;
  clone.Set("X-Agent-Id", "8");
  EXPECT_EQ(h.Get("X-Agent-Id"), "7");
}

TEST(Headers, ValuesSplitListsAroundQuotesAndBrackets) {
  Headers h;
  // Three commas, one split: the comma in the quoted name and the one inside <...> belong to the
  // first element, and only the comma after q=0.7 separates. With the "m" line below, two header
  // lines therefore give three values.
  h.Append("Contact", "\"Smith, John\" <sip:j@h;a=1,2>;q=0.7, <sip:k@h>");
  h.Append("m", "sip:l@h");
  h.Append("Allow", "INVITE,ACK , BYE,,");
  h.Append("Subject", "one, two");  // not a list header
  // A date has a comma of its own, so splitting by content instead of by header name would break
  // it in two.
  h.Append("Date", "Sat, 13 Nov 2010 23:29:00 GMT");
  EXPECT_THAT(h.Values("contact"),
              ElementsAre("\"Smith, John\" <sip:j@h;a=1,2>;q=0.7", "<sip:k@h>", "sip:l@h"));
  EXPECT_THAT(h.Values("Allow"), ElementsAre("INVITE", "ACK", "BYE"));
  EXPECT_THAT(h.Values("Subject"), ElementsAre("one, two"));
  EXPECT_THAT(h.Values("Date"), ElementsAre("Sat, 13 Nov 2010 23:29:00 GMT"));
  // The backslash keeps the inner quote from ending the quoted string. If it did end there, the
  // comma before b would be top-level and the result would have three elements instead of two.
  EXPECT_THAT(SplitList("\"a\\\",b\" <sip:x>, c"), ElementsAre("\"a\\\",b\" <sip:x>", "c"));
}

// The kept values must equal what the typed readers give, whichever reader
// produced them (the in-place scanner or the full parser behind it).
void ExpectCoreMatchesTyped(const Message& m, const std::string& label) {
  // Puts the label on failures raised in this helper, which is called from several loops and would
  // otherwise report the same lines for different messages.
  SCOPED_TRACE(label);
  CoreValues core = m.headers.Core();
  auto via = GetTopVia(m);
  EXPECT_EQ(core.branch, via ? via->Branch() : std::nullopt);
  auto from = GetFrom(m);
  EXPECT_EQ(core.from_tag, from ? from->Tag() : std::nullopt);
  EXPECT_EQ(core.from_readable, from.has_value());
  auto to = GetTo(m);
  EXPECT_EQ(core.to_tag, to ? to->Tag() : std::nullopt);
  EXPECT_EQ(core.to_readable, to.has_value());
  auto id = GetCallId(m);
  EXPECT_EQ(core.call_id, id ? std::optional<std::string_view>(*id) : std::nullopt);
  auto cseq = GetCSeq(m);
  EXPECT_EQ(core.cseq, cseq ? std::optional<std::uint32_t>(cseq->seq) : std::nullopt);
  // An absent or unreadable CSeq must leave the method empty as well, so no method is ever seen
  // without its number.
  EXPECT_EQ(core.cseq_method, cseq ? std::string_view(cseq->method) : std::string_view{});
  auto contacts = GetContacts(m);
  if (contacts && !contacts->addrs.empty()) {
    // Must hold before the dereference below. A fatal assertion leaves only this helper, so the
    // calling test goes on with its next message.
    ASSERT_TRUE(core.contact.has_value());
    // Core keeps the URI as text while the typed reader gives a parsed one, so the text is parsed
    // first and the two are compared as URIs.
    EXPECT_EQ(ParseAbsoluteUri(*core.contact).value(), contacts->addrs.front().uri);
  } else if (contacts) {
    // Contacts that were read but hold no address are the "*" form, which has no URI to offer.
    EXPECT_EQ(core.contact, std::nullopt);
  }
  auto length = GetContentLength(m);
  EXPECT_EQ(core.content_length, length ? std::optional<std::size_t>(*length) : std::nullopt);
  auto hops = GetMaxForwards(m);
  EXPECT_EQ(core.max_forwards, hops ? std::optional<std::uint32_t>(*hops) : std::nullopt);
}

TEST(CoreValues, MatchTheTypedReadersInEverySpelling) {
  // header lines between a fixed request line and body; each row a shape.
  const std::pair<const char*, const char*> cases[] = {
      {"plain",
       "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKa;rport\r\nMax-Forwards: 70\r\n"
       "From: \"Al\" <sip:a@a.example>;tag=f1\r\nTo: <sip:b@b.example>\r\nCall-ID: c1@h\r\n"
       "CSeq: 7 INVITE\r\nContact: <sip:a@192.0.2.1:5060;transport=udp>\r\nContent-Length: 0\r\n"},
      {"compact, odd case, blanks",
       "v:  SIP/2.0/TCP  h.example ; BRANCH = z9hG4bKb , SIP/2.0/UDP other;branch=z9hG4bKc\r\n"
       "f: sip:a@a.example ;TAG=f2\r\nt: \"B \\\"Q\\\"\" <sip:b@b.example>;tag=t2\r\ni: c2\r\n"
       "CSEQ: 8   INVITE\r\nm: sip:a@h, <sip:later@h>\r\nl: 0\r\n"},
      {"escapes, IPv6, quoted params, other schemes",
       "Via: SIP/2.0/UDP [2001:db8::1]:5060;branch=\"z9hG4bKq\"\r\nFrom: <tel:+15551234567>;tag=f3\r\n"
       "To: <sip:%62ob@b.example;user=phone>;tag=\"t 3\"\r\nCall-ID: c3\r\nCSeq: 9 INVITE\r\n"
       "Contact: \"x\" <sips:a:pw@[2001:db8::2]>;expires=60\r\nContent-Length: 0\r\n"},
      {"flags and empty values",
       "Via: SIP/2.0/UDP h;branch;received=\r\nFrom: <sip:h>;tag\r\nTo: <sip:h>;tag=\r\nCall-ID: c4\r\n"
       "CSeq: 10 INVITE\r\nContact: *\r\nContent-Length: 0\r\n"},
  };
  for (const auto& [label, lines] : cases) {
    // The rows end with a CRLF after their last header, so one more CRLF makes the blank line that
    // closes the header part.
    std::string text = std::string("INVITE sip:b@b.example SIP/2.0\r\n") + lines + "\r\n";
    auto parsed = ParseMessage(text);
    ASSERT_TRUE(parsed.has_value()) << label << ": " << parsed.error().Message();
    ExpectCoreMatchesTyped(MessageOf(*parsed), label);
    // The same headers stored by code, and a copy of them.
    Message built;
    // Goes through Append instead of the parser, so the values kept by both routes are held to the
    // same readers. The names arrive in canonical form here, even where the row used compact ones.
    for (const Header& h : MessageOf(*parsed).headers) built.headers.Append(h.name, h.value);
    ExpectCoreMatchesTyped(built, std::string(label) + ", built");
    // Covers the copied state: the views from the copy must come out right without the headers
    // being stored again.
    Message copy = built;
    ExpectCoreMatchesTyped(copy, std::string(label) + ", copied");
  }
  // The result stays in a named variable because core below holds views into its headers. The same
  // text was already asserted to parse in the loop above.
  auto plain = ParseMessage(std::string("INVITE sip:b@b.example SIP/2.0\r\n") + cases[0].second + "\r\n");
  CoreValues core = MessageOf(*plain).headers.Core();
  EXPECT_EQ(core.branch, "z9hG4bKa");
  EXPECT_EQ(core.from_tag, "f1");
  // The To of this row has no tag, while its From does; the two must not be mixed up.
  EXPECT_EQ(core.to_tag, std::nullopt);
  EXPECT_EQ(core.call_id, "c1@h");
  EXPECT_EQ(core.cseq, 7u);
  EXPECT_EQ(core.cseq_method, "INVITE");
  EXPECT_EQ(core.contact, "sip:a@192.0.2.1:5060;transport=udp");
  EXPECT_EQ(core.max_forwards, 70u);
}

// A From or To without tag is told apart from one that is missing or
// unreadable, by code that adds a tag to the first and refuses the second.
TEST(CoreValues, ReadableTellsAMissingTagFromAnUnreadableAddress) {
  struct Case {
    const char* value;  // nullptr: no header
    bool readable;
    // nullopt means no usable tag, "" a tag written with nothing after the '='. In the t3 row the
    // '<' is never closed, so the tag text lies inside the broken address and does not count.
    std::optional<std::string_view> tag;
  } cases[] = {
      {"<sip:b@b.example>", true, std::nullopt},
      {"\"B, b\" <sip:b@b.example>;x=1", true, std::nullopt},
      {"<sip:b@b.example>;tag=t1", true, "t1"},
      {"<sip:b@b.example>;tag=", true, ""},
      {"<sip:b@b.example>;TAG=\"t 2\"", true, "t 2"},
      {"<sip:b@b.example", false, std::nullopt},
      {"<sip:b@b.example;tag=t3", false, std::nullopt},
      {"", false, std::nullopt},
      {nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Runs the nine values once as From and once as To, the latter by its compact name.
    for (const char* name : {"From", "t"}) {
      SCOPED_TRACE(std::string(name) + ": " + (c.value ? c.value : "(none)"));
      Message m;
      // The "" row stores a header with an empty value and the nullptr row stores none; both must
      // end up as not readable.
      if (c.value) m.headers.Append(name, c.value);
      CoreValues core = m.headers.Core();
      const bool from = std::string_view(name) == "From";
      EXPECT_EQ(from ? core.from_readable : core.to_readable, c.readable);
      EXPECT_EQ(from ? core.from_tag : core.to_tag, c.tag);
      // The other header is never stored, so its flag must stay false whatever the value under
      // test is.
      EXPECT_FALSE(from ? core.to_readable : core.from_readable);
      ExpectCoreMatchesTyped(m, "typed");
    }
  }
}

TEST(CoreValues, FollowEveryChange) {
  Message m;
  EXPECT_EQ(m.headers.Core().branch, std::nullopt);
  m.headers.Append("Via", "SIP/2.0/UDP a;branch=z9hG4bK1");
  m.headers.Append("To", "<sip:b@b>");
  // The line is stored even though its number cannot be read: it gives no core value but still
  // counts in the size checked at the end.
  m.headers.Append("Max-Forwards", "seventy");  // unreadable: no value
  EXPECT_EQ(m.headers.Core().branch, "z9hG4bK1");
  EXPECT_EQ(m.headers.Core().max_forwards, std::nullopt);
  // A new top Via takes over the branch, although the older Via is still in the list.
  m.headers.Prepend("Via", "SIP/2.0/TCP p;branch=z9hG4bK0");
  EXPECT_EQ(m.headers.Core().branch, "z9hG4bK0");
  m.headers.Set("To", "<sip:b@b>;tag=t9");
  EXPECT_EQ(m.headers.Core().to_tag, "t9");
  // This pointer leads into the materialised list, which a change to the headers drops, so it is
  // used before the Remove below and not after.
  const Header* to = m.headers.First("to");
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->value, "<sip:b@b>;tag=t9");  // the materialised list follows as well
  EXPECT_EQ(m.headers.Remove("Via"), 2u);
  EXPECT_EQ(m.headers.Core().branch, std::nullopt);
  Headers other;
  other.CopyFrom(m.headers, "t");
  EXPECT_EQ(other.Core().to_tag, "t9");
  // Many rewrites of one value: the buffer is compacted and the values stay.
  for (int i = 0; i < 2000; ++i) m.headers.Set("Call-ID", "call-" + std::to_string(i) + std::string(40, 'x'));
  // The 2000 values add up to 96,890 bytes, of which only the last one, 9 + 40 = 49 bytes, is
  // still in use. To was stored long before them and must survive any move of the text.
  EXPECT_EQ(m.headers.Core().call_id, "call-1999" + std::string(40, 'x'));
  EXPECT_EQ(m.headers.Core().to_tag, "t9");
  EXPECT_EQ(m.headers.Get("To"), "<sip:b@b>;tag=t9");
  // What is left is Max-Forwards, To and one Call-ID: both Via lines were removed, and the
  // repeated Set calls added a single line.
  EXPECT_EQ(m.headers.size(), 3u);
}

// Iterating builds the Header list on first use; readers on several threads
// share one message without a lock, as they did when the list was stored.
TEST(Headers, ConcurrentReadersSeeOneList) {
  auto parsed = ParseMessage(
      "OPTIONS sip:b@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKc\r\nFrom: <sip:a@a>;tag=1\r\n"
      "To: <sip:b@b>\r\nCall-ID: cr\r\nCSeq: 1 OPTIONS\r\nX-One: 1\r\nX-Two: 2\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(parsed.has_value());
  const Message& m = MessageOf(*parsed);
  // Sized before the threads start, so each reader writes only its own element and neither vector
  // reallocates under the others.
  std::vector<std::vector<std::string>> seen(4);
  std::vector<const Header*> firsts(4);
  {
    // The inner block ends the life of the threads: the jthread destructors join, so the results
    // are complete before they are compared.
    std::vector<std::jthread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // is shared by reference.
      readers.emplace_back([&, i] {
        for (const Header& h : m.headers) seen[i].push_back(h.name + ": " + h.value);
        firsts[i] = m.headers.First("x-two");
      });
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(firsts[i], firsts[0]);  // one list, not one per reader
  }
  EXPECT_THAT(seen[0], ElementsAre("Via: SIP/2.0/UDP h;branch=z9hG4bKc", "From: <sip:a@a>;tag=1", "To: <sip:b@b>",
                                   "Call-ID: cr", "CSeq: 1 OPTIONS", "X-One: 1", "X-Two: 2", "Content-Length: 0"));
}

TEST(Print, ComputesContentLengthAndBlocksInjectedLines) {
  Request req;
  req.method = "INFO";
  req.uri = ParseUri("sip:bob@b.example").value();
  // A wrong length set by code must not reach the wire: the line keeps its first place but prints
  // 22, from 9 bytes for "Signal=5\n" and 13 for "Duration=250\n".
  req.headers.Append("Content-Length", "999");
  req.headers.Append("Content-Type", "application/dtmf-relay");
  // CR and LF each turn into one blank, hence the two blanks in the expected text, and "Injected:
  // yes" stays part of the X-Evil value.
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
  // With no headers and no body there is still a Content-Length line, with the value 0.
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
  // Takes a copy of the parsed request that can be changed; transport and source are not part of
  // the SIP text, so they are filled in by hand.
  Request req = std::get<Request>(*parsed);
  req.transport = "UDP";
  req.source = "192.0.2.1:5060";
  Response resp = MakeResponse(req, 486);
  EXPECT_EQ(resp.reason, "Busy Here");
  EXPECT_EQ(resp.transport, "UDP");
  EXPECT_EQ(resp.destination, "192.0.2.1:5060");
  // Both Via lines appear in their original order, Max-Forwards and Contact are left behind, and
  // To is copied without gaining a tag. Content-Length comes from the printer, after the last
  // header.
  EXPECT_EQ(Print(resp),
            "SIP/2.0 486 Busy Here\r\n"
            "Via: SIP/2.0/UDP p1;branch=z9hG4bK1\r\n"
            "Via: SIP/2.0/UDP p2;branch=z9hG4bK2\r\n"
            "From: <sip:a@a>;tag=1\r\n"
            "To: <sip:b@b>\r\n"
            "Call-ID: mr\r\n"
            "CSeq: 5 INVITE\r\n"
            "Content-Length: 0\r\n\r\n");
  // A reason that is given wins over the lookup by status code.
  EXPECT_EQ(MakeResponse(req, 299, "Custom").reason, "Custom");
}

}  // namespace
}  // namespace tovu::platform::sip
