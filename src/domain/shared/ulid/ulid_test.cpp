/*
 * Runs ParseStrict over a table of texts and checks either acceptance or the exact sentinel, which
 * also pins the order of its checks: length, then characters, then overflow.
 */
#include "domain/shared/ulid/ulid.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace tovu::ulid {
namespace {

TEST(UlidParseStrict, Table) {
  // The row ending in a NUL gives its length explicitly; built from the bare literal, the view
  // would stop at the NUL, hold 25 characters and fail on length instead.
  const struct {
    std::string_view in;
    const base::Sentinel* err;  // nullptr: accepted
  } cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr},
      {"01arz3ndektsv4rrffq69g5fav", nullptr},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", nullptr},
      {"00000000000000000000000000", nullptr},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", &ErrOverflow},
      {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", &ErrOverflow},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", &ErrBadLength},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVX", &ErrBadLength},
      {"", &ErrBadLength},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", &ErrBadCharacter},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAl", &ErrBadCharacter},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAO", &ErrBadCharacter},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAu", &ErrBadCharacter},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA-", &ErrBadCharacter},
      {std::string_view("01ARZ3NDEKTSV4RRFFQ69G5FA\0", 26), &ErrBadCharacter},
      {"9ARZ3NDEKTSV4RRFFQ69G5FAV!", &ErrBadCharacter},  // characters before overflow
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const base::Status st = ParseStrict(c.in);
    if (c.err == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      // Must stop here on an unexpected success, since st.error() is read next.
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), *c.err)) << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace tovu::ulid
