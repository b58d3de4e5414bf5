/*
 * Checks text and wraps it in a DialString; emptiness and length are tested before the scan, so
 * they decide which error is reported.
 */
#include "domain/shared/dialstring/dialstring.hpp"

#include "base/format.hpp"
#include "base/utf8.hpp"

namespace tovu::dialstring {

base::Result<DialString> Parse(std::string_view in) {
  if (in.empty()) return base::Fail(base::Errorf("{}: empty", ErrInvalidDialString));
  // The limit is in bytes: it bounds storage, not what the user sees.
  if (in.size() > kMaxLen) {
    return base::Fail(base::Errorf("{}: longer than {} chars", ErrInvalidDialString, kMaxLen));
  }
  // Decoding code points rather than bytes lets the error quote the whole offending character.
  for (std::size_t i = 0; i < in.size();) {
    const base::DecodedRune d = base::DecodeRune(in.substr(i));
    const char32_t r = d.rune;
    if ((r >= U'0' && r <= U'9') || r == U'*' || r == U'#') {
      // a telephone key
    } else if (r == U'+') {
      if (i != 0) {
        return base::Fail(
            base::Errorf("{}: '+' only allowed as first char in {}", ErrInvalidDialString, base::Quote(in)));
      }
    } else {
      return base::Fail(
          base::Errorf("{}: char {} in {}", ErrInvalidDialString, base::QuoteRune(r), base::Quote(in)));
    }
    i += d.width;
  }
  // The scan accepts a '+' at index 0, so one with nothing after it has to be refused separately.
  if (in == "+") return base::Fail(base::Errorf("{}: bare '+'", ErrInvalidDialString));
  DialString d;
  // Copied, so the result does not depend on the caller's buffer.
  d.text_ = std::string(in);
  return d;
}

}  // namespace tovu::dialstring
