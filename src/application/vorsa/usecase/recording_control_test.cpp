/*
 * Runs the recording use cases against the fixture's fakes: the media engine serves as the tap,
 * and sinks, events, logs and timers can be inspected or made to fail. Each test changes the
 * shared dependencies `d` and then builds a use case from a copy of them, so a change counts from
 * the next call on. Beep and watchdog chains move when a test advances the scheduler, while
 * recording times come from the clock. Results are read back from the recordings store, the event
 * bus and the fake sinks.
 */
#include "application/vorsa/usecase/recording_control.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/callreg/callreg.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::DepsFixture;
namespace ts = testsupport;
using std::chrono::seconds;

// Adds a policy store to the fixture and short forms of the use cases that run with the current
// `d`.
class RecordingTest : public DepsFixture {
 protected:
  // The member initialiser of `policies` has run before this body, so the pointer is set here.
  RecordingTest() { d.Policies = policies; }

  // A failing ASSERT leaves only this helper, not the test that called it: the test is marked
  // failed but goes on. Retention is fixed at 0.
  void SetPolicy(std::string mode, bool beep = false, int interval = 0) {
    ASSERT_TRUE(SetRecordingPolicy{d}.Execute(kBg, {std::move(mode), beep, interval, 0}).has_value());
  }
  base::Result<StartRecordingOutput> Start(const call::ID& id, bool system = false) {
    return usecase::StartRecording{d}.Execute(kBg, {id.String(), system});
  }
  base::Status Stop(const call::ID& id, bool system = false) {
    return usecase::StopRecording{d}.Execute(kBg, {id.String(), system});
  }
  // Counted on the call's own media session, so a new call starts at zero and the count can still
  // be read after a stop.
  int Beeps(const TestCall& c) { return f.Media->Session(c.Media)->Beeps; }
  // The tap writes audio into the sink it was given.
  void TapWrites(const TestCall& c, std::vector<std::uint8_t> bytes) {
    // The session holds a sink only while the tap is attached, so this works between a start and
    // its stop. The result of the write is dropped: a failure shows later through the sink's own
    // error, where the watchdog looks.
    auto sink = f.Media->Session(c.Media)->RecordingSink;
    ASSERT_NE(sink, nullptr);
    (void)sink->Write(bytes);
  }

  // Kept beside `d.Policies` so that a test can read the stored policy directly.
  std::shared_ptr<PolicyStore> policies = std::make_shared<PolicyStore>();
};

// Uses a call on hold, the less obvious of the two states in which a recording may start.
TEST_F(RecordingTest, StartAndStopKeepTheFinishedRecording) {
  SetPolicy("manual");
  auto c = Outgoing(call::State::OnHold);
  auto out = Start(c.ID);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(out->Path, "/recordings/" + out->RecordingID + ".wav");
  EXPECT_TRUE(recordings->IsActive(c.ID));
  auto started = f.Bus->Last<recording::EventRecordingStarted>();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->RecordingID, out->RecordingID);

  // Four bytes here and five seconds on the clock give the 4 and 5000 ms checked in the stopped
  // event.
  TapWrites(c, {1, 2, 3, 4});
  f.Clock->Advance(seconds(5));
  ASSERT_TRUE(Stop(c.ID).has_value());

  EXPECT_FALSE(recordings->IsActive(c.ID));
  EXPECT_EQ(f.Media->Session(c.Media)->RecordingSink, nullptr);  // tap detached
  EXPECT_TRUE(f.RecFiles->Sink(out->RecordingID)->Closed());
  auto stopped = f.Bus->Last<recording::EventRecordingStopped>();
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->SizeBytes, 4);
  EXPECT_EQ(stopped->DurationMs, 5000);
  auto done = recordings->Done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].Failed());
  // Compares with the sink's own figure after the close, so the hash kept in the store is the one
  // of the finished file.
  EXPECT_EQ(done[0].Sha256(), f.RecFiles->Sink(out->RecordingID)->Stats().Sha256);
  EXPECT_EQ(StateOf(c.ID), call::State::OnHold);
}

// Each case fails at a different check or for a different caller, and the exact text shows which
// check refused it.
TEST_F(RecordingTest, StartRefusals) {
  auto ringing = Incoming();
  auto est = Outgoing();
  // Established but without a session: it passes the state check and fails at the media lookup.
  auto noMedia = Outgoing(call::State::Established, false);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string id;
    bool system;
    // Null when the error wraps no sentinel and only the text can be compared.
    const base::Sentinel* sentinel;
    std::string text;
  } cases[] = {
      {"ringing", [] {}, ringing.ID.String(), false, &call::ErrInvalidState,
       "record: call: invalid state (state=incomingRinging)"},
      {"unknown", [] {}, ts::TestULID(999), false, &callreg::ErrCallNotRegistered, "callreg: unknown call"},
      {"bad id", [] {}, "nope", false, &ErrInvalidInput, "vorsa: invalid input: call id"},
      {"no media", [] {}, noMedia.ID.String(), false, &ErrCallNotFound,
       "record: call " + noMedia.ID.String() + " not found"},
      {"never (user)", [&] { SetPolicy("never"); }, est.ID.String(), false, &call::ErrInvalidState,
       "record: call: invalid state: disabled by policy"},
      {"never (system)", [&] { SetPolicy("never"); }, est.ID.String(), true, &call::ErrInvalidState,
       "record: call: invalid state: disabled by policy"},
      {"no tap", [&] { d.Tap = nullptr; }, est.ID.String(), false, &ErrRecordingUnavailable,
       "recording: unavailable in this build"},
      {"no permission", [&] { d.Access = f.Access; f.Access->Deny("record"); }, est.ID.String(), false,
       &ErrPermissionDenied, "vorsa: permission denied: record"},
      {"file refused", [&] { f.RecFiles->Fail(base::Error("disk full")); }, est.ID.String(), false, nullptr,
       "record: disk full"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Undoes the "never" of an earlier case before the next one is arranged.
    SetPolicy("manual");
    tc.arrange();
    auto out = Start(call::ID(tc.id), tc.system);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Message(), tc.text);
    if (tc.sentinel) {
      EXPECT_TRUE(base::Is(out.error(), *tc.sentinel));
    }
    // Puts back what a case may have taken away. With no access port the permission gate lets a
    // start through, so the earlier denial does not reach the "file refused" case.
    d.Tap = f.Media;
    d.Access = nullptr;
  }
  EXPECT_FALSE(recordings->IsActive(est.ID));
  // None of the refusals announced a recording, not even the one that got as far as creating its
  // file.
  EXPECT_TRUE(f.Bus->Names().empty());

  // A system start skips the permission gate.
  d.Access = f.Access;
  f.Access->Deny("record");
  EXPECT_TRUE(Start(est.ID, true).has_value());
}

TEST_F(RecordingTest, SecondStartFailsAndTheFirstKeepsRunning) {
  auto c = Outgoing();
  auto first = Start(c.ID);
  ASSERT_TRUE(first.has_value());
  auto second = Start(c.ID);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "record: call: invalid state: already recording");
  EXPECT_TRUE(recordings->IsActive(c.ID));
  // One file in total: the second start was refused before it asked for a file, so there was
  // nothing to clean up.
  EXPECT_EQ(f.RecFiles->Created().size(), 1u);
  EXPECT_FALSE(f.RecFiles->Sink(first->RecordingID)->Closed());
}

TEST_F(RecordingTest, TapFailureAtStartIsPublishedButNotKept) {
  auto c = Outgoing();
  f.Media->Fail(ts::FakeMediaEngine::kStartRecording, base::Error("no mixer"));
  auto out = Start(c.ID);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "record: tap: no mixer");
  // The recording had already begun when the tap refused, so listeners see both events in this
  // order.
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:recordingStarted", "call:recordingFailed"));
  EXPECT_EQ(f.Bus->Last<recording::EventRecordingFailed>()->Reason, "no mixer");
  // The failed start returned no ID, so the sink is found through the recorder's list of created
  // files.
  EXPECT_TRUE(f.RecFiles->Sink(f.RecFiles->Created()[0])->Closed());
  EXPECT_FALSE(recordings->IsActive(c.ID));
  EXPECT_TRUE(recordings->Done().empty());
}

// Goes through the stop's refusals: nothing to stop, a mandatory recording, and no store.
TEST_F(RecordingTest, StopRules) {
  auto c = Outgoing();
  auto st = Stop(c.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "record: call: invalid state: no active recording");

  // "always": the user cannot stop it, the system (call end, watchdog) can.
  SetPolicy("always");
  // This start is made by the system, as a mandatory recording would be.
  d.autoRecordIfPolicy(c.ID);
  ASSERT_TRUE(recordings->IsActive(c.ID));
  st = Stop(c.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrPermissionDenied));
  EXPECT_EQ(st.error().Message(), "vorsa: permission denied: a mandatory recording cannot be stopped");
  // The refusal comes before the recording is taken out of the store, so it still runs and the
  // system stop below finds it.
  EXPECT_TRUE(recordings->IsActive(c.ID));
  ASSERT_TRUE(Stop(c.ID, true).has_value());
  EXPECT_FALSE(recordings->IsActive(c.ID));

  d.Recordings = nullptr;
  // Without a store even a system stop is refused, as that check comes before the system flag is
  // looked at.
  st = Stop(c.ID, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRecordingUnavailable));
}

// The caller gets the error with its "record: close:" prefix, while the event carries the bare
// reason. The recording is listed as done all the same, so that a damaged file is not lost from
// the records.
TEST_F(RecordingTest, CloseFailureMarksTheRecordingFailedAndKeepsIt) {
  auto c = Outgoing();
  auto out = Start(c.ID);
  ASSERT_TRUE(out.has_value());
  f.RecFiles->Sink(out->RecordingID)->FailClose(base::Error("fsync: input/output error"));
  auto st = Stop(c.ID);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "record: close: fsync: input/output error");
  EXPECT_EQ(f.Bus->Last<recording::EventRecordingFailed>()->Reason, "fsync: input/output error");
  auto done = recordings->Done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Failed());
}

TEST_F(RecordingTest, AutoRecordOnlyWithModeAlways) {
  auto c = Outgoing();
  SetPolicy("manual");
  d.autoRecordIfPolicy(c.ID);
  EXPECT_FALSE(recordings->IsActive(c.ID));
  SetPolicy("always");
  d.autoRecordIfPolicy(c.ID);
  EXPECT_TRUE(recordings->IsActive(c.ID));
  d.autoRecordIfPolicy(c.ID);  // already recording: nothing more
  EXPECT_EQ(f.RecFiles->Created().size(), 1u);
  // The repeated call above returned early; had it gone on to a second start, that would have been
  // refused and logged here.
  EXPECT_TRUE(f.LogRecords.WithMessage("recording: auto-start failed").empty());
  // A call that is not up yet: logged, not started.
  auto ringing = Incoming();
  d.autoRecordIfPolicy(ringing.ID);
  EXPECT_EQ(f.LogRecords.WithMessage("recording: auto-start failed").size(), 1u);
}

TEST_F(RecordingTest, NoticeBeeps) {
  // The three counts are totals so far, not beeps per step. With 30 seconds the beeps fall at 0,
  // 30 and 60, which makes 3 after 65 seconds; in the "off" case the interval is set but has no
  // effect.
  struct Case {
    const char* name;
    bool beep;
    int interval;
    int afterStart, after65s, afterStopAnd60s;
  } cases[] = {
      {"off", false, 30, 0, 0, 0},
      {"once", true, 0, 1, 1, 1},
      {"every 30 s", true, 30, 1, 3, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetPolicy("manual", tc.beep, tc.interval);
    auto c = Outgoing();
    ASSERT_TRUE(Start(c.ID).has_value());
    EXPECT_EQ(Beeps(c), tc.afterStart);
    f.Scheduler->Advance(seconds(65));
    EXPECT_EQ(Beeps(c), tc.after65s);
    ASSERT_TRUE(Stop(c.ID).has_value());
    // Runs past the 90 second mark, where the next beep was due: its timer finds the recording
    // gone and neither beeps nor arms another.
    f.Scheduler->Advance(seconds(60));
    EXPECT_EQ(Beeps(c), tc.afterStopAnd60s);
  }
  // Without a policy store: one beep.
  d.Policies = nullptr;
  auto c = Outgoing();
  ASSERT_TRUE(Start(c.ID).has_value());
  f.Scheduler->Advance(seconds(65));
  EXPECT_EQ(Beeps(c), 1);
}

TEST_F(RecordingTest, FailingSinkIsSealedWithinTwoSecondsAndTheCallGoesOn) {
  auto c = Outgoing();
  auto out = Start(c.ID);
  ASSERT_TRUE(out.has_value());
  // The first check finds no error and arms the next one, which the second half of the test relies
  // on.
  f.Scheduler->Advance(seconds(2));  // healthy: still recording
  EXPECT_TRUE(recordings->IsActive(c.ID));

  f.RecFiles->Sink(out->RecordingID)->FailWrites(base::Error("write: no space left on device"));
  // The write fails inside the sink and nobody is told; the check two seconds later has to find
  // it.
  TapWrites(c, {9});
  f.Scheduler->Advance(seconds(2));

  EXPECT_FALSE(recordings->IsActive(c.ID));
  EXPECT_EQ(f.LogRecords.WithMessage("recording: sink failing -- sealing, call continues").size(), 1u);
  // Whether sealing ends as stopped or failed depends on how the sink closes, so the test asks for
  // exactly one of the two.
  EXPECT_EQ(f.Bus->Count("call:recordingStopped") + f.Bus->Count("call:recordingFailed"), 1u);
  EXPECT_EQ(recordings->Done().size(), 1u);
  EXPECT_EQ(StateOf(c.ID), call::State::Established);
  // No BYE went out: a lost recording must not cost the user the call.
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kBye), 0u);
  // The chain has ended with the recording.
  f.Scheduler->Advance(seconds(10));
  // No timer is left, so neither chain goes on arming itself after the recording has ended.
  EXPECT_EQ(f.Scheduler->Pending(), 0u);
}

// Both recordings belong to the same call, so only the recording ID can tell their chains apart.
TEST_F(RecordingTest, ChainsOfAStoppedRecordingLeaveTheNextOneAlone) {
  SetPolicy("manual", true, 30);
  auto c = Outgoing();
  auto first = Start(c.ID);
  ASSERT_TRUE(first.has_value());
  // The first sink fails, but the recording is stopped and a new one started
  // before its watchdog looks.
  f.RecFiles->Sink(first->RecordingID)->FailWrites(base::Error("write: no space left on device"));
  TapWrites(c, {9});
  ASSERT_TRUE(Stop(c.ID).has_value());
  auto second = Start(c.ID);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Beeps(c), 2);  // one at each start

  // Passes both old timers. At 2 seconds the first watchdog sees another ID and ends without
  // looking at its failed sink; at 30 seconds the first beep chain ends and the second beeps, 2 +
  // 1 = 3. Chains that checked the call alone would beep a fourth time and seal the new recording.
  f.Scheduler->Advance(seconds(31));
  EXPECT_EQ(Beeps(c), 3);  // one chain beeps, not two
  EXPECT_TRUE(recordings->IsActive(c.ID));
  EXPECT_TRUE(f.LogRecords.WithMessage("recording: sink failing -- sealing, call continues").empty());
  ASSERT_TRUE(Stop(c.ID).has_value());
}

// Pins that mode names are case-sensitive, that an empty one means manual, and that numbers out of
// range are refused.
TEST_F(RecordingTest, SetRecordingPolicy) {
  struct Case {
    const char* name;
    SetRecordingPolicyInput in;
    bool ok;
    recording::RecordingMode mode;
  } cases[] = {
      {"empty is manual", {"", true, 10, 30}, true, recording::RecordingMode::Manual},
      {"always", {"always", false, 0, 0}, true, recording::RecordingMode::Always},
      {"unknown mode", {"sometimes", false, 0, 0}, false, {}},
      {"upper case", {"Always", false, 0, 0}, false, {}},
      {"interval too long", {"manual", true, 3601, 0}, false, {}},
      {"negative retention", {"manual", true, 0, -1}, false, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // "Never" is a mode that no case asks for, so finding it afterwards proves that refused input
    // changed nothing, and finding another proves that the input was stored.
    policies->SetRecording(*recording::NewRecordingPolicy(recording::RecordingMode::Never, false, 0, 0));
    auto st = SetRecordingPolicy{d}.Execute(kBg, tc.in);
    EXPECT_EQ(st.has_value(), tc.ok);
    if (tc.ok) {
      auto p = policies->Recording();
      EXPECT_EQ(p.Mode(), tc.mode);
      EXPECT_EQ(p.Beep(), tc.in.Beep);
      EXPECT_EQ(p.BeepIntervalSeconds(), tc.in.BeepIntervalSec);
      EXPECT_EQ(p.RetentionDays(), tc.in.RetentionDays);
    } else {
      EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput)) << st.error().Message();
      EXPECT_EQ(policies->Recording().Mode(), recording::RecordingMode::Never);
    }
  }
  // Accepted and refused changes alike publish nothing.
  EXPECT_TRUE(f.Bus->Names().empty());
  d.Policies = nullptr;
  // The input is valid, so the refusal can come only from the missing store.
  auto st = SetRecordingPolicy{d}.Execute(kBg, {"manual", false, 0, 0});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRecordingUnavailable));
}

}  // namespace
}  // namespace tovu::usecase
