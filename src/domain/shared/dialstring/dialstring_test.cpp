/*
 * Pins down what Parse accepts, the exact wording of its failures, and how DialString values
 * compare. Two tests walk tables of inputs, using the input as trace so that a failing row can be
 * identified. The last one covers the default value, which Parse itself cannot produce because it
 * refuses empty text.
 */
#include "domain/shared/dialstring/dialstring.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tovu::dialstring {
namespace {

// The last two inputs are exactly 64 bytes, the longest length accepted; in the second the '+'
// counts towards it.
TEST(DialStringParse, AcceptsKeysVerbatim) {
  const std::string cases[] = {"+5511987654321", "*72#100", "0", "#", "+1", std::string(64, '9'),
                               "+" + std::string(63, '1')};
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    auto d = Parse(in);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->String(), in);
    EXPECT_FALSE(d->IsZero());
    EXPECT_EQ(fmt::format("{}", *d), in);
  }
}

// Messages are compared in full, so these rows also depend on how base::Quote and base::QuoteRune
// escape their input.
TEST(DialStringParse, RejectsWithExactText) {
  const struct {
    std::string in;
    std::string text;
  } cases[] = {
      {"", "invalid dial string: empty"},
      {std::string(65, '1'), "invalid dial string: longer than 64 chars"},
      // The limit counts bytes: 33 two-byte characters are 66 bytes.
      {[] {
         std::string s;
         // These characters would fail the key check as well, so the expected text also shows that
         // length is tested first.
         for (int i = 0; i < 33; ++i) s += "\xc3\xa9";
         return s;
       }(),
       "invalid dial string: longer than 64 chars"},
      {"+", "invalid dial string: bare '+'"},
      {"1+2", R"(invalid dial string: '+' only allowed as first char in "1+2")"},
      {"++1", R"(invalid dial string: '+' only allowed as first char in "++1")"},
      {"1 2", R"(invalid dial string: char ' ' in "1 2")"},
      {"11-22", R"(invalid dial string: char '-' in "11-22")"},
      {"12a", R"(invalid dial string: char 'a' in "12a")"},
      {"1\xc3\xa9", R"(invalid dial string: char 'é' in "1é")"},
      {"1\xff", R"(invalid dial string: char '�' in "1\xff")"},
      {"1\n", R"(invalid dial string: char '\n' in "1\n")"},
      // The first offending character decides.
      {"a+", R"(invalid dial string: char 'a' in "a+")"},
      {"1+a", R"(invalid dial string: '+' only allowed as first char in "1+a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = Parse(c.in);
    // Ends the test on an unexpected success, because the lines below read d.error().
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::Is(d.error(), ErrInvalidDialString));
    EXPECT_EQ(d.error().Message(), c.text);
  }
}

TEST(DialStringValue, ZeroAndEquality) {
  const DialString zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "");
  EXPECT_TRUE(Parse("+123")->Equal(*Parse("+123")));
  // Equal compares stored text, so the leading '+' makes a difference.
  EXPECT_FALSE(Parse("+123")->Equal(*Parse("123")));
  EXPECT_FALSE(zero.Equal(*Parse("1")));
}

}  // namespace
}  // namespace tovu::dialstring
