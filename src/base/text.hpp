// Small text helpers shared by packages that take text from people and peers.
#pragma once

#include <string>
#include <string_view>

namespace tovu::base {

// Unicode white space: \t \n \v \f \r, space, U+0085, U+00A0 and the space,
// line and paragraph separators.
bool IsSpaceRune(char32_t rune);

// `s` without leading and trailing Unicode white space; invalid UTF-8 bytes
// are kept.
std::string_view TrimSpace(std::string_view s);

// ASCII letters lower-cased, every other byte kept.
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);

}  // namespace tovu::base
