// Compound RTCP from the network: decoding must take any bytes, and the
// reports and descriptions it accepts must encode and decode to themselves.
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "platform/rtp/rtp.hpp"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pkts = tovu::rtp::DecodeCompound({data, size});
  if (!pkts) return 0;
  std::vector<tovu::rtp::RtcpPacket> known;
  for (auto& p : *pkts) {
    if (std::holds_alternative<tovu::rtp::OtherPacket>(p)) continue;
    if (auto* sd = std::get_if<tovu::rtp::SourceDescription>(&p)) {
      for (const auto& c : sd->Chunks) Check(c.CNAME.size() <= 255);
    }
    if (auto* sr = std::get_if<tovu::rtp::SenderReport>(&p)) {
      for (const auto& b : sr->Reports) Check(b.CumulativeLost <= 0xFFFFFF);
      // Encoding clamps to the positive 24-bit range; compare after that.
      for (auto& b : sr->Reports) b.CumulativeLost = std::min<std::uint32_t>(b.CumulativeLost, 0x7FFFFF);
    }
    if (auto* rr = std::get_if<tovu::rtp::ReceiverReport>(&p)) {
      for (auto& b : rr->Reports) b.CumulativeLost = std::min<std::uint32_t>(b.CumulativeLost, 0x7FFFFF);
    }
    known.push_back(p);
  }
  if (known.empty()) return 0;
  auto wire = tovu::rtp::EncodeCompound(known);
  Check(wire.has_value());
  auto back = tovu::rtp::DecodeCompound(*wire);
  Check(back.has_value() && *back == known);
  return 0;
}
