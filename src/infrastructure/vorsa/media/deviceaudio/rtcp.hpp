// RTCP report state of one session: the last sender report heard (for LSR
// and DLSR), the round-trip time and the peer's view of our jitter.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "infrastructure/vorsa/media/deviceaudio/rxstats.hpp"
#include "platform/rtp/rtp.hpp"

namespace tovu::deviceaudio {

// "qiv-%08x@%s": our SSRC in eight lower-case hex digits, our IPv4 address.
std::string Cname(std::uint32_t ssrc, std::string_view localIP);

struct RtcpSnapshot {
  double RttMs = 0;
  double TxJitterMs = 0;
  // What the peer's reports say it received of our stream.
  std::uint64_t ReportsAboutUs = 0;
  std::uint32_t PeerHighestSeq = 0;
  std::uint32_t PeerCumulativeLost = 0;
};

class RtcpState {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // A sender report arrived at `at` carrying NTP time `ntp`.
  void OnSenderReport(std::uint64_t ntp, SteadyTime at);

  // The peer's blocks about our SSRC: RTT when LSR is set and now - LSR -
  // DLSR (compact NTP, unsigned) is at most 10 s; the jitter in ms of our
  // sending codec's clock always.
  void ConsumeReports(std::span<const rtp::ReportBlock> blocks, std::uint32_t ourSSRC, std::uint32_t nowCompact,
                      std::uint32_t clockRate);

  // One block about the peer's stream: the reception figures of rx (which
  // starts its next interval) and, when a sender report was heard, LSR and
  // DLSR in 1/65536 s.
  rtp::ReportBlock BuildReceptionReport(RxStats& rx, std::uint32_t peerSSRC, SteadyTime now) const;

  RtcpSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::uint32_t lastSRCompact_ = 0;
  SteadyTime lastSRAt_{};
  bool haveSR_ = false;
  double rttMs_ = 0;
  double txJitterMs_ = 0;
  std::uint64_t reportsAboutUs_ = 0;
  std::uint32_t peerHighestSeq_ = 0, peerLost_ = 0;
};

}  // namespace tovu::deviceaudio
