// A profile's settings block comes from a file the user imports: any bytes
// must be refused or read without crashing, and a block that is read must
// encode to a block that reads back as the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infrastructure/shared/settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto decoded = settings::DecodeBlock(in);
  if (!decoded) return 0;
  auto block = settings::EncodeBlock(*decoded);
  if (!block) std::abort();
  auto again = settings::DecodeBlock(*block);
  if (!again || !(*again == *decoded)) std::abort();
  return 0;
}
