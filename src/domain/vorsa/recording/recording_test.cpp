/*
 * Checks mode parsing, policy bounds and the life of a recording, mostly through tables of cases.
 * In the tables that expect error text, an empty expected message means the call must succeed. The
 * recording tests begin from Started(), whose result still holds its start event, so tests that
 * look at later events drain it first. Events are checked by what DrainEvents returns, and the
 * concrete type is recovered with a dynamic cast where its fields matter.
 */
#include "domain/vorsa/recording/recording.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"

namespace tovu::recording {
namespace {

using namespace std::chrono_literals;

// A fixed instant keeps the expected times and durations exact, independent of the real clock.
const Time kT0 = Time{} + 1'700'000'000s;
const call::ID kCall{"01HZX3Q7K8M9N0P1Q2R3S4T5V7"};
constexpr const char* kRecID = "01HZX3Q7K8M9N0P1Q2R3S4T5V8";

// Gives a running recording with EventRecordingStarted still queued; drain it before counting the
// events of a later step.
Recording Started() {
  auto r = Recording::Start(kRecID, kCall, "/data/rec/a.wav", kT0);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

TEST(RecordingModeTest, ParseAndText) {
  struct Case {
    std::string_view text;
    std::optional<RecordingMode> want;
  };
  // "Always" and " never" fail because the parser neither folds case nor trims. The empty text is
  // the one alias, for Manual.
  const Case cases[] = {
      {"", RecordingMode::Manual},      {"manual", RecordingMode::Manual},
      {"always", RecordingMode::Always}, {"never", RecordingMode::Never},
      {"Always", std::nullopt},          {" never", std::nullopt},
      {"sometimes", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = ParseRecordingMode(c.text);
    if (c.want) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(*m, *c.want);
    } else {
      ASSERT_FALSE(m.has_value());
      EXPECT_TRUE(base::Is(m.error(), ErrInvalidPolicy));
      // Pins the whole message, including the quoting of the rejected text.
      EXPECT_EQ(m.error().Message(), "recording: invalid policy: mode " + base::Quote(c.text));
    }
  }
  EXPECT_EQ(String(RecordingMode::Always), "always");
  // 3 is the first number past Never, so this takes the path after the switch.
  EXPECT_EQ(String(static_cast<RecordingMode>(3)), "mode(3)");
}

TEST(RecordingPolicyTest, Bounds) {
  struct Case {
    int mode, interval, retention;
    const char* want;
  };
  // The second row sits on the upper limits and must pass, while 3601 and 3651 are one past them.
  // The row with -1 and 9999 breaks both ranges and expects the interval message, which fixes the
  // order of the checks.
  const Case cases[] = {
      {0, 0, 0, ""},
      {2, 3600, 3650, ""},
      {3, 0, 0, "recording: invalid policy: mode 3"},
      {-1, 0, 0, "recording: invalid policy: mode -1"},
      {1, 3601, 0, "recording: invalid policy: beep interval 3601 s (0..3600)"},
      {1, -1, 9999, "recording: invalid policy: beep interval -1 s (0..3600)"},
      {1, 10, 3651, "recording: invalid policy: retention 3651 days (0..3650)"},
      {1, 10, -1, "recording: invalid policy: retention -1 days (0..3650)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The cast lets numbers such as 3 and -1 reach the function as modes.
    auto p = NewRecordingPolicy(static_cast<RecordingMode>(c.mode), true, c.interval, c.retention);
    if (std::string_view(c.want).empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(p->Mode(), static_cast<RecordingMode>(c.mode));
      EXPECT_TRUE(p->Beep());
      EXPECT_EQ(p->BeepIntervalSeconds(), c.interval);
      EXPECT_EQ(p->RetentionDays(), c.retention);
    } else {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(p.error().Message(), c.want);
      EXPECT_TRUE(base::Is(p.error(), ErrInvalidPolicy));
    }
  }
}

TEST(RecordingTest, StartChecks) {
  struct Case {
    const char* name;
    std::string id;
    call::ID call;
    std::string path;
    std::optional<Time> now;
    const char* want;
  };
  // Each of the first four rows also breaks the checks that come after the one it names, so the
  // expected message proves the order: id, call id, path, time. The first row breaks all four and
  // must report the id.
  const Case cases[] = {
      {"blank id", "  ", call::ID{}, "", std::nullopt, "recording: invalid: empty id"},
      {"empty call", kRecID, call::ID{}, "", std::nullopt, "recording: invalid: empty call id"},
      {"blank path", kRecID, kCall, " \t", std::nullopt, "recording: invalid: empty path"},
      {"no time", kRecID, kCall, "/r.wav", std::nullopt, "recording: invalid: zero start time"},
      {"blank call id text is accepted", kRecID, call::ID{"   "}, "/r.wav", kT0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Recording::Start(c.id, c.call, c.path, c.now);
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidRecording));
    }
  }

  Recording r = Started();
  EXPECT_TRUE(r.Active());
  EXPECT_FALSE(r.Failed());
  EXPECT_EQ(r.StartTime(), kT0);
  // Still active, so there is no end to measure to.
  EXPECT_EQ(r.Duration(), 0ns);
  EXPECT_EQ(Recording::Format(), "wav16");
  EXPECT_EQ(Recording::ChannelMode(), "mixed");
  auto events = r.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  // The queue holds base class pointers; the cast proves the concrete type and gives access to its
  // fields.
  auto ev = std::dynamic_pointer_cast<const EventRecordingStarted>(events[0]);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->EventName(), "call:recordingStarted");
  EXPECT_EQ(ev->RecordingID, kRecID);
  EXPECT_EQ(ev->CallID, kCall);
  EXPECT_EQ(ev->Path, "/data/rec/a.wav");
  EXPECT_EQ(ev->OccurredAt(), kT0);
  // The first drain emptied the queue, so an event is handed out once.
  EXPECT_TRUE(r.DrainEvents().empty());
}

// The lifecycle: active → finished or failed, both final.
TEST(RecordingTest, Transitions) {
  enum Op { kFinish, kFail };
  // One call on the recording, with its time as an offset from kT0 and what that call alone should
  // yield.
  struct Step {
    Op op;
    std::chrono::nanoseconds at;
    const char* wantErr;     // Finish only; empty: success
    const char* wantEvent;   // empty: none recorded
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool failed;
    std::chrono::nanoseconds duration;
  };
  // Every order of two calls among finish and fail appears here. The expected duration is that of
  // the first call: a finish at 2500 ms followed by one at 3 s stays at 2500 ms.
  const Case cases[] = {
      {"finish", {{kFinish, 2500ms, "", "call:recordingStopped"}}, false, 2500ms},
      {"finish twice",
       {{kFinish, 2500ms, "", "call:recordingStopped"},
        {kFinish, 3s, "recording: already finished", ""}},
       false,
       2500ms},
      {"fail after finish",
       {{kFinish, 1s, "", "call:recordingStopped"}, {kFail, 2s, "", ""}},
       false,
       1s},
      {"fail", {{kFail, 4s, "", "call:recordingFailed"}}, true, 4s},
      {"finish after fail",
       {{kFail, 4s, "", "call:recordingFailed"},
        {kFinish, 5s, "recording: already finished", ""}},
       true,
       4s},
      {"fail twice", {{kFail, 4s, "", "call:recordingFailed"}, {kFail, 6s, "", ""}}, true, 4s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r = Started();
    // Removes the start event so that the first step sees only its own.
    r.DrainEvents();
    for (const auto& st : c.steps) {
      if (st.op == kFinish) {
        auto res = r.Finish(1024, "ab12", kT0 + st.at);
        if (std::string_view(st.wantErr).empty()) {
          EXPECT_TRUE(res.has_value());
        } else {
          ASSERT_FALSE(res.has_value());
          // Compares the address of the sentinel, which is stricter than base::Is: a new error
          // that merely carries the text would not do.
          EXPECT_EQ(res.error().Identity(), &ErrAlreadyFinished);  // bare sentinel
        }
      } else {
        // Fail returns nothing, so a refused one shows only through the missing event and the
        // unchanged end state.
        r.Fail("sink: disk full", kT0 + st.at);
      }
      // Draining after each step ties an event to the call that queued it.
      auto events = r.DrainEvents();
      if (std::string_view(st.wantEvent).empty()) {
        EXPECT_TRUE(events.empty());
      } else {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]->EventName(), st.wantEvent);
      }
    }
    EXPECT_FALSE(r.Active());
    EXPECT_EQ(r.Failed(), c.failed);
    EXPECT_EQ(r.Duration(), c.duration);
  }
}

TEST(RecordingTest, FinishAndFailEvents) {
  Recording r = Started();
  r.DrainEvents();
  // The extra 999 us stay in the stored end time but must vanish from the event's milliseconds, so
  // rounding up to 2501 would be caught.
  ASSERT_TRUE(r.Finish(1024, "deadbeef", kT0 + 2500ms + 999us).has_value());
  EXPECT_EQ(r.SizeBytes(), 1024);
  EXPECT_EQ(r.Sha256(), "deadbeef");
  EXPECT_EQ(r.EndedAt(), kT0 + 2500ms + 999us);
  auto events = r.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  auto stopped = std::dynamic_pointer_cast<const EventRecordingStopped>(events[0]);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->DurationMs, 2500);  // truncated
  EXPECT_EQ(stopped->SizeBytes, 1024);
  EXPECT_EQ(stopped->Path, "/data/rec/a.wav");

  // A fresh recording is needed, since the finished one would ignore Fail.
  Recording f = Started();
  f.DrainEvents();
  f.Fail("recording sink: write failed", kT0 + 3s);
  auto fe = f.DrainEvents();
  ASSERT_EQ(fe.size(), 1u);
  auto failed = std::dynamic_pointer_cast<const EventRecordingFailed>(fe[0]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->Reason, "recording sink: write failed");
  EXPECT_EQ(failed->OccurredAt(), kT0 + 3s);
}

TEST(RecordingTest, FinishRefusals) {
  Recording r = Started();
  r.DrainEvents();
  // The time is valid here, so the negative size is the sole reason for refusal.
  auto neg = r.Finish(-1, "", kT0 + 1s);
  ASSERT_FALSE(neg.has_value());
  EXPECT_EQ(neg.error().Message(), "recording: invalid: negative size");
  // An unset end time is refused and changes nothing, so a later Finish works.
  auto noTime = r.Finish(10, "aa", std::nullopt);
  ASSERT_FALSE(noTime.has_value());
  EXPECT_TRUE(base::Is(noTime.error(), ErrInvalidRecording));
  EXPECT_TRUE(r.Active());
  // The size of 10 from the refused call must not have been stored.
  EXPECT_EQ(r.SizeBytes(), 0);
  EXPECT_TRUE(r.DrainEvents().empty());
  EXPECT_TRUE(r.Finish(10, "aa", kT0 + 1s).has_value());
}

TEST(RecordingTest, RehydrateKeepsFieldsAndRecordsNothing) {
  // The empty path would be refused by Start; Rehydrate has to keep it.
  Recording r = Recording::Rehydrate("x", kCall, "", kT0, kT0 + 9s, 77, "ff", true);
  EXPECT_EQ(r.ID(), "x");
  EXPECT_EQ(r.Path(), "");
  EXPECT_FALSE(r.Active());
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(r.Duration(), 9s);
  EXPECT_EQ(r.SizeBytes(), 77);
  EXPECT_TRUE(r.DrainEvents().empty());
  // A restored end is as final as one reached by Finish or Fail.
  EXPECT_EQ(r.Finish(1, "", kT0 + 10s).error().Identity(), &ErrAlreadyFinished);

  // Stored without an end, the recording comes back active and can still be finished.
  Recording running = Recording::Rehydrate("y", kCall, "/p", kT0, std::nullopt, 0, "", false);
  EXPECT_TRUE(running.Active());
  EXPECT_TRUE(running.Finish(5, "", kT0 + 1s).has_value());
}

}  // namespace
}  // namespace tovu::recording
