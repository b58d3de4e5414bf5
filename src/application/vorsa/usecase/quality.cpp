// Media quality: the per-second sweep over live calls and the statistics of
// the call log.
#include "application/vorsa/usecase/quality.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/task.hpp"

namespace tovu::usecase {

namespace {

constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::seconds{1};

// A band is half-open, so a score on a shared border belongs to the upper band alone: 2.6 is
// "weak", 2.599 is "poor".
struct MosBand {
  std::string_view Label;
  double Lower;  // inclusive
  double Upper;  // exclusive
};
// Each Lower repeats the Upper before it, which leaves no gap. The last Upper is 5.01 because it
// is exclusive and 5.0 must still count as "great". A score such as 0.005 lies below the first
// band and gets none.
constexpr std::array<MosBand, 5> kMosBands{{
    {"poor", 0.01, 2.6},
    {"weak", 2.6, 3.1},
    {"fair", 3.1, 3.6},
    {"good", 3.6, 4.0},
    {"great", 4.0, 5.01},
}};

// The member pointer lets one loop test every detection; a new row here is counted without further
// code.
struct Problem {
  std::string_view Label;
  history::Detection history::QualityDetail::*Field;
};
constexpr std::array<Problem, 5> kProblems{{
    {"packetLoss", &history::QualityDetail::PacketLoss},
    {"robotization", &history::QualityDetail::Robotization},
    {"oneWay", &history::QualityDetail::OneWay},
    {"clipping", &history::QualityDetail::Clipping},
    {"callDrop", &history::QualityDetail::CallDrop},
}};

std::chrono::sys_days DayOf(call::Time t, std::chrono::seconds zoneOffset) {
  // floor rounds towards the earlier day even before 1970, where a plain cast would round towards
  // it. With an offset of 1 h, 23:30 UTC becomes 00:30 and falls on the next day.
  return std::chrono::floor<std::chrono::days>(t + zoneOffset);
}

std::string DayLabel(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd{day};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// JSON has no NaN or infinity.
std::string JsonNumber(double v) { return std::isfinite(v) ? fmt::format("{}", v) : std::string("null"); }

// Labels are fixed ASCII words and dates: nothing to escape.
std::string JsonLabeled(const std::vector<LabeledInt>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    // Doubled braces print as single ones, so {"poor", 1} gives {"label":"poor","count":1}.
    out += fmt::format(R"({{"label":"{}","count":{}}})", list[i].Label, list[i].Count);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------- monitor

void QualityMonitor::Run(const Context& ctx, std::chrono::nanoseconds interval) const {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultInterval;
  // The kick holds one tick at most: ticks that fall due during a slow sweep
  // collapse into one. Shared, as a tick may still be firing after Stop.
  auto tick = std::make_shared<base::Kick>();
  base::Scheduler& timers = Timers ? *Timers : base::ThreadScheduler::Shared();
  // The ticker runs only while calls are held: with none, nothing wakes.
  std::shared_ptr<base::Timer> ticker;
  while (!ctx.Done()) {
    // Checked before each wait, so the ticker is stopped on the first pass after the last call has
    // gone, and a later call arms a fresh one.
    if (Registry->Len() == 0) {
      if (ticker) ticker->Stop();
      ticker.reset();
      if (!Registry->WaitForCall(ctx)) break;
    }
    if (!ticker) ticker = timers.Every(interval, [tick] { tick->Signal(); });
    // The second look at ctx keeps a tick that arrives together with the cancellation from
    // starting one more sweep.
    if (tick->Wait(ctx) && !ctx.Done()) Sweep();
  }
  if (ticker) ticker->Stop();
}

void QualityMonitor::Sweep() const {
  // The loop walks a list of IDs, and a call may end while it runs. Each step therefore looks the
  // call up again by ID.
  for (const call::ID& id : Registry->IDs()) {
    // Starts false, so a call whose callback never runs is skipped like one that is not live.
    bool live = false;
    (void)Registry->With(id, [&](call::Call& c) -> base::Status {
      live = c.State() == call::State::Established || c.State() == call::State::OnHold;
      return {};
    });
    if (!live) continue;
    const auto handle = Registry->Media(id);
    if (!handle || handle->empty()) continue;

    // Outside every lock: the engine may take its time.
    const vport::QualityStats s = Media->Stats(*handle);
    if (s.MosEstimate <= 0) continue;  // nothing measured yet

    // The registry is updated before the event goes out, so a subscriber that reads it on the
    // event finds this sample included.
    Registry->NoteQuality(id, s.MosEstimate, s.RxJitterMs, s.RttMs, s.LossPercent);
    foldQuality(id, s);
    history::SignalMetrics sig;
    sig.ClippingPct = s.SigClippingPct;
    sig.SilenceRatio = s.SigSilenceRatio;
    sig.SnrDb = s.SigSnrDb;
    sig.SpeechDbfs = s.SigSpeechDbfs;
    sig.ConcealPct = s.SigConcealPct;
    sig.RxSpeechPct = s.SigRxSpeechPct;
    sig.TxSpeechPct = s.SigTxSpeechPct;
    sig.LossPct = s.LossPercent;
    Registry->NoteSignal(id, sig);

    auto e = std::make_shared<call::EventCallQualityStats>();
    e->CallID = id;
    e->JitterMs = s.RxJitterMs;
    e->LossPct = s.LossPercent;
    e->RttMs = s.RttMs;
    e->Mos = s.MosEstimate;
    e->Secure = s.Secure;
    e->At = now();
    publish(std::move(e));
  }
}

// ---------------------------------------------------------------- statistics

QualityStatsDTO AggregateQuality(const std::vector<history::CallLogEntry>& entries, int days, call::Time now,
                                 std::chrono::seconds zoneOffset) {
  if (days < 1) days = kQualityDefaultDays;
  QualityStatsDTO dto;
  // Every label is listed up front with a zero count. The loops below rely on it: index i in the
  // table and in the result mean the same row.
  for (const MosBand& b : kMosBands) dto.MosBands.push_back({std::string(b.Label), 0});
  for (const Problem& p : kProblems) dto.Detections.push_back({std::string(p.Label), 0});

  std::map<std::chrono::sys_days, int> perDay;
  for (const history::CallLogEntry& e : entries) {
    ++dto.Total;
    if (e.Result() == history::Result::Answered) {
      ++dto.Answered;
    } else {
      ++dto.Missed;
    }
    // Counted before the MOS check, so unmeasured calls still show in the volume.
    ++perDay[DayOf(e.StartTime(), zoneOffset)];

    const double mos = e.MosAvg();
    // An entry without a score adds nothing to bands, detections or trend, even if a detection is
    // marked as hit.
    if (mos <= 0) continue;
    for (std::size_t i = 0; i < kMosBands.size(); ++i) {
      if (mos >= kMosBands[i].Lower && mos < kMosBands[i].Upper) {
        ++dto.MosBands[i].Count;
        break;
      }
    }
    for (std::size_t i = 0; i < kProblems.size(); ++i) {
      if ((e.Detail().*kProblems[i].Field).Hit) ++dto.Detections[i].Count;
    }
    // Entries arrive newest first, so the first 60 measured ones are the newest; older ones still
    // count in the bands and detections.
    if (dto.Trend.size() < static_cast<std::size_t>(kQualityTrendPoints)) {
      const history::QualitySummary& q = e.Quality();
      dto.Trend.push_back({base::FormatRfc3339(e.StartTime()), q.MosAvg, q.AvgRttMs, q.AvgJitterMs, q.AvgLossPct});
    }
  }

  const std::chrono::sys_days today = DayOf(now, zoneOffset);
  // Counts down to today: 3 days ending on 2026-03-10 give the 8th, 9th and 10th. Days without
  // calls are listed with 0, and entries outside the period stay in Total only.
  for (int back = days - 1; back >= 0; --back) {
    const std::chrono::sys_days day = today - std::chrono::days{back};
    const auto it = perDay.find(day);
    dto.Volume.push_back({DayLabel(day), it == perDay.end() ? 0 : it->second});
  }
  // The log lists newest first; the trend reads oldest first.
  std::reverse(dto.Trend.begin(), dto.Trend.end());
  return dto;
}

// Numbers of a trend point pass through JsonNumber, so a NaN average becomes null and the text
// remains valid JSON.
std::string ToJson(const QualityStatsDTO& dto) {
  std::string trend = "[";
  for (std::size_t i = 0; i < dto.Trend.size(); ++i) {
    const TrendPoint& p = dto.Trend[i];
    if (i > 0) trend += ',';
    trend += fmt::format(R"({{"at":"{}","mos":{},"rttMs":{},"jitterMs":{},"lossPct":{}}})", p.At,
                         JsonNumber(p.Mos), JsonNumber(p.RttMs), JsonNumber(p.JitterMs), JsonNumber(p.LossPct));
  }
  trend += "]";
  return fmt::format(R"({{"total":{},"answered":{},"missed":{},"mosBands":{},"volume":{},"trend":{},"detections":{}}})",
                     dto.Total, dto.Answered, dto.Missed, JsonLabeled(dto.MosBands), JsonLabeled(dto.Volume), trend,
                     JsonLabeled(dto.Detections));
}

}  // namespace tovu::usecase
