#include "domain/shared/ulid/ulid.hpp"

namespace tovu::ulid {

namespace {

// -1 for a character outside the alphabet (lower case counts as upper).
int DecodeChar(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::size_t pos = kAlphabet.find(c);
  return (c == '\0' || pos == std::string_view::npos) ? -1 : static_cast<int>(pos);
}

}  // namespace

base::Status ParseStrict(std::string_view text) {
  if (text.size() != kLen) return base::Fail(ErrBadLength);
  for (char c : text) {
    if (DecodeChar(c) < 0) return base::Fail(ErrBadCharacter);
  }
  // 26 characters hold 130 bits; the first may use only its low 3.
  if (DecodeChar(text.front()) > 7) return base::Fail(ErrOverflow);
  return {};
}

}  // namespace tovu::ulid
