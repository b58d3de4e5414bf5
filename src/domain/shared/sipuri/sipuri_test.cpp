/*
 * Pins what Parse accepts, what it refuses and with which text, and how the parsed values render
 * and compare. Most cases are table rows run by a loop, with the input put into the failure trace
 * so that a failing row can be recognised. Accepted rows also go through String and Parse a second
 * time, which ties the two functions to each other.
 */
#include "domain/shared/sipuri/sipuri.hpp"

#include <gtest/gtest.h>

namespace tovu::sipuri {
namespace {

// One accepted input with the parts expected from it. The rendered text differs from the input
// where parsing normalises: "sip:u@h:05060" renders as "sip:u@h:5060".
struct Good {
  std::string_view in;
  std::string_view scheme, user, host;
  int port;
  std::string_view params;
  std::string_view rendered;
};

TEST(SipUriParse, AcceptsAndRenders) {
  // The port rows cover both ends of the range, 1 and 65535, and two other spellings of 5060, with
  // a plus sign and with a leading zero; the URI keeps the number, not its spelling.
  const Good cases[] = {
      {"sip:alice@Host:5070;transport=tcp", "sip", "alice", "host", 5070, "transport=tcp",
       "sip:alice@host:5070;transport=tcp"},
      {"SIPS:Bob@host", "sips", "Bob", "host", 0, "", "sips:Bob@host"},
      {"sip:host", "sip", "", "host", 0, "", "sip:host"},
      {"sip:a@b@host", "sip", "a@b", "host", 0, "", "sip:a@b@host"},
      // ';' is cut before '@' is sought.
      {"sip:a;x=1@host", "sip", "", "a", 0, "x=1@host", "sip:a;x=1@host"},
      {"sip:[::1]:5060", "sip", "", "[::1]", 5060, "", "sip:[::1]:5060"},
      {"sip:u@[FE80::1]", "sip", "u", "[fe80::1]", 0, "", "sip:u@[fe80::1]"},
      {"sip:u@h:1", "sip", "u", "h", 1, "", "sip:u@h:1"},
      {"sip:u@h:65535", "sip", "u", "h", 65535, "", "sip:u@h:65535"},
      {"sip:u@h:+5060", "sip", "u", "h", 5060, "", "sip:u@h:5060"},
      {"sip:u@h:05060", "sip", "u", "h", 5060, "", "sip:u@h:5060"},
      {"sip:u@h;", "sip", "u", "h", 0, "", "sip:u@h"},
      {"sip:u@h;a;b=c@d", "sip", "u", "h", 0, "a;b=c@d", "sip:u@h;a;b=c@d"},
      {"sIp:u@ÜBER.Example", "sip", "u", "über.example", 0, "", "sip:u@über.example"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    // ASSERT rather than EXPECT, because the lines below dereference u. A failure leaves the whole
    // test, so later rows do not run.
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->Scheme(), c.scheme);
    EXPECT_EQ(u->User(), c.user);
    EXPECT_EQ(u->Host(), c.host);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->Params(), c.params);
    EXPECT_EQ(u->String(), c.rendered);
    EXPECT_EQ(u->IsSecure(), c.scheme == "sips");
    EXPECT_FALSE(u->IsZero());
    // What String gives parses back to an equal address.
    auto again = Parse(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->Equal(*u));
    // Equal ignores the parameters, so they need a check of their own.
    EXPECT_EQ(again->Params(), u->Params());
  }
}

TEST(SipUriParse, RejectsWithExactText) {
  // Some rows depend on the order of the steps. "sip:;x=1" loses its parameters first and so
  // reports an empty host, while "sip::5060" still has text left but nothing before the ':' and
  // reports a malformed host.
  const struct {
    std::string_view in;
    std::string_view text;
  } cases[] = {
      {"tel:123", R"(invalid sip uri: missing sip:/sips: scheme in "tel:123")"},
      {"", R"(invalid sip uri: missing sip:/sips: scheme in "")"},
      {"sip", R"(invalid sip uri: missing sip:/sips: scheme in "sip")"},
      {" sip:a@h", R"(invalid sip uri: missing sip:/sips: scheme in " sip:a@h")"},
      {"sip:@host", R"(invalid sip uri: empty user part in "sip:@host")"},
      {"sip:al ice@host", R"(invalid sip uri: whitespace in user part of "sip:al ice@host")"},
      {"sip:al\tice@host", R"(invalid sip uri: whitespace in user part of "sip:al\tice@host")"},
      {"sip:alice@", R"(invalid sip uri: empty host in "sip:alice@")"},
      {"sip:", R"(invalid sip uri: empty host in "sip:")"},
      {"sip:;x=1", R"(invalid sip uri: empty host in "sip:;x=1")"},
      {"sip:[]", R"(invalid sip uri: malformed ipv6 host in "sip:[]")"},
      {"sip:[::1", R"(invalid sip uri: malformed ipv6 host in "sip:[::1")"},
      {"sip:[::1]x", R"(invalid sip uri: garbage after ipv6 host in "sip:[::1]x")"},
      {"sip:[::1]:", R"(invalid sip uri: invalid port "" in "sip:[::1]:")"},
      {"sip:fe80::1", R"(invalid sip uri: invalid port ":1" in "sip:fe80::1")"},
      {"sip::5060", R"(invalid sip uri: malformed host in "sip::5060")"},
      {"sip:a b", R"(invalid sip uri: malformed host in "sip:a b")"},
      {"sip:a@h:0", R"(invalid sip uri: invalid port "0" in "sip:a@h:0")"},
      {"sip:a@h:65536", R"(invalid sip uri: invalid port "65536" in "sip:a@h:65536")"},
      {"sip:a@h:-1", R"(invalid sip uri: invalid port "-1" in "sip:a@h:-1")"},
      {"sip:a@h:+", R"(invalid sip uri: invalid port "+" in "sip:a@h:+")"},
      {"sip:a@h:5060x", R"(invalid sip uri: invalid port "5060x" in "sip:a@h:5060x")"},
      {"sip:a@h:99999999999999999999999",
       R"(invalid sip uri: invalid port "99999999999999999999999" in "sip:a@h:99999999999999999999999")"},
      {"sip:a@h:\xff", R"(invalid sip uri: invalid port "\xff" in "sip:a@h:\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_FALSE(u.has_value());
    // The sentinel and the text are checked separately: the message could read correctly even if
    // the error no longer wrapped ErrInvalidUri.
    EXPECT_TRUE(base::Is(u.error(), ErrInvalidUri));
    // The expected texts are raw literals, so "\t" and "\xff" in them are written-out escapes,
    // while the inputs hold the real bytes. This pins the quoting too.
    EXPECT_EQ(u.error().Message(), c.text);
  }
}

TEST(SipUriEqual, IgnoresParamsAndWrittenCaseButNotUserCase) {
  // The row with ":5060" shows that Equal fills in no default port: an absent port is stored as 0
  // and differs from a written 5060.
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"sip:alice@host;transport=tcp", "sip:alice@host;transport=udp", true},
      {"SIP:alice@HOST", "sip:alice@host", true},
      {"sip:alice@host", "sip:Alice@host", false},
      {"sip:alice@host", "sips:alice@host", false},
      {"sip:alice@host", "sip:alice@host:5060", false},
      {"sip:alice@host", "sip:host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    auto a = Parse(c.a);
    auto b = Parse(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Equal(*b), c.equal);
    // Compared in both directions, so Equal has to be symmetric.
    EXPECT_EQ(b->Equal(*a), c.equal);
  }
}

TEST(SipUriZero, StandsForNoAddress) {
  const URI zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(zero.IsSecure());
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(fmt::format("{}", zero), "");
  // Formatting goes through String, so the host appears folded. The result is dereferenced
  // unchecked, which needs this fixed input to stay valid.
  EXPECT_EQ(fmt::format("{}", *Parse("sip:a@B")), "sip:a@b");
}

}  // namespace
}  // namespace tovu::sipuri
