#include "base/text.hpp"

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

}  // namespace
}  // namespace tovu::base
