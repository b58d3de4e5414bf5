/*
 * Checks URI parsing, printing and parameter editing through the public functions. Two tables
 * drive most of it: accepted inputs with their parts and printed form, and refused inputs with a
 * piece of the expected message. Accepted URIs are also printed and parsed again, which ties the
 * parser and the printer together. The remaining tests cover passwords, headers, edits to the
 * parameter list and a Uri filled in field by field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sip/sip.hpp"

namespace tovu::platform::sip {
namespace {

using ::testing::HasSubstr;

// One accepted input: user and host are the decoded values, and port 0 means that none is written.
// The printed form may differ from the input in scheme case and in escapes.
struct Good {
  const char* in;
  const char* user;
  const char* host;
  std::uint16_t port;
  const char* printed;  // canonical form
};

// The table mixes strict forms with lenient ones. In "sip:%61lice%20b@h" both escapes are decoded,
// but only the blank is escaped again on output.
TEST(ParseUri, ReadsAndPrintsTheParts) {
  const Good cases[] = {
      {"sip:alice@atlanta.example.com", "alice", "atlanta.example.com", 0,
       "sip:alice@atlanta.example.com"},
      {"SIPS:bob@192.0.2.4:5061;transport=tls", "bob", "192.0.2.4", 5061,
       "sips:bob@192.0.2.4:5061;transport=tls"},
      {"sip:[2001:db8::1]:5070;lr", "", "2001:db8::1", 5070, "sip:[2001:db8::1]:5070;lr"},
      {"sip:registrar.example", "", "registrar.example", 0, "sip:registrar.example"},
      {"sip:%61lice%20b@h", "alice b", "h", 0, "sip:alice%20b@h"},
      {"sip:+1-212-555-1212;phone-context=x@gw.example;user=phone", "+1-212-555-1212;phone-context=x",
       "gw.example", 0, "sip:+1-212-555-1212;phone-context=x@gw.example;user=phone"},
      {"sip:201?Replaces=x+y", "", "201", 0, "sip:201?Replaces=x+y"},
      {"sip:c@h?Replaces=a%3Bto-tag%3D1&Subject=hi%20there", "c", "h", 0,
       "sip:c@h?Replaces=a%3Bto-tag%3D1&Subject=hi%20there"},
      {"sip:u@h;line=ba7816bf8f;x=%41", "u", "h", 0, "sip:u@h;line=ba7816bf8f;x=A"},
      // Taken as peers send them, printed escaped.
      {"sip:*69#@pbx", "*69#", "pbx", 0, "sip:*69%23@pbx"},
      {"sip:c@h?Replaces=a;to-tag=1", "c", "h", 0, "sip:c@h?Replaces=a%3Bto-tag%3D1"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUri(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->String(), c.printed);
    // Parses the printed form, not the input, so lenient input is compared with its escaped
    // spelling and must still give an equal Uri.
    auto again = ParseUri(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *u);
  }
}

// The colon inside the password is written as %3A, since the first plain colon in the user info
// separates user and password. Header lookup is tried with a different case than the one in the
// text.
TEST(ParseUri, PasswordAndHeaders) {
  auto u = ParseUri("sip:alice:s%3Ac@h:5060?Replaces=abc%3Bto-tag%3D1&subject=x");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->password, "s:c");
  EXPECT_EQ(u->Header("replaces"), "abc;to-tag=1");
  EXPECT_EQ(u->Header("Subject"), "x");
  EXPECT_EQ(u->String(), "sip:alice:s%3Ac@h:5060?Replaces=abc%3Bto-tag%3D1&subject=x");
  // Dropping the user leaves port and headers in place.
  EXPECT_EQ(u->WithoutUser().String(), "sip:h:5060?Replaces=abc%3Bto-tag%3D1&subject=x");
}

// Each input breaks one rule, and the expected text shows which check must catch it.
TEST(ParseUri, RefusesWithReason) {
  struct Bad {
    const char* in;
    const char* text;
  } cases[] = {
      {"", "missing sip: or sips: scheme"},
      {"alice@example.com", "missing sip: or sips: scheme"},
      {"tel:+1555", "unsupported scheme \"tel\""},
      {"sip:", "empty host"},
      {"sip:@h", "empty user part"},
      {"sip:al ice@h", "invalid user part \"al ice\""},
      {"sip:a@h:99999", "port \"99999\" out of range"},
      {"sip:a@h:", "port \"\" out of range"},
      {"sip:a@h:5x", "port \"5x\" out of range"},
      {"sip:a@[::1", "unterminated IPv6 reference"},
      {"sip:a@[zz::1]", "invalid IPv6 address \"[zz::1]\""},
      {"sip:a@[::1]x", "unexpected text after host"},
      {"sip:a@ho st", "invalid character in host \"ho st\""},
      {"sip:a@h;;lr", "empty parameter name"},
      {"sip:a@h;x=%zz", "invalid parameter \"x=%zz\""},
      {"sip:a@h?novalue", "header \"novalue\" is not name=value"},
      {"sip:a@h?x=a@b", "invalid header \"x=a@b\""},
      {"sip:a%4@h", "invalid user part"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseUri(c.in);
    ASSERT_FALSE(u.has_value());
    // The error must match as ErrInvalidUri for callers that test its kind, and carry the specific
    // reason for those who read the message.
    EXPECT_TRUE(base::Is(u.error(), ErrInvalidUri));
    EXPECT_THAT(u.error().Message(), HasSubstr(c.text));
    EXPECT_THAT(u.error().Message(), ::testing::StartsWith("invalid sip uri: "));
  }
}

// Set on a present name must keep its position, and on a new name must append. The second Remove
// returns false because the first took the flag away.
TEST(Params, GetSetRemoveKeepOrderAndIgnoreCase) {
  auto u = ParseUri("sip:u@h;line=abc;LR;transport=udp");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->params.Get("lr"), "");  // a flag
  EXPECT_EQ(u->params.Get("Line"), "abc");
  EXPECT_EQ(u->params.Get("maddr"), std::nullopt);
  u->params.Set("transport", "tcp");
  u->params.Set("x", std::nullopt);
  EXPECT_EQ(u->String(), "sip:u@h;line=abc;LR;transport=tcp;x");
  EXPECT_TRUE(u->params.Remove("lr"));
  EXPECT_FALSE(u->params.Remove("lr"));
  EXPECT_EQ(u->String(), "sip:u@h;line=abc;transport=tcp;x");
}

// Fields hold decoded text, so the '@' in the user and the ';' in the parameter must come out
// escaped, or the printed URI would split in other places. The IPv6 host is stored bare and gains
// its brackets in print.
TEST(Uri, BuiltByHandEscapesWhatNeedsIt) {
  Uri u;
  u.user = "a b@c";
  u.host = "::1";
  u.port = 5060;
  u.params.Set("x", "semi;colon");
  u.headers.push_back({"Replaces", "id;to-tag=1"});
  EXPECT_EQ(u.String(), "sip:a%20b%40c@[::1]:5060;x=semi%3Bcolon?Replaces=id%3Bto-tag%3D1");
  EXPECT_EQ(u.HostPort(), "[::1]:5060");
  auto back = ParseUri(u.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, u);
}

}  // namespace
}  // namespace tovu::platform::sip
