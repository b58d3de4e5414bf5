/*
 * Keeps what one session needs for its RTCP reports, in both directions. The peer's sender reports
 * leave a timestamp that BuildReceptionReport echoes back with the time held since; the peer's
 * report blocks give the round trip and its view of our stream, which Snapshot hands out. The
 * state is guarded by mu_.
 */
#include "infrastructure/vorsa/media/deviceaudio/rtcp.hpp"

#include <fmt/format.h>

namespace tovu::deviceaudio {

std::string Cname(std::uint32_t ssrc, std::string_view localIP) { return fmt::format("qiv-{:08x}@{}", ssrc, localIP); }

void RtcpState::OnSenderReport(std::uint64_t ntp, SteadyTime at) {
  std::lock_guard lock(mu_);
  lastSRCompact_ = rtp::NtpCompact(ntp);
  lastSRAt_ = at;
  haveSR_ = true;
}

void RtcpState::ConsumeReports(std::span<const rtp::ReportBlock> blocks, std::uint32_t ourSSRC,
                               std::uint32_t nowCompact, std::uint32_t clockRate) {
  constexpr std::uint32_t kMaxRtt = 655360;  // 10 s in 1/65536 s
  for (const auto& b : blocks) {
    if (b.SSRC != ourSSRC) continue;
    double rtt = -1;
    if (b.LSR != 0) {
      // The arithmetic wraps on purpose: it survives a rollover of the compact clock, and a
      // negative result turns into a huge number that the limit rejects, leaving the previous RTT
      // in place.
      const std::uint32_t v = nowCompact - b.LSR - b.DLSR;
      if (v <= kMaxRtt) rtt = static_cast<double>(v) / 65536.0 * 1000.0;
    }
    std::lock_guard lock(mu_);
    ++reportsAboutUs_;
    peerHighestSeq_ = b.ExtHighestSeq;
    peerLost_ = b.CumulativeLost;
    if (rtt >= 0) rttMs_ = rtt;
    if (clockRate >= 1000) txJitterMs_ = static_cast<double>(b.Jitter) / (static_cast<double>(clockRate) / 1000.0);
  }
}

rtp::ReportBlock RtcpState::BuildReceptionReport(RxStats& rx, std::uint32_t peerSSRC, SteadyTime now) const {
  // Ends the interval in rx, so call this once per report sent. It runs before mu_ is taken, so
  // that lock is not held meanwhile.
  const ReceptionData d = rx.TakeReceptionData();
  rtp::ReportBlock b;
  b.SSRC = peerSSRC;
  b.FractionLost = d.FractionLost;
  b.CumulativeLost = d.CumulativeLost;
  b.ExtHighestSeq = d.ExtHighestSeq;
  b.Jitter = d.Jitter;
  std::lock_guard lock(mu_);
  if (haveSR_) {
    b.LSR = lastSRCompact_;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastSRAt_).count();
    // Shifted in 128 bits, since nanoseconds times 65536 outgrow 64 bits after about 78 hours.
    if (since > 0) b.DLSR = static_cast<std::uint32_t>((static_cast<unsigned __int128>(since) << 16) / 1'000'000'000);
  }
  return b;
}

RtcpSnapshot RtcpState::Snapshot() const {
  std::lock_guard lock(mu_);
  return {rttMs_, txJitterMs_, reportsAboutUs_, peerHighestSeq_, peerLost_};
}

}  // namespace tovu::deviceaudio
