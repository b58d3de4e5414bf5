/*
 * Runs the teardown on calls placed straight into the registry and reads the results back from the
 * port fakes. The Deps under test and the assertions share one registry, so its length shows
 * whether a call was forgotten. The tests pin the order of effects, a single history entry and
 * "call:ended" per call even under racing threads, when the ringer may stop, and teardown with
 * optional ports unset.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using testing::DepsFixture;
namespace ts = testsupport;

class Terminate : public DepsFixture {};

TEST_F(Terminate, OrderOfEffects) {
  auto t = Outgoing(call::State::Established);
  const std::string rec = StartRecording(t);
  registry->NoteQuality(t.ID, 4.2, 3, 40, 0.5);
  bool registeredAtEnd = false;
  // Sampled inside the handler because the call is gone once terminate returns. TakeMedia has run
  // by then, so has_value() shows that the call is still registered, not that its session is open.
  f.Bus->Subscribe("call:ended", [&](const shared::EventPtr&) { registeredAtEnd = registry->Media(t.ID).has_value(); });
  // ElementsAre needs an exact match, so whatever the setup journaled has to go first.
  f.Journal->Clear();

  d.terminate(t.ID, call::TerminationCause(call::CauseKind::Normal, 0));

  const auto entries = f.History->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(f.Journal->Entries(),
              ElementsAre("ring: stop", "tone: stop", "media: StopRecording " + t.Media,
                          "recsink: close /recordings/" + rec + ".wav", "bus: call:recordingStopped",
                          "recrepo: save " + rec, "media: Close " + t.Media, "bus: call:qualityDetail",
                          "history: append " + entries[0].ID(), "bus: call:ended"));
  EXPECT_TRUE(registeredAtEnd);  // published before the registry forgets the call
  EXPECT_EQ(registry->Len(), 0);
  EXPECT_EQ(entries[0].Result(), history::Result::Answered);
  EXPECT_EQ(f.UoW->Commits(), 1);
  EXPECT_TRUE(f.Sip->Requests().empty());  // nothing goes to the peer
  EXPECT_EQ(recordings->Done().size(), 1u);
}

TEST_F(Terminate, AlreadyTerminatedCallKeepsItsCauseAndStillLogsOnce) {
  auto t = Outgoing(call::State::Established);
  const call::Time now = d.now();
  ASSERT_TRUE(registry->With(t.ID, [&](call::Call& c) {
    return c.Terminate(call::TerminationCause(call::CauseKind::Busy, 0), now);
  }));
  // terminate skips its own c.Terminate here, yet publishDrained still sends the event the Busy
  // termination left queued. That gives one "call:ended", carrying Busy rather than Normal.
  d.terminate(t.ID, call::TerminationCause(call::CauseKind::Normal, 0));
  EXPECT_EQ(f.Bus->Count("call:ended"), 1u);
  EXPECT_EQ(f.Bus->Last<call::EventCallEnded>()->Cause.Kind(), call::CauseKind::Busy);
  EXPECT_TRUE(f.Media->Session(t.Media)->Closed);
  EXPECT_EQ(f.History->Entries().size(), 1u);
  EXPECT_EQ(registry->Len(), 0);

  // A second teardown of the same call finds nothing left to do.
  d.terminate(t.ID, call::TerminationCause(call::CauseKind::Normal, 0));
  EXPECT_EQ(f.History->Entries().size(), 1u);
  EXPECT_EQ(f.Bus->Count("call:ended"), 1u);
}

// Three threads walk the same 20 calls, two running the whole teardown and one only the log step.
// ClaimLogEntry admits one of them per call, so 20 entries result instead of up to 60.
TEST_F(Terminate, RacingTeardownsWriteOneCallLogEntry) {
  constexpr int kCalls = 20;
  std::vector<TestCall> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(Outgoing(call::State::Established));
  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      for (const TestCall& t : calls) {
        if (w == 2) {
          d.logTerminatedOnce(t.ID, call::TerminationCause(call::CauseKind::NetworkError, 0));
        } else {
          d.terminate(t.ID, call::TerminationCause(call::CauseKind::Normal, 0));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(f.History->Entries().size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(f.Bus->Count("call:ended"), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(registry->Len(), 0);
}

TEST_F(Terminate, EndingOneCallDoesNotSilenceAnotherThatRings) {
  auto first = Incoming();
  auto second = Incoming();
  auto out = Outgoing(call::State::Established);
  d.terminate(first.ID, call::TerminationCause(call::CauseKind::Declined, 0));
  // The second call still rings, so the shared ringer must go on. The tone has no such condition
  // and stops at once.
  EXPECT_EQ(f.Ring->Stops(), 0);
  EXPECT_EQ(f.Tones->Log(), std::vector<std::string>{"stop"});
  d.terminate(out.ID, call::TerminationCause(call::CauseKind::Normal, 0));
  EXPECT_EQ(f.Ring->Stops(), 0);
  d.terminate(second.ID, call::TerminationCause(call::CauseKind::Declined, 0));
  EXPECT_EQ(f.Ring->Stops(), 1);

  // Answering follows the same rule.
  auto a = Incoming();
  auto b = Incoming();
  d.stopRingFor(a.ID);
  // b still rings, so the count stays at 1. Once b is removed, a itself does not hold the ringer
  // on although it is still registered, and the count becomes 2.
  EXPECT_EQ(f.Ring->Stops(), 1);
  registry->Remove(b.ID);
  d.stopRingFor(a.ID);
  EXPECT_EQ(f.Ring->Stops(), 2);
}

TEST_F(Terminate, WithoutOptionalPortsStillEndsTheCall) {
  auto t = Outgoing(call::State::Established);
  // Only the pointers in d are cleared; f keeps its fakes, which is why f.History can still be
  // read below and must be empty.
  d.Ring = nullptr;
  d.Tones = nullptr;
  d.Recordings = nullptr;
  d.History = nullptr;
  d.UoW = nullptr;
  d.terminate(t.ID, call::TerminationCause(call::CauseKind::Normal, 0));
  EXPECT_EQ(registry->Len(), 0);
  EXPECT_EQ(f.Bus->Count("call:ended"), 1u);
  EXPECT_TRUE(f.History->Entries().empty());
}

}  // namespace
}  // namespace tovu::usecase
