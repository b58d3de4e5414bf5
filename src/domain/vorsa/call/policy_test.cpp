/*
 * Pins down how policy values are built from raw settings and how they judge a caller. Most tests
 * walk a table in which an empty expected message means the factory must succeed, and any other
 * text is the exact error. Normalising, range limits and default-constructed values are checked
 * through the public accessors. The matching tables record the precise behaviour of wildcards,
 * letter case and URI trimming, so a change in GlobMatch shows up both directly and through the
 * blocked-caller and intercom tests.
 */
#include "domain/vorsa/call/policy.hpp"

#include <gtest/gtest.h>

namespace tovu::call {
namespace {

using namespace std::chrono_literals;

TEST(PolicyDndTest, ModesAndParse) {
  struct Case {
    DndMode mode;
    const char* text;
    bool active;
    int code;
  };
  // The enum has a fixed underlying type, so casting 9 to it is well defined. Such a value must
  // act as off in the text, the active flag and the code alike.
  const Case cases[] = {
      {DndMode::Off, "off", false, 0},
      {DndMode::Reject486, "reject486", true, 486},
      {DndMode::Decline603, "decline603", true, 603},
      {static_cast<DndMode>(9), "off", false, 0},  // outside the table counts as off
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DndPolicy p(c.mode);
    EXPECT_EQ(String(c.mode), c.text);
    EXPECT_EQ(p.Active(), c.active);
    EXPECT_EQ(p.RejectCode(), c.code);
  }
  EXPECT_FALSE(DndPolicy{}.Active());
  EXPECT_EQ(*ParseDndMode("decline603"), DndMode::Decline603);
  EXPECT_EQ(*ParseDndMode("off"), DndMode::Off);
  // Parsing is exact: no trimming and no case folding. That makes it stricter than String(), which
  // turns an unknown mode into "off" instead of failing.
  for (std::string_view bad : {"", "Off", "REJECT486", " reject486", "on"}) {
    auto m = ParseDndMode(bad);
    ASSERT_FALSE(m.has_value()) << bad;
    EXPECT_EQ(m.error().Message(), fmt::format("call: unknown dnd mode \"{}\"", bad));
  }
}

TEST(PolicyAutoAnswerTest, DelayBounds) {
  struct Case {
    std::chrono::nanoseconds delay;
    const char* want;
  };
  // Both ends of the range are allowed. The comparison is done in nanoseconds, so 60 s passes and
  // a single nanosecond more is refused.
  const Case cases[] = {
      {0s, ""},
      {60s, ""},
      {1500ms, ""},
      {61s, "call: auto-answer delay 1m1s out of range [0s, 1m0s]"},
      {-1s, "call: auto-answer delay -1s out of range [0s, 1m0s]"},
      {60s + 1ns, "call: auto-answer delay 1m0.000000001s out of range [0s, 1m0s]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto p = NewAutoAnswerPolicy(c.delay);
    if (std::string_view(c.want).empty()) {
      // Fatal, because the policy is dereferenced right after it.
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_TRUE(p->Enabled());
      EXPECT_EQ(p->After(), c.delay);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.want);
    }
  }
  EXPECT_FALSE(AutoAnswerPolicy{}.Enabled());
}

TEST(PolicyIntercomTest, NormalisesDomains) {
  // The first and fourth entries become equal only after trimming and lower-casing, so the later
  // one is dropped and the first keeps its place.
  auto p = NewIntercomPolicy({" PBX.Example.com ", "", "*.Corp.example", "pbx.example.com", "  "},
                             true);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Enabled());
  EXPECT_TRUE(p->MuteMic());
  EXPECT_EQ(p->TrustedDomains(), (std::vector<std::string>{"pbx.example.com", "*.corp.example"}));

  // An empty list and one holding only blanks must fail with the same message.
  for (const auto& empty : {std::vector<std::string>{}, std::vector<std::string>{" ", ""}}) {
    auto bad = NewIntercomPolicy(empty, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().Message(), "call: intercom requires at least one trusted domain");
  }
  EXPECT_FALSE(IntercomPolicy{}.Enabled());
}

TEST(PolicyIntercomTest, CallerDomain) {
  const auto p = *NewIntercomPolicy({"pbx.example.com", "*.corp.example"}, false);
  struct Case {
    const char* from;
    bool trusted;
  };
  const Case cases[] = {
      {"sip:100@pbx.example.com", true},
      {"  sips:100@PBX.Example.COM:5061;transport=tls ", true},
      {"sip:100@pbx.example.com>", true},
      {"pbx.example.com", true},  // no user part
      {"sip:100@desk.corp.example", true},
      {"sip:100@corp.example", false},  // "*." covers subdomains only
      {"sip:100@pbx.example.com.evil.net", false},
      {"sip:100@evil.net;x=pbx.example.com", false},
      {"SIP:100@pbx.example.com", true},  // prefix kept, domain after "@" still taken
      {"sip:100@", false},                // empty domain matches nothing
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(p.TrustsCaller(c.from), c.trusted);
  }
  // A lone "*" trusts any domain that is present, but a missing one is refused before the patterns
  // are tried.
  EXPECT_TRUE(NewIntercomPolicy({"*"}, false)->TrustsCaller("sip:1@any.where"));
  EXPECT_FALSE(NewIntercomPolicy({"*"}, false)->TrustsCaller("sip:1@"));
}

TEST(PolicyGlobTest, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // A "*" in the text first pairs with a "*" in the pattern as an ordinary byte. So "*" against
  // "*1" uses up the pattern on the first byte and fails, while "**" has a second star left to
  // take the "1". In "a*b*c" the second wildcard replaces the first as the place to go back to,
  // and "a*" matches "a" because a trailing star may stand for nothing.
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"*", "*", true},     // literal against literal first
      {"*", "*1", false},   // two or more bytes beginning with "*"
      {"*", "**", false},
      {"**", "*1", true},
      {"abc", "abc", true},
      {"abc", "abC", false},  // case-sensitive
      {"abc", "abcd", false},
      {"a*", "a", true},
      {"a*c", "abbbc", true},
      {"a*c", "abbbd", false},
      {"*c", "abcbc", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"+5511*", "+5511999990000", true},
      {"+5511*", "+551", false},
      {"a?c", "abc", false},  // no other wildcard
      {"*@evil.net", "sip:x@evil.net", true},
      {"a*", "*", false},
      {"*x", "*x", true},
      {"*x", "*ax", false},  // the leading "*" was taken as a literal and never gone back to
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pattern << " ~ " << c.text);
    EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match);
  }
}

TEST(PolicyBlockedTest, EditsKeepOrderAndDropRepeats) {
  // "Abc" and "abc" both stay, since blocked patterns keep their case, unlike intercom domains.
  // The second "100" is a repeat only once the first has been trimmed.
  const BlockedNumbers b = NewBlockedNumbers({" 100 ", "", "200", "100", "Abc", "abc", "  "});
  EXPECT_EQ(b.Patterns(), (std::vector<std::string>{"100", "200", "Abc", "abc"}));

  auto more = b.With("  300 ");
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(more->Patterns(), (std::vector<std::string>{"100", "200", "Abc", "abc", "300"}));
  EXPECT_EQ(b.With("200")->Patterns(), b.Patterns());  // already there: no change
  auto empty = b.With(" \t");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "call: empty blocked pattern");

  // The argument is trimmed before comparing, but its case counts: "ABC" removes neither "Abc" nor
  // "abc". b itself stays as it was, so each line starts from the same four entries.
  EXPECT_EQ(b.Without(" 200 ").Patterns(), (std::vector<std::string>{"100", "Abc", "abc"}));
  EXPECT_EQ(b.Without("ABC").Patterns(), b.Patterns());
  EXPECT_EQ(b.Without("999").Patterns(), b.Patterns());
}

TEST(PolicyBlockedTest, Matches) {
  struct Case {
    std::vector<std::string> patterns;
    const char* from;
    bool blocked;
  };
  const Case cases[] = {
      {{}, "sip:100@x", false},
      {{"+5511*"}, "sip:+5511988887777@pbx.example.com", true},  // user candidate
      {{"+5511*"}, "sip:+5521988887777@pbx.example.com", false},
      {{"1001"}, "sip:1001@pbx.example.com", true},
      {{"1001"}, "sip:10012@pbx.example.com", false},
      {{"1001"}, "sips:1001@pbx.example.com;transport=tls", true},
      {{"sip:*@evil.net"}, "sip:anyone@evil.net", true},  // whole-text candidate
      {{"sip:*@evil.net"}, "sip:anyone@good.net", false},
      {{"*@evil.net"}, "sip:x@evil.net;tag=1", true},  // scheme-less candidate, params cut
      {{"evil"}, "sip:EVIL@x", false},                 // case-sensitive
      {{"*"}, "sip:*99@pbx", true},
      {{"*"}, "sip:100@pbx", true},
      // Without a scheme every candidate is "*99", and "*" never matches a
      // text of two or more bytes that begins with "*".
      {{"*"}, "*99", false},
      {{"1001"}, "  sip:1001@pbx  ", true},
      {{"bob@pbx"}, "SIP:bob@pbx", false},  // only the lower-case scheme is removed
      {{"200", "1001"}, "sip:1001@pbx", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(NewBlockedNumbers(c.patterns).Matches(c.from), c.blocked);
  }
}

TEST(PolicyForwardTest, TimeoutBounds) {
  struct Case {
    const char* noAnswer;
    std::chrono::nanoseconds timeout;
    const char* want;
    // What NoAnswerTimeout() must return on success; rows that expect an error do not read it.
    std::chrono::nanoseconds effective;
  };
  // The range applies only with a non-blank target, so 4 s is kept in the first row but refused
  // for "1002". Zero turns into 20 s either way, and both 5 s and 120 s are allowed.
  const Case cases[] = {
      {"", 4s, "", 4s},
      {"", 0s, "", 20s},
      {"1002", 0s, "", 20s},
      {"1002", 5s, "", 5s},
      {"1002", 120s, "", 120s},
      {"1002", 4s, "call: no-answer timeout 4s out of range [5s, 2m0s]", 0s},
      {"1002", 121s, "call: no-answer timeout 2m1s out of range [5s, 2m0s]", 0s},
      {"1002", -5s, "call: no-answer timeout -5s out of range [5s, 2m0s]", 0s},
      {"   ", 4s, "", 4s},  // a blank target is no target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.noAnswer << " " << c.timeout.count());
    auto r = NewForwardRules(" 1000 ", "1001 ", c.noAnswer, c.timeout);
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(r->Always(), "1000");
      EXPECT_EQ(r->Busy(), "1001");
      // The expected target is the row's text, except that a blank one such as "   " must come
      // back empty.
      EXPECT_EQ(r->NoAnswer(), std::string_view(c.noAnswer).find_first_not_of(' ') ==
                                       std::string_view::npos
                                   ? ""
                                   : c.noAnswer);
      EXPECT_EQ(r->NoAnswerTimeout(), c.effective);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // A default-constructed value holds a zero timeout, and the accessor itself supplies the 20 s.
  EXPECT_EQ(ForwardRules{}.NoAnswerTimeout(), 20s);
  EXPECT_TRUE(ForwardRules{}.Always().empty());
}

}  // namespace
}  // namespace tovu::call
