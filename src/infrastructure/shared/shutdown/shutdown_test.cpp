/*
 * Runs a close plan and its step sequence against a manual clock, a recording log handler and an
 * exit callback that only notes the code, so hours pass at once and a test goes on after the
 * watchdog has fired. Helpers build a plan whose steps advance that clock and turn the log into
 * plain lines to compare. The tests then check the order of the steps, their measured times, the
 * deadlines handed to network steps, and which step the watchdog names once 8000 ms have passed
 * since Begin.
 */
#include "infrastructure/shared/shutdown/shutdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"

namespace tovu::shutdown {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordingHandler;

// One line per record: the message, then the attributes that matter here.
std::vector<std::string> Lines(const RecordingHandler& rec) {
  std::vector<std::string> out;
  for (const auto& r : rec.Records()) {
    std::string line = r.message;
    for (const auto& a : r.attrs) {
      // The measured time is left out so whole lines can be compared as text; tests that care
      // about it read the ms attribute by itself. Only the exact key is skipped: limit_ms, step_ms
      // and after_ms stay in the line.
      if (a.key != "ms") line += " " + a.key + "=" + base::LogValueText(a.value);
    }
    out.push_back(line);
  }
  return out;
}

// Declared last, seq is built after the clock, log and exit list it uses and destroyed before
// them. Its callback holds this, so a Harness has to stay where it was built.
struct Harness {
  testsupport::ManualScheduler clock;
  RecordingHandler rec;
  std::vector<int> exits;
  Sequence seq{rec.Logger(), clock, [this](int code) { exits.push_back(code); }};
};

// The close plan with every step present; each step lets `spend` of time pass.
WindowClose FullPlan(Harness& h, std::chrono::nanoseconds spend = 0ns) {
  WindowClose plan;
  // Holds the harness by reference and is copied into the plan, so the harness must outlive the
  // plan.
  auto pass = [&h, spend] { h.clock.Advance(spend); };
  plan.stop_shortcuts = pass;
  plan.stop_endpoint = [pass](const base::Context&) { pass(); };
  plan.unregister_all = [pass](const base::Context&) { pass(); };
  plan.stop_sip = pass;
  plan.checkpoint_history = [pass]() -> base::Status {
    pass();
    return {};
  };
  // Takes no time, so a full plan spends five times `spend`: the checkpoint counts, the closing of
  // the database does not.
  plan.close_history = [] {};
  return plan;
}

// The close as the program runs it: the plan, then the steps after the
// window's run loop, then Finish.
void RunWholeClose(Harness& h, const WindowClose& plan) {
  plan.Run(h.seq);
  // Run leaves "window teardown" open as a mark; this first step after it closes the mark, which
  // is why the expected logs show the teardown just before the tray icon.
  h.seq.Step("tray icon", [] {});
  h.seq.Step("media engine", [] {});
  h.seq.Finish();
}

// Pairs each start directly with its end, which holds because steps never overlap: one is done
// before the next starts.
std::vector<std::string> StartedAndDone(std::initializer_list<const char*> steps) {
  std::vector<std::string> out;
  for (const char* s : steps) {
    out.push_back(std::string("close step started step=") + s);
    out.push_back(std::string("close step done step=") + s);
  }
  return out;
}

TEST(WindowClose, NormalCloseLogsEveryStepInOrder) {
  const struct {
    const char* name;
    bool endpoint;
    bool database;
    std::vector<std::string> steps;
  } cases[] = {
      {"everything running", true, true,
       StartedAndDone({"global shortcuts", "mcp server", "sip unregister", "sip adapter", "history database",
                       "window teardown", "tray icon", "media engine"})},
      {"no agent endpoint, no database", false, false,
       StartedAndDone({"global shortcuts", "sip unregister", "sip adapter", "window teardown", "tray icon",
                       "media engine"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    WindowClose plan = FullPlan(h, 100ms);
    // A step without a function leaves no trace in the log, neither started nor done.
    if (!c.endpoint) plan.stop_endpoint = nullptr;
    // Both functions belong to the one "history database" step, so both go for it to vanish from
    // the log.
    if (!c.database) plan.checkpoint_history = nullptr, plan.close_history = nullptr;
    RunWholeClose(h, plan);
    std::vector<std::string> want{"close started limit_ms=8000"};
    want.insert(want.end(), c.steps.begin(), c.steps.end());
    want.push_back("close done");
    EXPECT_EQ(Lines(h.rec), want);
    EXPECT_TRUE(h.exits.empty());
    EXPECT_EQ(h.clock.Pending(), 0u) << "the watchdog is stopped";
    // Goes far past the 8 s limit: a timer left behind by Finish would add an exit code here.
    h.clock.Advance(1h);
    EXPECT_TRUE(h.exits.empty());
  }
}

TEST(WindowClose, StepsMeasureTheirTimeAndTheCloseItsWhole) {
  Harness h;
  RunWholeClose(h, FullPlan(h, 1234567ns));
  const auto done = h.rec.WithMessage("close step done");
  ASSERT_EQ(done.size(), 8u);
  EXPECT_EQ(RecordingHandler::AttrText(done[0], "ms"), "1.234");  // cut to whole microseconds
  EXPECT_EQ(RecordingHandler::AttrText(done[5], "step"), "window teardown");
  // Index 5 is the mark between the five timed steps and the tray icon; the clock stands still
  // while it is open.
  EXPECT_EQ(RecordingHandler::AttrText(done[5], "ms"), "0");
  const auto closed = h.rec.WithMessage("close done");
  ASSERT_EQ(closed.size(), 1u);
  // The total is cut once, not summed from cut values: 5 x 1.234567 is 6.172835, giving 6.172,
  // while 5 x 1.234 would give 6.170.
  EXPECT_EQ(RecordingHandler::AttrText(closed[0], "ms"), "6.172");  // five steps of 1.234567 ms
}

TEST(WindowClose, NetworkStepsGetTheirDeadlines) {
  Harness h;
  WindowClose plan = FullPlan(h);
  std::vector<std::chrono::nanoseconds> left;
  auto note = [&](const base::Context& ctx) {
    // A failed ASSERT leaves only this lambda, so the size check after Run is what stops the test
    // before it indexes left.
    ASSERT_TRUE(ctx.Deadline());
    left.push_back(*ctx.Deadline() - base::Context::Clock::now());
  };
  plan.stop_endpoint = note;
  plan.unregister_all = note;
  plan.Run(h.seq);
  ASSERT_EQ(left.size(), 2u);
  // Deadlines are measured on the context's own clock, not the manual one, so some time has
  // already passed: the upper bound is the full allowance, and the lower one leaves a second of
  // slack.
  EXPECT_GT(left[0], 1s);
  EXPECT_LE(left[0], 2s);
  EXPECT_GT(left[1], 2s);
  EXPECT_LE(left[1], 3s);
}

TEST(WindowClose, AFailedCheckpointIsLoggedAndTheDatabaseClosedAnyway) {
  Harness h;
  WindowClose plan = FullPlan(h);
  bool closed = false;
  plan.checkpoint_history = [] { return base::Status(base::Fail(base::Error("database is locked"))); };
  plan.close_history = [&] { closed = true; };
  plan.Run(h.seq);
  EXPECT_TRUE(closed);
  const auto warned = h.rec.WithMessage("persistence: wal checkpoint failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::Level::Warn);
  EXPECT_EQ(RecordingHandler::AttrText(warned[0], "err"), "database is locked");
  // The failure costs a warning only; the step still ends with its done record.
  EXPECT_THAT(Lines(h.rec), ::testing::Contains("close step done step=history database"));
}

// Where the watchdog catches the close: each case drives a sequence and
// lets the clock run past the limit at some point.
TEST(Watchdog, EdgeCases) {
  const struct {
    const char* name;
    std::function<void(Harness&)> drive;
    std::string error;  // the watchdog's record, "" when it must not fire
  } cases[] = {
      {"a step that never returns",
       [](Harness& h) {
         // Shortcuts and endpoint take 1.5 s each, so the unregister starts at 3 s and has run 5 s
         // when the limit strikes at 8 s.
         WindowClose plan = FullPlan(h, 1500ms);
         plan.unregister_all = [&h](const base::Context&) { h.clock.Advance(1h); };  // hangs
         plan.Run(h.seq);
       },
       "close: the watchdog ends the process step=sip unregister step_ms=5000 after_ms=8000"},
      {"between two steps",
       [](Harness& h) {
         h.seq.Begin();
         h.seq.Step("global shortcuts", [&h] { h.clock.Advance(2s); });
         // The step ended at 2 s, so the limit falls 6 s into this wait with no step open, and
         // step_ms is 0.
         h.clock.Advance(7s);
       },
       "close: the watchdog ends the process step=between steps step_ms=0 after_ms=8000"},
      {"during the window's teardown",
       [](Harness& h) {
         // Five steps of 1 s open the teardown mark at 5 s; at 8 s it has been open for 3 s.
         FullPlan(h, 1s).Run(h.seq);
         h.clock.Advance(10s);
       },
       "close: the watchdog ends the process step=window teardown step_ms=3000 after_ms=8000"},
      {"Begin twice arms one watchdog",
       [](Harness& h) {
         h.seq.Begin();
         h.clock.Advance(3s);
         h.seq.Begin();
         // A second timer would show here, and again below as a second exit code and error record.
         EXPECT_EQ(h.clock.Pending(), 1u);
         h.clock.Advance(20s);
       },
       "close: the watchdog ends the process step=between steps step_ms=0 after_ms=8000"},
      {"Finish in time stops it",
       [](Harness& h) {
         h.seq.Begin();
         // Ends 100 ms short of the limit, so Finish still comes in time.
         h.seq.Step("sip adapter", [&h] { h.clock.Advance(7900ms); });
         h.seq.Finish();
         h.clock.Advance(1h);
       },
       ""},
      {"without Begin there is none",
       [](Harness& h) {
         h.seq.Step("tray icon", [&h] { h.clock.Advance(1h); });
         h.seq.Finish();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.drive(h);
    const auto lines = Lines(h.rec);
    const auto errors = h.rec.WithMessage("close: the watchdog ends the process");
    if (c.error.empty()) {
      EXPECT_TRUE(h.exits.empty());
      EXPECT_TRUE(errors.empty());
      continue;
    }
    EXPECT_EQ(h.exits, std::vector<int>{3});
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, base::Level::Error);
    // Looks for the one line instead of comparing the whole log, since the case may log further
    // steps after the recorded exit.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.error), 1) << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "close started limit_ms=8000"), 1);
  }
}

TEST(Sequence, FinishClosesAMarkFirstAndLogsOnlyAfterBegin) {
  const struct {
    const char* name;
    bool begin;
    std::vector<std::string> want;
  } cases[] = {
      {"after Begin", true,
       {"close started limit_ms=8000", "close step started step=window teardown", "close step done step=window teardown",
        "close done"}},
      {"without Begin", false, {"close step started step=window teardown", "close step done step=window teardown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.begin) h.seq.Begin();
    h.seq.Mark("window teardown");
    h.clock.Advance(250ms);
    h.seq.Finish();
    // Finishing again must add neither a second done record for the mark nor a second "close
    // done".
    h.seq.Finish();
    h.seq.Begin();  // after Finish: nothing
    EXPECT_EQ(Lines(h.rec), c.want);
    const auto done = h.rec.WithMessage("close step done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(RecordingHandler::AttrText(done[0], "ms"), "250");
  }
}

TEST(Sequence, AStepClosesTheOpenMark) {
  Harness h;
  h.seq.Mark("window teardown");
  // A new mark closes the one before it, just as a step does; with no Begin, the log holds step
  // records alone.
  h.seq.Mark("other");
  h.seq.Step("tray icon", [] {});
  EXPECT_EQ(Lines(h.rec),
            (std::vector<std::string>{"close step started step=window teardown", "close step done step=window teardown",
                                      "close step started step=other", "close step done step=other",
                                      "close step started step=tray icon", "close step done step=tray icon"}));
}

}  // namespace
}  // namespace tovu::shutdown
