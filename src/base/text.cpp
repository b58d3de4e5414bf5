/*
 * Trims Unicode white space and maps ASCII case; TrimSpace steps through its input with DecodeRune
 * and asks IsSpaceRune about what it finds, while the case functions change single bytes and so
 * leave multi-byte sequences alone.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace tovu::base {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x0085:
    case 0x00A0:
      return true;
    default:
      break;
  }
  // The switch has already settled the values below U+0100, and the upper bound keeps non-Unicode
  // values away from the category lookup.
  if (r < 0x100 || r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  std::size_t end = 0;  // one past the last code point that is not space
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const bool invalid = d.rune == kReplacementChar && d.width == 1;
    if (invalid || !IsSpaceRune(d.rune)) {
      if (!seen) start = i;
      seen = true;
      end = i + d.width;
    }
    i += d.width;
  }
  // The result points into the caller's bytes. For "  a b " start is 2 and end is 5, giving "a b".
  return seen ? s.substr(start, end - start) : std::string_view{};
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tovu::base
