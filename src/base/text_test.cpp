#include "base/text.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace tovu::base {
namespace {

TEST(TextTest, TrimSpaceIsUnicodeAware) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  sip:bob@x \n", "sip:bob@x"},
      {"\xc2\xa0nbsp\xe3\x80\x80", "nbsp"},           // U+00A0 and ideographic space
      {"\xe2\x80\xa8line\xe2\x80\xa9", "line"},       // line and paragraph separators
      {"a \xe2\x80\x8b", "a \xe2\x80\x8b"},           // zero-width space is not white space
      {" \xff ", "\xff"},                              // invalid bytes are kept
      {"in ner", "in ner"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
  EXPECT_EQ(ToLowerAscii("Sip:ÁB@Example.COM"), "sip:Áb@example.com");
  EXPECT_EQ(ToUpperAscii("Sip:ÁB@Example.com;tcp"), "SIP:ÁB@EXAMPLE.COM;TCP");
}

// Each byte outside a valid sequence becomes one U+FFFD; the valid
// sequences around it, U+FFFD itself included, stay as they are.
TEST(TextTest, ToValidUtf8ReplacesEachInvalidByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd", "Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"Jos\xe9", "Jos\xef\xbf\xbd"},                                 // Latin-1
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},                      // bytes never used
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                      // overlong "/"
      {"\xed\xa0\x80x", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdx"},  // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"ab\xe2\x82", "ab\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short at the end
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    const std::string got = ToValidUtf8(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_TRUE(ValidUtf8(got)) << c.in;
  }
}

}  // namespace
}  // namespace tovu::base
