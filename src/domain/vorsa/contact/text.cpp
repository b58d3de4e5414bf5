// Free-text fields and e-mail addresses.
#include "base/format.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"

namespace tovu::contact::detail {
namespace {

// Covers the controls below the space, DEL, and the block from U+0080 to U+009F.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// --- RFC 5322 addr-spec, strict (section 3.4.1 without CFWS and obsolete forms)

// UTF-8 beyond ASCII is allowed wherever printable ASCII is (RFC 6532).
// Returns the width of one valid non-ASCII code point at s, or 0.
std::size_t utf8NonAscii(std::string_view s) {
  if (s.empty() || static_cast<unsigned char>(s.front()) < 0x80) return 0;
  const auto [r, width] = base::DecodeRune(s);
  // A broken sequence decodes to the replacement character with width 1. A genuine U+FFFD in the
  // text is three bytes wide and passes.
  if (r == base::kReplacementChar && width == 1) return 0;
  if (isControl(r)) return 0;
  return width;
}

// The dot is left out on purpose of the grammar: it separates atoms and is dealt with in dotAtom.
bool isAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '/': case '=': case '?': case '^': case '_': case '`': case '{':
    case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

// dot-atom-text: 1*atext *("." 1*atext); consumes the whole of s.
base::Status dotAtom(std::string_view s, std::string_view what) {
  if (s.empty()) return base::Fail(base::Error(fmt::format("empty {}", what)));
  // True at the start and after a dot. A dot met in that state would close an empty atom, which
  // refuses ".a" and "a..b"; the test after the loop catches "a.".
  bool atomStart = true;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '.') {
      if (atomStart) return base::Fail(base::Error(fmt::format("misplaced dot in {}", what)));
      atomStart = true;
      ++i;
      continue;
    }
    // Moves by whole code points: the two bytes of "ö" in "jörg" are taken in one step. A width of
    // 0 means that the character is not allowed.
    std::size_t w = isAtext(c) ? 1 : utf8NonAscii(s.substr(i));
    if (w == 0) {
      return base::Fail(base::Error(fmt::format("character {} not allowed in {}",
                                                base::Quote(s.substr(i, 1)), what)));
    }
    atomStart = false;
    i += w;
  }
  if (atomStart) return base::Fail(base::Error(fmt::format("misplaced dot in {}", what)));
  return {};
}

// quoted-string: DQUOTE *([WSP] (qtext / quoted-pair)) [WSP] DQUOTE; s is the
// whole local part.
base::Status quotedString(std::string_view s) {
  // The caller has seen the opening quote. The size test stops a lone quote from counting as both
  // the opening and the closing one.
  if (s.size() < 2 || s.back() != '"') return base::Fail(base::Error("unterminated quoted local part"));
  const std::string_view body = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      // A backslash at the end of the body would escape the closing quote, so the string is not
      // closed.
      if (i + 1 >= body.size()) return base::Fail(base::Error("unterminated quoted local part"));
      const auto n = static_cast<unsigned char>(body[i + 1]);
      if ((n >= 0x21 && n <= 0x7E) || n == ' ' || n == '\t') {
        i += 2;
        continue;
      }
      const std::size_t w = utf8NonAscii(body.substr(i + 1));
      if (w == 0) return base::Fail(base::Error("bad escape in quoted local part"));
      // Skips the backslash and the full width of the escaped character.
      i += 1 + w;
      continue;
    }
    if (c == '"') return base::Fail(base::Error("unterminated quoted local part"));
    if ((u >= 0x20 && u <= 0x7E) || c == '\t') {  // qtext and in-line blanks
      ++i;
      continue;
    }
    const std::size_t w = utf8NonAscii(body.substr(i));
    if (w == 0) return base::Fail(base::Error("control character in quoted local part"));
    i += w;
  }
  return {};
}

// domain-literal: "[" *dtext "]"
base::Status domainLiteral(std::string_view s) {
  if (s.size() < 2 || s.back() != ']') return base::Fail(base::Error("unterminated domain literal"));
  const std::string_view body = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < body.size();) {
    const auto u = static_cast<unsigned char>(body[i]);
    // 33 to 126 is printable ASCII without the space. The content is not parsed as an IP address,
    // so "[IPv6:2001:db8::1]" passes on its characters alone.
    if (u >= 33 && u <= 126 && u != '[' && u != ']' && u != '\\') {
      ++i;
      continue;
    }
    const std::size_t w = utf8NonAscii(body.substr(i));
    if (w == 0) return base::Fail(base::Error("character not allowed in domain literal"));
    i += w;
  }
  return {};
}

}  // namespace

// Returns the trimmed text or the first broken rule, in the order required, UTF-8, length, control
// characters. An optional field may be empty and gives an empty string.
base::Result<std::string> cleanText(std::string_view text, const TextRule& rule) {
  const std::string_view t = base::TrimSpace(text);
  if (rule.required && t.empty()) {
    return base::Fail(base::Errorf("{}: {} required", ErrValidation, *rule.field));
  }
  // Has to come before the loop, which relies on DecodeRune to step over whole, valid characters.
  if (!base::ValidUtf8(t)) {
    return base::Fail(base::Errorf("{}: {} is not valid UTF-8", ErrValidation, *rule.field));
  }
  int chars = 0;
  bool control = false;
  for (std::string_view rest = t; !rest.empty();) {
    const auto [r, width] = base::DecodeRune(rest);
    rest.remove_prefix(width);
    // Counts code points, not bytes: "jörg" is 4 characters in 5 bytes.
    ++chars;
    // Just noted here, so that text which is also too long gets the length error. Multi-line
    // fields may hold newlines and tabs, but a carriage return still counts as a control
    // character.
    if (isControl(r) && !(rule.multiLine && (r == U'\n' || r == U'\t'))) control = true;
  }
  if (chars > rule.maxChars) {
    return base::Fail(base::Errorf("{}: {} longer than {} characters", ErrValidation, *rule.field,
                                   rule.maxChars));
  }
  if (control) {
    return base::Fail(
        base::Errorf("{}: {} has a control character", ErrValidation, *rule.field));
  }
  return std::string(t);
}

// Splits the text at the at sign and checks both halves by their own grammar. It does not trim, so
// a blank at either end is an error.
base::Status parseAddrSpec(std::string_view text) {
  if (text.empty()) return base::Fail(base::Error("empty address"));
  std::size_t at = std::string_view::npos;
  if (text.front() == '"') {
    // The local part ends at the closing quote; escapes may hide quotes and at signs.
    std::size_t i = 1;
    for (; i < text.size(); ++i) {
      // Steps over the escaped character. If the text ends with the backslash, i runs past the end
      // and the size test after the loop catches it.
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        break;
      }
    }
    if (i >= text.size()) return base::Fail(base::Error("unterminated quoted local part"));
    if (i + 1 >= text.size() || text[i + 1] != '@') return base::Fail(base::Error("missing @ after local part"));
    at = i + 1;
  } else {
    // Takes the first at sign; a second one ends up in the domain and is refused there.
    at = text.find('@');
    if (at == std::string_view::npos) return base::Fail(base::Error("missing @"));
  }
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  if (local.empty()) return base::Fail(base::Error("empty local part"));
  // The first character picks the grammar: a quote means a quoted string, anything else a
  // dot-atom.
  if (auto st = local.front() == '"' ? quotedString(local) : dotAtom(local, "local part"); !st) {
    return st;
  }
  if (domain.empty()) return base::Fail(base::Error("empty domain"));
  if (domain.front() == '[') return domainLiteral(domain);
  return dotAtom(domain, "domain");
}

}  // namespace tovu::contact::detail
