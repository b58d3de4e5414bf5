/*
 * Checks the policy use cases and the store behind them. A table runs one change per row on a
 * fresh store and compares the event and the log line, or for a refused input the error and the
 * untouched store. Further tests cover the event as a full set, a missing store, edits from
 * several threads, and the seeding of a store from saved preferences. The small builder functions
 * bind a use case to its input and take the Deps later, when the row is run.
 */
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/policy_store.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace ts = testsupport;

// Wires just the clock, bus, log and policy store; the use cases tested here need no more of Deps.
class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() {
    d.Clock = f.Clock;
    d.Bus = f.Bus;
    d.Log = f.Log();
    // The store exists already: its member initializer runs before this constructor body.
    d.Policies = store;
  }

  std::shared_ptr<const call::EventCallPolicyChanged> Last() const {
    return f.Bus->Last<call::EventCallPolicyChanged>();
  }

  ts::PortFakes f;
  std::shared_ptr<PolicyStore> store = std::make_shared<PolicyStore>();
  Deps d;
};

using PolicyRun = std::function<base::Status(const Deps&)>;

// The input is captured by value, since the returned function outlives the arguments. Deps comes
// in at run time, so the builder does not depend on the store in use.
PolicyRun Dnd(std::string mode) {
  return [=](const Deps& d) { return SetDnd{d}.Execute(Context::Background(), {mode}); };
}
PolicyRun AutoAnswer(bool on, int secs) {
  return [=](const Deps& d) { return SetAutoAnswer{d}.Execute(Context::Background(), {on, secs}); };
}
PolicyRun Intercom(bool on, std::vector<std::string> domains, bool mute) {
  return [=](const Deps& d) { return SetIntercom{d}.Execute(Context::Background(), {on, domains, mute}); };
}
PolicyRun Forward(std::string always, std::string busy, std::string noAnswer, int secs) {
  return [=](const Deps& d) {
    return SetForwardRules{d}.Execute(Context::Background(), {always, busy, noAnswer, secs});
  };
}
PolicyRun Block(std::string p) {
  return [=](const Deps& d) { return BlockNumber{d}.Execute(Context::Background(), {p}); };
}
PolicyRun Unblock(std::string p) {
  return [=](const Deps& d) { return UnblockNumber{d}.Execute(Context::Background(), {p}); };
}

// One change and its outcome. Rows with an error text leave check and logMsg null, as neither is
// used for them.
struct PolicyCase {
  const char* name;
  PolicyRun run;
  const char* err;  // "" = success
  std::function<void(const call::EventCallPolicyChanged&)> check;
  const char* logMsg;
};

TEST_F(PolicyTest, UseCaseTable) {
  using E = call::EventCallPolicyChanged;
  const PolicyCase cases[] = {
      {"dnd reject486", Dnd("reject486"), "", [](const E& e) { EXPECT_EQ(e.Dnd, "reject486"); }, "dnd policy set"},
      {"dnd capital Off", Dnd("Off"), "vorsa: invalid input: call: unknown dnd mode \"Off\"", nullptr, nullptr},
      {"auto answer off ignores delay", AutoAnswer(false, 500), "",
       [](const E& e) {
         // 500 seconds would be out of range if switched on; switched off, the delay is dropped
         // and reads 0.
         EXPECT_FALSE(e.AutoAnswer);
         EXPECT_EQ(e.AutoAnswerAfterSecs, 0);
       },
       "auto-answer policy set"},
      {"auto answer 60", AutoAnswer(true, 60), "",
       [](const E& e) {
         // 60 is the highest delay accepted; the next row shows 61 refused.
         EXPECT_TRUE(e.AutoAnswer);
         EXPECT_EQ(e.AutoAnswerAfterSecs, 60);
       },
       "auto-answer policy set"},
      {"auto answer 61", AutoAnswer(true, 61), "vorsa: invalid input: call: auto-answer delay 1m1s out of range [0s, 1m0s]",
       nullptr, nullptr},
      {"intercom off clears", Intercom(false, {"a.example"}, true), "",
       [](const E& e) {
         // The domain and the mute flag were given, but switching off clears them.
         EXPECT_FALSE(e.Intercom);
         EXPECT_THAT(e.IntercomDomains, IsEmpty());
         EXPECT_FALSE(e.IntercomMuteMic);
       },
       "intercom policy set"},
      {"intercom normalised", Intercom(true, {" Example.COM ", "*.corp", "example.com"}, true), "",
       [](const E& e) {
         EXPECT_TRUE(e.Intercom);
         // Blanks are trimmed and letters lowered, which makes the third entry a duplicate of the
         // first, so two of three remain in their order.
         EXPECT_THAT(e.IntercomDomains, ElementsAre("example.com", "*.corp"));
         EXPECT_TRUE(e.IntercomMuteMic);
       },
       "intercom policy set"},
      {"intercom blanks only", Intercom(true, {" ", ""}, false),
       "vorsa: invalid input: call: intercom requires at least one trusted domain", nullptr, nullptr},
      {"forward no-answer timeout 0 is 20s", Forward(" 100 ", "", "200", 0), "",
       [](const E& e) {
         // The target is trimmed from " 100 ", and the timeout of 0 becomes 20 seconds.
         EXPECT_EQ(e.FwdAlways, "100");
         EXPECT_EQ(e.FwdNoAnswer, "200");
         EXPECT_EQ(e.FwdNoAnswerSecs, 20);
       },
       "forward rules set"},
      {"forward timeout 4", Forward("", "", "200", 4),
       "vorsa: invalid input: call: no-answer timeout 4s out of range [5s, 2m0s]", nullptr, nullptr},
      {"forward timeout 121", Forward("", "", "200", 121),
       "vorsa: invalid input: call: no-answer timeout 2m1s out of range [5s, 2m0s]", nullptr, nullptr},
      {"forward timeout 4 without target", Forward("", "300", "", 4), "",
       [](const E& e) { EXPECT_EQ(e.FwdBusy, "300"); }, "forward rules set"},
      {"block trims", Block("  1234 "), "", [](const E& e) { EXPECT_THAT(e.Blocked, ElementsAre("1234")); },
       "number blocked"},
      {"block blank", Block("   "), "vorsa: invalid input: call: empty blocked pattern", nullptr, nullptr},
  };
  for (const PolicyCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh store per row keeps one row's policy out of the next. d holds its own pointer, so it
    // has to be set again as well.
    store = std::make_shared<PolicyStore>();
    d.Policies = store;
    f.Bus->Clear();
    f.LogRecords.Clear();
    // Taken before the run, so a refused row can prove that none of the five policies moved.
    const PolicySnapshot before = store->Snapshot();

    const base::Status st = tc.run(d);

    if (std::string_view(tc.err).empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      // Exactly one event per successful change, stamped with the fixture's clock.
      ASSERT_EQ(f.Bus->Count("call:policyChanged"), 1u);
      EXPECT_EQ(Last()->At, f.Clock->Now());
      tc.check(*Last());
      EXPECT_EQ(f.LogRecords.WithMessage(tc.logMsg).size(), 1u);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), tc.err);
      EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput));
      EXPECT_EQ(f.Bus->Count("call:policyChanged"), 0u);
      const PolicySnapshot after = store->Snapshot();
      EXPECT_TRUE(after.Dnd == before.Dnd && after.AutoAnswer == before.AutoAnswer &&
                  after.Intercom == before.Intercom && after.Blocked == before.Blocked &&
                  after.Forward == before.Forward);
    }
  }
}

// Each run adds to the same store, so the last event must still show the settings made by the
// first ones.
TEST_F(PolicyTest, EveryChangePublishesTheWholeSet) {
  ASSERT_TRUE(Dnd("decline603")(d));
  ASSERT_TRUE(Forward("", "busy@x", "", 0)(d));
  ASSERT_TRUE(Block("1234")(d));
  // A duplicate block and an absent unblock change nothing but still announce.
  ASSERT_TRUE(Block("1234")(d));
  EXPECT_THAT(Last()->Blocked, ElementsAre("1234"));
  ASSERT_TRUE(Unblock("999")(d));
  EXPECT_THAT(Last()->Blocked, ElementsAre("1234"));
  ASSERT_TRUE(Unblock(" 1234 ")(d));

  // One for dnd, one for forwarding, two blocks and two unblocks make six.
  EXPECT_EQ(f.Bus->Count("call:policyChanged"), 6u);
  auto last = Last();
  EXPECT_THAT(last->Blocked, IsEmpty());
  EXPECT_EQ(last->Dnd, "decline603");
  EXPECT_EQ(last->FwdBusy, "busy@x");
  // The timeout of 0 turns into 20 seconds even though no no-answer target is set.
  EXPECT_EQ(last->FwdNoAnswerSecs, 20);
  EXPECT_EQ(store->Snapshot().Dnd.RejectCode(), 603);
}

// The inputs are acceptable in themselves, so the error can come from the missing store alone.
TEST_F(PolicyTest, UnwiredStoreIsRefused) {
  d.Policies = nullptr;
  for (const PolicyRun& run : {Dnd("off"), AutoAnswer(false, 0), Intercom(false, {}, false), Forward("", "", "", 0),
                         Block("1"), Unblock("1")}) {
    const base::Status st = run(d);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "vorsa: invalid input: policy store not wired");
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidInput));
  }
  EXPECT_EQ(f.Bus->Count("call:policyChanged"), 0u);
}

// Block and unblock from several threads: none of the edits is lost.
TEST_F(PolicyTest, ConcurrentBlocksAreNotLost) {
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each pattern is unique, "3-17" for thread 3 and step 17, so a lost edit shows up as a
      // missing entry and not as a merged duplicate.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(Block(fmt::format("{}-{}", t, i))(d));
    });
  }
  for (auto& th : threads) th.join();
  // 6 threads with 40 patterns each must leave 240 entries.
  EXPECT_EQ(store->Snapshot().Blocked.Patterns().size(), static_cast<std::size_t>(kThreads * kEach));
}

// Before anything is set, the store answers with a manual policy that beeps; a policy set later
// replaces it as a whole.
TEST(PolicyStore, RecordingDefaultsUntilSet) {
  PolicyStore store;
  const recording::RecordingPolicy def = store.Recording();
  EXPECT_EQ(def.Mode(), recording::RecordingMode::Manual);
  EXPECT_TRUE(def.Beep());
  EXPECT_EQ(def.BeepIntervalSeconds(), 0);
  EXPECT_EQ(def.RetentionDays(), 0);

  auto never = recording::NewRecordingPolicy(recording::RecordingMode::Never, false, 0, 30);
  ASSERT_TRUE(never.has_value());
  store.SetRecording(*never);
  EXPECT_EQ(store.Recording(), *never);
}

TEST(PolicyStore, SeedingTakesValidValues) {
  shared::port::VorsaPrefs p;
  p.DndMode = "reject486";
  p.AutoAnswer = true;
  p.AutoAnswerAfterSec = 5;
  // " 1234" is trimmed, the blank entry is dropped and the second "1234" merges with the first,
  // which leaves two patterns.
  p.Blocked = {" 1234", "", "1234", "9*"};
  p.Intercom = true;
  p.IntercomDomains = {"Corp.Example"};
  p.IntercomMuteMic = true;
  p.FwdNoAnswer = "700";
  p.FwdNoAnswerSec = 30;
  p.RecordMode = "always";
  p.RecordBeep = false;
  p.RecordBeepIntervalSec = 15;
  p.RecordRetentionDays = 7;

  PolicyStore store;
  // SeedPolicies returns what it refused, so an empty result means that each value was taken.
  EXPECT_THAT(SeedPolicies(store, p), IsEmpty());
  const PolicySnapshot s = store.Snapshot();
  EXPECT_EQ(s.Dnd.RejectCode(), 486);
  EXPECT_TRUE(s.AutoAnswer.Enabled());
  EXPECT_EQ(s.AutoAnswer.After(), std::chrono::seconds(5));
  EXPECT_THAT(s.Blocked.Patterns(), ElementsAre("1234", "9*"));
  EXPECT_THAT(s.Intercom.TrustedDomains(), ElementsAre("corp.example"));
  EXPECT_TRUE(s.Intercom.MuteMic());
  EXPECT_EQ(s.Forward.NoAnswer(), "700");
  EXPECT_EQ(s.Forward.NoAnswerTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(store.Recording().Mode(), recording::RecordingMode::Always);
  EXPECT_EQ(store.Recording().BeepIntervalSeconds(), 15);
}

// A bad value must not stop the seeding: its policy keeps the default and is reported.
TEST(PolicyStore, SeedingSkipsRefusedValues) {
  shared::port::VorsaPrefs p;
  p.DndMode = "bogus";
  p.AutoAnswer = true;
  p.AutoAnswerAfterSec = 99;
  p.Intercom = true;
  p.IntercomDomains = {"  "};
  p.FwdNoAnswer = "700";
  p.FwdNoAnswerSec = 3;
  p.RecordMode = "sometimes";

  PolicyStore store;
  // One each for dnd mode, auto-answer delay, intercom domains, no-answer timeout and recording
  // mode.
  EXPECT_EQ(SeedPolicies(store, p).size(), 5u);
  const PolicySnapshot s = store.Snapshot();
  EXPECT_FALSE(s.Dnd.Active());
  EXPECT_FALSE(s.AutoAnswer.Enabled());
  EXPECT_FALSE(s.Intercom.Enabled());
  // The target "700" is fine, but the timeout of 3 seconds is below the range and the forward
  // rules are refused together.
  EXPECT_TRUE(s.Forward.NoAnswer().empty());
  EXPECT_TRUE(store.Recording().Beep());  // still the default
  EXPECT_EQ(store.Recording().Mode(), recording::RecordingMode::Manual);
}

}  // namespace
}  // namespace tovu::usecase
