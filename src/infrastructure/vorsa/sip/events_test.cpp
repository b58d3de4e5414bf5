/*
 * Runs the readers of NOTIFY bodies over tables of input and expected result, then checks the
 * writer of presence documents against literal text and against the reader itself. A table row
 * carries a body and the wanted value, with nullopt where the body must be refused, and most rows
 * a name that is printed when they fail. Small helpers wrap fragments in a complete PIDF or
 * dialog-info document, so a row shows just the part that matters. The tests share constants and
 * helpers but no mutable state, so they can run in any order.
 */
#include "infrastructure/vorsa/sip/events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tovu::vorsa::sip {
namespace {

namespace pres = domain::presence;

TEST(MessageSummary, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<port::MwiSummary> want;
  };
  // The counts come in the order of the header line, so "2/8 (0/2)" is written S(true, 2, 8, 0,
  // 2).
  auto S = [](bool w, int n, int o, int un, int uo) {
    return port::MwiSummary{.AccountID = "", .Waiting = w, .NewCount = n, .OldCount = o, .UrgentNew = un, .UrgentOld = uo};
  };
  // These rows fix that header names and "yes" match in any letter case, that any other word means
  // not waiting, and that lines may end in CRLF or a bare LF. A count that cannot be read costs
  // only the counts: the summary is still returned with zeros. A repeated header replaces the
  // earlier one, so 1/1 followed by 4/5 gives 4 and 5.
  const Case cases[] = {
      {"full", "Messages-Waiting: yes\r\nMessage-Account: sip:alice@x\r\nVoice-Message: 2/8 (0/2)\r\n", S(true, 2, 8, 0, 2)},
      {"upper case yes", "Messages-Waiting: YES\n", S(true, 0, 0, 0, 0)},
      {"no", "messages-waiting:no\nVoice-Message: 0/3\n", S(false, 0, 3, 0, 0)},
      {"other word is not waiting", "Messages-Waiting: maybe\n", S(false, 0, 0, 0, 0)},
      {"counts without waiting line", "Voice-Message: 1/0\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"later line overrides", "Messages-Waiting: yes\nVoice-Message: 1/1\nMessages-Waiting: no\nVoice-Message: 4/5\n",
       S(false, 4, 5, 0, 0)},
      {"unreadable counts leave zero", "Messages-Waiting: yes\nVoice-Message: lots\n", S(true, 0, 0, 0, 0)},
      {"negative counts are unreadable", "Messages-Waiting: yes\nVoice-Message: -1/2\n", S(true, 0, 0, 0, 0)},
      {"lines without colon skipped", "garbage\nMessages-Waiting: yes\n", S(true, 0, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    auto got = ParseMessageSummary(c.body);
    // An assertion that stops the test, because the lines below dereference both optionals; once
    // presence agrees, an empty result means the wanted one is empty too.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Waiting, c.want->Waiting) << c.name;
    // Packing the four counts into VoiceCounts compares them in one step through its defaulted
    // equality.
    EXPECT_EQ((VoiceCounts{got->NewCount, got->OldCount, got->UrgentNew, got->UrgentOld}),
              (VoiceCounts{c.want->NewCount, c.want->OldCount, c.want->UrgentNew, c.want->UrgentOld}))
        << c.name;
  }
}

TEST(MessageSummary, VoiceCountsTable) {
  struct Case {
    std::string in;
    std::optional<VoiceCounts> want;
  };
  // The urgent part is treated in two ways: one without numbers, as in "1/2 (x)", counts as zero,
  // while a negative number in it, as in "1/2 (1/-1)", makes the whole value unreadable. Both
  // plain counts are required, and 99999999999 is refused because it does not fit a 32-bit int.
  const Case cases[] = {
      {"2/8 (0/2)", VoiceCounts{2, 8, 0, 2}},
      {"3/0", VoiceCounts{3, 0, 0, 0}},
      {" 3 / 4 ", VoiceCounts{3, 4, 0, 0}},
      {"1/2 (x)", VoiceCounts{1, 2, 0, 0}},  // unreadable urgent part: zero
      {"1/2 (1/-1)", std::nullopt},
      {"1-2", std::nullopt},
      {"/2", std::nullopt},
      {"", std::nullopt},
      {"99999999999/1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVoiceCounts(c.in), c.want) << c.in;
}

TEST(UcEnvelope, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::string type, message, level;
    std::vector<port::UcAction> actions;
  };
  // Type and level lose their outer blanks and the level is lowered, so " WARN " becomes "warn",
  // but the message of an envelope keeps its blanks. When the JSON is broken or a field has the
  // wrong kind, the whole body becomes the message instead. The row with script targets needs the
  // raw string delimiter J, since its text contains a bracket followed by a quote, which would end
  // a plain raw string early.
  const Case cases[] = {
      {"json envelope", R"({"type":" queue ","message":" 3 waiting ","level":" WARN ",
        "actions":[{"id":"a","label":"Open","target":" "},{"id":"b","label":"Call","target":"sip:201@pbx"}]})",
       "queue", " 3 waiting ", "warn", {{"b", "Call", "sip:201@pbx"}}},
      {"level defaults to info", R"({"type":"t"})", "t", "", "info", {}},
      {"plain text", "  Call back 201 \r\n", "generic", "Call back 201", "info", {}},
      {"payload holding a number is plain text", R"({"type":"t","payload":{"n":1}})", "generic",
       R"({"type":"t","payload":{"n":1}})", "info", {}},
      {"type of the wrong kind is plain text", R"({"type":3})", "generic", R"({"type":3})", "info", {}},
      {"broken json is plain text", R"({"type":)", "generic", R"({"type":)", "info", {}},
      {"unsafe targets dropped",
       R"J({"type":"t","actions":[{"id":"1","target":"javascript:alert(1)"},{"id":"2","target":"file:///etc/passwd"},
        {"id":"3","target":"HTTPS://pbx/x"},{"id":"4","target":"tel:+15550100"},{"id":"5","target":"data:text/html,x"}]})J",
       "t", "", "info", {{"3", "", "HTTPS://pbx/x"}, {"4", "", "tel:+15550100"}}},
  };
  for (const Case& c : cases) {
    // The decoder returns an event for any body, so there is no presence check as in the other
    // tables; a fallback shows as type "generic".
    port::UcEvent ev = DecodeUcEnvelope(c.body);
    EXPECT_EQ(ev.Type, c.type) << c.name;
    EXPECT_EQ(ev.Message, c.message) << c.name;
    EXPECT_EQ(ev.Level, c.level) << c.name;
    EXPECT_EQ(ev.Actions, c.actions) << c.name;
  }
}

TEST(UcEnvelope, MapsAndLimits) {
  port::UcEvent ev = DecodeUcEnvelope(R"({"type":"t","correlation":{"call":"c1"},"payload":{"k":"v"}})");
  EXPECT_EQ(ev.Correlation, (std::map<std::string, std::string>{{"call", "c1"}}));
  EXPECT_EQ(ev.Payload, (std::map<std::string, std::string>{{"k", "v"}}));

  // Too deep or too large: read as plain text, never decoded.
  std::string deep = R"({"type":"t","x":[[[[["a"]]]]]})";
  // The outer object and five arrays make six levels, above the kMaxUcDepth of 4.
  EXPECT_EQ(DecodeUcEnvelope(deep).Type, "generic");
  // The message alone fills kMaxUcBytes, so the JSON around it takes the body over the limit
  // although it is valid and flat.
  std::string big = R"({"type":"t","message":")" + std::string(kMaxUcBytes, 'a') + R"("})";
  EXPECT_EQ(DecodeUcEnvelope(big).Type, "generic");
  // About a million open brackets break both limits; a parser that recursed for each one could
  // exhaust the stack before it noticed that the text is broken.
  std::string brackets(1 << 20, '[');
  EXPECT_EQ(DecodeUcEnvelope("{" + brackets).Type, "generic");
}

// Leaves the presence element open for Pidf to close. It binds the default and rpid prefixes but
// not dm, which is why the row with a dm:person declares that prefix itself.
constexpr const char* kPidfHead =
    R"(<?xml version="1.0" encoding="UTF-8"?>)"
    R"(<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid" entity="sip:201@x">)";

// The fragment goes in unchecked, so a malformed fragment gives a malformed document, which some
// rows rely on.
std::string Pidf(const std::string& inner) { return std::string(kPidfHead) + inner + "</presence>"; }

TEST(Pidf, Table) {
  using B = pres::Basic;
  using A = pres::Activity;
  struct Case {
    const char* name;
    std::string body;
    std::optional<PidfState> want;
  };
  // Basic and Activity are found independently: a document with only an activity is readable and
  // leaves Basic at Unknown. Element names and text are mapped to fewer states, so meeting gives
  // Busy and vacation gives Away. In the row with three activities, unknown is passed over and
  // meeting is taken before away. An activity wins even when the note stands earlier in the
  // document, and the note "Lunch" maps to nothing, which leaves no state to return.
  const Case cases[] = {
      {"open tuple wins over closed",
       Pidf("<tuple id='a'><status><basic>closed</basic></status></tuple>"
            "<tuple id='b'><status><basic>open</basic></status></tuple>"
            "<tuple id='c'><status><basic>closed</basic></status></tuple>"),
       PidfState{B::Open, A::None}},
      {"closed only", Pidf("<tuple id='a'><status><basic> CLOSED </basic></status></tuple>"),
       PidfState{B::Closed, A::None}},
      {"rpid activity element",
       Pidf("<tuple id='a'><status><basic>open</basic></status></tuple>"
            "<dm:person xmlns:dm='urn:ietf:params:xml:ns:pidf:data-model' id='p'>"
            "<rpid:activities><rpid:on-the-phone/></rpid:activities></dm:person>"),
       PidfState{B::Open, A::OnThePhone}},
      {"first known activity wins",
       Pidf("<rpid:activities><rpid:unknown/><rpid:meeting/><rpid:away/></rpid:activities>"),
       PidfState{B::Unknown, A::Busy}},
      {"activity text", Pidf("<activity> Vacation </activity>"), PidfState{B::Unknown, A::Away}},
      {"note gives activity",
       Pidf("<tuple id='a'><status><basic>open</basic></status><note>On the phone</note></tuple>"),
       PidfState{B::Open, A::OnThePhone}},
      {"activity beats note", Pidf("<note>Ringing</note><rpid:activities><rpid:busy/></rpid:activities>"),
       PidfState{B::Unknown, A::Busy}},
      {"ringing note", Pidf("<note> ringing </note>"), PidfState{B::Unknown, A::Ringing}},
      {"only a free note is unreadable", Pidf("<note>Lunch</note>"), std::nullopt},
      {"malformed", Pidf("<tuple><basic>open</tuple>"), std::nullopt},
      {"not xml", "open", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePIDF(c.body), c.want) << c.name;
}

TEST(DialogInfo, Table) {
  using C = pres::Call;
  auto Doc = [](const std::string& dialogs) {
    return R"(<?xml version="1.0"?><dialog-info xmlns="urn:ietf:params:xml:ns:dialog-info" version="1" )"
           R"(state="full" entity="sip:201@x">)" +
           dialogs + "</dialog-info>";
  };
  struct Case {
    const char* name;
    std::string body;
    std::optional<C> want;
  };
  // Proceeding, trying and early all count as Early. A document without dialogs, or with
  // terminated ones only, is a valid report of no call and gives Idle, unlike nullopt, which means
  // unreadable. Only a state directly under its dialog element counts, so the one inside local is
  // ignored. Prefixes may vary, but the root must be dialog-info.
  const Case cases[] = {
      {"confirmed beats early",
       Doc("<dialog id='1'><state>early</state></dialog><dialog id='2'><state> Confirmed </state></dialog>"),
       C::Confirmed},
      {"early", Doc("<dialog id='1' direction='recipient'><state>proceeding</state></dialog>"), C::Early},
      {"terminated only is idle", Doc("<dialog id='1'><state>terminated</state></dialog>"), C::Idle},
      {"no dialogs is idle", Doc(""), C::Idle},
      {"state of a nested element does not count",
       Doc("<dialog id='1'><local><state>confirmed</state></local><state>terminated</state></dialog>"), C::Idle},
      {"prefixed names", R"(<d:dialog-info xmlns:d="urn:ietf:params:xml:ns:dialog-info"><d:dialog id="1">)"
                         R"(<d:state>trying</d:state></d:dialog></d:dialog-info>)",
       C::Early},
      {"other root", R"(<presence><dialog><state>confirmed</state></dialog></presence>)", std::nullopt},
      {"malformed", Doc("<dialog><state>confirmed</dialog>"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDialogInfo(c.body), c.want) << c.name;
}

// Documents built to exhaust memory, read local files or hide behind size:
// none is read, and each is refused quickly.
TEST(HostileXml, Refused) {
  // The text stays well below kMaxXmlBytes, so the size limit is not what refuses it.
  std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE lolz [<!ENTITY lol "lol">)";
  std::string prev = "lol";
  // Each entity refers ten times to the one before, so expanding lol9 would give 10^9 copies of a
  // three-byte word, about 3 GB.
  for (int i = 1; i <= 9; ++i) {
    std::string name = "lol" + std::to_string(i);
    laughs += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&" + prev + ";";
    laughs += "\">";
    prev = name;
  }
  // Closes the DOCTYPE without adding a root element, so the same prologue can precede a presence
  // or a dialog-info document.
  laughs += "]>";
  const std::string external =
      R"(<?xml version="1.0"?><!DOCTYPE p [<!ENTITY x SYSTEM "file:///etc/hostname">]>)";
  // Declares no entity at all: the DOCTYPE alone must be enough for refusal, and its address is
  // never to be fetched.
  const std::string doctype_only = R"(<?xml version="1.0"?><!DOCTYPE presence SYSTEM "http://127.0.0.1:9/x.dtd">)";
  // Well-formed and otherwise readable, so only its size can refuse it.
  std::string huge_pidf = Pidf("<tuple id='a'><status><basic>open</basic></status><note>" +
                               std::string(1 << 20, 'x') + "</note></tuple>");
  std::string just_over = Pidf("<tuple id='a'><status><basic>open</basic></status></tuple><!--" +
                               std::string(kMaxXmlBytes, '-').replace(0, 1, " ") + "-->");

  const std::pair<const char*, std::string> pidf_cases[] = {
      {"billion laughs", laughs + "<presence><basic>open</basic><note>&lol9;</note></presence>"},
      {"external entity", external + "<presence><basic>open</basic><note>&x;</note></presence>"},
      {"doctype without entities", doctype_only + "<presence><basic>open</basic></presence>"},
      {"1 MB body", huge_pidf},
      {"just over the cap", just_over},
      {"undefined entity", Pidf("<basic>open</basic><note>&x;</note>")},
      {"garbage", std::string(4096, '<')},
  };
  for (const auto& [name, body] : pidf_cases) EXPECT_EQ(ParsePIDF(body), std::nullopt) << name;
  EXPECT_EQ(ParseDialogInfo(laughs + "<dialog-info><dialog><state>&lol9;</state></dialog></dialog-info>"),
            std::nullopt);
  EXPECT_EQ(ParseDialogInfo(external + "<dialog-info><dialog><state>&x;</state></dialog></dialog-info>"),
            std::nullopt);

  // A document right at the cap is still read.
  std::string fits = Pidf("<tuple id='a'><status><basic>open</basic></status></tuple>");
  // Pads with blanks just before the closing tag, where they change nothing in the meaning. Both
  // sizes are taken before the insertion, so the count is exactly what is lacking to the limit.
  fits.insert(fits.size() - std::string_view("</presence>").size(), std::string(kMaxXmlBytes - fits.size(), ' '));
  // Guards the padding arithmetic; with a shorter document the next check would say nothing about
  // the limit.
  ASSERT_EQ(fits.size(), kMaxXmlBytes);
  EXPECT_EQ(ParsePIDF(fits), (PidfState{pres::Basic::Open, pres::Activity::None}));
}

}  // namespace
}  // namespace tovu::vorsa::sip

namespace tovu::vorsa::sip {
namespace {

TEST(PublishedPidf, GoldenDocuments) {
  using A = domain::presence::Activity;
  // With no activity and an empty note, the person and note lines are left out altogether rather
  // than written empty.
  EXPECT_EQ(BuildPIDF("sip:alice@example.org", true, A::None, ""),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" xmlns:dm=\"urn:ietf:params:xml:ns:pidf:data-model\" "
            "xmlns:rpid=\"urn:ietf:params:xml:ns:pidf:rpid\" entity=\"sip:alice@example.org\">\r\n"
            " <tuple id=\"tovu-phone\"><status><basic>open</basic></status></tuple>\r\n"
            "</presence>\r\n");
  // Ringing is published as on-the-phone, so this activity does not read back as itself. The
  // search string runs to the end of the document, which also fixes the order of tuple, person and
  // note.
  std::string busy = BuildPIDF("sip:a@b", false, A::Ringing, "back <soon> & \"later\"");
  EXPECT_NE(busy.find(" <tuple id=\"tovu-phone\"><status><basic>closed</basic></status></tuple>\r\n"
                      " <dm:person id=\"person\"><rpid:activities><rpid:on-the-phone/></rpid:activities></dm:person>\r\n"
                      " <note>back &lt;soon&gt; &amp; &#34;later&#34;</note>\r\n</presence>\r\n"),
            std::string::npos)
      << busy;
}

TEST(PublishedPidf, EscapeTable) {
  // Tabs and line breaks become character references because a parser would otherwise turn them
  // into blanks inside an attribute. A control character and a stray byte each become one U+FFFD,
  // the bytes EF BF BD, while valid UTF-8 passes unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {std::string("x\x01y", 3), "x\xEF\xBF\xBDy"},  // not an XML character
      {"caf\xE9", "caf\xEF\xBF\xBD"},                  // not UTF-8
      {"Grüße ☎", "Grüße ☎"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(XmlEscape(in), want) << in;
}

// Whatever the user writes, what we publish is a document our own reader
// (and so any strict parser) reads back to the same state.
TEST(PublishedPidf, RoundTripsThroughTheReader) {
  using A = domain::presence::Activity;
  using B = domain::presence::Basic;
  // Each note would break or cut short the document if written raw: a closing tag, an undeclared
  // entity, a NUL, bytes that are not UTF-8. The explicit length keeps the text after the NUL.
  const std::string notes[] = {"", "<![CDATA[x]]> </presence>", "&lol;", std::string("a\0b", 3), "\xFF\xFE"};
  for (const std::string& note : notes) {
    // The entity holds a quote, which unescaped would end its attribute. Away is written as an
    // activity and so outranks whatever the note says.
    auto got = ParsePIDF(BuildPIDF("sip:a\"b@c", true, A::Away, note));
    EXPECT_EQ(got, (PidfState{B::Open, A::Away})) << note;
  }
}

}  // namespace
}  // namespace tovu::vorsa::sip
