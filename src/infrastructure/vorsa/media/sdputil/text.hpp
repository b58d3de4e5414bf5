// Small text helpers shared by the writers and readers of this package.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace tovu::sdputil::text {

inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Runs of white space separate fields; none are empty.
inline std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// ASCII case-insensitive equality, without copying either side.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// CR LF becomes LF, then the text is cut at every LF (a final LF gives a last
// empty piece, like splitting in most languages).
inline std::vector<std::string_view> SplitLines(std::string_view s, std::string& scratch) {
  scratch.clear();
  scratch.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    scratch.push_back(s[i]);
  }
  std::vector<std::string_view> out;
  std::string_view rest = scratch;
  for (;;) {
    const auto nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(rest);
      return out;
    }
    out.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
}

// A decimal integer with an optional sign, nothing else around it; nullopt
// when it is not one or does not fit in 64 bits.
inline std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// A payload type from lo to 127 written as a decimal integer.
inline std::optional<std::uint8_t> ParsePayloadType(std::string_view s, int lo) {
  const auto v = ParseInt(s);
  if (!v || *v < lo || *v > 127) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

}  // namespace tovu::sdputil::text
