// Identifiers: 26-character ULID texts (48-bit millisecond time, 80 bits of
// monotonic entropy, Crockford base32 upper case). Identifiers made by one
// process sort in the order in which they were made.
//
// The entropy is deliberately non-cryptographic and therefore predictable:
// never use an identifier as a secret, a token or an unguessable URL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovu::ids {

inline constexpr std::size_t kLen = 26;
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Reasons ParseStrict gives; ParseID operations wrap them behind their own text.
inline const base::Sentinel ErrBadLength{"ulid: not 26 characters"};
inline const base::Sentinel ErrBadCharacter{"ulid: character outside the base32 alphabet"};
inline const base::Sentinel ErrOverflow{"ulid: value beyond 128 bits"};

// The identifier generator. Stateless: every Generator shares the one
// process-wide entropy source, which is safe to use from any thread.
class Generator {
 public:
  std::string NewID() const;
};

// Strict form: exactly 26 characters of the alphabet (lower case accepted as
// upper case; I, L, O and U rejected) whose first character is at most '7'.
base::Status ParseStrict(std::string_view text);

}  // namespace tovu::ids
