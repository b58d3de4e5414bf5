/*
 * Pins down how contact methods are parsed, normalised and compared, from the id texts up to a
 * finished Method. Inputs go through the public functions, and parseAddrSpec is also called
 * directly for address syntax. Many checks compare whole messages, so the wording and nesting of
 * errors are part of what is fixed here. Others use base::Is to show that an inner error can still
 * be found after wrapping. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"

namespace tovu::contact {
namespace {

TEST(Identifiers, StrictUlidTexts) {
  // A lower-case id is accepted and comes back in the same case, not folded to upper case.
  EXPECT_EQ(ParseID("01hzy0000000000000000000ab")->String(), "01hzy0000000000000000000ab");
  // This is the largest ULID. Its 26 base32 characters could carry 130 bits but a ULID has 128, so
  // the first character may be at most 7 and the 8 in the next case overflows.
  EXPECT_TRUE(ParseGroupID("7ZZZZZZZZZZZZZZZZZZZZZZZZZ"));
  auto bad = ParseID("8ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrValidation));
  EXPECT_TRUE(bad.error().Message().starts_with(
      "contact: validation: contact id \"8ZZZZZZZZZZZZZZZZZZZZZZZZZ\": "));
  auto group = ParseGroupID("");
  ASSERT_FALSE(group);
  EXPECT_TRUE(group.error().Message().starts_with("contact: validation: group id \"\": "));
  // The last character is the letter I, which the ULID alphabet leaves out along with L, O and U.
  auto method = ParseMethodID("01HZY00000000000000000000I");
  ASSERT_FALSE(method);
  EXPECT_TRUE(method.error().Message().starts_with("contact: validation: method id "));
}

TEST(ParseKind, TrimsAndLowerCases) {
  EXPECT_EQ(*ParseKind(" SIP "), KindSip);
  EXPECT_EQ(*ParseKind("Tel"), KindTel);
  EXPECT_EQ(*ParseKind("email"), KindEmail);
  // The message must quote the text with its blanks, although the comparison is made on the
  // trimmed form.
  auto bad = ParseKind(" fax ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "contact: validation: method kind \" fax \" (want sip|tel|email)");
  EXPECT_TRUE(base::Is(bad.error(), ErrValidation));
}

// A row sets either want or error and leaves the other null. The loop picks its branch by want.
struct CanonCase {
  const Kind* kind;
  const char* in;
  const char* want;   // canonical value, or nullptr on failure
  const char* error;  // whole message, or a prefix ending in "…" (checked when failing)
};

TEST(CanonicalValue, Table) {
  // The failing rows spell out the nesting: ErrMethodValue comes first, then ErrValidation, then
  // the detail from the parser.
  const CanonCase cases[] = {
      // sip
      {&KindSip, "100@pbx", "sip:100@pbx", nullptr},
      {&KindSip, " SIP:Alice@PBX.Example:5070;transport=tcp ", "sip:Alice@pbx.example:5070;transport=tcp", nullptr},
      {&KindSip, "sips:bob@host", "sips:bob@host", nullptr},
      {&KindSip, "+55 (11) 9876-5432", "+551198765432", nullptr},
      {&KindSip, "(030) 123-45", "03012345", nullptr},
      {&KindSip, "alice", nullptr,
       "contact: method value: contact: validation: sip value \"alice\": invalid dial string: char 'a' in \"alice\""},
      {&KindSip, "sip:pbx", nullptr,
       "contact: method value: contact: validation: sip value \"sip:pbx\" has no user part"},
      {&KindSip, "a b@host", nullptr,
       "contact: method value: contact: validation: sip value \"sip:a b@host\": invalid sip uri: whitespace in user part of \"sip:a b@host\""},
      {&KindSip, "   ", nullptr, "contact: method value: contact: validation: empty sip value"},
      // tel
      {&KindTel, "tel:+1 (555) 010-9999", "+15550109999", nullptr},
      {&KindTel, "TEL:123", "123", nullptr},
      {&KindTel, "*21#", "*21#", nullptr},
      {&KindTel, "tel:", nullptr,
       "contact: method value: contact: validation: phone \"tel:\": invalid dial string: char 't' in \"tel:\""},
      {&KindTel, "12+3", nullptr,
       "contact: method value: contact: validation: phone \"12+3\": invalid dial string: '+' only allowed as first char in \"12+3\""},
      // email
      {&KindEmail, "MAILTO:Ana.Silva@Example.COM", "Ana.Silva@Example.COM", nullptr},
      {&KindEmail, " ana@example.com ", "ana@example.com", nullptr},
      {&KindEmail, "Ana <ana@example.com>", nullptr,
       "contact: method value: contact: validation: e-mail \"Ana <ana@example.com>\" is not a bare address"},
      {&KindEmail, "mailto:", nullptr,
       "contact: method value: contact: validation: e-mail \"mailto:\" is not a bare address"},
  };
  for (const CanonCase& c : cases) {
    auto got = CanonicalValue(*c.kind, c.in);
    if (c.want != nullptr) {
      // ASSERT leaves the whole test at the first row that fails this way, which also keeps the
      // next line from reading a missing value. EXPECT lets the remaining rows run.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
      continue;
    }
    ASSERT_FALSE(got) << c.in << " gave " << *got;
    EXPECT_EQ(got.error().Message(), c.error) << c.in;
    // Both errors must be found in the same chain: the outer one from canonical() and the inner
    // one from the helper it called.
    EXPECT_TRUE(base::Is(got.error(), ErrMethodValue)) << c.in;
    EXPECT_TRUE(base::Is(got.error(), ErrValidation)) << c.in;
  }
}

TEST(CanonicalValue, LengthLimitsInBytes) {
  // The prefix takes 4 bytes, the user 248 and "@h" 2. The added x characters lengthen the host,
  // so the two calls fall on either side of the limit.
  const std::string sipOk = "sip:" + std::string(248, 'a') + "@h";  // 254 bytes
  EXPECT_TRUE(CanonicalValue(KindSip, sipOk + "xx"));                // 256
  auto sip = CanonicalValue(KindSip, sipOk + "xxx");                 // 257
  ASSERT_FALSE(sip);
  EXPECT_EQ(sip.error().Message(),
            "contact: method value: contact: validation: sip value longer than 256 bytes");

  const std::string local(64, 'a');
  // The labels and dots add up to 63 + 1 + 63 + 1 + 57 = 185 bytes.
  const std::string domain = std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(57, 'd');  // 185
  // The local part, the at sign and the domain give 64 + 1 + 185 = 250. With "mailto:" in front
  // that is 257, so the last check fails although the address alone would fit.
  const std::string email = local + "@" + domain;   // 250
  EXPECT_TRUE(CanonicalValue(KindEmail, email + ".com"));  // 254
  auto longer = CanonicalValue(KindEmail, email + ".comx");
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(),
            "contact: method value: contact: validation: e-mail longer than 254 bytes");
  // Counted before "mailto:" is dropped.
  EXPECT_FALSE(CanonicalValue(KindEmail, "mailto:" + email));
}

// An unknown kind is turned away by ParseKind before canonical() runs, so the error lacks the
// ErrMethodValue wrapper.
TEST(CanonicalValue, CheckedKindButCanonicalisedAsPassed) {
  auto bad = CanonicalValue(Kind("fax"), "123");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), ErrMethodValue));
  EXPECT_TRUE(base::Is(bad.error(), ErrValidation));
}

TEST(AddrSpec, StrictBareAddress) {
  // The quoted forms matter most: in "a\"b@c"@example.com both the escaped quote and the first at
  // sign belong to the local part. The last entry has non-ASCII letters on both sides.
  const char* good[] = {
      "a@b",
      "first.last@example.com",
      "x!#$%&'*+-/=?^_`{|}~@example.org",
      "\"john doe\"@example.com",
      "\"a\\\"b@c\"@example.com",
      "user@[192.0.2.1]",
      "user@[IPv6:2001:db8::1]",
      "jörg@müller.de",
  };
  for (const char* g : good) EXPECT_TRUE(detail::parseAddrSpec(g)) << g;
  // Covers empty atoms, display names, lists, comments, unclosed quotes and brackets, control
  // characters and broken UTF-8. "a@b@c" is split at the first at sign, and the second one is then
  // refused in the domain.
  const char* bad[] = {
      "",         "plain",          "@example.com",      "a@",           ".a@b",
      "a.@b",     "a..b@c",         "a@b..c",            "a@.b",         "a@b.",
      "a b@c",    "a@b c",          "<a@b>",             "A <a@b>",      "a@b, c@d",
      "a@b@c",    "(x)a@b",         "a@b (comment)",     "\"a\"b@c",     "\"unterminated@c",
      "a@[1.2.3", "a@[x[y]",        "a\x01@b",           "a@b\n",        "\xff@b",
      "a@b\xff",  "\"a\x7f\"@b",
  };
  for (const char* b : bad) EXPECT_FALSE(detail::parseAddrSpec(b)) << base::Quote(b);
}

TEST(KeyOf, IdentityOfMethods) {
  // user@lower(host); scheme, port and parameters ignored
  EXPECT_EQ(KeyOf(KindSip, "sip:100@pbx;transport=tcp"), "sip|100@pbx");
  EXPECT_EQ(KeyOf(KindSip, "sips:100@PBX:5061"), "sip|100@pbx");
  // The user part is compared with its case, unlike the host in the check above.
  EXPECT_NE(KeyOf(KindSip, "sip:Alice@pbx"), KeyOf(KindSip, "sip:alice@pbx"));
  EXPECT_EQ(KeyOf(KindSip, "+15550100"), "sip|15550100");  // a bare number
  EXPECT_EQ(KeyOf(KindTel, "+15550100"), KeyOf(KindTel, "15550100"));
  // Just one leading plus is dropped, so the second remains in the key.
  EXPECT_EQ(KeyOf(KindTel, "++1"), "tel|+1");
  EXPECT_EQ(KeyOf(KindEmail, "Ana.Silva@Example.COM"), "email|ana.silva@example.com");
}

TEST(NewMethod, ValidatesInOrderAndStoresCanonicalValue) {
  const MethodID id{"01HZY0000000000000000000M1"};
  auto m = NewMethod(id, KindSip, "100@PBX", true);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->ID(), id);
  EXPECT_EQ(m->Kind(), KindSip);
  EXPECT_EQ(m->Value(), "sip:100@pbx");
  EXPECT_TRUE(m->Primary());
  EXPECT_EQ(m->Key(), "100@pbx");

  // The id, kind and value are all bad here, so the message proves that the id is checked first.
  // The next case repairs the id, and the one after it the kind as well.
  auto badID = NewMethod(MethodID("nope"), Kind("fax"), "", false);
  ASSERT_FALSE(badID);
  EXPECT_TRUE(badID.error().Message().starts_with("contact: validation: method id \"nope\""));
  auto badKind = NewMethod(id, Kind("fax"), "", false);
  ASSERT_FALSE(badKind);
  EXPECT_TRUE(badKind.error().Message().starts_with("contact: validation: method kind"));
  auto badValue = NewMethod(id, KindTel, "abc", false);
  ASSERT_FALSE(badValue);
  EXPECT_TRUE(base::Is(badValue.error(), ErrMethodValue));
  // The dial string error has passed through canonicalTel and canonical by now and must still be
  // found.
  EXPECT_TRUE(base::Is(badValue.error(), dialstring::ErrInvalidDialString));
}

}  // namespace
}  // namespace tovu::contact
