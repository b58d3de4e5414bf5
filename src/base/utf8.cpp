/*
 * Decodes, checks, repairs and encodes UTF-8, and tells printable code points from others.
 * DecodeRune holds the validity rules; ValidUtf8 and ToValidUtf8 advance by the width it returns
 * and know a bad byte by U+FFFD with width 1. That width is at least 1 for non-empty text, so
 * their loops come to an end. AppendUtf8 goes the other way, from code point to bytes.
 */
#include "base/utf8.hpp"

#include <utf8proc.h>

namespace tovu::base {

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the low six bits of the continuation byte at i, or -1 when the text ends before it or
  // the byte is not of the form 10xxxxxx.
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out as lead bytes because they could only encode values below 0x80.
  // Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kReplacementChar, 1};
    // A payload below 0x20 after E0 would give a value under 0x800, which fits in two bytes; 0x20
    // after ED would give 0xD800, the first surrogate.
    if (b0 == 0xE0 && c1 < 0x20) return {kReplacementChar, 1};   // overlong
    if (b0 == 0xED && c1 >= 0x20) return {kReplacementChar, 1};  // surrogate
    const int c2 = cont(2);
    // Only the lead byte is consumed even though the second one was well formed, so a trailing E2
    // 82 counts as two invalid bytes.
    if (c2 < 0) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1);
    if (c1 < 0) return {kReplacementChar, 1};
    if (b0 == 0xF0 && c1 < 0x10) return {kReplacementChar, 1};  // overlong
    // With 0x10 here the value would be (4 << 18) | (0x10 << 12) = 0x110000, one past the last
    // code point.
    if (b0 == 0xF4 && c1 >= 0x10) return {kReplacementChar, 1};  // > U+10FFFF
    const int c2 = cont(2);
    if (c2 < 0) return {kReplacementChar, 1};
    const int c3 = cont(3);
    if (c3 < 0) return {kReplacementChar, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
  }
  return {kReplacementChar, 1};
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    if (d.rune == kReplacementChar && d.width == 1) {
      // U+FFFD itself is three bytes; width 1 means an invalid byte.
      return false;
    }
    s.remove_prefix(d.width);
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  if (ValidUtf8(s)) return std::string(s);
  std::string out;
  // A replaced byte grows from one to three, so the 8 spare bytes cover four replacements.
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    if (d.width == 1 && d.rune == kReplacementChar) {
      AppendUtf8(out, kReplacementChar);
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Surrogates and values beyond Unicode are written as U+FFFD, so the bytes appended are valid
  // UTF-8 whatever r is.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrintRune(char32_t r) {
  // The space belongs to category ZS, which the list below leaves out, so it is let through here;
  // U+00A0 is in ZS too and is not printable.
  if (r == U' ') return true;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace tovu::base
