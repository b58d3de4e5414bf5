// Notification bodies come from any peer: every reader must take any bytes
// without fault, and any text we publish as a note must read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infrastructure/vorsa/sip/events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovu::vorsa::sip;
  namespace pres = tovu::domain::presence;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseMessageSummary(in);
  (void)DecodeUcEnvelope(in);
  (void)ParsePIDF(in);
  (void)ParseDialogInfo(in);
  if (in.size() < 4096) {
    auto back = ParsePIDF(BuildPIDF(in, true, pres::Activity::Busy, in));
    if (!back || back->Basic != pres::Basic::Open || back->Activity != pres::Activity::Busy) std::abort();
  }
  return 0;
}
