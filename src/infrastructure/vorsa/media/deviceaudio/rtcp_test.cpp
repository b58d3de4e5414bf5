/*
 * Feeds hand-made report blocks and packets to RtcpState and checks the figures that come out:
 * round trip and jitter from the peer's reports, then the block built for the peer before and
 * after a sender report. Times are passed in, so nothing depends on the real clock.
 */
#include "infrastructure/vorsa/media/deviceaudio/rtcp.hpp"

#include <gtest/gtest.h>

namespace tovu::deviceaudio {
namespace {

constexpr std::uint32_t kOurs = 0xABCD;

rtp::ReportBlock Block(std::uint32_t lsr, std::uint32_t dlsr, std::uint32_t jitter = 80) {
  return {kOurs, 0, 0, 0, jitter, lsr, dlsr};
}

TEST(Rtcp, RoundTripFromCraftedReports) {
  RtcpState st;
  const std::uint32_t now = 0x12340000;
  // Sent at LSR; the peer held it 0.5 s; it is back 0.7 s after sending: 200 ms.
  const std::uint32_t lsr = now - 45875;  // 0.7 s
  const std::uint32_t dlsr = 32768;       // 0.5 s
  std::vector<rtp::ReportBlock> blocks{Block(lsr, dlsr, 160), {0x999, 0, 0, 0, 9999, 1, 1}};
  st.ConsumeReports(blocks, kOurs, now, 8000);
  EXPECT_NEAR(st.Snapshot().RttMs, 200, 0.01);
  EXPECT_DOUBLE_EQ(st.Snapshot().TxJitterMs, 20);  // 160 ticks at 8 kHz; the stranger's block ignored

  struct Case {
    const char* what;
    rtp::ReportBlock b;
  };
  // Each case must leave the 200 ms from above untouched while its jitter is taken: 480 ticks at
  // 48 kHz are 10 ms. In "negative", 0 - 100 wraps to 4294967196, far over the limit.
  const Case keep[] = {
      {"LSR 0", Block(0, 0, 480)},
      {"more than 10 s", Block(now - 655361, 0, 480)},
      {"negative", Block(now, 100, 480)},
  };
  for (const auto& c : keep) {
    std::vector<rtp::ReportBlock> one{c.b};
    st.ConsumeReports(one, kOurs, now, 48000);
    EXPECT_NEAR(st.Snapshot().RttMs, 200, 0.01) << c.what;
    EXPECT_DOUBLE_EQ(st.Snapshot().TxJitterMs, 10) << c.what;  // jitter still taken
  }
  std::vector<rtp::ReportBlock> edge{Block(now - 655360, 0)};  // exactly 10 s is valid
  st.ConsumeReports(edge, kOurs, now, 8000);
  EXPECT_DOUBLE_EQ(st.Snapshot().RttMs, 10000);
}

TEST(Rtcp, ReceptionReportCarriesLsrAndDlsr) {
  RtcpState st;
  RxStats rx;
  // Number 3 is missing: 5 expected, 4 received, so the fraction lost is 1 * 256 / 5 = 51.
  for (std::uint16_t seq : {1, 2, 4, 5}) rx.OnPacket(seq, 0, 0);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

  rtp::ReportBlock b = st.BuildReceptionReport(rx, 77, t0);
  EXPECT_EQ(b.SSRC, 77u);
  EXPECT_EQ(b.FractionLost, 51);
  EXPECT_EQ(b.CumulativeLost, 1u);
  EXPECT_EQ(b.ExtHighestSeq, 5u);
  EXPECT_EQ(b.LSR, 0u);  // no sender report heard yet
  EXPECT_EQ(b.DLSR, 0u);

  st.OnSenderReport(0x0000'1234'5678'0000ULL, t0);
  b = st.BuildReceptionReport(rx, 77, t0 + std::chrono::milliseconds(1500));
  EXPECT_EQ(b.LSR, 0x12345678u);
  EXPECT_EQ(b.DLSR, 98304u);  // 1.5 * 65536
  // No packet came since the last report, so the new interval is empty and its loss is 0, though
  // the cumulative count stays.
  EXPECT_EQ(b.FractionLost, 0);
}

TEST(Rtcp, CnameKeepsLeadingZeros) {
  EXPECT_EQ(Cname(0x00ab, "192.0.2.1"), "qiv-000000ab@192.0.2.1");
  EXPECT_EQ(Cname(0xDEADBEEF, "10.0.0.2"), "qiv-deadbeef@10.0.0.2");
}

}  // namespace
}  // namespace tovu::deviceaudio
