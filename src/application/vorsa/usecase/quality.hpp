// Media quality: the once-a-second measurement of every live call, and the
// summary of the call log shown by the statistics view.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "application/vorsa/usecase/deps.hpp"
#include "domain/vorsa/history/history.hpp"

namespace tovu::usecase {

// Samples every established or held call with a media session, keeps the
// running sums in the registry and publishes "call:qualityStats" per call and
// sweep. Holds no state of its own.
struct QualityMonitor : Deps {
  // Sweeps every interval (0 or less: 1 s) while calls are held, until ctx
  // ends; with no call it arms no timer and waits for one. A sweep that takes
  // longer than the interval delays the next; of the ticks that fell due
  // meanwhile one is kept and the others are dropped. Timers come from
  // Timers (the process-wide scheduler when absent).
  void Run(const Context& ctx, std::chrono::nanoseconds interval) const;
  // One pass over the live calls.
  void Sweep() const;
};

struct LabeledInt {
  std::string Label;  // "label"
  int Count = 0;      // "count"

  friend bool operator==(const LabeledInt&, const LabeledInt&) = default;
};

struct TrendPoint {
  std::string At;         // "at": the entry's start, RFC 3339 in UTC
  double Mos = 0;         // "mos"
  double RttMs = 0;       // "rttMs"
  double JitterMs = 0;    // "jitterMs"
  double LossPct = 0;     // "lossPct"

  friend bool operator==(const TrendPoint&, const TrendPoint&) = default;
};

struct QualityStatsDTO {
  int Total = 0;                       // "total"
  int Answered = 0;                    // "answered"
  int Missed = 0;                      // "missed": every result but answered
  std::vector<LabeledInt> MosBands;    // "mosBands": poor, weak, fair, good, great
  std::vector<LabeledInt> Volume;      // "volume": one per day "YYYY-MM-DD", oldest first
  std::vector<TrendPoint> Trend;       // "trend": up to 60 measured calls, oldest first
  std::vector<LabeledInt> Detections;  // "detections": packetLoss, robotization, oneWay, clipping, callDrop
};

inline constexpr int kQualityTrendPoints = 60;
inline constexpr int kQualityDefaultDays = 14;

// Summarises call-log entries (given newest first, as the log lists them)
// over `days` days ending on now's date (below 1: 14). Dates, of the entries
// and of the period alike, are taken in one zone: UTC shifted by zoneOffset
// (the desktop passes the local offset).
QualityStatsDTO AggregateQuality(const std::vector<history::CallLogEntry>& entries, int days, call::Time now,
                                 std::chrono::seconds zoneOffset = std::chrono::seconds{0});

// The JSON object of the statistics view, with the keys noted above.
std::string ToJson(const QualityStatsDTO& dto);

}  // namespace tovu::usecase
