// Feeds ringtone files (chosen by the user or brought in by a profile) to the
// WAV reader: any bytes must give samples or an error, nothing else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infrastructure/vorsa/media/deviceaudio/deviceaudio.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = tovu::deviceaudio::DecodeRingWav(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r && r->empty()) __builtin_trap();
  return 0;
}
