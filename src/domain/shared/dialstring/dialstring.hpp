// A validated string of telephone keys: 1 to 64 bytes of 0-9, '*' and '#',
// with an optional leading '+'. Stored verbatim; callers that accept
// formatted numbers ("+55 (11) 9...") clean them before parsing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.hpp"

namespace tovu::dialstring {

inline const base::Sentinel ErrInvalidDialString{"invalid dial string"};

// Longest accepted text, in bytes.
inline constexpr std::size_t kMaxLen = 64;

class DialString {
 public:
  // The zero value (empty text) stands for no number.
  DialString() = default;

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  bool Equal(const DialString& other) const { return text_ == other.text_; }

 private:
  friend base::Result<DialString> Parse(std::string_view in);

  std::string text_;
};

// Every failure wraps ErrInvalidDialString. Never throws on any input.
base::Result<DialString> Parse(std::string_view in);

}  // namespace tovu::dialstring

template <>
struct fmt::formatter<tovu::dialstring::DialString> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tovu::dialstring::DialString& d, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(d.String(), ctx);
  }
};
