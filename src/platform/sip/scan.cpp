/*
 * Decodes and encodes the escaped and quoted text of SIP messages, each in one left-to-right pass.
 * The two decoders clear `out` first and leave the part decoded so far there when they fail. The
 * two encoders append to `out`, so a caller can build a longer text in it. `in` must never view
 * `out`, which changes during the pass.
 */
#include "platform/sip/scan.hpp"

namespace tovu::platform::sip::detail {

namespace {
// Needs a character that passed IsHex: 'F' folds to 'f' and gives 15.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return Lower(c) - 'a' + 10;
}
}  // namespace

bool Unescape(std::string_view in, bool (*plain)(char), std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist before they are read: "%4" fails here with 0 + 2 >= 2.
      if (i + 2 >= in.size()) return false;
      if (!IsHex(in[i + 1]) || !IsHex(in[i + 2])) return false;
      out.push_back(static_cast<char>(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2])));
      i += 2;
    } else if (plain(c)) {
      out.push_back(c);
    } else {
      return false;
    }
  }
  return true;
}

void Escape(std::string_view in, bool (*plain)(char), std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : in) {
    if (plain(c)) {
      out.push_back(c);
    } else {
      // Unsigned, so that a byte such as 0xE9 indexes kHex with 14 and 9, not with a negative
      // number.
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

std::optional<std::size_t> ReadQuoted(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 1; i < in.size(); ++i) {
    char c = in[i];
    // `i` is the closing quote's index, so "ab" with its quotes gives 4.
    if (c == '"') return i + 1;
    if (c == '\\') {
      if (i + 1 >= in.size()) return std::nullopt;
      out.push_back(in[++i]);
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;
}

void AppendQuoted(std::string_view in, std::string& out) {
  out.push_back('"');
  for (char c : in) {
    // Controls other than CR and LF travel as quoted-pairs (RFC 3261 §25.1).
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F)) {
      out.push_back('\\');
    }
    out.push_back(c);
  }
  out.push_back('"');
}

std::size_t FindTopLevel(std::string_view s, char c) {
  bool quoted = false;
  bool angle = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (quoted) {
      if (ch == '\\') {
        // Skips the escaped character, so that \" doesn't end the string.
        ++i;
      } else if (ch == '"') {
        quoted = false;
      }
      continue;
    }
    // Tested before the state changes, so `c` may itself be '"' or '<'. For ';', <sip:a;b>;x gives
    // 9, not 6.
    if (ch == c && !angle) return i;
    if (ch == '"') {
      quoted = true;
    } else if (ch == '<') {
      angle = true;
    } else if (ch == '>') {
      angle = false;
    }
  }
  return std::string_view::npos;
}

}  // namespace tovu::platform::sip::detail
