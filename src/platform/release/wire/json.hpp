// A small JSON reader of our own: numbers stay as their literal text (the
// canonical form writes them unchanged), objects keep every member in input
// order (callers decide how a repeated name counts), and each value keeps
// the span of input it came from (the envelope hands the signed body on as
// raw bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tovu::wire::detail {

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };
  Kind kind = Kind::Null;
  std::string text;             // number literal, or the decoded string
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members, input order
  std::string_view raw;         // the value's bytes in the input
};

struct Member {
  std::string name;
  Value value;
};

enum class Text : std::uint8_t {
  // Invalid UTF-8 and lone surrogate escapes become U+FFFD.
  Lenient,
  // Invalid UTF-8 and lone surrogate escapes are errors.
  Strict,
};

struct Parsed {
  Value value;
  std::size_t end = 0;  // offset just after the value
};

inline constexpr int kMaxDepth = 1000;

// Reads one value starting at the first non-space byte of `in`; what follows
// it is left to the caller.
base::Result<Parsed> Parse(std::string_view in, Text text);

// True when `rest` holds nothing but JSON white space.
bool OnlySpace(std::string_view rest);

// Names that differ at most in the letter case of ASCII letters.
bool SameFold(std::string_view a, std::string_view b);

// "object", "array", "string", "number", "true"/"false" as "bool", "null".
std::string_view KindName(Value::Kind kind);

}  // namespace tovu::wire::detail
