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
#include "domain/shared/ulid/ulid.hpp"

namespace tovu::ids {

// The text form and its strict check live with the domain, which checks the
// identifiers it is given; these names stay for the code that uses them here.
using ulid::ErrBadCharacter;
using ulid::ErrBadLength;
using ulid::ErrOverflow;
using ulid::kAlphabet;
using ulid::kLen;
using ulid::ParseStrict;

// The identifier generator. Stateless: every Generator shares the one
// process-wide entropy source, which is safe to use from any thread.
class Generator {
 public:
  std::string NewID() const;
};

}  // namespace tovu::ids
