/*
 * Drives the call-planning rules through tables of inputs and expected results. A helper turns
 * each row of switches into a planner that receives one offer, so the rows fix the precedence
 * between blocking, do-not-disturb, forwarding, intercom and automatic answer. The other tests
 * cover the line limits, the calls to hold when another one takes over, the call a shortcut
 * answers or hangs up, and the checks on a pair of calls before a transfer. Times are offsets from
 * one fixed instant, so results do not depend on the clock.
 */
#include "domain/vorsa/call/planner.hpp"

#include <gtest/gtest.h>

// The tables below name only the fields that matter; the rest stay default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovu::call {
namespace {

using namespace std::chrono_literals;

const Time kPlanT0 = Time{} + 1'700'000'000s;
const account::ID kAcctA{"01HZX3Q7K8M9N0P1Q2R3S4T5A1"};
const account::ID kAcctB{"01HZX3Q7K8M9N0P1Q2R3S4T5B1"};

// Switches for one table row; a default row leaves every policy off. autoAnswer is optional
// because 0s is a real setting and has to stay distinct from "not configured".
struct Policies {
  bool blocked = false;
  DndMode dnd = DndMode::Off;
  bool fwdAlways = false;
  bool intercom = false;
  bool muteMic = false;
  std::optional<std::chrono::nanoseconds> autoAnswer;
};

// Starts from a default planner and turns on just what the row names. Factory results are
// unwrapped without a check, so a row must keep autoAnswer between 0 s and 60 s.
CallPlanner MakePlanner(const Policies& p) {
  CallPlanner planner;
  if (p.blocked) planner.Blocked = NewBlockedNumbers({"666*"});
  planner.Dnd = DndPolicy(p.dnd);
  // The 0s timeout is accepted: it becomes the 20 s default, and the empty no-answer target skips
  // the range check.
  if (p.fwdAlways) planner.Forward = *NewForwardRules("sip:voicemail@pbx", "", "", 0s);
  if (p.intercom) planner.Intercom = *NewIntercomPolicy({"*.trusted.example"}, p.muteMic);
  if (p.autoAnswer) planner.AutoAnswer = *NewAutoAnswerPolicy(*p.autoAnswer);
  return planner;
}

TEST(PlannerTest, Precedence) {
  // Fits the blocked pattern "666*" through its user 6661234 and also the trusted domain with an
  // intercom request, so a planner that looked at intercom first would give a different result.
  const InboundOffer blockedCaller{"sip:6661234@desk.trusted.example", "Spam", true, 500};
  const InboundOffer trustedIntercom{"sip:100@desk.trusted.example", "Door", true, 1500};
  const InboundOffer trustedNoDelay{"sip:100@desk.trusted.example", "Door", true, 0};
  // The domain does not end in ".trusted.example", so the intercom request alone must not be
  // enough.
  const InboundOffer untrustedIntercom{"sip:100@evil.example", "", true, 1500};
  const InboundOffer plain{"sip:200@pbx.example", "Ann", false, 0};

  struct Case {
    const char* name;
    Policies policies;
    InboundOffer offer;
    PlanDecision want;
  };
  // Rows with several policies on pin down the order: blocked, do-not-disturb, forward always,
  // trusted intercom, automatic answer, ring. In the trusted intercom row the offer's own 1500 ms
  // wins over the configured 10 s. In the untrusted row the answer comes after 3 s with neither
  // mute nor beep, although muteMic is set.
  const Case cases[] = {
      {"nothing set rings", {}, plain, {}},
      {"blocked beats dnd",
       {.blocked = true, .dnd = DndMode::Reject486},
       blockedCaller,
       {.Kind = PlanReject, .Code = 603, .Why = "blocked"}},
      {"blocked beats everything",
       {.blocked = true, .fwdAlways = true, .intercom = true, .autoAnswer = 0s},
       blockedCaller,
       {.Kind = PlanReject, .Code = 603, .Why = "blocked"}},
      {"dnd reject486 beats forward always",
       {.dnd = DndMode::Reject486, .fwdAlways = true},
       plain,
       {.Kind = PlanReject, .Code = 486, .Why = "dnd"}},
      {"dnd decline603",
       {.dnd = DndMode::Decline603},
       plain,
       {.Kind = PlanReject, .Code = 603, .Why = "dnd"}},
      {"forward always beats trusted intercom",
       {.fwdAlways = true, .intercom = true},
       trustedIntercom,
       {.Kind = PlanForward, .Target = "sip:voicemail@pbx", .Why = "forward"}},
      {"trusted intercom",
       {.intercom = true, .muteMic = true, .autoAnswer = 10s},
       trustedIntercom,
       {.Kind = PlanAutoAnswer, .After = 1500ms, .Why = "intercom", .MuteMic = true, .Beep = true}},
      {"trusted intercom without delay",
       {.intercom = true},
       trustedNoDelay,
       {.Kind = PlanAutoAnswer, .After = 0s, .Why = "intercom", .Beep = true}},
      {"untrusted intercom falls to auto-answer",
       {.intercom = true, .muteMic = true, .autoAnswer = 3s},
       untrustedIntercom,
       {.Kind = PlanAutoAnswer, .After = 3s}},
      {"untrusted intercom without auto-answer rings", {.intercom = true}, untrustedIntercom, {}},
      {"intercom request with the policy off rings", {}, trustedIntercom, {}},
      {"trusted domain without intercom request is not intercom",
       {.intercom = true, .autoAnswer = 2s},
       InboundOffer{"sip:100@desk.trusted.example", "", false, 900},
       {.Kind = PlanAutoAnswer, .After = 2s}},
      {"auto-answer", {.autoAnswer = 0s}, plain, {.Kind = PlanAutoAnswer, .After = 0s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanDecision got = MakePlanner(c.policies).Plan(c.offer);
    // Every field is compared, also those a row leaves out, so a default in the expected decision
    // (empty Why, false MuteMic) is a requirement too. Separate checks let a failure name the
    // field.
    EXPECT_EQ(got.Kind, c.want.Kind);
    EXPECT_EQ(got.Code, c.want.Code);
    EXPECT_EQ(got.Target, c.want.Target);
    EXPECT_EQ(got.After, c.want.After);
    EXPECT_EQ(got.Why, c.want.Why);
    EXPECT_EQ(got.MuteMic, c.want.MuteMic);
    EXPECT_EQ(got.Beep, c.want.Beep);
  }
}

TEST(FocusPolicyTest, LineLimits) {
  struct Case {
    int maxConcurrent, maxInbound, live, liveInbound;
    const char* admit;    // CanAdmit error, empty: admitted
    const char* inbound;  // CanAdmitInbound error
  };
  // Zero or negative limits mean unlimited. Otherwise a limit is reached once the live count
  // equals it: with max 2, one live call leaves room and two do not. With 4/1 and 2 live, 1
  // inbound, the general check passes but the inbound one fails. With 2/1 and the same counts both
  // limits are hit, and the total limit supplies the error.
  const Case cases[] = {
      {0, 0, 50, 50, "", ""},
      {-1, -1, 50, 50, "", ""},
      {2, 0, 1, 1, "", ""},
      {2, 0, 2, 0, "call: line limit reached (max=2)", "call: line limit reached (max=2)"},
      {4, 1, 2, 1, "", "call: line limit reached (max inbound=1)"},
      {4, 2, 2, 1, "", ""},
      {2, 1, 2, 1, "call: line limit reached (max=2)", "call: line limit reached (max=2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxConcurrent << "/" << c.maxInbound << " live "
                                    << c.live << "/" << c.liveInbound);
    const FocusPolicy f{c.maxConcurrent, c.maxInbound};
    // The inbound check takes the total count as well because it enforces both limits. Both checks
    // return the same type, which lets one loop handle them.
    for (auto [got, want] : {std::pair{f.CanAdmit(c.live), c.admit},
                             std::pair{f.CanAdmitInbound(c.live, c.liveInbound), c.inbound}}) {
      if (std::string_view(want).empty()) {
        EXPECT_TRUE(got.has_value());
      } else {
        // Fatal on purpose of the next lines: error() may be read only from a failed result.
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), want);
        EXPECT_TRUE(base::Is(got.error(), ErrLineLimit));
      }
    }
  }
}

TEST(FocusPolicyTest, OthersToHold) {
  const call::ID a{"01A"}, b{"01B"}, c{"01C"}, d{"01D"}, e{"01E"};
  // c is listed first, but the map orders by key, and the expected vectors run a, then c.
  const std::map<call::ID, State> states{{c, State::Established},
                                         {a, State::Established},
                                         {b, State::OnHold},
                                         {d, State::IncomingRinging},
                                         {e, State::Dialing}};
  // Only established calls other than the one passed in are returned. b is already held, d still
  // rings and e still dials, so passing b gives a and c, while passing a gives just c.
  EXPECT_EQ(FocusPolicy{}.OthersToHold(b, states), (std::vector<call::ID>{a, c}));
  EXPECT_EQ(FocusPolicy{}.OthersToHold(a, states), (std::vector<call::ID>{c}));
  EXPECT_TRUE(FocusPolicy{}.OthersToHold(a, {}).empty());
}

TEST(ShortcutTargetTest, AnswerAndHangup) {
  using D = Direction;
  using S = State;
  const call::ID a{"01A"}, b{"01B"}, c{"01C"};
  struct Case {
    const char* name;
    std::vector<Glance> calls;
    std::optional<call::ID> answer;
    std::optional<call::ID> hangup;
  };
  // Among ringing inbound calls the latest creation time wins, then the larger identifier. The tie
  // row lists b first and the row before it lists b last, so picking by position cannot pass both.
  // For hangup, an established call beats one being set up even if that one is 5 s newer; next
  // comes the newest outbound call in set-up. A held call is passed over, even when it is 9 s
  // newer than a dialing one.
  const Case cases[] = {
      {"none", {}, std::nullopt, std::nullopt},
      {"newest ringing inbound",
       {{a, D::Inbound, S::IncomingRinging, kPlanT0}, {b, D::Inbound, S::IncomingRinging, kPlanT0 + 1s}},
       b,
       std::nullopt},
      {"creation tie: larger identifier",
       {{b, D::Inbound, S::IncomingRinging, kPlanT0}, {a, D::Inbound, S::IncomingRinging, kPlanT0}},
       b,
       std::nullopt},
      {"established beats newer dialing",
       {{a, D::Inbound, S::Established, kPlanT0}, {b, D::Outbound, S::Dialing, kPlanT0 + 5s}},
       std::nullopt,
       a},
      {"established in either direction, newest",
       {{a, D::Outbound, S::Established, kPlanT0 + 2s}, {b, D::Inbound, S::Established, kPlanT0 + 1s}},
       std::nullopt,
       a},
      {"held and dialing: the dialing one",
       {{a, D::Outbound, S::OnHold, kPlanT0 + 9s}, {b, D::Outbound, S::Dialing, kPlanT0}},
       std::nullopt,
       b},
      {"only held: nothing", {{a, D::Outbound, S::OnHold, kPlanT0}}, std::nullopt, std::nullopt},
      {"set-up states, newest outbound",
       {{a, D::Outbound, S::Proceeding, kPlanT0}, {b, D::Outbound, S::EarlyMedia, kPlanT0 + 1s},
        {c, D::Inbound, S::IncomingRinging, kPlanT0 + 2s}},
       c,
       b},
      {"transferring and terminating are never chosen",
       {{a, D::Outbound, S::Transferring, kPlanT0}, {b, D::Outbound, S::Terminating, kPlanT0}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(AnswerTarget(tc.calls), tc.answer);
    EXPECT_EQ(HangupTarget(tc.calls), tc.hangup);
  }
}

class TransferCoordinatorTest : public testing::Test {
 protected:
  // Builds an outbound call created at kPlanT0, which stays in dialing unless answered is set.
  // EXPECT is used because a failing ASSERT does a bare return, which does not compile in a
  // function that returns a value.
  static Call Make(const char* id, const account::ID& acct, bool answered) {
    auto uri = sipuri::Parse("sip:bob@pbx.example.com");
    auto c = NewOutbound(call::ID{id}, acct, *uri, "", kPlanT0);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    if (answered) {
      EXPECT_TRUE(c->MarkAnswered(kPlanT0 + 1s).has_value());
    }
    return std::move(*c);
  }
};

TEST_F(TransferCoordinatorTest, ValidatePair) {
  Call p = Make("01HZX3Q7K8M9N0P1Q2R3S4T5C1", kAcctA, true);
  Call q = Make("01HZX3Q7K8M9N0P1Q2R3S4T5C2", kAcctA, true);
  Call held = Make("01HZX3Q7K8M9N0P1Q2R3S4T5C3", kAcctA, true);
  ASSERT_TRUE(held.Hold(kPlanT0 + 2s).has_value());
  Call dialing = Make("01HZX3Q7K8M9N0P1Q2R3S4T5C4", kAcctA, false);
  Call otherAcctDialing = Make("01HZX3Q7K8M9N0P1Q2R3S4T5C5", kAcctB, false);

  struct Case {
    const char* name;
    const Call* primary;
    const Call* consult;
    const char* want;
    // Null marks a row that must succeed; otherwise the error has to match this sentinel as well
    // as the text.
    const base::Sentinel* sentinel;
  };
  // In the cross-account row both calls are dialing, so the state check would fail too; the
  // account error must come first. State errors name the call at fault and its role: the same
  // dialing call appears once as primary and once as consult.
  const Case cases[] = {
      {"ok", &p, &q, "", nullptr},
      {"held consult ok", &p, &held, "", nullptr},
      {"primary absent", nullptr, &q, "call: validation: attended transfer requires two calls",
       &ErrValidation},
      {"consult absent", &p, nullptr, "call: validation: attended transfer requires two calls",
       &ErrValidation},
      {"same call", &p, &p, "call: validation: primary and consult are the same call",
       &ErrValidation},
      {"cross-account wins over state", &dialing, &otherAcctDialing,
       "call: validation: cross-account transfer", &ErrValidation},
      {"primary dialing", &dialing, &q,
       "call 01HZX3Q7K8M9N0P1Q2R3S4T5C4: attended transfer (primary): call: invalid state "
       "(state=dialing)",
       &ErrInvalidState},
      {"consult dialing", &p, &dialing,
       "call 01HZX3Q7K8M9N0P1Q2R3S4T5C4: attended transfer (consult): call: invalid state "
       "(state=dialing)",
       &ErrInvalidState},
  };
  const TransferCoordinator tc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both entry points must give the same outcome for each pair, message included, so a change to
    // one has to keep the other in step.
    for (auto got : {tc.ValidatePair(c.primary, c.consult), tc.ValidateJoin(c.primary, c.consult)}) {
      if (c.sentinel == nullptr) {
        EXPECT_TRUE(got.has_value()) << got.error().Message();
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().Message(), c.want);
        EXPECT_TRUE(base::Is(got.error(), *c.sentinel));
      }
    }
  }
}

TEST_F(TransferCoordinatorTest, GlanceOf) {
  Call c = Make("01HZX3Q7K8M9N0P1Q2R3S4T5C1", kAcctA, true);
  const Glance g = GlanceOf(c);
  EXPECT_EQ(g.ID, c.ID());
  EXPECT_EQ(g.Direction, Direction::Outbound);
  EXPECT_EQ(g.State, State::Established);
  // This is the creation time, not the answer one second later; the shortcut choice orders calls
  // by it.
  EXPECT_EQ(g.Created, kPlanT0);
}

}  // namespace
}  // namespace tovu::call
