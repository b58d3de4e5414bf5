// The readers of in-dialog request values, as tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/indialog.hpp"

namespace tovu::vorsa::sip {
namespace {

// Owned, so the case tables may keep them.
using Hdrs = std::vector<std::pair<std::string, std::string>>;

// Headers are appended in the order given, so a case can hold several headers, or none for an
// empty request.
platform::sip::Request RequestWith(const Hdrs& hs) {
  platform::sip::Request r;
  for (const auto& [n, v] : hs) r.headers.Append(n, v);
  return r;
}

TEST(SessionTimerHeaders, SessionExpires) {
  struct Case {
    Hdrs headers;
    int interval;  // 0: nothing found
    std::string refresher;
  };
  // The third case shows that a blank before '=' keeps "Refresher = uac" from matching, so the
  // later "refresher=uas" is taken. The last one shows that Min-SE does not stand in for
  // Session-Expires.
  const Case cases[] = {
      {{{"Session-Expires", "1800;refresher=UAS"}}, 1800, "uas"},
      {{{"x", "600"}}, 600, ""},
      {{{"session-expires", " 90 ; Refresher = uac ; refresher=uas"}}, 90, "uas"},
      {{{"Session-Expires", "120;foo=1"}}, 120, ""},
      {{{"Session-Expires", "0"}}, 0, ""},
      {{{"Session-Expires", "-5"}}, 0, ""},
      {{{"Session-Expires", "abc;refresher=uac"}}, 0, ""},
      {{{"Session-Expires", "18x"}}, 0, ""},
      {{{"Min-SE", "90"}}, 0, ""},
  };
  for (const Case& c : cases) {
    auto got = ParseSessionExpires(RequestWith(c.headers));
    // Labels a failure with the first header's value; front() needs a non-empty list, so each case
    // here must have a header.
    const std::string what = c.headers.front().second;
    if (c.interval == 0) {
      EXPECT_FALSE(got.has_value()) << what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(got->interval, c.interval) << what;
    EXPECT_EQ(got->refresher, c.refresher) << what;
  }
}

TEST(SessionTimerHeaders, MinSEAndAllow) {
  // An unreadable number and a missing header both give 0, so the caller cannot tell them apart.
  const std::pair<Hdrs, int> min_se[] = {
      {{{"Min-SE", "120"}}, 120}, {{{"Min-SE", " 300 ;x=1"}}, 300}, {{{"Min-SE", "soon"}}, 0}, {{}, 0}};
  for (const auto& [h, want] : min_se) EXPECT_EQ(ParseMinSE(RequestWith(h)), want);

  // The method is matched as a whole list item and in any case: "update" counts, "UPDATES" does
  // not.
  const std::pair<Hdrs, bool> allow[] = {
      {{{"Allow", "INVITE, ACK, update, BYE"}}, true},
      {{{"Allow", "INVITE,UPDATE"}}, true},
      {{{"Allow", "INVITE, UPDATES"}}, false},
      {{}, false},
  };
  for (const auto& [h, want] : allow) EXPECT_EQ(AllowsUpdate(RequestWith(h)), want);
}

TEST(SessionTimerHeaders, RefreshPeriodAndRole) {
  // 90 and 91 both halve to 45 in integer division, 60 is lifted from 30 to the floor, and 100 is
  // the first value here above it.
  const std::pair<int, int> every[] = {{90, 45}, {60, 45}, {1800, 900}, {91, 45}, {100, 50}};
  for (auto [interval, want] : every) EXPECT_EQ(RefreshEvery(interval), want) << interval;

  struct Case {
    std::string_view refresher;
    bool sent_invite;
    bool want;
  };
  // An empty or unknown refresher must act like "uac", which the last two rows check from both
  // sides.
  const Case roles[] = {{"uas", true, false}, {"uas", false, true}, {"uac", true, true},
                        {"uac", false, false}, {"", true, true},     {"other", false, false}};
  for (const Case& c : roles) EXPECT_EQ(WeRefresh(c.refresher, c.sent_invite), c.want) << c.refresher;
}

TEST(InfoDtmf, Bodies) {
  struct Case {
    std::string_view type;
    std::string_view body;
    char32_t want;  // 0: no key
  };
  // The "junk" case passes over lines without '=', then takes " signal = c " despite its blanks
  // and case, and stops before "Signal=1". For plain application/dtmf the whole trimmed body is
  // the key or event code, so "12" means A, not two keys.
  const Case cases[] = {
      {"application/dtmf-relay", "Signal=1\r\nDuration=160\r\n", U'1'},
      {"application/dtmf-relay", "Signal=11\nDuration=160\n", U'#'},
      {"application/dtmf-relay", "Signal=10", U'*'},
      {"application/dtmf-relay", "Signal=15", U'D'},
      {"application/dtmf-relay", "Signal=16\r\nDuration=160", 0},
      {"application/dtmf-relay", "junk\r\n\r\n signal = c \r\nSignal=1", U'C'},
      {"application/dtmf-relay", "Duration=160", 0},
      {"application/dtmf-relay;x=1", "Signal=*", U'*'},
      {"application/dtmf", " b\r\n", U'B'},
      {"application/dtmf", "12", U'A'},
      {"application/dtmf", "E", 0},
      {"application/dtmf", "", 0},
      {"text/plain", "Signal=1", 0},
      {"", "1", 0},
  };
  for (const Case& c : cases) {
    auto got = ParseInfoDtmf(c.type, c.body);
    // 0 can stand for no key because the key '0' is the character U'0', whose value is 48.
    EXPECT_EQ(got.value_or(0), c.want) << c.type << " | " << c.body;
  }
}

TEST(ConnectedLineIdentity, Headers) {
  struct Case {
    Hdrs headers;
    std::string display;
    std::string uri;  // empty: nothing found
  };
  // The fourth case pins the precedence: a blank P-Asserted-Identity still counts as present, so
  // the usable Remote-Party-ID behind it is not read. A display name alone, with "<>" as its URI,
  // gives nothing.
  const Case cases[] = {
      {{{"P-Asserted-Identity", "\"Bob Smith\" <sip:bob@example.org>"}}, "Bob Smith", "sip:bob@example.org"},
      {{{"P-Asserted-Identity", "sip:201@pbx;party=calling"}}, "", "sip:201@pbx"},
      {{{"P-Asserted-Identity", "tel:+15551234, sip:x@y"}}, "", "tel:+15551234"},
      {{{"P-Asserted-Identity", "  "}, {"Remote-Party-ID", "<sip:rpid@x>"}}, "", ""},
      {{{"Remote-Party-ID", "\"Carol\" < sip:carol@x >;party=calling"}}, "Carol", "sip:carol@x"},
      {{{"Remote-Party-ID", "\"Carol\"<sip:carol@x"}}, "", ""},
      {{{"P-Asserted-Identity", "\"Only a name\" <>"}}, "", ""},
      {{{"From", "<sip:a@b>"}}, "", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseConnectedLine(RequestWith(c.headers));
    const std::string what = c.headers.front().second;
    if (c.uri.empty()) {
      EXPECT_FALSE(got.has_value()) << what;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << what;
    EXPECT_EQ(got->display, c.display) << what;
    EXPECT_EQ(got->uri, c.uri) << what;
  }
}

TEST(Transfer, ReferTo) {
  struct Case {
    std::string_view value;
    std::string target;
    std::string replaces;
  };
  // In the first case the parameter after '>' is dropped and the escapes are undone, "%3B" to ';'
  // and "%3D" to '='. The last has no closing bracket, so the '<' stays in the target, and its
  // cut-off escape leaves Replaces as it was received.
  const Case cases[] = {
      {"Bob <sip:201?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2>;x=y", "sip:201", "abc;to-tag=1;from-tag=2"},
      {"  sip:201  ", "sip:201", ""},
      {"<>", "", ""},
      {"<sip:202?Replaces=x+y>", "sip:202", "x y"},
      {"<sip:202?replaces=bad%ZZ>", "sip:202", "bad%ZZ"},
      {"<sip:202?Replaces=a&Subject=hi&REPLACES=b>", "sip:202", "b"},
      {"<sip:202?Subject=hi>", "sip:202", ""},
      {"<sip:203?Replaces=c%3", "<sip:203", "c%3"},
  };
  for (const Case& c : cases) {
    auto got = ParseReferTo(c.value);
    EXPECT_EQ(got.target, c.target) << c.value;
    EXPECT_EQ(got.replaces, c.replaces) << c.value;
  }
}

TEST(Transfer, QueryEscapeRoundTrip) {
  EXPECT_EQ(QueryEscape("x y;to-tag=1"), "x+y%3Bto-tag%3D1");
  EXPECT_EQ(QueryEscape("aZ09-._~@"), "aZ09-._~%40");
  // The second string holds a literal '+' and '%', which must be escaped themselves or they would
  // come back as a blank and a broken escape. The third covers bytes outside printable ASCII.
  for (std::string_view s : {"abc;to-tag=1;from-tag=2", "a b+c%d", "\xff\x01"}) {
    EXPECT_EQ(QueryUnescape(QueryEscape(s)), std::optional<std::string>(s)) << s;
  }
  // Covers an escape cut short after no digit or one digit, and a first digit that is not
  // hexadecimal.
  for (std::string_view bad : {"%", "%4", "%G0", "a%2"}) EXPECT_FALSE(QueryUnescape(bad).has_value()) << bad;
}

TEST(Transfer, Sipfrag) {
  // 99 and 700 sit just outside the accepted range. Two blanks and a missing reason phrase are
  // accepted, but a status line that is not the first line of text is not found.
  const std::pair<std::string_view, int> cases[] = {
      {"SIP/2.0 180 Ringing\r\nContact: <sip:x>\r\n", 180},
      {"  SIP/2.0 200 OK\n", 200},
      {"SIP/2.0  603", 603},
      {"SIP/2.0 99 Odd", 0},
      {"SIP/2.0 700 Odd", 0},
      {"SIP/2.0200 OK", 0},
      {"SIP/3.0 200 OK", 0},
      {"\r\nSIP/2.0 100 Trying", 100},
      {"", 0},
      {"hello\nSIP/2.0 200 OK", 0},
  };
  // 0 marks a refusal without ambiguity, since codes below 100 are not returned.
  for (auto [body, want] : cases) EXPECT_EQ(ParseSipfrag(body).value_or(0), want) << body;
}

TEST(NotifyDispatch, ByEventPackage) {
  // "presence.winfo" and "dialogue" guard the package boundary: a longer name must not be taken
  // for the shorter one. A missing header and an empty one end in the same route.
  const std::pair<std::optional<std::string_view>, NotifyRoute> cases[] = {
      {"Refer;id=12", NotifyRoute::Refer},
      {" refer ", NotifyRoute::Refer},
      {"message-summary;x=1", NotifyRoute::MessageSummary},
      {"presence", NotifyRoute::Presence},
      {"Presence;id=3", NotifyRoute::Presence},
      {"presence.winfo", NotifyRoute::BadEvent},
      {"dialog", NotifyRoute::Dialog},
      {"dialog;sla", NotifyRoute::Dialog},
      {"dialogue", NotifyRoute::BadEvent},
      {"qiv-uc", NotifyRoute::Uc},
      {"", NotifyRoute::BadEvent},
      {std::nullopt, NotifyRoute::BadEvent},
      {"talk", NotifyRoute::BadEvent},
  };
  for (const auto& [ev, want] : cases) EXPECT_EQ(RouteNotify(ev), want) << ev.value_or("<none>");
}

}  // namespace
}  // namespace tovu::vorsa::sip
