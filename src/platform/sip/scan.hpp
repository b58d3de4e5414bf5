// Character classes and small scanners shared by the URI, header and message
// parsers. Internal to the package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovu::platform::sip::detail {

constexpr bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
constexpr bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool IsWs(char c) { return c == ' ' || c == '\t'; }
constexpr char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// token = 1*(alphanum / "-" / "." / "!" / "%" / "*" / "_" / "+" / "`" / "'" / "~")
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    auto ch = static_cast<char>(c);
    t[static_cast<std::size_t>(c)] = IsAlnum(ch) || In(ch, "-.!%*_+`'~");
  }
  return t;
}();
constexpr bool IsTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }
// unreserved = alphanum / mark
constexpr bool IsUnreserved(char c) { return IsAlnum(c) || In(c, "-_.!~*'()"); }
// Characters that stand for themselves in each URI component (RFC 3261 §25.1).
constexpr bool IsUserChar(char c) { return IsUnreserved(c) || In(c, "&=+$,;?/"); }
constexpr bool IsPasswordChar(char c) { return IsUnreserved(c) || In(c, "&=+$,"); }
constexpr bool IsParamChar(char c) { return IsUnreserved(c) || In(c, "[]/:&+$"); }
constexpr bool IsHeaderChar(char c) { return IsUnreserved(c) || In(c, "[]/?:+$"); }
// What the parser also takes unescaped, as peers send it: '#' in a dialled
// user part, ';' and '=' in a header value (an unescaped Replaces). The
// printer escapes them.
constexpr bool IsLenientUserChar(char c) { return IsUserChar(c) || c == '#'; }
constexpr bool IsLenientHeaderChar(char c) { return IsHeaderChar(c) || c == ';' || c == '='; }
// A 256-entry table of the characters `pred` accepts, for the hot scanners.
template <bool (*pred)(char)>
inline constexpr auto kCharTable = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = pred(static_cast<char>(c));
  return t;
}();
constexpr bool IsHostCharSlow(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_'; }
constexpr bool IsHostChar(char c) { return kCharTable<IsHostCharSlow>[static_cast<unsigned char>(c)]; }

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

[[gnu::always_inline]] inline std::string_view TrimWs(std::string_view s) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && IsWs(*b)) ++b;
  while (e > b && IsWs(e[-1])) --e;
  return std::string_view(b, static_cast<std::size_t>(e - b));
}

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Decodes %XX escapes of a URI component whose plain characters satisfy
// `plain`. False on a bad escape or a character that must have been escaped.
bool Unescape(std::string_view in, bool (*plain)(char), std::string& out);
// Writes `in` with every byte that is not `plain` as %XX (upper-case hex).
void Escape(std::string_view in, bool (*plain)(char), std::string& out);

// Reads a quoted-string that starts at in[0] == '"'. On success `out` holds
// the unescaped content and the result is the length consumed, closing quote
// included. nullopt when unterminated.
std::optional<std::size_t> ReadQuoted(std::string_view in, std::string& out);
// Writes `in` as a quoted-string, escaping '"' and '\'.
void AppendQuoted(std::string_view in, std::string& out);

// A decimal number of at most `max`; nullopt for anything else (signs,
// blanks, empty text, overflow).
inline std::optional<std::uint64_t> ParseDecimal(std::string_view s, std::uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  const std::uint64_t top = max / 10, last = max % 10;  // v * 10 + d <= max, without overflow
  std::uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > top || (v == top && d > last)) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Index of the first `c` at the top level of `s`: outside quoted strings and
// outside <...>. npos when there is none.
std::size_t FindTopLevel(std::string_view s, char c);

}  // namespace tovu::platform::sip::detail
