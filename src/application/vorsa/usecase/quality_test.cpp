/*
 * Checks the quality monitor against a fake media engine, bus and scheduler, and the log
 * statistics against hand-made entries. The monitor tests set the engine's figures per call, run a
 * sweep or the loop, then read the published events and the registry. Tests of the loop run it on
 * a second thread and move the fake clock by hand, so they first wait until the loop has armed its
 * timer. The statistics tests need no fixture: they call AggregateQuality with a fixed time and
 * compare counts, labels and order.
 */
#include "application/vorsa/usecase/quality.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/testfixture.hpp"
#include "base/format.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using testing::DepsFixture;
namespace ts = testsupport;
using namespace std::chrono_literals;

// The figures all differ from each other, so a value copied into the wrong field shows up in the
// comparisons.
vport::QualityStats Stats(double mos) {
  vport::QualityStats s;
  s.RxJitterMs = 12;
  s.TxJitterMs = 99;  // not used by the monitor
  s.LossPercent = 1.5;
  s.RttMs = 80;
  s.MosEstimate = mos;
  s.Secure = true;
  s.SigClippingPct = 0.2;
  s.SigSilenceRatio = 0.3;
  s.SigSnrDb = 30;
  s.SigSpeechDbfs = -22;
  s.SigConcealPct = 0.7;
  s.SigRxSpeechPct = 0.4;
  s.SigTxSpeechPct = 0.5;
  return s;
}

class QualityMonitorTest : public DepsFixture {
 protected:
  // Built anew from d on each call, so a test must set d.Timers before it starts the loop. A
  // temporary is enough because the monitor keeps its state in the registry.
  QualityMonitor Monitor() { return QualityMonitor{d}; }
};

TEST_F(QualityMonitorTest, SweepSamplesLiveMeasuredCalls) {
  TestCall est = Outgoing(call::State::Established);
  TestCall held = Outgoing(call::State::OnHold);
  f.Media->SetStats(est.Media, Stats(4.2));
  f.Media->SetStats(held.Media, Stats(3.0));
  // Drops whatever was published while the calls were set up, so that the counts below cover the
  // sweep alone.
  f.Bus->Clear();

  Monitor().Sweep();

  auto events = f.Bus->OfType<call::EventCallQualityStats>();
  ASSERT_EQ(events.size(), 2u);
  // Picks the event by call ID, as the order in which a sweep visits the calls is not part of what
  // is tested.
  auto ev = events[0]->CallID == est.ID ? events[0] : events[1];
  EXPECT_DOUBLE_EQ(ev->JitterMs, 12);
  EXPECT_DOUBLE_EQ(ev->LossPct, 1.5);
  EXPECT_DOUBLE_EQ(ev->RttMs, 80);
  EXPECT_DOUBLE_EQ(ev->Mos, 4.2);
  EXPECT_TRUE(ev->Secure);
  EXPECT_EQ(ev->At, d.now());

  const history::QualitySummary q = registry->Quality(est.ID);
  EXPECT_DOUBLE_EQ(q.MosAvg, 4.2);
  EXPECT_DOUBLE_EQ(q.AvgJitterMs, 12);
  EXPECT_DOUBLE_EQ(q.AvgRttMs, 80);
  EXPECT_DOUBLE_EQ(q.AvgLossPct, 1.5);
  // Values stand in the field order of SignalMetrics. The last one, 1.5, is the general loss
  // figure, which the sweep copies in beside the seven signal values.
  history::SignalMetrics want{0.2, 0.3, 30, -22, 0.7, 0.4, 0.5, 1.5};
  EXPECT_EQ(registry->Signal(est.ID), want);
  // The media-session record keeps the sample too, without its own event.
  double recorded = 0;
  registry->WithSession(est.ID, [&](media::MediaSession& s) { recorded = s.Quality().MosEstimate(); });
  EXPECT_DOUBLE_EQ(recorded, 4.2);
  EXPECT_EQ(f.Bus->Count("call:qualityStats"), 2u);

  // A second sweep adds to the sums.
  f.Media->SetStats(est.Media, Stats(3.2));
  Monitor().Sweep();
  // Two samples of 4.2 and 3.2 average to 3.7, and the lower one becomes the minimum.
  EXPECT_DOUBLE_EQ(registry->Quality(est.ID).MosAvg, 3.7);
  EXPECT_DOUBLE_EQ(registry->Quality(est.ID).MosMin, 3.2);
}

// Each call fails a different check of the sweep. The dialing one has a good score but the wrong
// state, and the unmeasured one is established but has a score of 0.
TEST_F(QualityMonitorTest, SweepSkipsCallsNotLiveOrNotMeasured) {
  TestCall dialing = Outgoing(call::State::Dialing);
  f.Media->SetStats(dialing.Media, Stats(4));
  TestCall ringing = Incoming();
  TestCall noMedia = Outgoing(call::State::Established, false);
  TestCall unmeasured = Outgoing(call::State::Established);
  f.Media->SetStats(unmeasured.Media, Stats(0));
  f.Bus->Clear();

  Monitor().Sweep();

  EXPECT_TRUE(f.Bus->Events().empty());
  // An untouched summary shows that skipped calls left no zero samples behind, which would pull a
  // later average down.
  for (const call::ID& id : {dialing.ID, ringing.ID, noMedia.ID, unmeasured.ID}) {
    EXPECT_EQ(registry->Quality(id), history::QualitySummary{});
  }
}

TEST_F(QualityMonitorTest, RunSweepsOnEveryTickUntilCancelled) {
  d.Timers = f.Scheduler;
  TestCall t = Outgoing();
  f.Media->SetStats(t.Media, Stats(4));
  f.Bus->Clear();

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { Monitor().Run(ctx, 0s); });  // 0 reads as 1 s
  // Waits up to 1 s of real time for the other thread to arm its timer. Advancing the fake clock
  // earlier would find nothing to fire.
  for (int i = 0; i < 500 && f.Scheduler->Pending() == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(f.Scheduler->Pending(), 1u);

  // The two steps add up to exactly the 1 s that an interval of 0 stands for.
  f.Scheduler->Advance(999ms);
  f.Scheduler->Advance(1ms);
  EXPECT_TRUE(f.Bus->WaitFor("call:qualityStats", 1));
  // Sent only after the first event has been seen. Two ticks in quick succession could collapse
  // into one kick, and the second event would never come.
  f.Scheduler->Advance(1s);
  EXPECT_TRUE(f.Bus->WaitFor("call:qualityStats", 2));

  cancel();
  // The thread uses the fixture and locals by reference, so it has to end before they go.
  runner.join();
  EXPECT_EQ(f.Scheduler->Pending(), 0u);  // the ticker is stopped
}

// With no call the monitor holds no timer, so an idle program is not woken
// every second; a call arms it and the last one's end disarms it again.
TEST_F(QualityMonitorTest, RunHoldsATimerOnlyWhileCallsAreHeld) {
  d.Timers = f.Scheduler;
  f.Bus->Clear();
  // Polls for up to 5 s of real time, as the timer is armed and stopped on the other thread.
  auto pendingBecomes = [&](std::size_t n) {
    for (int i = 0; i < 2500 && f.Scheduler->Pending() != n; ++i) std::this_thread::sleep_for(2ms);
    return f.Scheduler->Pending() == n;
  };

  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { Monitor().Run(ctx, 1s); });
  TestCall t = Outgoing();  // the runner may be waiting already, or not yet
  f.Media->SetStats(t.Media, Stats(4));
  ASSERT_TRUE(pendingBecomes(1));
  f.Scheduler->Advance(1s);
  EXPECT_TRUE(f.Bus->WaitFor("call:qualityStats", 1));

  // Removing the call does not wake the loop, which is waiting for a tick. The next advance
  // supplies it, and only then does the loop see the empty registry and stop the ticker.
  registry->Remove(t.ID);
  f.Scheduler->Advance(1s);  // the sweep after the end finds no call
  EXPECT_TRUE(pendingBecomes(0));

  // A second call proves that the loop went back to waiting for calls instead of ending.
  TestCall again = Outgoing();
  f.Media->SetStats(again.Media, Stats(4));
  EXPECT_TRUE(pendingBecomes(1));

  cancel();
  runner.join();
  EXPECT_EQ(f.Scheduler->Pending(), 0u);
}

// ---------------------------------------------------------------- AggregateQuality

// 2026-03-10T12:00:00Z
const call::Time kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h;

// The default score of 0 makes an unmeasured entry. The round-trip time is ten times the score, so
// a trend point can be matched to its entry. All entries share one ID, which the statistics do not
// look at.
history::CallLogEntry Entry(call::Time start, history::Result result = history::Result::Answered, double mos = 0,
                            history::QualityDetail detail = {}) {
  history::CallLogInput in;
  in.ID = "e";
  in.Peer = "sip:x@y";
  in.StartTime = start;
  in.Result = result;
  // Only answered entries carry an answer time, equal to the start.
  if (result == history::Result::Answered) in.AnsweredAt = start;
  in.Quality.MosAvg = mos;
  in.Quality.MosMin = mos;
  in.Quality.AvgRttMs = 10 * mos;
  in.Detail = detail;
  auto e = history::NewCallLogEntry(in);
  EXPECT_TRUE(e.has_value()) << e.error().Message();
  return *e;
}

std::vector<int> Counts(const std::vector<LabeledInt>& list) {
  std::vector<int> out;
  for (const auto& l : list) out.push_back(l.Count);
  return out;
}

std::vector<std::string> Labels(const std::vector<LabeledInt>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) out.push_back(l.Label);
  return out;
}

TEST(AggregateQuality, EmptyListAndDays) {
  const QualityStatsDTO seven = AggregateQuality({}, 7, kNow);
  EXPECT_EQ(seven.Total, 0);
  EXPECT_EQ(seven.Answered, 0);
  EXPECT_EQ(seven.Missed, 0);
  EXPECT_THAT(Labels(seven.MosBands), ElementsAre("poor", "weak", "fair", "good", "great"));
  EXPECT_THAT(Counts(seven.MosBands), ElementsAre(0, 0, 0, 0, 0));
  EXPECT_THAT(Labels(seven.Detections), ElementsAre("packetLoss", "robotization", "oneWay", "clipping", "callDrop"));
  EXPECT_THAT(Counts(seven.Detections), ElementsAre(0, 0, 0, 0, 0));
  EXPECT_THAT(Labels(seven.Volume), ElementsAre("2026-03-04", "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-08",
                                                "2026-03-09", "2026-03-10"));
  EXPECT_THAT(Counts(seven.Volume), ElementsAre(0, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(seven.Trend.empty());

  // Zero and negative both fall back to 14 days: 13 days before 10 March 2026 is 25 February.
  for (int days : {0, -3}) {
    const QualityStatsDTO dto = AggregateQuality({}, days, kNow);
    ASSERT_EQ(dto.Volume.size(), 14u);
    EXPECT_EQ(dto.Volume.front().Label, "2026-02-25");
    EXPECT_EQ(dto.Volume.back().Label, "2026-03-10");
  }
}

TEST(AggregateQuality, MosBands) {
  struct Case {
    double mos;
    int band;  // -1: none
  };
  // Takes scores on and just under the borders, where an inclusive or exclusive mix-up would show.
  const Case cases[] = {{0.005, -1}, {0.01, 0}, {2.599, 0}, {2.6, 1}, {3.1, 2}, {3.59, 2},
                        {3.6, 3},    {3.99, 3}, {4.0, 4},   {5.0, 4}};
  for (const Case& c : cases) {
    history::QualityDetail detail;
    // Set in every case to show that detections are counted even when the score, like 0.005, fits
    // no band.
    detail.OneWay.Hit = true;
    const QualityStatsDTO dto = AggregateQuality({Entry(kNow, history::Result::Answered, c.mos, detail)}, 1, kNow);
    std::vector<int> want(5, 0);
    if (c.band >= 0) want[c.band] = 1;
    EXPECT_EQ(Counts(dto.MosBands), want) << c.mos;
    // Below every band it still counts as measured.
    EXPECT_EQ(dto.Trend.size(), 1u) << c.mos;
    EXPECT_THAT(Counts(dto.Detections), ElementsAre(0, 0, 1, 0, 0)) << c.mos;
  }
}

TEST(AggregateQuality, CountsVolumeAndDetections) {
  history::QualityDetail lossy;
  lossy.PacketLoss.Hit = true;
  lossy.CallDrop.Hit = true;
  history::QualityDetail unmeasuredHits;  // ignored: the entry has no MOS
  unmeasuredHits.Clipping.Hit = true;
  const std::vector<history::CallLogEntry> entries = {
      Entry(kNow - 1h, history::Result::Answered, 4.1, lossy),
      Entry(kNow - 2h, history::Result::Missed),
      Entry(kNow - 24h, history::Result::Busy, 0, unmeasuredHits),
      Entry(kNow - 48h, history::Result::Blocked),
      Entry(kNow - 72h, history::Result::Answered, 2.0),  // before the period: counted, not in the volume
  };
  const QualityStatsDTO dto = AggregateQuality(entries, 3, kNow);
  EXPECT_EQ(dto.Total, 5);
  // The entries scoring 4.1 and 2.0 are answered; missed, busy and blocked ones all count as
  // missed.
  EXPECT_EQ(dto.Answered, 2);
  EXPECT_EQ(dto.Missed, 3);
  EXPECT_THAT(Labels(dto.Volume), ElementsAre("2026-03-08", "2026-03-09", "2026-03-10"));
  // Noon less 1 h and 2 h stays on the 10th, which makes 2. Less 24 h and 48 h gives one each on
  // the 9th and the 8th.
  EXPECT_THAT(Counts(dto.Volume), ElementsAre(1, 1, 2));
  EXPECT_THAT(Counts(dto.MosBands), ElementsAre(1, 0, 0, 0, 1));
  // Both hits come from the 4.1 entry. The clipping hit belongs to the busy entry without a score
  // and stays out.
  EXPECT_THAT(Counts(dto.Detections), ElementsAre(1, 0, 0, 0, 1));
  // Oldest first.
  ASSERT_EQ(dto.Trend.size(), 2u);
  // The oldest entry comes first although it lies before the three days, since the trend is not
  // limited to the period. Its 20 is ten times the score of 2.0.
  EXPECT_EQ(dto.Trend[0], (TrendPoint{"2026-03-07T12:00:00Z", 2.0, 20, 0, 0}));
  EXPECT_EQ(dto.Trend[1].At, "2026-03-10T11:00:00Z");
}

TEST(AggregateQuality, DatesInTheGivenZone) {
  // 23:30 UTC is already the next day an hour east of UTC, for the entry and for now alike.
  const call::Time late = std::chrono::sys_days{std::chrono::year{2026} / 3 / 9} + 23h + 30min;
  const QualityStatsDTO utc = AggregateQuality({Entry(late)}, 2, late);
  EXPECT_THAT(Labels(utc.Volume), ElementsAre("2026-03-08", "2026-03-09"));
  EXPECT_THAT(Counts(utc.Volume), ElementsAre(0, 1));
  // The same instant read one hour further east: both the entry and the period move on a day, so
  // the call still lands on the last one.
  const QualityStatsDTO east = AggregateQuality({Entry(late)}, 2, late, 1h);
  EXPECT_THAT(Labels(east.Volume), ElementsAre("2026-03-09", "2026-03-10"));
  EXPECT_THAT(Counts(east.Volume), ElementsAre(0, 1));
}

TEST(AggregateQuality, TrendKeepsTheNewestSixtyOldestFirst) {
  std::vector<history::CallLogEntry> entries;  // newest first, as the log lists them
  for (int i = 0; i < 70; ++i) entries.push_back(Entry(kNow - std::chrono::minutes(i), history::Result::Answered, 3));
  const QualityStatsDTO dto = AggregateQuality(entries, 1, kNow);
  ASSERT_EQ(dto.Trend.size(), 60u);
  // Entries are a minute apart, so the sixtieth newest started 59 minutes before now; the ten
  // older ones are left out of the trend.
  EXPECT_EQ(dto.Trend.front().At, base::FormatRfc3339(kNow - 59min));
  EXPECT_EQ(dto.Trend.back().At, base::FormatRfc3339(kNow));
  // The limit of 60 applies to the trend only: all 70 scores of 3 are counted.
  EXPECT_EQ(dto.MosBands[1].Count, 70);  // "weak"
}

TEST(AggregateQuality, Json) {
  QualityStatsDTO dto;
  dto.Total = 3;
  dto.Answered = 2;
  dto.Missed = 1;
  dto.MosBands = {{"poor", 1}};
  dto.Volume = {{"2026-03-10", 3}};
  dto.Trend = {{"2026-03-10T11:00:00Z", 4.25, 20, 1.5, 0}};
  // An empty list must come out as [] and not vanish from the object.
  dto.Detections = {};
  EXPECT_EQ(ToJson(dto),
            R"({"total":3,"answered":2,"missed":1,"mosBands":[{"label":"poor","count":1}],)"
            R"("volume":[{"label":"2026-03-10","count":3}],)"
            R"("trend":[{"at":"2026-03-10T11:00:00Z","mos":4.25,"rttMs":20,"jitterMs":1.5,"lossPct":0}],)"
            R"("detections":[]})");
}

}  // namespace
}  // namespace tovu::usecase
