/*
 * Checks what redaction hides in a SIP message, how the bounded trace stores and exports entries,
 * and which text the session log receives. The first tests drive Tracer and SplitMessage directly.
 * The last one sends records through a Logger and TracingHandler into a recording sink, so the
 * same message can be compared in the tracer's snapshot and in the log. The sample messages at the
 * top are shared, so a change to one also changes expected texts further down. A Tracer starts
 * with capture off and both redactions on, so tests that need entries must enable capture first.
 */
#include "infrastructure/vorsa/sip/trace.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The lower-case header name makes the match prove case-insensitive. The WWW-Authenticate line is
// a challenge and has to come through unchanged.
const std::string kRegister =
    "REGISTER sip:pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKabc\r\n"
    "authorization: Digest username=\"alice\", response=\"6629fae49393a05397450978507c4ef1\"\r\n"
    "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\"\r\n"
    "Content-Length: 0\r\n\r\n";

// The near misses matter here: one customer header has mixed case and no space after its colon,
// and the second crypto line says "noinline", so it holds no "inline:" key and must survive as it
// is.
const std::string kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Proxy-Authorization: Digest username=\"alice\", response=\"0123456789abcdef\"\r\n"
    "X-Call-Name: Maria Souza\r\n"
    "x-call-PHONE:+5511999990000\r\n"
    "From: <sip:alice@example.com>;tag=1\r\n"
    "Content-Type: application/sdp\r\n\r\n"
    "v=0\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoZ\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 noinline\r\n"
    "m=audio 4000 RTP/AVP 0\r\n";

// kInvite's tail once its key is redacted.
const std::string kRedactedTail =
    "From: <sip:alice@example.com>;tag=1\r\n"
    "Content-Type: application/sdp\r\n\r\n"
    "v=0\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<redacted>\r\n"
    "a=crypto:2 AES_CM_128_HMAC_SHA1_32 noinline\r\n"
    "m=audio 4000 RTP/AVP 0\r\n";

TEST(TraceRedaction, Table) {
  struct Case {
    const char* name;
    std::string in;
    bool creds, pii;
    std::string want;
  };
  // A masked body reports its length without the final line break, which is kept after the marker:
  // "hello world\r\n" is 13 bytes but gives 11. The short header "c:" does not earn the
  // line-by-line SDP treatment, so "v=0\n" is masked whole as 3 bytes. A folded credential line is
  // masked too, keeping its leading space so that it still reads as a continuation.
  const Case cases[] = {
      {"credentials", kRegister, true, true,
       "REGISTER sip:pbx.example.com SIP/2.0\r\n"
       "Via: SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bKabc\r\n"
       "authorization: <redacted>\r\n"
       "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\"\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"sdp keys and pii", kInvite, true, true,
       "INVITE sip:bob@example.com SIP/2.0\r\n"
       "Proxy-Authorization: <redacted>\r\n"
       "X-Call-Name: <redacted-pii>\r\n"
       "x-call-PHONE: <redacted-pii>\r\n" +
           kRedactedTail},
      {"pii off", kInvite, true, false,
       "INVITE sip:bob@example.com SIP/2.0\r\n"
       "Proxy-Authorization: <redacted>\r\n"
       "X-Call-Name: Maria Souza\r\n"
       "x-call-PHONE:+5511999990000\r\n" +
           kRedactedTail},
      {"both off", kInvite, false, false, kInvite},
      {"text body", "MESSAGE sip:b@x SIP/2.0\r\nContent-Type: text/plain\r\n\r\nhello world\r\n", true, true,
       "MESSAGE sip:b@x SIP/2.0\r\nContent-Type: text/plain\r\n\r\n<redacted 11 bytes>\r\n"},
      {"compact content type", "MESSAGE sip:b@x SIP/2.0\nc: application/sdp\n\nv=0\n", true, true,
       "MESSAGE sip:b@x SIP/2.0\nc: application/sdp\n\n<redacted 3 bytes>\n"},
      {"no body", "OPTIONS sip:b@x SIP/2.0\r\nCall-ID: 1", true, true, "OPTIONS sip:b@x SIP/2.0\r\nCall-ID: 1"},
      {"folded credentials",
       "REGISTER sip:x SIP/2.0\r\nAuthorization: Digest username=\"a\",\r\n response=\"ff\"\r\n\r\n", true, true,
       "REGISTER sip:x SIP/2.0\r\nAuthorization: <redacted>\r\n <redacted>\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tracer for each case keeps one row's switches from leaking into the next.
    Tracer t;
    t.SetRedact(c.creds);
    t.SetRedactPII(c.pii);
    EXPECT_EQ(t.RedactForOutput(c.in), c.want);
  }
}

TEST(TraceRedaction, SplitMessage) {
  // The first blank line ends the head, so the later "\n\n" stays in the body. The head also loses
  // the line break of its last header.
  auto crlf = SplitMessage("A\r\nB\r\n\r\nbody\n\nmore");
  EXPECT_EQ(crlf.head, "A\r\nB");
  EXPECT_EQ(crlf.separator, "\r\n\r\n");
  EXPECT_EQ(crlf.body, "body\n\nmore");
  auto lf = SplitMessage("A\nB\n\nbody");
  EXPECT_EQ(lf.separator, "\n\n");
  EXPECT_EQ(lf.body, "body");
  auto none = SplitMessage("A\r\nB");
  EXPECT_EQ(none.head, "A\r\nB");
  EXPECT_TRUE(none.separator.empty());
}

TEST(TraceRing, WrapsAt501AndClears) {
  Tracer t;
  auto t0 = std::chrono::system_clock::time_point{} + 1000h;
  t.Capture(t0, "dropped", "x");  // capture is off
  EXPECT_TRUE(t.Snapshot().empty());
  t.SetEnabled(true);
  // 501 captures number L0 to L500. The last one overwrites L0, leaving L1 to L500 in order. The
  // spaces around each label check that it is trimmed.
  for (int i = 0; i < 501; ++i) t.Capture(t0 + std::chrono::seconds(i), "  L" + std::to_string(i) + " ", "w");
  auto snap = t.Snapshot();
  ASSERT_EQ(snap.size(), 500u);
  EXPECT_EQ(snap.front().Label, "L1");
  EXPECT_EQ(snap.back().Label, "L500");
  t.Clear();
  EXPECT_TRUE(t.Snapshot().empty());
  // A capture after Clear must count from one again, and Clear must not have switched capture off.
  t.Capture(t0, "again", "w");
  ASSERT_EQ(t.Snapshot().size(), 1u);
}

TEST(TraceExport, ModeLineAndEntries) {
  Tracer t;
  t.SetEnabled(true);
  // 2026-12-16 06:39:19.042 UTC
  auto at = std::chrono::system_clock::time_point{} + 1797403159s + 42ms;
  // The leading line break must not show up in the export, where the request line directly follows
  // the label line.
  t.Capture(at, "REGISTER >>>", "\r\n" + kRegister);
  // Entry times carry milliseconds, while the export time in the first line stops at seconds. The
  // expected wire text comes from RedactForOutput itself, so this pins the layout; the table test
  // pins the redaction.
  EXPECT_EQ(t.ExportText(at + 1s),
            "# Tovu Phone -- SIP trace (redacted) -- 1 message(s) -- exported 2026-12-16 06:39:20\n"
            "\n[06:39:19.042] REGISTER >>>\n" +
                t.RedactForOutput(kRegister) + "\n");

  testsupport::RecordingHandler logs;
  Tracer raw(logs.Logger());
  raw.SetRedact(false);
  raw.SetRedact(false);  // already off: no second warning
  raw.SetRedactPII(false);
  EXPECT_THAT(raw.ExportText(at),
              ::testing::StartsWith("# Tovu Phone -- SIP trace (RAW -- credential redaction disabled; PII NOT "
                                    "redacted (LGPD -- contains customer identity)) -- 0 message(s)"));
  // One warning came from credentials and one from PII. The assertion stops the test before
  // indexing an empty list.
  ASSERT_EQ(logs.Records().size(), 2u);
  EXPECT_EQ(logs.Records()[0].level, base::Level::Warn);
  // Warnings follow the change from on to off: switching back on logs nothing, and the next switch
  // off brings the count from 2 to 3.
  raw.SetRedact(true);
  raw.SetRedact(false);
  EXPECT_EQ(logs.Records().size(), 3u);
}

// The wrapping handler: captures trace records, forwards every record with
// the wire redacted, and turns debug on only while capturing.
TEST(TracingHandler, CapturesAndRedactsWhatTheLogSees) {
  testsupport::RecordingHandler sink;
  // The session log takes INFO and up only.
  struct InfoOnly final : base::Handler {
    std::shared_ptr<base::Handler> inner;
    bool Enabled(base::Level l) const override { return l >= base::Level::Info; }
    // Forwards without checking the level, so a debug record stays out of the sink only if
    // TracingHandler asks Enabled before passing it on.
    void Handle(const base::Record& r) override { inner->Handle(r); }
    // The new handler is wrapped again so that the level limit still holds for loggers made by
    // With.
    std::shared_ptr<base::Handler> WithAttrs(std::vector<base::Attr> a) const override {
      auto h = std::make_shared<InfoOnly>();
      h->inner = inner->WithAttrs(std::move(a));
      return h;
    }
  };
  auto info_only = std::make_shared<InfoOnly>();
  // The handler gets a copy of the sink, yet the checks read the original, so copies must share
  // their records.
  info_only->inner = std::make_shared<testsupport::RecordingHandler>(sink);
  auto tracer = std::make_shared<Tracer>();
  auto at = std::chrono::system_clock::time_point{} + 5h;
  // A fixed clock lets the capture time be compared exactly.
  base::Logger log(std::make_shared<TracingHandler>(info_only, tracer, [at] { return at; }));

  // The wrapped log refuses debug, so the answer here depends on the tracer's capture switch
  // alone.
  EXPECT_FALSE(log.Enabled(base::Level::Debug));
  tracer->SetEnabled(true);
  EXPECT_TRUE(log.Enabled(base::Level::Debug));
  // Logging through With checks that the derived handler still feeds the same tracer.
  log.With({{"account", "a1"}}).Debug("sip trace: REGISTER >>>", {{"wire", "\n" + kRegister}});
  ASSERT_EQ(tracer->Snapshot().size(), 1u);
  EXPECT_EQ(tracer->Snapshot()[0].Label, "REGISTER >>>");
  EXPECT_EQ(tracer->Snapshot()[0].At, at);
  EXPECT_THAT(tracer->Snapshot()[0].Wire, Not(HasSubstr("6629fae4")));
  EXPECT_TRUE(sink.Records().empty());  // debug does not reach an INFO log

  // An INFO trace record does reach it, redacted, attributes in order.
  log.Info("sip trace: INVITE >>>", {{"call", "c1"}, {"wire", kInvite}, {"n", 3}});
  auto recs = sink.Records();
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].attrs.size(), 3u);
  EXPECT_EQ(recs[0].attrs[0].key, "call");
  EXPECT_EQ(recs[0].attrs[1].key, "wire");
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(recs[0], "wire"), tracer->RedactForOutput(kInvite));
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(recs[0], "n"), "3");

  // With capture off the log still only sees redacted text.
  tracer->SetEnabled(false);
  log.Warn("sip trace: BYE <<<", {{"wire", kInvite}});
  // The two entries are the earlier REGISTER and INVITE; the BYE was not stored.
  EXPECT_EQ(tracer->Snapshot().size(), 2u);
  EXPECT_THAT(testsupport::RecordingHandler::AttrText(sink.Records().back(), "wire"), Not(HasSubstr("Maria")));
  // Other records pass untouched.
  log.Info("sip: registered", {{"wire", kInvite}});
  // The message starts with "sip:" and not "sip trace:", so a "wire" attribute alone does not
  // trigger redaction.
  EXPECT_EQ(testsupport::RecordingHandler::AttrText(sink.Records().back(), "wire"), kInvite);
}

}  // namespace
}  // namespace tovu::vorsa::sip
