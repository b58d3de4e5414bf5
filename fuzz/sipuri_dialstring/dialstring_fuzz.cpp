// Parse must never crash; what it accepts is kept verbatim and fits the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/shared/dialstring/dialstring.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = dialstring::Parse(in);
  if (!d) {
    // A refusal must both wrap the sentinel and carry its text as a prefix.
    if (!base::Is(d.error(), dialstring::ErrInvalidDialString)) std::abort();
    if (!d.error().Message().starts_with("invalid dial string: ")) std::abort();
    return 0;
  }
  if (d->String() != in || d->IsZero() || in.size() > dialstring::kMaxLen) std::abort();
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // A plus counts only in first place with something after it: "+55" passes, while "+" alone and
    // "5+" abort. Letters, spaces and separators abort too.
    const bool key = (c >= '0' && c <= '9') || c == '*' || c == '#' || (c == '+' && i == 0 && in.size() > 1);
    if (!key) std::abort();
  }
  return 0;
}
