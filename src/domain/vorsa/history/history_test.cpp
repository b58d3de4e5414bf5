/*
 * Checks the rules of the call log: the text of a result, which inputs NewCallLogEntry refuses and
 * with what message, and how measured quality becomes detections, a score and a verdict. Entry
 * tests start from ValidInput and change only what a case needs. Quality is tested in two stages:
 * one test sets the hit flags by hand and reads Score and Verdict, the others let AnalyzeQuality
 * set the flags from signal figures.
 */
#include "domain/vorsa/history/history.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace tovu::history {
namespace {

using namespace std::chrono_literals;

const Time kStart = Time{} + 1'700'000'000s;

// An answered call; CallID, AccountID and the quality figures keep their defaults, which the
// "valid" row shows to be acceptable. Result and AnsweredAt belong together: a case that changes
// one of them alone gets an error.
CallLogInput ValidInput() {
  CallLogInput in;
  in.ID = "01HZZZZZZZZZZZZZZZZZZZZZZZ";
  in.Peer = "sip:bob@example.com";
  in.Result = Result::Answered;
  in.StartTime = kStart;
  in.AnsweredAt = kStart + 2s;
  in.Duration = 30s;
  return in;
}

TEST(HistoryResultTest, Text) {
  EXPECT_EQ(String(Result::Answered), "answered");
  EXPECT_EQ(String(Result::Forwarded), "forwarded");
  EXPECT_EQ(String(Result::Blocked), "blocked");
  // 7 is one past Blocked (6) and -1 lies below Answered (0); the casts are well defined because
  // the enum has int as its fixed underlying type.
  EXPECT_EQ(String(static_cast<Result>(7)), "result(7)");
  EXPECT_EQ(String(static_cast<Result>(-1)), "result(-1)");
}

TEST(HistoryEntryTest, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*mutate)(CallLogInput&);
    const char* want;  // empty: valid
  };
  // Where several faults meet, the table fixes which one is reported: the id before all else, and
  // the peer before the start time. The other refused rows carry a single fault each.
  const Case cases[] = {
      {"valid", [](CallLogInput&) {}, ""},
      {"blank id wins over every other fault",
       [](CallLogInput& in) {
         in.ID = "   ";
         in.Peer = "";
         in.StartTime.reset();
         in.Duration = -1s;
         in.Result = static_cast<Result>(9);
         in.Quality.MosAvg = 7;
       },
       "history: invalid entry: empty id"},
      {"blank peer before start time",
       [](CallLogInput& in) {
         in.Peer = "\t ";
         in.StartTime.reset();
       },
       "history: invalid entry: empty peer"},
      {"zero start", [](CallLogInput& in) { in.StartTime.reset(); },
       "history: invalid entry: zero startedAt"},
      {"negative duration", [](CallLogInput& in) { in.Duration = -1ns; },
       "history: invalid entry: negative duration"},
      {"unknown result names the value",
       [](CallLogInput& in) { in.Result = static_cast<Result>(7); },
       "history: invalid entry: unknown result 7"},
      {"missed with answer time", [](CallLogInput& in) { in.Result = Result::Missed; },
       "history: invalid entry: answeredAt must be set exactly when answered"},
      {"answered without answer time", [](CallLogInput& in) { in.AnsweredAt.reset(); },
       "history: invalid entry: answeredAt must be set exactly when answered"},
      {"missed without answer time",
       [](CallLogInput& in) {
         in.Result = Result::Missed;
         in.AnsweredAt.reset();
       },
       ""},
      {"answered with zero duration", [](CallLogInput& in) { in.Duration = 0s; }, ""},
      {"mos bounds inclusive",
       [](CallLogInput& in) {
         in.Quality.MosMin = 5;
         in.Quality.MosAvg = 0;
       },
       ""},
      {"mos min above 5", [](CallLogInput& in) { in.Quality.MosMin = 5.01; },
       "history: invalid entry: mos out of range"},
      {"mos avg below 0", [](CallLogInput& in) { in.Quality.MosAvg = -0.1; },
       "history: invalid entry: mos out of range"},
      {"mos NaN", [](CallLogInput& in) { in.Quality.MosAvg = std::nan(""); },
       "history: invalid entry: mos out of range"},
      {"detail summary is not checked", [](CallLogInput& in) { in.Detail.Summary.MosAvg = 9; },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallLogInput in = ValidInput();
    c.mutate(in);
    auto e = NewCallLogEntry(in);
    if (std::string_view(c.want).empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not asked of a
      // successful result.
      EXPECT_TRUE(e.has_value()) << e.error().Message();
    } else {
      ASSERT_FALSE(e.has_value());
      EXPECT_EQ(e.error().Message(), c.want);
      // The detail added to the message must not hide the sentinel: the error still has to match
      // ErrInvalidEntry.
      EXPECT_TRUE(base::Is(e.error(), ErrInvalidEntry));
    }
  }
}

TEST(HistoryEntryTest, KeepsValuesUntrimmedAndOwnsMetadata) {
  CallLogInput in = ValidInput();
  // Blanks around the id are kept: a blank text is refused, but an accepted one is stored as
  // given.
  in.ID = " 01HZZZZZZZZZZZZZZZZZZZZZZZ ";
  in.Context.QueueName = "sales";
  in.Context.ProtocolID = "P-1";
  in.Context.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  in.Quality = {3.1, 4.2, 20, 5, 0.5};
  auto e = NewCallLogEntry(in);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ID(), in.ID);
  EXPECT_EQ(e->QueueName(), "sales");
  EXPECT_EQ(e->ProtocolID(), "P-1");
  EXPECT_DOUBLE_EQ(e->MosMin(), 3.1);
  EXPECT_DOUBLE_EQ(e->MosAvg(), 4.2);

  (*in.Context.Metadata)["k"] = "changed";
  // Context() returns by value, so writing to this map, like writing to the input's map above,
  // must not reach the entry.
  auto ctx = e->Context();
  (*ctx.Metadata)["k"] = "changed too";
  (*ctx.Metadata)["x"] = "added";
  const auto again = e->Context();
  ASSERT_TRUE(again.Metadata.has_value());
  EXPECT_EQ(*again.Metadata, (std::map<std::string, std::string>{{"k", "v"}}));

  in.Context.Metadata.reset();
  auto bare = NewCallLogEntry(in);
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->Context().Metadata.has_value());  // absent stays absent
}

TEST(HistoryQualityTest, ScoreAndVerdict) {
  struct Case {
    double mos;
    bool oneWay, drop, robot, loss, clip;
    int score;
    Verdict verdict;
  };
  // The base is (mos - 1) / 4 * 100, so 4.0 gives 75. The rows show what the hits cost: clipping
  // 75 - 65 = 10, call drop 75 - 45 = 30, robotization and packet loss together 75 - 40 = 35, one
  // way 87.5 - 42.5 = 45. All five at mos 5 give 100 - 120 = -20, held at 0. The verdict follows
  // the rounded score: 84.5 becomes 85 and counts as great.
  const Case cases[] = {
      {4.5, false, false, false, false, false, 88, VerdictGreat},  // 87.5 rounds up
      {4.5, true, false, false, false, false, 43, VerdictWeak},    // 42.5 rounds up
      {4.4, false, false, false, false, false, 85, VerdictGreat},
      {4.38, false, false, false, false, false, 85, VerdictGreat},  // 84.5
      {3.8, false, false, false, false, false, 70, VerdictGood},
      {3.78, false, false, false, false, false, 70, VerdictGood},  // 69.5
      {3.2, false, false, false, false, false, 55, VerdictFair},
      {3.18, false, false, false, false, false, 55, VerdictFair},  // 54.5
      {2.6, false, false, false, false, false, 40, VerdictWeak},
      {2.58, false, false, false, false, false, 40, VerdictWeak},  // 39.5
      {1.0, false, false, false, false, false, 0, VerdictPoor},
      {0.5, false, false, false, false, false, 0, VerdictPoor},  // negative base, still measured
      {5.0, true, true, true, true, true, 0, VerdictPoor},
      {5.0, false, false, false, false, false, 100, VerdictGreat},
      {4.0, false, false, false, false, true, 65, VerdictFair},
      {4.0, false, true, false, false, false, 45, VerdictWeak},
      {4.0, false, false, true, true, false, 40, VerdictWeak},
      {0, true, true, true, true, true, 0, VerdictNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mos " << c.mos << " hits " << c.oneWay << c.drop
                                    << c.robot << c.loss << c.clip);
    // MosMin stays 0, yet mos 4.5 scores 88: the base comes from the average, not the minimum.
    QualityDetail d;
    d.Summary.MosAvg = c.mos;
    d.OneWay.Hit = c.oneWay;
    d.CallDrop.Hit = c.drop;
    d.Robotization.Hit = c.robot;
    d.PacketLoss.Hit = c.loss;
    d.Clipping.Hit = c.clip;
    EXPECT_EQ(d.Score(), c.score);
    EXPECT_EQ(d.Verdict(), c.verdict);
  }
}

TEST(HistoryQualityTest, AnalyzeThresholdsAreStrict) {
  // The loss of 7.5 lies above the limit of 5, yet the clean row expects no hit: packet loss is
  // judged by the signal's LossPct, not by the summary.
  const QualitySummary measured{3.9, 4.1, 40, 8, 7.5};
  struct Case {
    const char* name;
    SignalMetrics sig;
    bool drop;
    Detection QualityDetail::*field;  // the one detection expected hit (or none)
  };
  // No figure here crosses a limit, so a row's own change decides its hit.
  const SignalMetrics quiet{0, 0.1, 30, -20, 0, 0.4, 0.4, 0};
  auto with = [&](auto mutate) {
    SignalMetrics s = quiet;
    mutate(s);
    return s;
  };
  // One way needs both sides, hardly any speech received and clear speech sent: 0.004 with 0.16
  // hits, while 0.005 with 0.5 and 0 with 0.15 do not.
  const Case cases[] = {
      {"clean", quiet, false, nullptr},
      {"loss exactly 5", with([](SignalMetrics& s) { s.LossPct = 5; }), false, nullptr},
      {"loss above 5 (signal, not summary)", with([](SignalMetrics& s) { s.LossPct = 5.01; }),
       false, &QualityDetail::PacketLoss},
      {"conceal 3", with([](SignalMetrics& s) { s.ConcealPct = 3; }), false, nullptr},
      {"conceal above 3", with([](SignalMetrics& s) { s.ConcealPct = 3.5; }), false,
       &QualityDetail::Robotization},
      {"clipping 1", with([](SignalMetrics& s) { s.ClippingPct = 1; }), false, nullptr},
      {"clipping above 1", with([](SignalMetrics& s) { s.ClippingPct = 1.2; }), false,
       &QualityDetail::Clipping},
      {"rx speech exactly 0.005",
       with([](SignalMetrics& s) {
         s.RxSpeechPct = 0.005;
         s.TxSpeechPct = 0.5;
       }),
       false, nullptr},
      {"one way",
       with([](SignalMetrics& s) {
         s.RxSpeechPct = 0.004;
         s.TxSpeechPct = 0.16;
       }),
       false, &QualityDetail::OneWay},
      {"silent both ways is not one way",
       with([](SignalMetrics& s) {
         s.RxSpeechPct = 0;
         s.TxSpeechPct = 0.15;
       }),
       false, nullptr},
      {"call drop flag", quiet, true, &QualityDetail::CallDrop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QualityDetail d = AnalyzeQuality(measured, c.sig, c.drop);
    EXPECT_EQ(d.Summary, measured);
    EXPECT_DOUBLE_EQ(d.SnrDb, c.sig.SnrDb);
    EXPECT_DOUBLE_EQ(d.SpeechLevelDbfs, c.sig.SpeechDbfs);
    EXPECT_DOUBLE_EQ(d.ClippingPct, c.sig.ClippingPct);
    EXPECT_DOUBLE_EQ(d.SilenceRatio, c.sig.SilenceRatio);
    for (auto f : {&QualityDetail::PacketLoss, &QualityDetail::Robotization,
                   &QualityDetail::OneWay, &QualityDetail::Clipping, &QualityDetail::CallDrop}) {
      // A null field equals none of the listed pointers, so rows without a field demand that no
      // flag is set, and the others that no flag but their own is.
      EXPECT_EQ((d.*f).Hit, f == c.field);
      EXPECT_EQ((d.*f).Severity, 0);
    }
  }
}

TEST(HistoryQualityTest, UnmeasuredCallHasNoHits) {
  // Loss, concealment, clipping and one-way speech are all past their limits and the drop flag is
  // set; a MosAvg of 0 must still suppress every hit.
  const SignalMetrics bad{50, 1, 0, 0, 90, 0, 0.9, 80};
  const QualityDetail d = AnalyzeQuality(QualitySummary{}, bad, true);
  EXPECT_FALSE(d.PacketLoss.Hit || d.Robotization.Hit || d.OneWay.Hit || d.Clipping.Hit ||
               d.CallDrop.Hit);
  EXPECT_EQ(d.Score(), 0);
  EXPECT_EQ(d.Verdict(), VerdictNone);
  EXPECT_DOUBLE_EQ(d.ClippingPct, 50);  // the signal figures are still copied
}

TEST(HistoryEventTest, NameAndTime) {
  auto e = NewCallLogEntry(ValidInput());
  ASSERT_TRUE(e.has_value());
  // The event reports the time it is given, 40 s after the start, not one taken from the entry.
  const EventHistoryAppended ev(*e, kStart + 40s);
  EXPECT_EQ(ev.EventName(), "history:appended");
  EXPECT_EQ(ev.OccurredAt(), kStart + 40s);
  EXPECT_EQ(ev.Entry.Peer(), "sip:bob@example.com");
}

}  // namespace
}  // namespace tovu::history
