/*
 * Drives the SIP event intake against fakes and checks what each event leaves behind: the decision
 * handed back, the call's state, published events, history entries, log lines, tones and requests
 * sent. An INVITE goes through the fake SIP layer to the attached intake, while most dialog
 * reports are handed to the intake directly. Timers run when a test advances the fake scheduler,
 * so delays are tested to the millisecond without waiting. The intake is built on first use from
 * the fixture's dependencies and hook, so a test must wire those before it first offers, reports
 * or calls Events(). Policies live in a shared store and can also be changed later.
 */
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "application/vorsa/usecase/place_call.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/sip_events.hpp"
#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::DepsFixture;
namespace ts = testsupport;
using call::CauseKind;
using call::State;
using Cause = call::TerminationCause;

// The user part, carol, is what the blocked-number entry in the decision table matches; the same
// text is expected as From in the rejection event and as Peer in the history entry.
constexpr std::string_view kCaller = "sip:carol@pbx.example.com";

// Fixture for all groups below. Tests change d, the policy store and the decide hook first, then
// trigger the intake through Offer, Report or the fake SIP layer.
class SipEventsTest : public DepsFixture {
 public:
  // Open to the decision table's set-up functions.
  using DepsFixture::d;
  using DepsFixture::f;
  using DepsFixture::Incoming;
  using DepsFixture::Outgoing;

  // Shares the store with the intake rather than copying its contents, so SetPolicies works before
  // and after the intake is built. Member initializers run before this body, so the store already
  // exists.
  SipEventsTest() { d.Policies = policies; }

  // Built on first use, so that a test can wire d first.
  SipEvents& Events() {
    // SipEvents takes its dependencies and hook by value. Once it is built, assigning another port
    // to d or another function to decide no longer reaches it.
    if (!ev) {
      ev = std::make_unique<SipEvents>(d, decide);
      // Makes this intake the sink of the fake SIP layer. Canceled, PeerBye and RingOut arrive
      // through the fake, so a test that uses them must have caused Events() to run beforehand.
      f.Sip->Attach(*ev);
    }
    return *ev;
  }

  // A valid INVITE from an account the fixture knows. Tests spoil single fields of it to reach the
  // refusal paths.
  vport::IncomingInvite NewInvite() {
    vport::IncomingInvite inv;
    inv.AccountID = ts::TestULID(1);
    // A new handle per INVITE keeps two ringing calls apart, as the test with callers a and b
    // requires.
    inv.Dialog = f.Sip->NewIncomingDialog();
    inv.From = std::string(kCaller);
    inv.FromDisplay = "Carol";
    inv.To = "sip:alice@pbx.example.com";
    // The decision table later compares the offer stored in the registry with this same text.
    inv.SDP = vport::SdpOf(ts::FakeSip::AnswerSdp());
    return inv;
  }

  // Offers the INVITE through the fake SIP layer; one without a dialog
  // handle goes to the sink directly (the fake would mint one).
  vport::InviteDecision Offer(const vport::IncomingInvite& inv) {
    if (inv.Dialog.empty()) return Events().OnIncomingInvite(Context::Background(), inv);
    // Run for its side effect: it builds and attaches the intake, so that the fake has a sink when
    // the offer goes out on the next line.
    Events();
    return f.Sip->Offer(inv);
  }

  // Empty when no call was registered for the handle, and again once the call has ended, because
  // teardown removes the binding. Dereference it only while the call is alive.
  std::optional<call::ID> CallOf(const vport::DialogHandle& h) const { return registry->CallByDialog(h); }

  // Establishes n outgoing calls.
  void Fill(int n) {
    // Four of these reach the default line limit, so Fill(4) makes the next INVITE meet the busy
    // branch.
    for (int i = 0; i < n; ++i) Outgoing(State::Established);
  }

  // Hands a change straight to the sink, so any handle, code or reason can be tried, even a handle
  // that no call owns. For DTMF reports the code carries the character itself.
  void Report(const vport::DialogHandle& h, vport::DialogEventKind kind, int code = 0, std::string reason = "",
              std::optional<std::string> sdp = std::nullopt) {
    vport::DialogStateChange c;
    c.Dialog = h;
    c.Kind = kind;
    c.Code = code;
    c.Reason = std::move(reason);
    if (sdp) c.SDP = vport::SdpOf(*sdp);
    Events().OnDialogStateChanged(Context::Background(), c);
  }

  // Edits the shared store in place, so the intake sees the change whether or not it has been
  // built yet.
  void SetPolicies(const std::function<void(PolicyStore&)>& fn) { fn(*policies); }

  // The codes sent on a dialog in sending order: 200 for an answer, 302 for a no-answer forward.
  // An empty list after advancing the clock shows that a timer did not respond.
  std::vector<int> ResponseCodes(const vport::DialogHandle& h) const {
    std::vector<int> out;
    for (const auto& r : f.Sip->Responses(h)) out.push_back(r.Code);
    return out;
  }

  std::shared_ptr<PolicyStore> policies = std::make_shared<PolicyStore>();
  // Left empty, the policy planner decides. A hook has to be assigned before the first Events()
  // call, which copies it.
  SipEvents::DecideFunc decide;
  // Declared last and so destroyed first, while the store and the base fixture still exist.
  std::unique_ptr<SipEvents> ev;
};

// Dereferences the factory's result without a check, so the delay must be one the policy accepts;
// the tests use 1 to 5 seconds.
call::AutoAnswerPolicy AutoAfter(std::chrono::nanoseconds d) { return *call::NewAutoAnswerPolicy(d); }
// An empty string switches off that kind of forwarding. A zero timeout together with a no-answer
// target leads to the default of 20 seconds, and the targets must be ones the factory accepts.
call::ForwardRules Fwd(std::string always, std::string busy, std::string noAnswer,
                       std::chrono::nanoseconds timeout = {}) {
  return *call::NewForwardRules(always, busy, noAnswer, timeout);
}

// ---------------------------------------------------------------- the INVITE decision

struct InviteCase {
  // Becomes part of the generated test name, with an underscore for each character that is not
  // alphanumeric, so names must still differ after that replacement.
  const char* name;
  // Runs before the intake is built, so it may replace ports in d or set the hook as well as
  // change policies and add calls.
  std::function<void(SipEventsTest&)> setup;
  // Applied to a complete INVITE just before it is offered; null leaves the INVITE valid.
  std::function<void(vport::IncomingInvite&)> edit;
  vport::InviteAction action;
  // The RejectCode of the decision. It is 0 for a redirect, although the published event then
  // carries 302.
  int code;
  // Compared as text, so a case without a target needs an empty string here and not nullptr.
  const char* redirect;
  const char* why;                       // "call:rejectedByPolicy" Why; nullptr: none published
  std::optional<history::Result> logged;  // the refused-INVITE entry
  // True when the call must end up registered and ringing. This includes a decision to
  // auto-answer, since the call is still ringing when the decision returns.
  bool rings;
  // Timers pending after the decision, counting both automatic answer and no-answer forwarding.
  std::size_t timers;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const InviteCase& c, std::ostream* os) { *os << c.name; }

class InviteDecisionTest : public SipEventsTest, public ::testing::WithParamInterface<InviteCase> {};

// Proves the order of the checks by setting up rules that compete. With carol blocked and DND on,
// the expected 603 with reason blocked, and not DND's 486, shows that the block list is asked
// first.
TEST_P(InviteDecisionTest, DecidesInOrder) {
  const InviteCase& tc = GetParam();
  if (tc.setup) tc.setup(*this);
  vport::IncomingInvite inv = NewInvite();
  if (tc.edit) tc.edit(inv);
  // Calls added by the set-up count here. After Fill(4) this is 4, and a refused INVITE must leave
  // it at 4.
  const int before = registry->Len();

  const vport::InviteDecision dec = Offer(inv);

  EXPECT_EQ(dec.Action, tc.action);
  EXPECT_EQ(dec.RejectCode, tc.code);
  EXPECT_EQ(dec.RedirectTo, tc.redirect);
  // Zero even where an automatic answer is due: the planner keeps the delay in a scheduled timer
  // and lets the SIP layer simply ring.
  EXPECT_EQ(dec.AnswerAfterMs, 0);

  // Published only for refusals that a policy caused. Plain busy, a malformed INVITE, a disabled
  // module and a hook's own refusal publish none.
  auto rejected = f.Bus->OfType<call::EventCallRejectedByPolicy>();
  if (tc.why == nullptr) {
    EXPECT_THAT(rejected, IsEmpty());
  } else {
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0]->Why, tc.why);
    // A redirect has RejectCode 0 in the decision but is published with 302, the code the caller
    // gets. For a blocked caller both values are 603.
    EXPECT_EQ(rejected[0]->Code, tc.action == vport::ActionRedirect ? 302 : tc.code);
    EXPECT_EQ(rejected[0]->Target, tc.redirect);
    EXPECT_EQ(rejected[0]->From, kCaller);
    EXPECT_EQ(rejected[0]->FromDisplay, "Carol");
  }

  // Policy refusals and busy lines leave one history entry although no call was created. Hook
  // refusals, refused access and the 400 and 500 answers leave none.
  const auto entries = f.History->Entries();
  if (tc.logged) {
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Result(), *tc.logged);
    EXPECT_EQ(entries[0].Direction(), call::Direction::Inbound);
    EXPECT_EQ(entries[0].Peer(), kCaller);
  } else {
    EXPECT_THAT(entries, IsEmpty());
  }

  if (tc.rings) {
    EXPECT_EQ(registry->Len(), before + 1);
    auto id = CallOf(inv.Dialog);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(StateOf(*id), State::IncomingRinging);
    // The caller's description has to be kept with the call, because the answer comes later, from
    // the user or from a timer.
    EXPECT_EQ(registry->Offer(*id), ts::FakeSip::AnswerSdp());
    EXPECT_TRUE(f.Ring->Ringing());
    // Holds even after Fill(5), since the calls the fixture sets up leave no creation event on the
    // bus.
    EXPECT_EQ(f.Bus->Count("call:created"), 1u);
  } else {
    // A refused INVITE must not occupy a line or start the ring, not even when other calls already
    // exist.
    EXPECT_EQ(registry->Len(), before);
    EXPECT_FALSE(f.Ring->Ringing());
  }
  EXPECT_EQ(f.Scheduler->Pending(), tc.timers);
}

vport::InviteDecision Decision(vport::InviteAction a, int code = 0, std::string to = "") {
  vport::InviteDecision d;
  d.Action = a;
  d.RejectCode = code;
  d.RedirectTo = std::move(to);
  return d;
}

// Sets two policies with different codes, 603 for the block list and 486 for DND, so that the
// result tells which one decided or that neither was asked.
void BlockCarolAndDnd(SipEventsTest& t) {
  t.SetPolicies([](PolicyStore& p) {
    p.SetBlocked(call::NewBlockedNumbers({"carol"}));
    p.SetDnd(call::DndPolicy(call::DndMode::Reject486));
  });
}

using R = history::Result;
const auto kRing = vport::ActionRing;
const auto kReject = vport::ActionReject;
const auto kRedirect = vport::ActionRedirect;

// The cases fix this order: blocked caller, DND, forward always, then the line limits with busy
// forwarding. Only an INVITE that passes all of them rings and may arm timers. Unless a case
// changes it, the limit is four calls.
INSTANTIATE_TEST_SUITE_P(
    Table, InviteDecisionTest,
    ::testing::Values(
        InviteCase{"module disabled before any policy",
                   [](SipEventsTest& t) {
                     // Must happen in the set-up, before the intake copies d. Carol is also
                     // blocked and DND is on, yet 480 comes back with no event, so access is
                     // checked ahead of the policies.
                     t.d.Access = t.f.Access;
                     t.f.Access->SetEnabled(false);
                     BlockCarolAndDnd(t);
                   },
                   nullptr, kReject, 480, "", nullptr, std::nullopt, false, 0},
        InviteCase{"inbound not allowed",
                   [](SipEventsTest& t) {
                     t.d.Access = t.f.Access;
                     // Refusing inbound calls alone gives the same 480 as disabling the whole
                     // module.
                     t.f.Access->SetInbound(false);
                   },
                   nullptr, kReject, 480, "", nullptr, std::nullopt, false, 0},
        InviteCase{"hook reject is returned unchanged",
                   [](SipEventsTest& t) {
                     BlockCarolAndDnd(t);
                     // The planner would have answered 603 for the blocked carol. Getting 403 with
                     // no event and no history entry shows that it was not consulted.
                     t.decide = [](const vport::IncomingInvite&) { return Decision(kReject, 403); };
                   },
                   nullptr, kReject, 403, "", nullptr, std::nullopt, false, 0},
        InviteCase{"hook redirect is returned unchanged",
                   [](SipEventsTest& t) {
                     // The hook's target comes back exactly as written; it is not completed on the
                     // account's registrar.
                     t.decide = [](const vport::IncomingInvite&) { return Decision(kRedirect, 0, "sip:x@y"); };
                   },
                   nullptr, kRedirect, 0, "sip:x@y", nullptr, std::nullopt, false, 0},
        InviteCase{"hook ring has no busy forwarding",
                   [](SipEventsTest& t) {
                     // Targets for busy (5000) and no answer (6000) are both set, and four calls
                     // fill the lines. The result is 486 and not a redirect to 5000: the line
                     // limit still applies under a hook, forwarding does not.
                     t.SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("", "5000", "6000")); });
                     t.decide = [](const vport::IncomingInvite&) { return Decision(kRing); };
                     t.Fill(4);
                   },
                   nullptr, kReject, 486, "", nullptr, R::Busy, false, 0},
        InviteCase{"hook auto-answer passes through without timers",
                   [](SipEventsTest& t) {
                     // The policy's one-second delay must not produce a timer, because the hook's
                     // own decision to answer is passed back to the SIP layer.
                     t.SetPolicies([](PolicyStore& p) { p.SetAutoAnswer(AutoAfter(seconds(1))); });
                     t.decide = [](const vport::IncomingInvite&) { return Decision(vport::ActionAutoAnswer); };
                   },
                   nullptr, vport::ActionAutoAnswer, 0, "", nullptr, std::nullopt, true, 0},
        InviteCase{"blocked wins over dnd", BlockCarolAndDnd, nullptr, kReject, 603, "", "blocked", R::Blocked,
                   false, 0},
        InviteCase{"dnd wins over forward always",
                   [](SipEventsTest& t) {
                     t.SetPolicies([](PolicyStore& p) {
                       // Forwarding to 2000 is on as well. The 486 with no redirect target shows
                       // that DND is decided first.
                       p.SetDnd(call::DndPolicy(call::DndMode::Reject486));
                       p.SetForward(Fwd("2000", "", ""));
                     });
                   },
                   nullptr, kReject, 486, "", "dnd", R::Declined, false, 0},
        InviteCase{"dnd decline603",
                   [](SipEventsTest& t) {
                     // The DND mode selects the code, 486 or 603; both are recorded as Declined.
                     t.SetPolicies([](PolicyStore& p) { p.SetDnd(call::DndPolicy(call::DndMode::Decline603)); });
                   },
                   nullptr, kReject, 603, "", "dnd", R::Declined, false, 0},
        InviteCase{"forward always wins over the line limit",
                   [](SipEventsTest& t) {
                     t.SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("2000", "", "")); });
                     t.Fill(4);
                   },
                   nullptr, kRedirect, 0, "sip:2000@pbx.example.com", "forward", R::Forwarded, false, 0},
        InviteCase{"forward target kept when the account is unknown",
                   [](SipEventsTest& t) {
                     // The account id edited in below is well formed but unknown, so there is no
                     // registrar to complete the target on and 2000 is sent as it is. An id that
                     // does not parse is refused with 400 instead.
                     t.SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("2000", "", "")); });
                   },
                   [](vport::IncomingInvite& inv) { inv.AccountID = ts::TestULID(99); }, kRedirect, 0, "2000",
                   "forward", R::Forwarded, false, 0},
        InviteCase{"trusted intercom answers automatically",
                   [](SipEventsTest& t) {
                     // The wildcard covers the caller's host pbx.example.com. The decision is
                     // still to ring; the one pending timer does the answering.
                     t.SetPolicies([](PolicyStore& p) { p.SetIntercom(*call::NewIntercomPolicy({"*.example.com"}, true)); });
                   },
                   [](vport::IncomingInvite& inv) { inv.IntercomRequest = true; }, kRing, 0, "", nullptr,
                   std::nullopt, true, 1},
        InviteCase{"untrusted intercom falls back to auto-answer",
                   [](SipEventsTest& t) {
                     t.SetPolicies([](PolicyStore& p) {
                       // The caller's host is not on this list, so the intercom request is ignored
                       // and the ordinary three-second automatic answer applies. Exactly one timer
                       // is armed, not one for each policy.
                       p.SetIntercom(*call::NewIntercomPolicy({"other.example"}, true));
                       p.SetAutoAnswer(AutoAfter(seconds(3)));
                     });
                   },
                   [](vport::IncomingInvite& inv) { inv.IntercomRequest = true; }, kRing, 0, "", nullptr,
                   std::nullopt, true, 1},
        InviteCase{"untrusted intercom without auto-answer just rings",
                   [](SipEventsTest& t) {
                     // Neither rule applies, so the INVITE rings like any other and no timer is
                     // armed.
                     t.SetPolicies([](PolicyStore& p) { p.SetIntercom(*call::NewIntercomPolicy({"other.example"}, true)); });
                   },
                   [](vport::IncomingInvite& inv) { inv.IntercomRequest = true; }, kRing, 0, "", nullptr,
                   std::nullopt, true, 0},
        InviteCase{"line limit of four whatever the states",
                   [](SipEventsTest& t) {
                     // Dialing, held, established and ringing calls each take a line: 1 + 1 + 1 +
                     // 1 reaches the limit of four.
                     t.Outgoing(State::Dialing);
                     t.Outgoing(State::OnHold);
                     t.Outgoing(State::Established);
                     t.Incoming();
                   },
                   nullptr, kReject, 486, "", nullptr, R::Busy, false, 0},
        InviteCase{"line limit with a busy target",
                   [](SipEventsTest& t) {
                     // The same full lines as in the case before, but with a busy target the 486
                     // turns into a redirect, and the entry is logged as Forwarded instead of
                     // Busy.
                     t.SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("", "5000", "")); });
                     t.Fill(4);
                   },
                   nullptr, kRedirect, 0, "sip:5000@pbx.example.com", "busy-forward", R::Forwarded, false, 0},
        InviteCase{"inbound maximum",
                   [](SipEventsTest& t) {
                     // One call is far below the total limit of four, so the 486 can only come
                     // from the separate limit on inbound calls.
                     t.d.Focus.MaxInbound = 1;
                     t.Incoming();
                   },
                   nullptr, kReject, 486, "", nullptr, R::Busy, false, 0},
        InviteCase{"negative maximum means no limit",
                   [](SipEventsTest& t) {
                     // Five calls are up, which the default of four would refuse; a negative value
                     // switches the check off.
                     t.d.Focus.MaxConcurrent = -1;
                     t.Fill(5);
                   },
                   nullptr, kRing, 0, "", nullptr, std::nullopt, true, 0},
        InviteCase{"no-answer target arms its timer",
                   [](SipEventsTest& t) {
                     // No timeout is given, and one timer is still armed, using the default delay.
                     t.SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("", "", "6000")); });
                   },
                   nullptr, kRing, 0, "", nullptr, std::nullopt, true, 1},
        InviteCase{"no-answer timeout without target arms nothing",
                   [](SipEventsTest& t) {
                     // A timeout alone does nothing: without a target there is nowhere to forward
                     // to.
                     t.SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("", "", "", seconds(30))); });
                   },
                   nullptr, kRing, 0, "", nullptr, std::nullopt, true, 0},
        InviteCase{"account id that does not parse", nullptr,
                   [](vport::IncomingInvite& inv) { inv.AccountID = "acc-1"; }, kReject, 400, "", nullptr,
                   std::nullopt, false, 0},
        InviteCase{"From that does not parse", nullptr, [](vport::IncomingInvite& inv) { inv.From = "carol"; },
                   kReject, 400, "", nullptr, std::nullopt, false, 0},
        InviteCase{"generated id that does not parse", [](SipEventsTest& t) { t.f.IDs->Script({"bad"}); }, nullptr,
                   kReject, 500, "", nullptr, std::nullopt, false, 0},
        InviteCase{"empty dialog handle", nullptr, [](vport::IncomingInvite& inv) { inv.Dialog.clear(); }, kReject,
                   500, "", nullptr, std::nullopt, false, 0},
        InviteCase{"no policy store and no hook: rings with no timers",
                   [](SipEventsTest& t) { t.d.Policies = nullptr; }, nullptr, kRing, 0, "", nullptr, std::nullopt,
                   true, 0}),
    [](const ::testing::TestParamInfo<InviteCase>& info) {
      std::string n;
      // GoogleTest names may hold only letters, digits and underscores, so "dnd decline603"
      // becomes "dnd_decline603". The cast is needed because isalnum is undefined for a negative
      // char.
      for (char c : std::string_view(info.param.name)) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return n;
    });

// Follows the context delivered with an INVITE to the places that use it: the display name, the
// event, the registry and the log.
TEST_F(SipEventsTest, RingingCallCarriesTheContext) {
  vport::IncomingInvite inv = NewInvite();
  inv.Context.Name = "ACME Support";
  inv.Context.QueueName = "sales";
  inv.Context.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  inv.JourneyID = "j-1";
  ASSERT_EQ(Offer(inv).Action, vport::ActionRing);

  auto id = CallOf(inv.Dialog);
  ASSERT_TRUE(id.has_value());
  // The order matters to subscribers: they learn of the call before they receive the context that
  // refers to it.
  EXPECT_THAT(f.Bus->Names(), ElementsAre("call:created", "call:context"));
  auto created = f.Bus->Last<call::EventCallCreated>();
  // The INVITE's display name is Carol; the name in the context takes precedence over it.
  EXPECT_EQ(created->RemoteDisplay, "ACME Support");
  auto ctx = f.Bus->Last<call::EventCallContext>();
  EXPECT_EQ(ctx->CallID, *id);
  EXPECT_EQ(ctx->QueueName, "sales");
  EXPECT_EQ(ctx->Metadata.at("k"), "v");
  EXPECT_EQ(registry->Context(*id).QueueName, "sales");
  auto logged = f.LogRecords.WithMessage("incoming call");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(logged[0], "journey"), "j-1");
}

// ---------------------------------------------------------------- timers

TEST_F(SipEventsTest, AutoAnswerFiresWhenDue) {
  SetPolicies([](PolicyStore& p) { p.SetAutoAnswer(AutoAfter(seconds(3))); });
  vport::IncomingInvite inv = NewInvite();
  Offer(inv);
  // One millisecond short of the three seconds. The next step reaches the due time exactly, so the
  // pair fixes the delay on both sides.
  f.Scheduler->Advance(milliseconds(2999));
  EXPECT_THAT(ResponseCodes(inv.Dialog), IsEmpty());
  f.Scheduler->Advance(milliseconds(1));
  EXPECT_THAT(ResponseCodes(inv.Dialog), ElementsAre(200));
  EXPECT_EQ(StateOf(*CallOf(inv.Dialog)), State::Established);
  EXPECT_THAT(f.Tones->Log(), IsEmpty());  // no beep without intercom
}

// A trusted intercom call is answered with no ringing delay, its microphone muted and a short
// notice tone played.
TEST_F(SipEventsTest, IntercomAnswersAtOnceMutedWithABeep) {
  SetPolicies([](PolicyStore& p) { p.SetIntercom(*call::NewIntercomPolicy({"pbx.example.com"}, true)); });
  vport::IncomingInvite inv = NewInvite();
  inv.IntercomRequest = true;
  Offer(inv);
  EXPECT_EQ(f.LogRecords.WithMessage("intercom auto answer (trusted domain)").size(), 1u);

  // Even a zero delay goes through the scheduler, so the call is still ringing when the decision
  // returns and is answered only once the scheduler runs.
  f.Scheduler->Advance(milliseconds(0));  // a delay of 0 fires at once
  const call::ID id = *CallOf(inv.Dialog);
  EXPECT_EQ(StateOf(id), State::Established);
  bool muted = false;
  (void)registry->With(id, [&](call::Call& c) -> base::Status {
    muted = c.Muted();
    return {};
  });
  EXPECT_TRUE(muted);
  EXPECT_THAT(f.Tones->Log(), ElementsAre("start notice"));
  // The beep's stop is deferred; one second is enough for it to have fired.
  f.Scheduler->Advance(seconds(1));
  EXPECT_THAT(f.Tones->Log(), ElementsAre("start notice", "stop"));
}

// A timer is not relied on to disappear with its call. It fires, looks the call up again, finds it
// gone and only logs that it skipped.
TEST_F(SipEventsTest, AutoAnswerAfterTheCallEndedDoesNothing) {
  SetPolicies([](PolicyStore& p) { p.SetAutoAnswer(AutoAfter(seconds(5))); });
  vport::IncomingInvite inv = NewInvite();
  Offer(inv);
  f.Sip->Canceled(inv.Dialog);
  ASSERT_FALSE(CallOf(inv.Dialog).has_value());

  f.Scheduler->Advance(seconds(5));
  EXPECT_THAT(ResponseCodes(inv.Dialog), IsEmpty());
  EXPECT_EQ(f.LogRecords.WithMessage("auto answer skipped").size(), 1u);
  // A late answer must not open a media session, since no call would be left to close it.
  EXPECT_EQ(f.Media->OpenCount(), 0u);
}

TEST_F(SipEventsTest, NoAnswerForwardsAfterTwentySecondsByDefault) {
  SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("", "", "6000")); });
  vport::IncomingInvite inv = NewInvite();
  Offer(inv);
  // Taken now, because the forward ends the call and removes the binding that CallOf depends on.
  const call::ID id = *CallOf(inv.Dialog);

  // 19 seconds pass with no response; the 20th triggers the redirect, which fixes the default.
  f.Scheduler->Advance(seconds(19));
  EXPECT_THAT(ResponseCodes(inv.Dialog), IsEmpty());
  f.Scheduler->Advance(seconds(1));

  auto responses = f.Sip->Responses(inv.Dialog);
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].Code, 302);
  // The fake keeps the redirect target in the Reason field of a 302.
  EXPECT_EQ(responses[0].Reason, "sip:6000@pbx.example.com");
  EXPECT_FALSE(StateOf(id).has_value());
  // The cause is its own kind with code 0, not a failure carrying 302.
  EXPECT_EQ(f.Bus->Last<call::EventCallEnded>()->Cause, Cause(CauseKind::Forwarded, 0));
  ASSERT_EQ(f.History->Entries().size(), 1u);
  EXPECT_EQ(f.History->Entries()[0].Result(), history::Result::Forwarded);
  EXPECT_FALSE(f.Ring->Ringing());
}

TEST_F(SipEventsTest, NoAnswerAfterAnswerDoesNothing) {
  SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("", "", "6000", seconds(10))); });
  vport::IncomingInvite inv = NewInvite();
  Offer(inv);
  const call::ID id = *CallOf(inv.Dialog);
  // Answered by the user before the timer is due. The timer still fires at ten seconds, sees an
  // established call and must not add a 302 to the 200.
  ASSERT_TRUE(AnswerCall{d}.Execute(Context::Background(), id.String()));

  f.Scheduler->Advance(seconds(10));
  EXPECT_THAT(ResponseCodes(inv.Dialog), ElementsAre(200));
  EXPECT_EQ(StateOf(id), State::Established);

  // A caller who gave up: the call is gone and nothing is redirected.
  vport::IncomingInvite gone = NewInvite();
  Offer(gone);
  f.Sip->Canceled(gone.Dialog);
  f.Scheduler->Advance(seconds(10));
  EXPECT_THAT(ResponseCodes(gone.Dialog), IsEmpty());
  EXPECT_EQ(f.Bus->Count("call:ended"), 1u);
}

TEST_F(SipEventsTest, FailedNoAnswerRedirectLeavesTheCallRinging) {
  SetPolicies([](PolicyStore& p) { p.SetForward(Fwd("", "", "6000", seconds(5))); });
  vport::IncomingInvite inv = NewInvite();
  Offer(inv);
  // Armed only once the call rings, so the failure hits the timer's 302.
  f.Sip->Fail(ts::FakeSip::kRespond, base::Error("transaction gone"));

  f.Scheduler->Advance(seconds(5));
  // The call may be torn down only after the redirect was really sent. If sending fails, it keeps
  // ringing and can still be answered.
  EXPECT_EQ(StateOf(*CallOf(inv.Dialog)), State::IncomingRinging);
  EXPECT_EQ(f.LogRecords.WithMessage("no-answer forward: 302 failed").size(), 1u);
  EXPECT_TRUE(f.Ring->Ringing());
}

TEST_F(SipEventsTest, WhicheverTimerFiresFirstWins) {
  SetPolicies([](PolicyStore& p) {
    p.SetAutoAnswer(AutoAfter(seconds(2)));
    p.SetForward(Fwd("", "", "6000", seconds(5)));
  });
  vport::IncomingInvite inv = NewInvite();
  Offer(inv);
  EXPECT_EQ(f.Scheduler->Pending(), 2u);
  // Passes both due times, 2 s and 5 s. The answer comes first, and the forwarding timer then
  // finds the call established and leaves it alone, hence a single 200.
  f.Scheduler->Advance(seconds(10));
  EXPECT_THAT(ResponseCodes(inv.Dialog), ElementsAre(200));
}

// ---------------------------------------------------------------- incoming REFER

class ReferTest : public SipEventsTest {
 protected:
  // The progress table sets up a new primary and a new referred call for each of its seven cases
  // in one fixture, well beyond the default limit of four.
  ReferTest() { d.Focus.MaxConcurrent = -1; }

  vport::IncomingRefer ReferOn(const vport::DialogHandle& h) {
    vport::IncomingRefer r;
    r.AccountID = ts::TestULID(1);
    r.Dialog = h;
    r.TargetURI = "sip:dave@pbx.example.com";
    // Must reach the new INVITE unchanged, since it names the dialog which that INVITE is to
    // replace.
    r.Replaces = "abc@host;to-tag=1;from-tag=2";
    r.ReferredBy = "<sip:bob@pbx.example.com>";
    return r;
  }

  // An established call that accepted a REFER; gives the referred call's dialog.
  vport::DialogHandle Referred(vport::DialogHandle* referDialog = nullptr) {
    TestCall primary = Outgoing(State::Established);
    if (referDialog) *referDialog = primary.Dialog;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions can only be used in functions
    // that return void.
    EXPECT_TRUE(Events().OnIncomingRefer(Context::Background(), ReferOn(primary.Dialog)));
    return f.Sip->LastInvite()->Dialog;
  }
};

TEST_F(ReferTest, AcceptedReferPlacesTheReferredCall) {
  // A call on hold may receive a REFER just as an established one may.
  TestCall primary = Outgoing(State::OnHold);
  ASSERT_TRUE(Events().OnIncomingRefer(Context::Background(), ReferOn(primary.Dialog)));

  auto invite = f.Sip->LastInvite();
  ASSERT_TRUE(invite.has_value());
  EXPECT_EQ(invite->Invite.Target, "sip:dave@pbx.example.com");
  EXPECT_EQ(invite->Invite.Replaces, "abc@host;to-tag=1;from-tag=2");
  // The job stays pending until the referred call reports a final result.
  EXPECT_EQ(Events().PendingReferJobs(), 1u);
  EXPECT_EQ(StateOf(primary.ID), State::OnHold);  // left as it is
  auto accepted = f.LogRecords.WithMessage("incoming refer accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(ts::RecordingHandler::AttrText(accepted[0], "referred-by"), "<sip:bob@pbx.example.com>");
}

// Only established and held calls let the peer start a new call through them. A ringing, dialing
// or already transferring call refuses.
TEST_F(ReferTest, ReferIsRefusedOutsideATrustedState) {
  TestCall ringing = Incoming();
  TestCall dialing = Outgoing(State::Dialing);
  TestCall transferring = Outgoing(State::Established);
  (void)registry->With(transferring.ID, [&](call::Call& c) { return c.BeginTransfer("sip:x@y", d.now()); });
  for (const TestCall* t : {&ringing, &dialing, &transferring}) {
    EXPECT_FALSE(Events().OnIncomingRefer(Context::Background(), ReferOn(t->Dialog)));
  }
  EXPECT_FALSE(Events().OnIncomingRefer(Context::Background(), ReferOn("in-404")));
  EXPECT_EQ(f.Sip->Count(ts::FakeSip::kInvite), 0u);
  // Four REFERs are refused but only three are logged this way: the handle in-404 belongs to no
  // call, so there is no state to judge.
  EXPECT_EQ(f.LogRecords.WithMessage("incoming refer refused: call not in a trusted state").size(), 3u);
  EXPECT_EQ(Events().PendingReferJobs(), 0u);
}

TEST_F(ReferTest, ReferWhoseCallCannotStartIsRefused) {
  TestCall primary = Outgoing(State::Established);
  // The REFER itself is acceptable, but placing the call fails. The refusal must leave no job
  // behind, as no progress would ever finish it.
  f.Sip->Fail(ts::FakeSip::kInvite, base::Error("no route"));
  EXPECT_FALSE(Events().OnIncomingRefer(Context::Background(), ReferOn(primary.Dialog)));
  EXPECT_EQ(f.LogRecords.WithMessage("incoming refer: referred call failed to start").size(), 1u);
  EXPECT_EQ(Events().PendingReferJobs(), 0u);
}

TEST_F(ReferTest, ProgressOfTheReferredCallIsReported) {
  struct Case {
    const char* name;
    vport::DialogEventKind kind;
    int code;
    // The code expected in the NOTIFY, or empty when this change is not passed on.
    std::optional<int> notified;
    // True when the change settles the referred call and so removes its job.
    bool final;
  };
  // Of the interim changes only ringing is passed on; trying and early media stay silent. A final
  // failure needs a valid code, so a failure reported with 0 is sent as 500.
  const Case cases[] = {
      {"trying", vport::DialogTrying, 100, std::nullopt, false},
      {"proceeding", vport::DialogProceeding, 180, 180, false},
      {"early media", vport::DialogEarlyMedia, 183, std::nullopt, false},
      {"answered", vport::DialogAnswered, 200, 200, true},
      {"failed 404", vport::DialogFailed, 404, 404, true},
      {"failed without code", vport::DialogFailed, 0, 500, true},
      {"canceled", vport::DialogCanceled, 487, 487, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    vport::DialogHandle referDialog;
    const vport::DialogHandle h = Referred(&referDialog);
    // Drops what setting up the calls sent, so the count below covers this one change.
    f.Sip->ClearRequests();

    Report(h, tc.kind, tc.code);

    auto notifies = f.Sip->RequestsOf(ts::FakeSip::kNotify);
    if (tc.notified) {
      ASSERT_EQ(notifies.size(), 1u);
      // Progress goes to the dialog the REFER came on, not to the call it started; the peer that
      // asked for the transfer is waiting there.
      EXPECT_EQ(notifies[0].Dialog, referDialog);
      EXPECT_EQ(notifies[0].Code, *tc.notified);
    } else {
      EXPECT_THAT(notifies, IsEmpty());
    }
    EXPECT_EQ(Events().PendingReferJobs(), tc.final ? 0u : 1u);
    // Drop the leftover job so the next case starts clean.
    if (!tc.final) Report(h, vport::DialogCanceled, 487);
  }
}

TEST_F(ReferTest, FailedProgressNotifyStillEndsTheJob) {
  const vport::DialogHandle h = Referred();
  f.Sip->Fail(ts::FakeSip::kNotify, base::Error("subscription gone"));
  Report(h, vport::DialogAnswered, 200);
  // The job is removed even though the NOTIFY failed. No later report would clear it, because the
  // referred call has already given its final result.
  EXPECT_EQ(Events().PendingReferJobs(), 0u);
  EXPECT_EQ(f.LogRecords.WithMessage("refer progress notify failed").size(), 1u);
}

// ---------------------------------------------------------------- dialog changes

enum class Start { Dialing, Proceeding, EarlyMedia, Established, Transferring, IncomingRinging };

// One dialog report applied to a call in a given state, with everything it must change. A case
// that ends the call sets cause and result together, since result is read whenever cause is
// present.
struct TransitionCase {
  const char* name;
  Start start;
  vport::DialogEventKind kind;
  int code;
  const char* reason;
  std::optional<State> after;  // nullopt: the call ended and is gone
  std::optional<Cause> cause;
  std::optional<history::Result> result;
  const char* event;  // published besides "call:ended"; nullptr: none
};

class TransitionTest : public SipEventsTest {
 protected:
  // Brings a new call into the starting state without going through the intake, so the tested
  // report is the first one it handles for that call.
  TestCall Make(Start s) {
    switch (s) {
      case Start::Dialing:
        return Outgoing(State::Dialing);
      case Start::Proceeding:
        return Outgoing(State::Proceeding);
      case Start::EarlyMedia:
        return Outgoing(State::EarlyMedia);
      case Start::Established:
        return Outgoing(State::Established);
      // A transfer can only be begun on an existing call, so this state is reached by way of
      // Established.
      case Start::Transferring: {
        TestCall t = Outgoing(State::Established);
        (void)registry->With(t.ID, [&](call::Call& c) { return c.BeginTransfer("sip:x@y", d.now()); });
        Drain(t.ID);
        return t;
      }
      case Start::IncomingRinging:
        return Incoming();
    }
    return {};
  }
};

// Runs all cases against one fixture and one intake, so each round clears the bus, the requests
// and the log after creating its call.
TEST_F(TransitionTest, Table) {
  using K = vport::DialogEventKind;
  using H = history::Result;
  // Some codes are grouped: 408 and 504 both become NoAnswer, while 500 keeps its number under
  // Failed. The reason "ring timeout" turns a 486 into NoAnswer only for an incoming call; an
  // outgoing one stays Busy. A 202 during a transfer only confirms receipt, so the call stays
  // Transferring with no event.
  const TransitionCase cases[] = {
      {"trying", Start::Dialing, K::Trying, 100, "", State::Dialing, {}, {}, nullptr},
      {"proceeding", Start::Dialing, K::Proceeding, 180, "", State::Proceeding, {}, {}, "call:ringing"},
      {"early media", Start::Dialing, K::EarlyMedia, 183, "", State::EarlyMedia, {}, {}, "call:earlyMedia"},
      {"answered", Start::Proceeding, K::Answered, 200, "", State::Established, {}, {}, "call:answered"},
      {"refused transition", Start::Established, K::Proceeding, 180, "", State::Established, {}, {}, nullptr},
      {"failed 0", Start::Dialing, K::Failed, 0, "network error: x", {}, Cause(CauseKind::NetworkError, 0),
       H::Failed, nullptr},
      {"failed 408", Start::Proceeding, K::Failed, 408, "", {}, Cause(CauseKind::NoAnswer, 0), H::Missed, nullptr},
      {"failed 504", Start::Proceeding, K::Failed, 504, "", {}, Cause(CauseKind::NoAnswer, 0), H::Missed, nullptr},
      {"failed 486", Start::Proceeding, K::Failed, 486, "Busy Here", {}, Cause(CauseKind::Busy, 0), H::Busy,
       nullptr},
      {"failed 487", Start::Proceeding, K::Failed, 487, "", {}, Cause(CauseKind::Canceled, 0), H::Missed, nullptr},
      {"failed 603", Start::EarlyMedia, K::Failed, 603, "", {}, Cause(CauseKind::Declined, 0), H::Declined,
       nullptr},
      {"failed 500", Start::Proceeding, K::Failed, 500, "", {}, Cause(CauseKind::Failed, 500), H::Failed, nullptr},
      {"peer bye", Start::Established, K::Ended, 200, "", {}, Cause(CauseKind::Normal, 0), H::Answered, nullptr},
      {"canceled", Start::Dialing, K::Canceled, 487, "", {}, Cause(CauseKind::Canceled, 0), H::Missed, nullptr},
      {"incoming rang out", Start::IncomingRinging, K::Failed, 486, "ring timeout", {},
       Cause(CauseKind::NoAnswer, 0), H::Missed, nullptr},
      {"incoming real 486", Start::IncomingRinging, K::Failed, 486, "Busy Here", {}, Cause(CauseKind::Busy, 0),
       H::Busy, nullptr},
      {"outgoing 486 named ring timeout", Start::Proceeding, K::Failed, 486, "ring timeout", {},
       Cause(CauseKind::Busy, 0), H::Busy, nullptr},
      {"incoming canceled", Start::IncomingRinging, K::Canceled, 487, "", {}, Cause(CauseKind::Canceled, 0),
       H::Missed, nullptr},
      {"remote hold", Start::Established, K::RemoteHold, 0, "", State::Established, {}, {}, "call:remoteHold"},
      {"refer trying", Start::Transferring, K::ReferProgress, 100, "", State::Transferring, {}, {},
       "call:transferProgress"},
      {"refer 202", Start::Transferring, K::ReferProgress, 202, "", State::Transferring, {}, {}, nullptr},
      {"refer failed", Start::Transferring, K::ReferProgress, 503, "", State::Established, {}, {},
       "call:transferFailed"},
      {"refer done", Start::Transferring, K::ReferProgress, 200, "", {}, Cause(CauseKind::Transferred, 0),
       H::Answered, nullptr},
  };
  for (const TransitionCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TestCall t = Make(tc.start);
    f.Bus->Clear();
    f.Sip->ClearRequests();
    f.LogRecords.Clear();
    // History is not cleared between cases, so an ended call is recognised by exactly one entry
    // more than this.
    const std::size_t logged = f.History->Entries().size();

    Report(t.Dialog, tc.kind, tc.code, tc.reason);

    EXPECT_EQ(StateOf(t.ID), tc.after);
    std::vector<std::string> names = f.Bus->Names();
    // Taken out here because the cause branch below checks it separately; what remains must be the
    // one event named by the case.
    std::erase(names, "call:ended");
    if (tc.event) {
      EXPECT_THAT(names, ElementsAre(tc.event));
    } else {
      EXPECT_THAT(names, IsEmpty());
    }
    if (tc.cause) {
      auto ended = f.Bus->Last<call::EventCallEnded>();
      ASSERT_NE(ended, nullptr);
      EXPECT_EQ(ended->Cause, *tc.cause);
      ASSERT_EQ(f.History->Entries().size(), logged + 1);
      EXPECT_EQ(f.History->Entries().back().Result(), *tc.result);
      EXPECT_FALSE(CallOf(t.Dialog).has_value());
    } else {
      EXPECT_EQ(f.Bus->Count("call:ended"), 0u);
      EXPECT_EQ(f.History->Entries().size(), logged);
    }
    // A 180 for an established call would be a step backwards. It is logged and dropped, and the
    // call keeps its state.
    EXPECT_EQ(f.LogRecords.WithMessage("dialog: transition rejected").size(),
              std::string_view(tc.name) == "refused transition" ? 1u : 0u);
    // A finished transfer hangs up the transferred leg.
    EXPECT_EQ(f.Sip->Count(ts::FakeSip::kBye), std::string_view(tc.name) == "refer done" ? 1u : 0u);
  }
}

// Checks which local tones accompany an outgoing call, both at once and after the deferred stop
// was due.
TEST_F(TransitionTest, ProgressTones) {
  struct Case {
    const char* name;
    Start start;
    vport::DialogEventKind kind;
    int code;
    bool sdp;
    std::vector<std::string> tones;       // right after the change
    std::vector<std::string> tonesLater;  // 2.5 s later
  };
  using K = vport::DialogEventKind;
  // A 180 with a description plays no ringback, since the peer's own audio is expected. Only 486
  // and 603 give the busy tone, which ends by itself; other failures just stop whatever plays.
  // Incoming calls touch no tone at all.
  const Case cases[] = {
      {"ringback", Start::Dialing, K::Proceeding, 180, false, {"start ringback"}, {"start ringback"}},
      {"180 with early media", Start::Dialing, K::Proceeding, 180, true, {}, {}},
      {"early media stops", Start::Proceeding, K::EarlyMedia, 183, true, {"stop"}, {"stop"}},
      {"answer stops", Start::Proceeding, K::Answered, 200, true, {"stop"}, {"stop"}},
      {"busy 486", Start::Proceeding, K::Failed, 486, false, {"start busy"}, {"start busy", "stop"}},
      {"busy 603", Start::EarlyMedia, K::Failed, 603, false, {"start busy"}, {"start busy", "stop"}},
      {"404 only stops", Start::Proceeding, K::Failed, 404, false, {"stop"}, {"stop"}},
      {"480 only stops", Start::Dialing, K::Failed, 480, false, {"stop"}, {"stop"}},
      {"bye stops", Start::Established, K::Ended, 200, false, {"stop"}, {"stop"}},
      {"incoming plays nothing", Start::IncomingRinging, K::Failed, 486, false, {}, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto tones = std::make_shared<ts::FakeTonePlayer>();
    // Each case gets its own player and intake so that logs do not mix. Events() would not do
    // here, because it keeps the player it was first built with.
    d.Tones = tones;
    SipEvents events(d);
    TestCall t = Make(tc.start);
    vport::DialogStateChange c;
    c.Dialog = t.Dialog;
    c.Kind = tc.kind;
    c.Code = tc.code;
    if (tc.sdp) c.SDP = vport::SdpOf(ts::FakeSip::AnswerSdp());

    events.OnDialogStateChanged(Context::Background(), c);
    EXPECT_EQ(tones->Log(), tc.tones);
    // Also lets this case's deferred stop run before the next case starts.
    f.Scheduler->Advance(milliseconds(2500));
    EXPECT_EQ(tones->Log(), tc.tonesLater);
  }
}

// A deferred stop silences only the tone it was armed for: a redial's
// ringback that started meanwhile plays on.
TEST_F(TransitionTest, BusyToneStopSparesALaterTone) {
  TestCall busy = Make(Start::Proceeding);
  TestCall redial = Make(Start::Dialing);
  Report(busy.Dialog, vport::DialogFailed, 486);
  // 1000 ms here and 1500 ms below add up to 2500 ms, so the busy tone's stop falls due after the
  // ringback has started.
  f.Scheduler->Advance(milliseconds(1000));
  Report(redial.Dialog, vport::DialogProceeding, 180);
  f.Scheduler->Advance(milliseconds(1500));
  // No stop in the log: the deferred one found that a newer tone had started and did nothing.
  EXPECT_THAT(f.Tones->Log(), ElementsAre("start busy", "start ringback"));
  EXPECT_EQ(f.Tones->Playing(), vport::ToneRingback);

  // Unchallenged, the busy tone still stops on time.
  TestCall again = Make(Start::Proceeding);
  Report(again.Dialog, vport::DialogFailed, 603);
  f.Scheduler->Advance(milliseconds(2500));
  EXPECT_EQ(f.Tones->Playing(), std::nullopt);
}

TEST_F(SipEventsTest, TeardownStopsTheRingOnlyWhenNoOtherCallRings) {
  vport::IncomingInvite a = NewInvite();
  vport::IncomingInvite b = NewInvite();
  Offer(a);
  Offer(b);
  ASSERT_TRUE(f.Ring->Ringing());
  // Both calls share one ring, so ending the first must not silence the second.
  f.Sip->Canceled(a.Dialog);
  EXPECT_TRUE(f.Ring->Ringing());
  f.Sip->RingOut(b.Dialog);
  EXPECT_FALSE(f.Ring->Ringing());
  ASSERT_EQ(f.History->Entries().size(), 2u);
  // Entries follow the order in which calls ended, so index 1 is the call that rang out.
  EXPECT_EQ(f.History->Entries()[1].Result(), history::Result::Missed);
}

TEST_F(SipEventsTest, TeardownSealsRecordingAndMedia) {
  TestCall t = Outgoing(State::Established);
  StartRecording(t);
  // Called only to attach the intake, because the BYE below comes from the fake SIP layer.
  Events();
  f.Sip->PeerBye(t.Dialog);

  EXPECT_FALSE(StateOf(t.ID).has_value());
  // The recording must be finished, not just dropped with the call: it leaves the active set and
  // appears once among the completed ones.
  EXPECT_FALSE(recordings->IsActive(t.ID));
  ASSERT_EQ(recordings->Done().size(), 1u);
  EXPECT_TRUE(f.Media->Session(t.Media)->Closed);
  EXPECT_EQ(f.History->Entries().size(), 1u);
  EXPECT_EQ(f.Bus->Count("call:ended"), 1u);
}

TEST_F(SipEventsTest, FinishedTransferHangsUpTheConsultLeg) {
  TestCall primary = Outgoing(State::Established);
  TestCall consult = Outgoing(State::Established);
  (void)registry->With(primary.ID, [&](call::Call& c) { return c.BeginTransfer("sip:x@y", d.now()); });
  // The pair is how the intake finds the second leg when the transfer report names only the
  // primary dialog.
  registry->PairTransfer(primary.ID, consult.ID);

  Report(primary.Dialog, vport::DialogReferProgress, 200);

  auto byes = f.Sip->RequestsOf(ts::FakeSip::kBye);
  // Both legs get a BYE, the primary first, and neither call stays in the registry.
  ASSERT_EQ(byes.size(), 2u);
  EXPECT_EQ(byes[0].Dialog, primary.Dialog);
  EXPECT_EQ(byes[1].Dialog, consult.Dialog);
  EXPECT_EQ(registry->Len(), 0);
}

TEST_F(SipEventsTest, FailedTransferDropsThePair) {
  TestCall primary = Outgoing(State::Established);
  TestCall consult = Outgoing(State::Established);
  (void)registry->With(primary.ID, [&](call::Call& c) { return c.BeginTransfer("sip:x@y", d.now()); });
  registry->PairTransfer(primary.ID, consult.ID);

  Report(primary.Dialog, vport::DialogReferProgress, 486);

  // Dropping the pair keeps the consult call independent: a pair left behind could get it hung up
  // by a later successful transfer.
  EXPECT_FALSE(registry->TransferPair(primary.ID).has_value());
  EXPECT_EQ(StateOf(consult.ID), State::Established);
}

TEST_F(SipEventsTest, ConnectedLineUpdatesThePeer) {
  TestCall t = Outgoing(State::Established);
  Report(t.Dialog, vport::DialogConnectedLine);  // no URI: refused
  EXPECT_EQ(f.LogRecords.WithMessage("colp: unparseable connected-line uri").size(), 1u);

  vport::DialogStateChange c;
  c.Dialog = t.Dialog;
  c.Kind = vport::DialogConnectedLine;
  c.PeerURI = "sip:dave@pbx.example.com";
  c.PeerDisplay = "Dave";
  Events().OnDialogStateChanged(Context::Background(), c);
  Events().OnDialogStateChanged(Context::Background(), c);  // unchanged: nothing new

  // Two identical reports give one event, so a peer that repeats its identity causes no further
  // updates.
  ASSERT_EQ(f.Bus->Count("call:peerChanged"), 1u);
  EXPECT_EQ(f.Bus->Last<call::EventCallPeerChanged>()->Display, "Dave");
  EXPECT_EQ(f.LogRecords.WithMessage("colp: connected line updated").size(), 1u);
}

TEST_F(SipEventsTest, InfoDtmfIsPublishedWhenValid) {
  TestCall t = Incoming();  // the state does not matter
  // The character travels in the code field. 'a' is accepted and published in upper case as 'A';
  // 'x' and the line feed are not DTMF digits and are dropped.
  Report(t.Dialog, vport::DialogInfoDtmf, 'a');
  Report(t.Dialog, vport::DialogInfoDtmf, 'x');
  Report(t.Dialog, vport::DialogInfoDtmf, '\n');

  auto got = f.Bus->OfType<call::EventDtmfReceived>();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->Digit, U'A');
  EXPECT_EQ(got[0]->CallID, t.ID);
  EXPECT_EQ(StateOf(t.ID), State::IncomingRinging);
}

// A description the engine cannot take (no common codec, a transport not
// offered, insecure media where the call requires security) ends the call
// as refused media, failed(488), which the page words as no common codec:
// a call still ringing out is cancelled, an answered one gets a BYE.
TEST_F(SipEventsTest, IncompatiblePeerDescriptionEndsTheCallAsRefusedMedia) {
  struct Case {
    const char* name;
    State state;
    vport::DialogEventKind kind;
    // The request that must end the call: CANCEL while it is unanswered, BYE once the peer has
    // answered.
    std::string_view request;
  } cases[] = {
      {"early media", State::Proceeding, vport::DialogEarlyMedia, ts::FakeSip::kCancel},
      {"the answer", State::Proceeding, vport::DialogAnswered, ts::FakeSip::kBye},
      {"a re-offer", State::Established, vport::DialogRemoteHold, ts::FakeSip::kBye},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestCall t = Outgoing(c.state);
    f.Media->Fail(ts::FakeMediaEngine::kApplyRemoteSdp, ts::FakeMediaEngine::Incompatible());
    // The request log is kept across the cases, so each one compares differences. The second BYE
    // case, for example, takes the total from 1 to 2.
    const std::size_t cancels = f.Sip->Count(ts::FakeSip::kCancel), byes = f.Sip->Count(ts::FakeSip::kBye);

    Report(t.Dialog, c.kind, c.kind == vport::DialogEarlyMedia ? 183 : 0, "", ts::FakeSip::AnswerSdp());

    EXPECT_FALSE(StateOf(t.ID).has_value());
    EXPECT_EQ(f.Sip->Count(ts::FakeSip::kCancel) - cancels, c.request == ts::FakeSip::kCancel ? 1u : 0u);
    EXPECT_EQ(f.Sip->Count(ts::FakeSip::kBye) - byes, c.request == ts::FakeSip::kBye ? 1u : 0u);
    ASSERT_NE(f.Bus->Last<call::EventCallEnded>(), nullptr);
    EXPECT_EQ(f.Bus->Last<call::EventCallEnded>()->Cause, Cause(CauseKind::Failed, 488));
    // In the re-offer case the hold must not be announced, because the call ends before the change
    // would be applied.
    EXPECT_EQ(f.Bus->Count("call:remoteHold"), 0u);
  }
  EXPECT_EQ(f.LogRecords.WithMessage("dialog: peer answer failed media security -- hanging up").size(), 3u);
}

// Only an incompatible description ends the call. Any other media error is logged and the hold
// still takes effect, in the event as well as in the media session.
TEST_F(SipEventsTest, OtherDescriptionFailureStillApplies) {
  TestCall t = Outgoing(State::Established);
  f.Media->Fail(ts::FakeMediaEngine::kApplyRemoteSdp, base::Error("engine busy"));

  Report(t.Dialog, vport::DialogRemoteHold, 0, "", ts::FakeSip::AnswerSdp());

  EXPECT_EQ(f.LogRecords.WithMessage("dialog: apply remote sdp failed").size(), 1u);
  EXPECT_EQ(f.Bus->Count("call:remoteHold"), 1u);
  EXPECT_TRUE(f.Media->Session(t.Media)->Held);
}

TEST_F(SipEventsTest, RemoteResumeKeepsALocalHold) {
  TestCall held = Outgoing(State::OnHold);
  TestCall live = Outgoing(State::Established);
  // Both calls receive the same reports, so only the local hold can explain the different outcome:
  // the resume releases the live call and leaves the locally held one on hold.
  for (const TestCall* t : {&held, &live}) {
    Report(t->Dialog, vport::DialogRemoteHold, 0, "", ts::FakeSip::AnswerSdp());
    EXPECT_TRUE(f.Media->Session(t->Media)->Held);
    Report(t->Dialog, vport::DialogRemoteResume, 0, "", ts::FakeSip::AnswerSdp());
  }
  EXPECT_TRUE(f.Media->Session(held.Media)->Held);
  EXPECT_FALSE(f.Media->Session(live.Media)->Held);
}

TEST_F(SipEventsTest, AnswerStartsRecordingWhenPolicySaysAlways) {
  SetPolicies([](PolicyStore& p) {
    p.SetRecording(*recording::NewRecordingPolicy(recording::RecordingMode::Always, false, 0, 0));
  });
  // Starts before the answer, so the recording can only have been started by the report below.
  TestCall t = Outgoing(State::Proceeding);
  Report(t.Dialog, vport::DialogAnswered, 200);
  EXPECT_TRUE(recordings->IsActive(t.ID));
}

TEST_F(SipEventsTest, UnknownDialogIsIgnored) {
  // No call owns this handle, so the report must have no visible effect: no event and no history
  // entry.
  Report("out-404", vport::DialogFailed, 500);
  EXPECT_THAT(f.Bus->Names(), IsEmpty());
  EXPECT_THAT(f.History->Entries(), IsEmpty());
}

TEST(ErrUnknownCall, IsTestableAndNamesTheCall) {
  const base::Error err = errUnknownCall(call::ID(ts::TestULID(3)));
  EXPECT_EQ(err.Message(), fmt::format("call {} not found", ts::TestULID(3)));
  // The message names the call, yet the error still matches the sentinel, so callers can test for
  // it without comparing text.
  EXPECT_TRUE(base::Is(err, ErrCallNotFound));
}

}  // namespace
}  // namespace tovu::usecase
