// RTP arrives from anyone who knows the port: parsing must take any bytes,
// and what it accepts must marshal back to the same header and payload.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/rtp/rtp.hpp"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  auto header = tovu::rtp::ParseHeader(in);
  auto p = tovu::rtp::Parse(in);
  if (!p) return 0;
  Check(header.has_value() && header->Seq == p->H.Seq && header->SSRC == p->H.SSRC);
  Check(p->Payload.data() >= data && p->Payload.data() + p->Payload.size() <= data + size);
  const std::vector<std::uint8_t> again = tovu::rtp::Marshal(p->H, p->Payload);
  auto back = tovu::rtp::Parse(again);
  Check(back.has_value());
  Check(back->H.Marker == p->H.Marker && back->H.PayloadType == p->H.PayloadType && back->H.Seq == p->H.Seq &&
        back->H.Timestamp == p->H.Timestamp && back->H.SSRC == p->H.SSRC);
  Check(std::equal(back->Payload.begin(), back->Payload.end(), p->Payload.begin(), p->Payload.end()));
  return 0;
}
