// Receive statistics of one media session (RFC 3550 A.3 sequence and loss
// accounting, A.8 interarrival jitter) and the MOS estimate from jitter,
// loss and round-trip time (a simplified E-model).
#pragma once

#include <cstdint>
#include <mutex>

namespace tovu::deviceaudio {

struct ReceptionData {
  std::uint32_t ExtHighestSeq = 0;
  std::uint32_t Jitter = 0;          // RTP timestamp units, rounded
  std::uint32_t CumulativeLost = 0;  // at most 0x7FFFFF, never negative
  std::uint8_t FractionLost = 0;     // of 256, since the previous call
};

struct RxSnapshot {
  double JitterMs = 0;
  double LossPercent = 0;
};

class RxStats {
 public:
  // clockRate is the session codec's RTP clock (8000 or 48000).
  explicit RxStats(std::uint32_t clockRate = 8000) : clockRate_(clockRate) {}

  // arrival is the local time in ticks of the RTP clock, wrapping at 2^32.
  // Returns the jitter after this packet, in RTP timestamp units.
  double OnPacket(std::uint16_t seq, std::uint32_t ts, std::uint32_t arrival);
  RxSnapshot Snapshot() const;
  // The figures of one report block; starts the next interval.
  ReceptionData TakeReceptionData();

 private:
  std::uint32_t ExtMax() const { return cycles_ * 65536u + maxSeq_; }
  std::uint64_t Expected() const;
  std::uint64_t Lost() const;

  mutable std::mutex mu_;
  const std::uint32_t clockRate_;
  bool initialized_ = false;
  std::uint32_t cycles_ = 0;
  std::uint16_t maxSeq_ = 0;
  std::uint32_t baseSeqExt_ = 0;
  std::uint64_t received_ = 0;
  std::int32_t lastTransit_ = 0;
  double jitter_ = 0;
  std::uint64_t expectedPrior_ = 0;
  std::uint64_t receivedPrior_ = 0;
};

// The estimated MOS (1.0 .. 4.5, one decimal) for the jitter in ms, the loss
// in percent and the round-trip time in ms (0 when unknown: a one-way delay
// of 25 ms is assumed).
double MosEstimateRTT(double jitterMs, double lossPercent, double rttMs);

}  // namespace tovu::deviceaudio
