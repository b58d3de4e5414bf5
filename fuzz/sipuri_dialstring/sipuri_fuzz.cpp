// Parse must never crash, and what it accepts must render and parse back to
// an equal address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "domain/shared/sipuri/sipuri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto u = sipuri::Parse(in);
  if (!u) {
    if (!base::Is(u.error(), sipuri::ErrInvalidUri)) std::abort();
    if (!u.error().Message().starts_with("invalid sip uri: ")) std::abort();
    return 0;
  }
  if (u->IsZero() || u->Port() < 0 || u->Port() > 65535) std::abort();
  auto again = sipuri::Parse(u->String());
  if (!again || !again->Equal(*u) || again->Params() != u->Params()) std::abort();
  return 0;
}
