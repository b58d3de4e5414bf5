// The trace redacts whatever a peer sent: any text must pass without fault,
// and no credentials line may keep its value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "infrastructure/vorsa/sip/trace.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // RedactWire runs first and RedactPII works on its result, so the checks below see the text
  // after both passes.
  const std::string out = vorsa::sip::RedactPII(vorsa::sip::RedactWire(in));
  const std::string_view head = vorsa::sip::SplitMessage(out).head;
  std::size_t pos = 0;
  // When the head ends in a newline, pos reaches head.size(). The pass with pos == size is valid:
  // it sees an empty line, finds no further newline and ends the loop.
  while (pos <= head.size()) {
    std::size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name = base::ToLowerAscii(base::TrimSpace(line.substr(0, colon)));
      // The value must match to the byte: "Authorization: <redacted>" passes, while a missing or
      // second space aborts just as a kept value does.
      if ((name == "authorization" || name == "proxy-authorization") && line.substr(colon + 1) != " <redacted>") {
        std::abort();
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return 0;
}
