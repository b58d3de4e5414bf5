/*
 * Turns call measurements into a quality score and verdict, and validates call log entries before
 * they are built. AnalyzeQuality compares the signal metrics with fixed thresholds and records the
 * hits; Score subtracts a penalty for each hit, and Verdict maps the score to a grade.
 * NewCallLogEntry works separately from that chain and stores the detail it is given without
 * recomputing it.
 */
#include "domain/vorsa/history/history.hpp"

#include <cmath>

#include <fmt/format.h>
#include "base/text.hpp"

namespace tovu::history {

namespace {

using base::TrimSpace;

// NaN fails both comparisons and so counts as out of range.
bool MosInRange(double v) { return v >= 0 && v <= 5; }

}  // namespace

std::string String(Result r) {
  switch (r) {
    case Result::Answered: return "answered";
    case Result::Missed: return "missed";
    case Result::Busy: return "busy";
    case Result::Declined: return "declined";
    case Result::Failed: return "failed";
    case Result::Forwarded: return "forwarded";
    case Result::Blocked: return "blocked";
  }
  // Reached for a number outside the enum, so it still prints something readable, such as
  // "result(9)".
  return fmt::format("result({})", static_cast<int>(r));
}

QualityDetail AnalyzeQuality(const QualitySummary& summary, const SignalMetrics& signal,
                             bool callDrop) {
  QualityDetail d;
  d.Summary = summary;
  d.SnrDb = signal.SnrDb;
  d.SpeechLevelDbfs = signal.SpeechDbfs;
  d.ClippingPct = signal.ClippingPct;
  d.SilenceRatio = signal.SilenceRatio;
  // Without a positive average there is no rating: the measured values are kept, but no problem is
  // flagged. Written with a negation so that NaN ends up here too.
  if (!(summary.MosAvg > 0)) return d;
  d.PacketLoss.Hit = signal.LossPct > 5;
  d.Robotization.Hit = signal.ConcealPct > 3;
  d.Clipping.Hit = signal.ClippingPct > 1;
  d.OneWay.Hit = signal.RxSpeechPct < 0.005 && signal.TxSpeechPct > 0.15;
  d.CallDrop.Hit = callDrop;
  return d;
}

int QualityDetail::Score() const {
  if (!(Summary.MosAvg > 0)) return 0;
  // Maps 1 to 0 and 5 to 100. An average of 4.2 gives 80, and a Robotization hit lowers it to 60,
  // which Verdict grades as fair.
  double s = (Summary.MosAvg - 1) * 0.25 * 100;
  if (OneWay.Hit) s -= 45;
  if (CallDrop.Hit) s -= 30;
  if (Robotization.Hit) s -= 20;
  if (PacketLoss.Hit) s -= 15;
  if (Clipping.Hit) s -= 10;
  if (s < 0) return 0;
  if (s > 100) return 100;
  // s is between 0 and 100 here, so adding 0.5 before the cast rounds to the nearest whole number.
  return static_cast<int>(s + 0.5);
}

history::Verdict QualityDetail::Verdict() const {
  // Score also returns 0 for an unrated call, so this test keeps it from being graded poor.
  if (!(Summary.MosAvg > 0)) return VerdictNone;
  const int s = Score();
  if (s < 40) return VerdictPoor;
  if (s < 55) return VerdictWeak;
  if (s < 70) return VerdictFair;
  if (s < 85) return VerdictGood;
  return VerdictGreat;
}

base::Result<CallLogEntry> NewCallLogEntry(const CallLogInput& in) {
  if (TrimSpace(in.ID).empty()) return base::Fail(base::Errorf("{}: empty id", ErrInvalidEntry));
  if (TrimSpace(in.Peer).empty()) {
    return base::Fail(base::Errorf("{}: empty peer", ErrInvalidEntry));
  }
  if (!in.StartTime) return base::Fail(base::Errorf("{}: zero startedAt", ErrInvalidEntry));
  if (in.Duration.count() < 0) {
    return base::Fail(base::Errorf("{}: negative duration", ErrInvalidEntry));
  }
  const int r = static_cast<int>(in.Result);
  // The bound matches the seven results named in String and has to grow with them.
  if (r < 0 || r > 6) return base::Fail(base::Errorf("{}: unknown result {}", ErrInvalidEntry, r));
  // Refuses both mismatches: an answered call without a time, and a time on a call that was not
  // answered.
  if (in.AnsweredAt.has_value() != (in.Result == Result::Answered)) {
    return base::Fail(
        base::Errorf("{}: answeredAt must be set exactly when answered", ErrInvalidEntry));
  }
  if (!MosInRange(in.Quality.MosMin) || !MosInRange(in.Quality.MosAvg)) {
    return base::Fail(base::Errorf("{}: mos out of range", ErrInvalidEntry));
  }

  // Filled in after the checks have passed. Id and peer are stored as given; trimming was used
  // just to test for blanks.
  CallLogEntry e;
  e.id_ = in.ID;
  e.callID_ = in.CallID;
  e.accountID_ = in.AccountID;
  e.direction_ = in.Direction;
  e.peer_ = in.Peer;
  e.peerDisplay_ = in.PeerDisplay;
  e.result_ = in.Result;
  e.startTime_ = *in.StartTime;
  e.answeredAt_ = in.AnsweredAt;
  e.duration_ = in.Duration;
  e.context_ = in.Context;  // value copy: the metadata map is the entry's own
  e.quality_ = in.Quality;
  e.detail_ = in.Detail;
  return e;
}

}  // namespace tovu::history
