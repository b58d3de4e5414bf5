// The echo engine reads the peer's audio endpoint out of a session
// description it gets from the network; any text must give an endpoint with
// a usable port or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "infrastructure/vorsa/media/rtpecho/rtpecho.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ep = tovu::rtpecho::ParseRemoteAudio(text);
  if (ep && (ep->Port <= 0 || ep->Port > 65535 || ep->IP.empty())) __builtin_trap();
  return 0;
}
