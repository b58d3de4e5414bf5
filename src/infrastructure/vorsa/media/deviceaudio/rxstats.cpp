/*
 * Turns the arrival of RTP packets into loss and jitter figures. OnPacket updates the counters;
 * Snapshot reads them for the whole stream without changing them, while TakeReceptionData also
 * closes the interval for the next report. MosEstimateRTT stands apart and rates call quality from
 * such figures.
 */
#include "infrastructure/vorsa/media/deviceaudio/rxstats.hpp"

#include <cmath>
#include <cstdlib>
#include <algorithm>

namespace tovu::deviceaudio {

double RxStats::OnPacket(std::uint16_t seq, std::uint32_t ts, std::uint32_t arrival) {
  std::lock_guard lock(mu_);
  const auto transit = static_cast<std::int32_t>(arrival - ts);
  if (!initialized_) {
    initialized_ = true;
    maxSeq_ = seq;
    baseSeqExt_ = seq;
    received_ = 1;
    lastTransit_ = transit;
    return jitter_;
  }
  ++received_;
  const std::uint16_t ahead = static_cast<std::uint16_t>(seq - maxSeq_);
  // A big drop is a wrap, as from 65535 to 0. A late 65535 after 1 is 65534 ahead, so it matches
  // neither branch and leaves the maximum alone.
  if (seq < maxSeq_ && maxSeq_ - seq > 30000) {
    ++cycles_;
    maxSeq_ = seq;
  } else if (ahead >= 1 && ahead <= 32767) {
    maxSeq_ = seq;
  }
  // Widened first, as two 32-bit transits can differ by more than 32 bits hold.
  const std::int64_t d = std::llabs(static_cast<std::int64_t>(transit) - lastTransit_);
  lastTransit_ = transit;
  jitter_ += (static_cast<double>(d) - jitter_) / 16.0;
  return jitter_;
}

std::uint64_t RxStats::Expected() const { return std::uint64_t{ExtMax()} - baseSeqExt_ + 1; }

// Takes no lock; the callers hold mu_. Duplicates count as received and can exceed the expected
// number, hence the floor at 0.
std::uint64_t RxStats::Lost() const {
  const std::uint64_t expected = Expected();
  return expected > received_ ? expected - received_ : 0;
}

RxSnapshot RxStats::Snapshot() const {
  std::lock_guard lock(mu_);
  if (!initialized_) return {};
  RxSnapshot s;
  const std::uint64_t lost = Lost();
  if (lost > 0) s.LossPercent = 100.0 * static_cast<double>(lost) / static_cast<double>(Expected());
  s.JitterMs = jitter_ / (static_cast<double>(clockRate_) / 1000.0);
  return s;
}

ReceptionData RxStats::TakeReceptionData() {
  std::lock_guard lock(mu_);
  if (!initialized_) return {};
  ReceptionData r;
  r.ExtHighestSeq = ExtMax();
  r.CumulativeLost = static_cast<std::uint32_t>(std::min<std::uint64_t>(Lost(), 0x7FFFFF));
  const std::uint64_t expected = Expected();
  const std::uint64_t expInterval = expected - expectedPrior_;
  const std::uint64_t rcvInterval = received_ - receivedPrior_;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  if (expInterval != 0 && rcvInterval < expInterval) {
    r.FractionLost = static_cast<std::uint8_t>(std::min<std::uint64_t>((expInterval - rcvInterval) * 256 / expInterval, 255));
  }
  r.Jitter = static_cast<std::uint32_t>(jitter_ + 0.5);
  return r;
}

double MosEstimateRTT(double jitterMs, double lossPercent, double rttMs) {
  if (jitterMs < 0) jitterMs = 0;
  if (lossPercent < 0) lossPercent = 0;
  // Without a measured round trip, 25 ms one way is assumed. With no jitter or loss that gives id
  // 0.6, r 92.6 and a score of 4.4.
  const double d = (rttMs > 0 ? rttMs / 2 : 25.0) + 2 * jitterMs;
  double id = 0.024 * d;
  if (d > 177.3) id += 0.11 * (d - 177.3);
  const double ie = 95 * lossPercent / (lossPercent + 25.1);
  const double r = 93.2 - id - ie;
  if (r <= 0) return 1.0;
  if (r >= 100) return 4.5;
  const double mos = 1 + 0.035 * r + 0.000007 * r * (r - 60) * (100 - r);
  return std::round(mos * 10) / 10;
}

}  // namespace tovu::deviceaudio
