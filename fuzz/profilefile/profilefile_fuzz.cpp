// Profile files come from another machine: any bytes must be refused or read
// without crashing, and a profile that is read must write a file that reads
// back as the same profile (times to the second).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infrastructure/vorsa/profilefile/profilefile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const profilefile::Codec codec;
  auto p = codec.Decode(in);
  if (!p) return 0;
  p->ExportedAt = std::chrono::floor<std::chrono::seconds>(p->ExportedAt);
  auto out = codec.Encode(*p);
  if (!out) std::abort();
  auto again = codec.Decode(*out);
  if (!again || !(*again == *p)) std::abort();
  return 0;
}
