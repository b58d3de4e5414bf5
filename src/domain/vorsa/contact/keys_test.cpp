#include <utf8proc.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"

namespace tovu::contact {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Fold, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Ângela Müller", "angela muller"},
      {"ÆRØ", "æro"},                      // Æ is not in the table, Ø is
      {"\xff", "\xef\xbf\xbd"},            // a lone invalid byte reads as U+FFFD
      {"Ÿ", "ÿ"},                          // U+0178 only lower-cased, not folded
      {"ß œ", "ß œ"},
      {"e\xcc\x81", "e\xcc\x81"},          // combining accent stays
      {"ŁÓDŹ Łódź", "lodz lodz"},
      {"ČŘŠŤŽ ĎŇĚŮŰ", "crstz dneuu"},
      {"ĞİŞ", "gis"},  // İ is outside the table: its simple lower-case is i
      {"ÀÁÂÃÄÅ àáâãäå ĀĂĄ āăą", "aaaaaa aaaaaa aaa aaa"},
      {"Dvořák", "dvorak"},
      {"", ""},
      {"ABC xyz 123", "abc xyz 123"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fold(c.in), c.want) << c.in;
}

TEST(Fold, TableHasExactly113Letters) {
  // Every code point the accent table changes beyond plain lower-casing.
  int folded = 0;
  for (char32_t r = 0; r < 0x800; ++r) {
    std::string in;
    base::AppendUtf8(in, r);
    std::string lowered;
    base::AppendUtf8(lowered, static_cast<char32_t>(utf8proc_tolower(static_cast<int>(r))));
    if (Fold(in) != lowered) {
      ++folded;
      EXPECT_EQ(Fold(in).size(), 1u) << "U+" << std::hex << static_cast<int>(r);
    }
  }
  EXPECT_EQ(folded, 113);
}

TEST(Separators, StripKeepsEverythingElse) {
  EXPECT_EQ(detail::stripSeparators("+55 (11) 9876-5432"), "+551198765432");
  EXPECT_EQ(detail::stripSeparators("a.b/c\xc2\xa0" "d\te"), "abcd\te");  // tab kept
  EXPECT_EQ(detail::stripSeparators(""), "");
  EXPECT_TRUE(detail::isDigits("0123456789"));
  EXPECT_FALSE(detail::isDigits(""));
  EXPECT_FALSE(detail::isDigits("12a"));
  EXPECT_FALSE(detail::isDigits("+12"));
  EXPECT_FALSE(detail::isDigits("١٢"));  // non-ASCII digits are not digits here
}

TEST(NumberQuery, Table) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"+55 (11)", "5511"}, {"12", std::nullopt},   {"12a", std::nullopt},
      {" 123 ", "123"},     {"+", std::nullopt},    {"++123", std::nullopt},
      {"1.2.3", "123"},     {"ana", std::nullopt},  {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(NumberQuery(c.in), c.want) << c.in;
}

TEST(SearchTerms, SplitsAtNonLetterNonDigit) {
  EXPECT_THAT(SearchTerms("ana-maria, 11"), ElementsAre("ana", "maria", "11"));
  EXPECT_THAT(SearchTerms("  Ângela_Müller "), ElementsAre("Ângela", "Müller"));
  EXPECT_THAT(SearchTerms("日本 語"), ElementsAre("日本", "語"));
  EXPECT_THAT(SearchTerms("a\xff" "b"), ElementsAre("a", "b"));
  EXPECT_THAT(SearchTerms("--- ,,"), IsEmpty());
  EXPECT_THAT(SearchTerms(""), IsEmpty());
}

}  // namespace
}  // namespace tovu::contact
