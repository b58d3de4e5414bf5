// UTF-8 decoding that never fails: an invalid byte decodes as U+FFFD with width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovu::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t width;  // bytes consumed, 0 only for empty input
};

// Decodes the first code point of `s`. Overlong forms, surrogates and values
// above U+10FFFF are invalid and yield {U+FFFD, 1}.
DecodedRune DecodeRune(std::string_view s);

bool ValidUtf8(std::string_view s);

// The text with each byte that is not part of a valid sequence replaced by
// U+FFFD; valid text comes back as it is. Text from peers and files passes
// through it where it enters, so that everything after may rely on UTF-8.
std::string ToValidUtf8(std::string_view s);

void AppendUtf8(std::string& out, char32_t rune);

// Unicode "printable": letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrintRune(char32_t rune);

}  // namespace tovu::base
