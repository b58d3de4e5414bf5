// Text keys: folding, white space, separators and the search helpers.
#include <utf8proc.h>

#include "base/utf8.hpp"
#include "domain/shared/dialstring/dialstring.hpp"
#include "domain/shared/sipuri/sipuri.hpp"
#include "domain/vorsa/contact/contact.hpp"
#include "domain/vorsa/contact/internal.hpp"
#include "base/text.hpp"

namespace tovu::contact {
namespace {

// Both ends are inclusive, so a single letter has first equal to last.
struct FoldRange {
  char32_t first;
  char32_t last;
  char base;
};

// Accented Latin letters and their base letters (113 code points). Upper-case
// letters map to the upper-case base in principle; since every result is
// lower-cased afterwards, the lower-case base is stored directly.
constexpr FoldRange kFoldTable[] = {
    {0x00C0, 0x00C5, 'a'}, {0x0100, 0x0100, 'a'}, {0x0102, 0x0102, 'a'}, {0x0104, 0x0104, 'a'},
    {0x00E0, 0x00E5, 'a'}, {0x0101, 0x0101, 'a'}, {0x0103, 0x0103, 'a'}, {0x0105, 0x0105, 'a'},
    {0x00C7, 0x00C7, 'c'}, {0x0106, 0x0106, 'c'}, {0x010C, 0x010C, 'c'},
    {0x00E7, 0x00E7, 'c'}, {0x0107, 0x0107, 'c'}, {0x010D, 0x010D, 'c'},
    {0x010E, 0x010F, 'd'},
    {0x00C8, 0x00CB, 'e'}, {0x0112, 0x0112, 'e'}, {0x0118, 0x0118, 'e'}, {0x011A, 0x011A, 'e'},
    {0x00E8, 0x00EB, 'e'}, {0x0113, 0x0113, 'e'}, {0x0119, 0x0119, 'e'}, {0x011B, 0x011B, 'e'},
    {0x011E, 0x011F, 'g'},
    {0x00CC, 0x00CF, 'i'}, {0x012A, 0x012A, 'i'}, {0x012E, 0x012E, 'i'},
    {0x00EC, 0x00EF, 'i'}, {0x012B, 0x012B, 'i'}, {0x012F, 0x012F, 'i'},
    {0x0141, 0x0142, 'l'},
    {0x00D1, 0x00D1, 'n'}, {0x0143, 0x0144, 'n'}, {0x0147, 0x0148, 'n'}, {0x00F1, 0x00F1, 'n'},
    {0x00D2, 0x00D6, 'o'}, {0x00D8, 0x00D8, 'o'}, {0x014C, 0x014D, 'o'}, {0x0150, 0x0151, 'o'},
    {0x00F2, 0x00F6, 'o'}, {0x00F8, 0x00F8, 'o'},
    {0x0158, 0x0159, 'r'},
    {0x015A, 0x015B, 's'}, {0x015E, 0x015F, 's'}, {0x0160, 0x0161, 's'},
    {0x0162, 0x0165, 't'},
    {0x00D9, 0x00DC, 'u'}, {0x016A, 0x016B, 'u'}, {0x016E, 0x016F, 'u'}, {0x0170, 0x0171, 'u'},
    {0x00F9, 0x00FC, 'u'},
    {0x00DD, 0x00DD, 'y'}, {0x00FD, 0x00FD, 'y'}, {0x00FF, 0x00FF, 'y'},
    {0x0179, 0x017E, 'z'},
};

// The early return skips the scan for ASCII and for anything beyond the table's last entry. Inside
// that span, letters without an entry, such as Æ (U+00C6), come back unchanged.
char32_t foldBase(char32_t r) {
  if (r < 0x00C0 || r > 0x017E) return r;
  for (const FoldRange& f : kFoldTable) {
    if (r >= f.first && r <= f.last) return static_cast<char32_t>(f.base);
  }
  return r;
}

char32_t toLower(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

bool isLetterOrDigit(char32_t r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool isSeparator(char32_t r) {
  switch (r) {
    case U' ':
    case U'(':
    case U')':
    case U'-':
    case U'.':
    case U'/':
    case 0x00A0:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Accents go first, then case, one code point at a time, so "Ângela" gives "angela". A combining
// accent is a code point of its own and stays. An invalid byte becomes the three bytes of U+FFFD,
// so the result can be longer than the input.
std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [r, width] = base::DecodeRune(text);
    text.remove_prefix(width);
    base::AppendUtf8(out, toLower(foldBase(r)));
  }
  return out;
}

// Decides whether a search text can be treated as a number. "+55 (11)" becomes "5511"; "++123"
// fails because only one plus is removed, and "12" fails because at least three digits are needed.
std::optional<std::string> NumberQuery(std::string_view text) {
  std::string s = detail::stripSeparators(base::TrimSpace(text));
  if (!s.empty() && s.front() == '+') s.erase(0, 1);
  if (s.size() > 2 && detail::isDigits(s)) return s;
  return std::nullopt;
}

// Terms keep the case and accents of the input, as the original bytes are appended. Combining
// marks aren't in the accepted categories, so they split a word just as punctuation does.
std::vector<std::string> SearchTerms(std::string_view text) {
  std::vector<std::string> terms;
  std::string current;
  while (!text.empty()) {
    const auto [r, width] = base::DecodeRune(text);
    // An invalid byte decodes as U+FFFD, a symbol: it separates.
    const bool valid = !(r == base::kReplacementChar && width == 1);
    if (valid && isLetterOrDigit(r)) {
      current.append(text.substr(0, width));
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next term is
      // collected.
      current.clear();
    }
    text.remove_prefix(width);
  }
  // Text that ends in a letter or digit has no separator to close its last term.
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

namespace detail {

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, width] = base::DecodeRune(s);
    s.remove_prefix(width);
    base::AppendUtf8(out, toLower(r));
  }
  return out;
}

// Only s is lowered, so the prefix must be passed in lower case; an upper-case letter in it could
// never match.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Copies the original bytes rather than re-encoding, so an invalid byte passes through unchanged.
// Other white space, such as a tab, isn't a separator here and stays.
std::string stripSeparators(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [r, width] = base::DecodeRune(s);
    const bool invalid = r == base::kReplacementChar && width == 1;
    if (invalid || !isSeparator(r)) out.append(s.substr(0, width));
    s.remove_prefix(width);
  }
  return out;
}

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// NewIndex and Resolve both build their keys here, so a change affects stored and looked-up URIs
// alike. The user keeps its case: Fay.X and fay.x are different keys.
std::string uriKey(std::string_view user, std::string_view host) {
  std::string key(user);
  key += '@';
  key += lowerText(host);
  return key;
}

// Splits a peer into user and host. At most one angle bracket is removed from each end, so a
// display name in front stays and the whole text becomes the user. An unparsable SIP URI gives an
// empty user, on which Resolve stops.
PeerParts peerParts(std::string_view peer) {
  std::string_view s = base::TrimSpace(peer);
  if (!s.empty() && s.front() == '<') s.remove_prefix(1);
  if (!s.empty() && s.back() == '>') s.remove_suffix(1);
  if (hasPrefixFold(s, "sip:") || hasPrefixFold(s, "sips:")) {
    auto uri = sipuri::Parse(s);
    if (!uri) return {};
    return {uri->User(), uri->Host()};
  }
  if (hasPrefixFold(s, "tel:")) {
    std::string_view rest = s.substr(4);
    // Without a ";" find returns npos and substr keeps the whole rest; "tel:1002;phone-context=x"
    // gives "1002".
    return {std::string(rest.substr(0, rest.find(';'))), {}};
  }
  return {std::string(s), {}};
}

// Separators must go before parsing, so "(10) 02" is read as "1002". Text that isn't a dial string
// gives an empty result, which Resolve takes as not found.
std::string peerNumber(std::string_view user) {
  auto ds = dialstring::Parse(stripSeparators(user));
  if (!ds) return {};
  return std::string(withoutPlus(ds->String()));
}

}  // namespace detail
}  // namespace tovu::contact
