/*
 * Replaces secrets in log text by first collecting byte ranges and then rebuilding the string
 * once. ScrubText lowers a copy of the text for case-blind searching, lets four finders add ranges
 * to a shared list, then sorts and merges them. Positions found in the lowered copy are applied to
 * the original, so lowering must keep every byte in its place. The handler runs messages and text
 * attributes through this before passing them to the next handler.
 */
#include "infrastructure/shared/sessionlog/scrub.hpp"

#include <algorithm>
#include <utility>

#include "base/text.hpp"

namespace tovu::sessionlog {
namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [begin, end) to replace

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// The characters of base64 and of RFC 7235's token68.
bool IsToken68(char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '='; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

std::size_t LineEnd(std::string_view s, std::size_t i) {
  const auto e = s.find_first_of("\r\n", i);
  return e == std::string_view::npos ? s.size() : e;
}

// Calls fn(position) for every occurrence of `word` in `lower`.
template <class Fn>
void EachOccurrence(std::string_view lower, std::string_view word, Fn fn) {
  // The search resumes after the whole word, so matches never overlap; an empty word would never
  // advance.
  for (auto p = lower.find(word); p != std::string_view::npos; p = lower.find(word, p + word.size())) fn(p);
}

// SDES keys: a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<key>|2^20|1:4
void SdesKeys(std::string_view text, std::string_view lower, std::vector<Span>& out) {
  EachOccurrence(lower, "inline:", [&](std::size_t p) {
    // Skips the 7 characters of "inline:". The run ends at the first character outside the base64
    // alphabet, so the "|2^20|1:4" after a key stays readable.
    std::size_t b = p + 7, e = b;
    while (e < text.size() && (IsAlnum(text[e]) || text[e] == '+' || text[e] == '/' || text[e] == '=')) ++e;
    if (e > b) out.emplace_back(b, e);
  });
}

// Credentials of Authorization and Proxy-Authorization headers in any
// scheme but digest, whose response alone is the secret (below).
void AuthorizationHeaders(std::string_view text, std::string_view lower, std::vector<Span>& out) {
  // The search also matches inside "proxy-authorization:", so one word covers both headers.
  EachOccurrence(lower, "authorization:", [&](std::size_t p) {
    std::size_t i = SkipBlanks(text, p + 14);
    const std::size_t scheme = i;
    while (i < text.size() && IsAlnum(text[i])) ++i;
    if (lower.substr(scheme, i - scheme) == "digest") return;
    // The scheme name stays and the rest of the line goes: "Authorization: Basic abc" yields a
    // range over "abc" alone. A scheme with nothing after it adds no range.
    const std::size_t b = SkipBlanks(text, i), e = LineEnd(text, b);
    if (e > b) out.emplace_back(b, e);
  });
}

// response="..." of a digest, wherever a digest is spoken of.
void DigestResponses(std::string_view text, std::string_view lower, std::vector<Span>& out) {
  if (lower.find("digest") == std::string_view::npos) return;
  EachOccurrence(lower, "response", [&](std::size_t p) {
    // The name must stand at the start or after a blank, comma or semicolon, so a longer word that
    // merely ends in "response" is passed over.
    if (p > 0 && !(IsBlank(text[p - 1]) || text[p - 1] == ',' || text[p - 1] == ';')) return;
    std::size_t i = SkipBlanks(text, p + 8);
    if (i >= text.size() || text[i] != '=') return;
    i = SkipBlanks(text, i + 1);
    if (i < text.size() && text[i] == '"') {
      const auto close = text.find('"', i + 1);
      // An unclosed quote hides everything up to the line end. An empty value still adds a range,
      // so response="" comes out as response="[redacted]".
      out.emplace_back(i + 1, close == std::string_view::npos ? LineEnd(text, i + 1) : close);
    } else {
      const auto e = text.find_first_of(" \t,;\r\n\"", i);
      out.emplace_back(i, e == std::string_view::npos ? text.size() : e);
    }
  });
}

// "Bearer <token>" outside a header: only a run long enough to be a token,
// so that words such as "bearer token" stay readable.
void BearerTokens(std::string_view text, std::string_view lower, std::vector<Span>& out) {
  constexpr std::size_t kMinToken = 20;
  EachOccurrence(lower, "bearer", [&](std::size_t p) {
    if (p > 0 && IsAlnum(text[p - 1])) return;
    const std::size_t b = SkipBlanks(text, p + 6);
    // At least one blank must follow, which leaves a name such as "bearerToken" alone.
    if (b == p + 6) return;
    std::size_t e = b;
    while (e < text.size() && IsToken68(text[e])) ++e;
    if (e - b >= kMinToken) out.emplace_back(b, e);
  });
}

base::Attr ScrubAttr(base::Attr a) {
  // Only text is replaced; a value of another type passes through even under a secret key, so
  // tokenAuth=true stays true.
  if (auto* s = std::get_if<std::string>(&a.value)) {
    *s = IsSecretKey(a.key) ? std::string(kRedacted) : ScrubText(*s);
  }
  return a;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  const std::string k = base::ToLowerAscii(key);
  for (std::string_view word : {"password", "passwd", "passphrase", "secret", "token", "authorization", "credential",
                                "apikey", "api_key"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  // These short names must match whole, since as substrings they would also catch keys such as
  // "passive".
  return k == "pass" || k == "pwd" || k == "pw";
}

std::string ScrubText(std::string_view text) {
  const std::string lower = base::ToLowerAscii(text);
  std::vector<Span> spans;
  SdesKeys(text, lower, spans);
  AuthorizationHeaders(text, lower, spans);
  DigestResponses(text, lower, spans);
  BearerTokens(text, lower, spans);
  if (spans.empty()) return std::string(text);
  // The finders append one after another, so the ranges are not yet in text order, which the merge
  // below relies on.
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t at = 0;
  for (const auto& [b, e] : spans) {
    if (e <= at) continue;  // inside a span already replaced
    // An overlapping range only moves the end on and adds no second marker. For "Authorization:
    // Bearer " with a long token, ranges (22,50) and (22,60) give one marker, and copying resumes
    // at 60.
    if (b >= at) {
      out.append(text.substr(at, b - at));
      out += kRedacted;
    }
    at = e;
  }
  out.append(text.substr(at));
  return out;
}

void ScrubbingHandler::Handle(const base::Record& record) {
  base::Record r{record.time, record.level, ScrubText(record.message), {}};
  r.attrs.reserve(record.attrs.size());
  for (const auto& a : record.attrs) r.attrs.push_back(ScrubAttr(a));
  next_->Handle(r);
}

std::shared_ptr<base::Handler> ScrubbingHandler::WithAttrs(std::vector<base::Attr> attrs) const {
  // These attributes go to the wrapped handler now and are not part of the records Handle sees
  // later, so this is the place to scrub them.
  for (auto& a : attrs) a = ScrubAttr(std::move(a));
  return std::make_shared<ScrubbingHandler>(next_->WithAttrs(std::move(attrs)));
}

}  // namespace tovu::sessionlog
