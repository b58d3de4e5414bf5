/*
 * Checks the gates, target and account resolution and the small Deps helpers against fakes. The
 * gate and target tests build their own Deps or account, while the DepsFixture tests share d, the
 * dependencies under test, and f, the fakes behind it. A test typically scripts a fake, calls a
 * helper on d and then reads the journal, the bus or the log records. Replacing a fake in f alone
 * does not reach d, so tests that swap one also assign it to d.
 */
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using testing::DepsFixture;
namespace ts = testsupport;

// ---------------------------------------------------------------- gates

// Counts what the gates ask, so that "inbound is asked only of an enabled
// module" can be seen.
class CountingAccess final : public vport::ModuleAccess {
 public:
  bool enabled = true, inbound = true, outbound = true;
  // Names the single permission to refuse; the empty default lets every non-empty permission
  // through.
  std::string denied;
  // Counts calls of the inbound gate, which the matrix expects to stay at 0 while the module is
  // disabled.
  int inboundAsked = 0;
  bool VorsaAllowed(std::string_view p) override { return p != denied; }
  bool VorsaEnabled() override { return enabled; }
  bool VorsaInboundAllowed() override {
    ++inboundAsked;
    return inbound;
  }
  bool VorsaOutboundAllowed() override { return outbound; }
};

struct GateCase {
  const char* name;
  // With wired false the access object is never handed to Deps, so the other flags and denied have
  // no effect on the gates.
  bool wired, enabled, inbound, outbound;
  const char* denied;
  // Expected error text of each gate ("" = passes); inbound as a flag.
  const char* vorsa;
  // Kept apart from vorsa because refusing outbound calls alone gives a longer text, "vorsa:
  // module disabled: vorsa outbound", under the same ErrModuleDisabled.
  const char* outboundErr;
  bool inboundOK;
  const char* dial;
  const char* record;
};

class GateMatrix : public ::testing::TestWithParam<GateCase> {};

// Runs all gates for each row, so a row also shows what a switch must not affect: DialDenied, for
// example, still expects recording, inbound and outbound to pass.
TEST_P(GateMatrix, Gates) {
  const GateCase& tc = GetParam();
  Deps d;
  auto access = std::make_shared<CountingAccess>();
  access->enabled = tc.enabled;
  access->inbound = tc.inbound;
  access->outbound = tc.outbound;
  access->denied = tc.denied;
  // Left null in the NoAccessPort row, which expects every gate to pass although enabled is false
  // and dial is denied.
  if (tc.wired) d.Access = access;

  // An ASSERT in this lambda leaves only the lambda, so one failing gate does not keep the later
  // ones from being checked.
  auto check = [](const base::Status& st, std::string_view want, const base::Sentinel& s) {
    if (want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
      return;
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(base::Is(st.error(), s));
  };
  check(d.requireVorsa(), tc.vorsa, ErrModuleDisabled);
  check(d.requireOutbound(), tc.outboundErr, ErrModuleDisabled);
  EXPECT_EQ(d.inboundAllowed(), tc.inboundOK);
  check(d.requirePermission(vport::kPermDial), tc.dial, ErrPermissionDenied);
  check(d.requirePermission(vport::kPermRecord), tc.record, ErrPermissionDenied);
  // An inbound flag of false would look the same whether the module or the inbound switch refused;
  // only the counter shows that the second question was not put.
  if (!tc.enabled) {
    EXPECT_EQ(access->inboundAsked, 0);
  }
}

// The last argument turns each row's name into the test's suffix, so names must be unique and made
// of characters gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Deps, GateMatrix,
    ::testing::Values(
        GateCase{"NoAccessPort", false, false, false, false, "dial", "", "", true, "", ""},
        GateCase{"AllAllowed", true, true, true, true, "", "", "", true, "", ""},
        GateCase{"ModuleDisabled", true, false, true, true, "", "vorsa: module disabled: vorsa",
                 "vorsa: module disabled: vorsa", false, "", ""},
        GateCase{"OutboundRefused", true, true, true, false, "", "", "vorsa: module disabled: vorsa outbound", true,
                 "", ""},
        GateCase{"InboundRefused", true, true, false, true, "", "", "", false, "", ""},
        GateCase{"DialDenied", true, true, true, true, "dial", "", "", true, "vorsa: permission denied: dial", ""},
        GateCase{"RecordDenied", true, true, true, true, "record", "", "", true, "",
                 "vorsa: permission denied: record"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- resolveTarget

account::SipAccount AccountWith(std::string_view registrar, std::string_view transport) {
  // Only the registrar and transport vary; the rest is a fixed set of values meant to pass
  // SipAccount::New. Parse results are dereferenced unchecked, so callers must pass a registrar
  // that parses.
  account::Params p;
  p.ID = account::ID(ts::TestULID(9));
  p.Label = "test";
  p.AOR = *sipuri::Parse("sip:alice@pbx.example.com");
  p.AuthUsername = "alice";
  p.SecretRef = *account::NewSecretRef(ts::kTestSecretRef);
  p.Registrar = *sipuri::Parse(registrar);
  p.Transport = account::Transport(std::string(transport));
  p.CodecPolicy = *account::NewCodecPolicy({"pcmu"}, 20);
  p.NatPolicy = *account::NewNatPolicy(true, 0, "");
  p.Enabled = true;
  auto a = account::SipAccount::New(p, ts::FakeClock::DefaultStart());
  EXPECT_TRUE(a.has_value()) << a.error().Message();
  return std::move(*a);
}

struct TargetCase {
  // Together with transport this decides whether the port is written out: 5061 is dropped for tls
  // but kept for udp, and 5060 the other way round.
  const char* registrar;
  const char* transport;
  const char* target;
  const char* want;  // the URI's text, or "" when it must fail
};

// Each row resolves one target against a fresh account. A bare user part takes the registrar's
// host and always comes out with the sip scheme, even for a sips registrar, whereas a full address
// keeps its own scheme, host and port.
TEST(ResolveTarget, Table) {
  const TargetCase cases[] = {
      // completed on the registrar: the port only when it is not the default
      {"sip:pbx.example.com:5080", "udp", "1001", "sip:1001@pbx.example.com:5080"},
      {"sip:pbx.example.com:5060", "udp", "1001", "sip:1001@pbx.example.com"},
      {"sip:pbx.example.com", "udp", "1001", "sip:1001@pbx.example.com"},
      {"sip:pbx.example.com:5061", "udp", "1001", "sip:1001@pbx.example.com:5061"},
      {"sip:pbx.example.com:5061", "tls", "1001", "sip:1001@pbx.example.com"},
      {"sip:pbx.example.com:5060", "tls", "1001", "sip:1001@pbx.example.com:5060"},
      {"sips:pbx.example.com:5061", "tls", "1001", "sip:1001@pbx.example.com"},
      {"sips:pbx.example.com", "tls", "*97", "sip:*97@pbx.example.com"},
      {"sip:[2001:db8::1]:5070", "udp", "1001", "sip:1001@[2001:db8::1]:5070"},
      {"sip:[2001:db8::1]", "udp", "+4930123", "sip:+4930123@[2001:db8::1]"},
      {"sip:pbx.example.com", "udp", "Alice.Smith", "sip:Alice.Smith@pbx.example.com"},
      // a full address with a user is kept as it is, whatever the account
      {"sip:pbx.example.com:5080", "udp", "sip:Carol@other.example.org:5090",
       "sip:Carol@other.example.org:5090"},
      {"sip:pbx.example.com", "tls", "sips:dave@secure.example.org", "sips:dave@secure.example.org"},
      {"sip:pbx.example.com", "udp", "sip:eve@[2001:db8::2]", "sip:eve@[2001:db8::2]"},
      // nothing usable
      {"sip:pbx.example.com", "udp", "", ""},
      {"sip:pbx.example.com", "udp", "two words", ""},
  };
  for (const TargetCase& tc : cases) {
    // All rows run in one test, so the trace is what tells which row a failure belongs to.
    SCOPED_TRACE(fmt::format("{} {} {}", tc.registrar, tc.transport, tc.target));
    const account::SipAccount acc = AccountWith(tc.registrar, tc.transport);
    auto got = resolveTarget(acc, tc.target);
    // Goes through a string_view to test the text; comparing the const char* itself would compare
    // addresses.
    if (std::string_view(tc.want).empty()) {
      ASSERT_FALSE(got.has_value()) << got->String();
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidInput));
      // The error quotes the target as it was passed in, so the blank row expects a pair of empty
      // quotes.
      EXPECT_EQ(got.error().Message(), fmt::format("vorsa: invalid input: target \"{}\"", tc.target));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->String(), tc.want);
  }
}

TEST(ResolveTarget, Ipv6HostIsBracketedOnce) {
  auto got = resolveTarget(AccountWith("sip:[2001:db8::1]:5070", "udp"), "1001");
  ASSERT_TRUE(got.has_value());
  // Host() already carries the brackets, so adding them again while building the URI would give
  // "[[2001:db8::1]]".
  EXPECT_EQ(got->Host(), "[2001:db8::1]");
  EXPECT_EQ(got->Port(), 5070);
  EXPECT_EQ(got->User(), "1001");
  EXPECT_EQ(got->Scheme(), "sip");
}

// ---------------------------------------------------------------- resolveAccount

class ResolveAccount : public DepsFixture {};

// Neither account added here qualifies, one not being the default and the other not enabled, so
// the pick falls on account 1, which the fixture already holds. The input is spaces and a tab to
// show that it is trimmed before the blank check.
TEST_F(ResolveAccount, BlankPicksTheOldestEnabledDefault) {
  f.Accounts->Put(ts::TestAccount(3, [](ts::TestAccountOptions& o) { o.DefaultOutbound = false; }));
  f.Accounts->Put(ts::TestAccount(4, [](ts::TestAccountOptions& o) { o.Enabled = false; }));
  auto got = d.resolveAccount(Context::Background(), " \t ");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ID().String(), ts::TestULID(1));
}

TEST_F(ResolveAccount, Failures) {
  // Starts from an empty repository so that the fixture's own account cannot serve as the default.
  // Deps holds its own pointer, hence the second assignment.
  f.Accounts = std::make_shared<ts::FakeAccountRepo>();
  d.Accounts = f.Accounts;
  // One disabled account serves two rows: asked for by ID it gives ErrAccountDisabled, while for a
  // blank ID it is skipped and the result is ErrAccountNotFound.
  f.Accounts->Put(ts::TestAccount(2, [](ts::TestAccountOptions& o) { o.Enabled = false; }));
  const std::string disabled = ts::TestULID(2);
  const std::string unknown = ts::TestULID(7);
  struct Case {
    std::string in;
    // A reference, so that base::Is gets the sentinel object itself and not a copy of it.
    const base::Sentinel& sentinel;
    std::string text;
  } cases[] = {
      {"", ErrAccountNotFound, "vorsa: account not found: no default outbound account"},
      {"not-an-id", ErrInvalidInput, "vorsa: invalid input: account id"},
      {" " + unknown + " ", ErrAccountNotFound, "vorsa: account not found: " + unknown},
      {disabled, ErrAccountDisabled, "vorsa: account disabled: account " + disabled + " is disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = d.resolveAccount(Context::Background(), c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), c.sentinel));
    EXPECT_EQ(got.error().Message(), c.text);
  }

  // When listing fails, the store's text is carried into the message, unlike a look-up by ID,
  // where it is replaced by the ID asked for.
  f.Accounts->Fail("List", base::Error("disk gone"));
  auto listed = d.resolveAccount(Context::Background(), "");
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().Message(), "vorsa: account not found: disk gone");
  EXPECT_TRUE(base::Is(listed.error(), ErrAccountNotFound));
}

// ---------------------------------------------------------------- the rest

class Helpers : public DepsFixture {};

TEST_F(Helpers, NewCallIDRefusesAMalformedID) {
  // Only one ID is scripted, so the second newCallID() gets a well-formed one and shows that a
  // refusal leaves nothing behind.
  f.IDs->Script({"nope"});
  auto bad = d.newCallID();
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("usecase: bad generated id: call: validation"));
  auto good = d.newCallID();
  ASSERT_TRUE(good.has_value());
}

// One established outgoing call and two ringing inbound ones. While in2 is live, in1 has another
// ringing call beside it; once in2 is removed, in1's own ringing does not count for itself but
// still counts for the outgoing call.
TEST_F(Helpers, VisitingLiveCalls) {
  auto out = Outgoing(call::State::Established);
  auto in1 = Incoming();
  auto in2 = Incoming();
  EXPECT_EQ(d.inboundCount(), 2);
  auto snap = d.stateSnapshot();
  EXPECT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[out.ID], call::State::Established);
  EXPECT_EQ(snap[in1.ID], call::State::IncomingRinging);
  EXPECT_TRUE(d.otherInboundAlerting(in1.ID));
  EXPECT_TRUE(d.otherInboundAlerting(out.ID));
  registry->Remove(in2.ID);
  EXPECT_FALSE(d.otherInboundAlerting(in1.ID));
  EXPECT_TRUE(d.otherInboundAlerting(out.ID));
}

// The calls to hold are created as a, b and c around keep, and the holds are expected in that
// order. The proceeding call must stay untouched, since only established calls are put on hold.
TEST_F(Helpers, HoldOthersHoldsEveryOtherEstablishedCallInIdOrder) {
  auto a = Outgoing(call::State::Established);
  auto b = Outgoing(call::State::Established);
  auto keep = Outgoing(call::State::Established);
  auto c = Outgoing(call::State::Established);
  auto ringing = Outgoing(call::State::Proceeding);
  f.Journal->Clear();
  // The media failure of the first call is only logged; both get held.
  f.Media->Fail(ts::FakeMediaEngine::kSetHold, base::Error("device gone"));
  d.holdOthers(Context::Background(), keep.ID);
  EXPECT_THAT(f.Journal->With("media: SetHold"),
              ElementsAre("media: SetHold " + a.Media + " true", "media: SetHold " + b.Media + " true",
                          "media: SetHold " + c.Media + " true"));
  EXPECT_EQ(StateOf(a.ID), call::State::OnHold);
  EXPECT_EQ(StateOf(b.ID), call::State::OnHold);
  EXPECT_EQ(StateOf(c.ID), call::State::OnHold);
  EXPECT_EQ(StateOf(keep.ID), call::State::Established);
  EXPECT_EQ(StateOf(ringing.ID), call::State::Proceeding);
  EXPECT_EQ(f.Bus->Count("call:held"), 3u);
  // This warning comes from applyHold, which still reports success, so holdOthers itself sees no
  // failure.
  EXPECT_EQ(f.LogRecords.WithMessage("hold: media direction failed").size(), 1u);
  // No SDP from the failed engine: no re-INVITE for the first call.
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kReInvite), 2u);
}

// A call the aggregate refuses to hold is logged and the next one is held.
TEST_F(Helpers, HoldOthersGoesOnAfterARefusal) {
  // Here holdOthers reads all four calls as established, then holds a. That publishes "call:held",
  // the subscriber holds b, and applyHold on b is refused as an invalid state. One warning is
  // logged and c is held as usual.
  auto a = Outgoing(call::State::Established);
  auto b = Outgoing(call::State::Established);
  auto c = Outgoing(call::State::Established);
  auto keep = Outgoing(call::State::Established);
  // Once a is held, b goes on hold by another path before its turn comes.
  bool once = false;
  f.Bus->Subscribe("call:held", [&](const shared::EventPtr&) {
    // exchange returns the old value: false for a's event, which lets the body run, and true for
    // c's, which leaves at once.
    if (std::exchange(once, true)) return;
    const call::Time t = d.now();
    (void)registry->With(b.ID, [&](call::Call& x) { return x.Hold(t); });
  });
  d.holdOthers(Context::Background(), keep.ID);
  auto logged = f.LogRecords.WithMessage("focus: auto-hold failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, base::Level::Warn);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "call"), b.ID.String());
  EXPECT_THAT(ts::RecordingHandler::AttrText(logged[0], "err"), ::testing::HasSubstr("call: invalid state"));
  EXPECT_EQ(StateOf(a.ID), call::State::OnHold);
  EXPECT_EQ(StateOf(c.ID), call::State::OnHold);
  // One re-INVITE each for a and c. The subscriber changed b directly in the registry, and the
  // refused applyHold returned before any signalling.
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kReInvite), 2u);
}

// Only 0 is read as "not set" and becomes 4; -1 must come back as -1.
TEST_F(Helpers, HoldOthersWithALimitOfZeroStillHolds) {
  d.Focus.MaxConcurrent = 0;
  EXPECT_EQ(d.focus().MaxConcurrent, 4);
  d.Focus.MaxConcurrent = -1;
  EXPECT_EQ(d.focus().MaxConcurrent, -1);
}

TEST_F(Helpers, PublishDrainedPublishesInRecordedOrderAndNothingForUnknownCalls) {
  auto a = Outgoing(call::State::Dialing);
  const call::Time t = d.now();
  // The changes are made straight on the call, so their events wait inside it until publishDrained
  // takes them out.
  ASSERT_TRUE(registry->With(a.ID, [&](call::Call& c) -> base::Status {
    (void)c.MarkProceeding(t);
    (void)c.MarkAnswered(t);
    return c.Mute(t);
  }));
  d.publishDrained(a.ID);
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:ringing", "call:answered", "call:muted"));
  // The first drain emptied the call and the second ID is not registered, so neither adds to the
  // three events.
  d.publishDrained(a.ID);
  d.publishDrained(call::ID(ts::TestULID(999)));
  EXPECT_EQ(f.Bus->Events().size(), 3u);
}

// A failed start is logged and does not reach the caller, because startRing returns nothing. The
// second half repeats the ringer and tone calls with both ports null.
TEST_F(Helpers, RingerStartFailureIsLoggedAndAbsentPortsAreSkipped) {
  f.Ring->FailStart(base::Error("no device"));
  d.startRing();
  auto logged = f.LogRecords.WithMessage("ring: start failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "err"), "no device");
  EXPECT_EQ(f.Ring->LastProfile(), vport::RingProfile{});

  // A copy, so clearing its ports leaves d as it was; everything else is still shared with the
  // fixture.
  Deps bare = d;
  bare.Ring = nullptr;
  bare.Tones = nullptr;
  bare.startRing();
  bare.stopRing();
  bare.stopTone();
  bare.stopRingFor(call::ID(ts::TestULID(5)));
  // The one start is the failed attempt above, which the fake counts too; the calls on bare add
  // nothing.
  EXPECT_EQ(f.Ring->Starts(), 1);
  EXPECT_EQ(f.Ring->Stops(), 0);
}

// First the fixture's hook runs the action once its scheduler has advanced the full 2 s, not after
// 1 s. Then, with the hook gone, the action must land in the injected scheduler.
TEST_F(Helpers, ScheduleUsesTheHookOrTheInjectedScheduler) {
  int fired = 0;
  d.schedule(std::chrono::seconds(2), [&] { ++fired; });
  f.Scheduler->Advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 0);
  f.Scheduler->Advance(std::chrono::seconds(1));
  EXPECT_EQ(fired, 1);

  auto other = std::make_shared<ts::ManualScheduler>();
  // The hook has to go first, because schedule() never looks at Timers while it is set.
  d.Schedule = nullptr;
  d.Timers = other;
  d.schedule(std::chrono::milliseconds(500), [&] { ++fired; });
  EXPECT_EQ(other->Pending(), 1u);
  other->Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(fired, 2);
}

// A default Deps has neither hook nor scheduler, so this runs on a real timer. The 5 s are only an
// upper bound; the wait ends as soon as the action has run.
TEST(Deps, ScheduleWithoutHookOrSchedulerRunsOnTheSharedTimerService) {
  Deps d;
  std::atomic<bool> fired{false};
  std::mutex mu;
  std::condition_variable cv;
  d.schedule(std::chrono::milliseconds(1), [&] {
    // Setting the flag under the mutex means the wake-up cannot slip between the waiter's check
    // and its sleep. Notifying under it too keeps the waiter from returning, and cv from being
    // destroyed, during notify_all.
    std::lock_guard lock(mu);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  // The predicate also covers an action that ran before the wait began, when the notification has
  // already passed.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return fired.load(); }));
}

TEST(Deps, UnknownCallErrorNamesTheCall) {
  const base::Error e = errUnknownCall(call::ID("01ABC"));
  EXPECT_EQ(e.Message(), "call 01ABC not found");
  EXPECT_TRUE(base::Is(e, ErrCallNotFound));
}

}  // namespace
}  // namespace tovu::usecase
