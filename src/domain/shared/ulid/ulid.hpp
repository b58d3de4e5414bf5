// The text form of identifiers: 26-character ULIDs (Crockford base32, upper
// case). Checking a text needs nothing but the text, so records check the
// identifiers they are given here; making new ones is the infrastructure's
// job (ids::Generator).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"

namespace tovu::ulid {

inline constexpr std::size_t kLen = 26;
inline constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Reasons ParseStrict gives; ParseID operations wrap them behind their own text.
inline const base::Sentinel ErrBadLength{"ulid: not 26 characters"};
inline const base::Sentinel ErrBadCharacter{"ulid: character outside the base32 alphabet"};
inline const base::Sentinel ErrOverflow{"ulid: value beyond 128 bits"};

// Strict form: exactly 26 characters of the alphabet (lower case accepted as
// upper case; I, L, O and U rejected) whose first character is at most '7'.
base::Status ParseStrict(std::string_view text);

}  // namespace tovu::ulid
