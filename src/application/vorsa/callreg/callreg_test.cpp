#include "application/vorsa/callreg/callreg.hpp"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovu::callreg {
namespace {

using ::testing::UnorderedElementsAre;

const call::Time kT0 = std::chrono::system_clock::time_point(std::chrono::seconds(1767322800));

// A valid ULID text; larger n sorts later.
call::ID Id(int n) { return call::ID(fmt::format("01J{:023d}", n)); }

call::Call Outbound(int n, std::string_view user = "bob") {
  auto remote = sipuri::Parse(fmt::format("sip:{}@pbx.example.com", user));
  auto c = call::NewOutbound(Id(n), account::ID(fmt::format("01A{:023d}", 1)), *remote, "", kT0);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return std::move(*c);
}

media::MediaSession Session(int n) {
  auto id = media::ParseID(fmt::format("01M{:023d}", n));
  auto ep = media::NewRtpEndpoint("127.0.0.1", 4000);
  auto codec = media::NewCodec("PCMU", 0, 8000, 1, "");
  auto s = media::MediaSession::Open(*id, Id(n), *ep, call::SrtpMode::Disabled, *codec);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(Registry, UnknownCallsChangeNothingAndReportNotFound) {
  Registry r;
  bool ran = false;
  auto st = r.With(Id(1), [&](call::Call&) -> base::Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrCallNotRegistered));
  EXPECT_EQ(st.error().Message(), "callreg: unknown call");
  EXPECT_FALSE(ran);

  r.BindDialog(Id(1), "out-1");
  r.SetMedia(Id(1), "media-1");
  r.StashOffer(Id(1), "v=0");
  r.NoteQuality(Id(1), 4.0, 1, 2, 3);
  r.SetSession(Id(1), Session(1));
  EXPECT_FALSE(r.CallByDialog("out-1"));
  EXPECT_FALSE(r.Media(Id(1)));
  EXPECT_FALSE(r.Dialog(Id(1)));
  EXPECT_FALSE(r.Offer(Id(1)));
  EXPECT_FALSE(r.WithSession(Id(1), [](media::MediaSession&) {}));
  EXPECT_EQ(r.Quality(Id(1)), history::QualitySummary{});
  EXPECT_EQ(r.Len(), 0);
}

TEST(Registry, KnownCallWithoutCompanionsIsFoundEmpty) {
  Registry r;
  r.Add(Outbound(1), "");
  EXPECT_EQ(r.Media(Id(1)), std::optional<std::string>(""));
  EXPECT_EQ(r.Dialog(Id(1)), std::optional<std::string>(""));
  EXPECT_EQ(r.Offer(Id(1)), std::optional<std::string>(""));
  EXPECT_TRUE(r.Context(Id(1)).Empty());
  bool ran = false;
  EXPECT_FALSE(r.WithSession(Id(1), [&](media::MediaSession&) { ran = true; }));
  EXPECT_FALSE(ran);

  r.SetSession(Id(1), Session(1));
  EXPECT_TRUE(r.WithSession(Id(1), [&](media::MediaSession& s) { ran = s.CallID() == Id(1); }));
  EXPECT_TRUE(ran);

  r.BindDialog(Id(1), "out-7");
  r.SetMedia(Id(1), "media-3");
  r.StashOffer(Id(1), "v=0\r\n");
  vorsa::port::CallContext ctx;
  ctx.Name = "Ana";
  ctx.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  r.StashContext(Id(1), ctx);
  EXPECT_EQ(r.CallByDialog("out-7"), Id(1));
  EXPECT_EQ(r.Media(Id(1)), std::optional<std::string>("media-3"));
  EXPECT_EQ(r.Offer(Id(1)), std::optional<std::string>("v=0\r\n"));
  EXPECT_EQ(r.Context(Id(1)), ctx);
}

TEST(Registry, QualityAveragesSamplesAndIgnoresUnmeasured) {
  Registry r;
  r.Add(Outbound(1), "media-1");
  r.NoteQuality(Id(1), 0, 10, 10, 10);
  r.NoteQuality(Id(1), -1, 10, 10, 10);
  EXPECT_EQ(r.Quality(Id(1)), history::QualitySummary{});

  r.NoteQuality(Id(1), 4.0, 10, 100, 1);
  r.NoteQuality(Id(1), 3.0, 20, 200, 2);
  r.NoteQuality(Id(1), 3.5, 30, 300, 3);
  const history::QualitySummary q = r.Quality(Id(1));
  EXPECT_DOUBLE_EQ(q.MosMin, 3.0);
  EXPECT_DOUBLE_EQ(q.MosAvg, 3.5);
  EXPECT_DOUBLE_EQ(q.AvgJitterMs, 20);
  EXPECT_DOUBLE_EQ(q.AvgRttMs, 200);
  EXPECT_DOUBLE_EQ(q.AvgLossPct, 2);

  history::SignalMetrics sig;
  sig.SnrDb = 30;
  r.NoteSignal(Id(1), sig);
  sig.SnrDb = 12;
  r.NoteSignal(Id(1), sig);
  EXPECT_EQ(r.Signal(Id(1)), sig);
  EXPECT_EQ(r.Signal(Id(2)), history::SignalMetrics{});
}

TEST(Registry, AddTwiceKeepsTheSecondEntryAndTheDialogBinding) {
  Registry r;
  r.Add(Outbound(1, "first"), "media-1");
  r.BindDialog(Id(1), "out-1");
  r.Add(Outbound(1, "second"), "media-2");
  EXPECT_EQ(r.Len(), 1);
  EXPECT_EQ(r.Media(Id(1)), std::optional<std::string>("media-2"));
  EXPECT_EQ(r.Dialog(Id(1)), std::optional<std::string>(""));
  EXPECT_EQ(r.CallByDialog("out-1"), Id(1));
  std::string user;
  ASSERT_TRUE(r.With(Id(1), [&](call::Call& c) -> base::Status {
    user = c.Remote().User();
    return {};
  }));
  EXPECT_EQ(user, "second");
}

// The world every Remove case starts from: calls 1..5; call 1 bound first to
// "out-old", then to "out-1"; transfer pairs 1→2 and 3→2 and 4→5; call 2
// joined with call 5, call 3 with call 4.
struct RemoveCase {
  const char* name;
  int remove;
  int len;
  bool dialog1;   // "out-1" still maps
  bool pair1;     // TransferPair(1)
  bool pair3;     // TransferPair(3)
  bool pair4;     // TransferPair(4)
  bool join25;    // JoinedWith(2) and JoinedWith(5)
  bool join34;    // JoinedWith(3) and JoinedWith(4)
};

class RemoveTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveTest, Semantics) {
  const RemoveCase& tc = GetParam();
  Registry r;
  for (int n = 1; n <= 5; ++n) r.Add(Outbound(n), "");
  r.BindDialog(Id(1), "out-old");
  r.BindDialog(Id(1), "out-1");
  r.PairTransfer(Id(1), Id(2));
  r.PairTransfer(Id(3), Id(2));
  r.PairTransfer(Id(4), Id(5));
  r.PairJoin(Id(2), Id(5));
  r.PairJoin(Id(3), Id(4));

  r.Remove(Id(tc.remove));

  EXPECT_EQ(r.Len(), tc.len);
  EXPECT_EQ(r.CallByDialog("out-1").has_value(), tc.dialog1);
  // A handle replaced by a later bind stays mapped, to a call that may be gone.
  EXPECT_EQ(r.CallByDialog("out-old"), Id(1));
  EXPECT_EQ(r.TransferPair(Id(1)).has_value(), tc.pair1);
  EXPECT_EQ(r.TransferPair(Id(3)).has_value(), tc.pair3);
  EXPECT_EQ(r.TransferPair(Id(4)).has_value(), tc.pair4);
  EXPECT_EQ(r.JoinedWith(Id(2)).has_value(), tc.join25);
  EXPECT_EQ(r.JoinedWith(Id(5)).has_value(), tc.join25);
  EXPECT_EQ(r.JoinedWith(Id(3)).has_value(), tc.join34);
  EXPECT_EQ(r.JoinedWith(Id(4)).has_value(), tc.join34);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, RemoveTest,
    ::testing::Values(
        //           name              rm len dlg1   p1     p3     p4     j25    j34
        RemoveCase{"PrimaryWithDialog", 1, 4, false, false, true, true, true, true},
        RemoveCase{"ConsultOfTwoPairs", 2, 4, true, false, false, true, false, true},
        RemoveCase{"PrimaryAndJoined", 3, 4, true, true, false, true, true, false},
        RemoveCase{"JoinedConsult", 5, 4, true, true, true, false, false, true},
        RemoveCase{"PrimaryOfAnotherPairJoined", 4, 4, true, true, true, false, true, false},
        RemoveCase{"UnknownNamedByNothing", 9, 5, true, true, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Registry, RemoveOfAnUnregisteredIdStillDropsItsPairsAndJoin) {
  Registry r;
  r.Add(Outbound(1), "");
  r.PairTransfer(Id(1), Id(7));
  r.PairTransfer(Id(7), Id(1));
  r.PairJoin(Id(1), Id(7));
  r.Remove(Id(7));
  EXPECT_FALSE(r.TransferPair(Id(1)));
  EXPECT_FALSE(r.TransferPair(Id(7)));
  EXPECT_FALSE(r.JoinedWith(Id(1)));
  EXPECT_EQ(r.Len(), 1);
}

TEST(Registry, RemoveLeavesAHandleNowBoundToAnotherCall) {
  Registry r;
  r.Add(Outbound(1), "");
  r.Add(Outbound(2), "");
  r.BindDialog(Id(1), "out-1");
  r.BindDialog(Id(2), "out-1");  // the handle was reused
  r.Remove(Id(1));
  EXPECT_EQ(r.CallByDialog("out-1"), Id(2));
}

TEST(Registry, PairsReplaceAndUnpair) {
  Registry r;
  r.PairTransfer(Id(1), Id(2));
  r.PairTransfer(Id(1), Id(3));
  EXPECT_EQ(r.TransferPair(Id(1)), Id(3));
  r.UnpairTransfer(Id(1));
  EXPECT_FALSE(r.TransferPair(Id(1)));

  r.PairJoin(Id(1), Id(2));
  EXPECT_EQ(r.JoinedWith(Id(1)), Id(2));
  EXPECT_EQ(r.JoinedWith(Id(2)), Id(1));
  r.UnpairJoin(Id(2), Id(1));
  EXPECT_FALSE(r.JoinedWith(Id(1)));
  EXPECT_FALSE(r.JoinedWith(Id(2)));
}

TEST(Registry, LogEntryIsClaimedOncePerCall) {
  Registry r;
  EXPECT_FALSE(r.ClaimLogEntry(Id(1)));
  r.Add(Outbound(1), "");
  EXPECT_TRUE(r.ClaimLogEntry(Id(1)));
  EXPECT_FALSE(r.ClaimLogEntry(Id(1)));
  r.Remove(Id(1));
  EXPECT_FALSE(r.ClaimLogEntry(Id(1)));
}

// A teardown that lost the claim removes the call while the winner still
// writes the entry: the winner must still be able to read the call.
TEST(Registry, RemoveWaitsForTheClaimedLogEntry) {
  Registry r;
  r.Add(Outbound(1), "media-1");
  r.Add(Outbound(2), "");
  r.BindDialog(Id(1), "out-1");
  r.PairJoin(Id(1), Id(2));
  ASSERT_TRUE(r.ClaimLogEntry(Id(1)));
  r.Remove(Id(1));
  EXPECT_TRUE(r.With(Id(1), [](call::Call&) -> base::Status { return {}; }));
  EXPECT_EQ(r.Media(Id(1)), std::optional<std::string>("media-1"));
  EXPECT_FALSE(r.JoinedWith(Id(2)));  // pairs and joins go at once
  r.FinishLogEntry(Id(1));
  EXPECT_EQ(r.Len(), 1);
  EXPECT_FALSE(r.CallByDialog("out-1"));
  EXPECT_FALSE(r.Media(Id(1)));

  // Without a pending Remove, finishing changes nothing; a later Remove works.
  ASSERT_TRUE(r.ClaimLogEntry(Id(2)));
  r.FinishLogEntry(Id(2));
  EXPECT_EQ(r.Len(), 1);
  r.Remove(Id(2));
  EXPECT_EQ(r.Len(), 0);
}

TEST(Registry, MediaIsTakenOnceAndRefusedAfter) {
  Registry r;
  EXPECT_FALSE(r.SetMedia(Id(1), "media-1"));  // unknown call
  r.Add(Outbound(1), "");
  EXPECT_TRUE(r.SetMedia(Id(1), "media-1"));
  EXPECT_EQ(r.TakeMedia(Id(1)), "media-1");
  EXPECT_EQ(r.TakeMedia(Id(1)), "");  // a second teardown closes nothing
  // A session made after the teardown took the media stays with its maker.
  EXPECT_FALSE(r.SetMedia(Id(1), "media-2"));
  EXPECT_EQ(r.Media(Id(1)), "");
  EXPECT_FALSE(r.TakeMedia(Id(2)).has_value());
}

// Reports that overtake their INVITE: held only while an INVITE is on its
// way and the handle is unbound, replayed in order by the INVITE's caller,
// dropped when no INVITE can claim them.
TEST(Registry, ReportsOvertakingAnInviteAreHeldUntilBound) {
  Registry r;
  std::vector<std::string> applied;
  auto report = [&](std::string what) { return [&applied, what] { applied.push_back(what); }; };

  EXPECT_FALSE(r.HoldReport("out-1", report("early")));  // no INVITE on its way

  r.Add(Outbound(1), "");
  r.BeginInvite();
  EXPECT_TRUE(r.HoldReport("out-1", report("180")));
  EXPECT_TRUE(r.HoldReport("out-1", report("503")));
  EXPECT_TRUE(r.HoldReport("out-9", report("stray")));
  EXPECT_TRUE(r.FinishInvite(Id(1), "out-1"));
  EXPECT_EQ(r.CallByDialog("out-1"), Id(1));
  EXPECT_EQ(r.Dialog(Id(1)), "out-1");

  // Until the held reports are replayed, new ones queue behind them.
  auto first = r.NextHeld("out-1");
  ASSERT_TRUE(first.has_value());
  (*first)();
  EXPECT_TRUE(r.HoldReport("out-1", report("bye")));
  while (auto next = r.NextHeld("out-1")) (*next)();
  EXPECT_THAT(applied, ::testing::ElementsAre("180", "503", "bye"));
  // Replayed to the end: reports are applied as they come again.
  EXPECT_FALSE(r.HoldReport("out-1", report("late")));
  // The stray handle was never bound by any INVITE: dropped.
  EXPECT_FALSE(r.NextHeld("out-9").has_value());
  EXPECT_FALSE(r.HoldReport("out-9", report("stray again")));
}

// Calls that keep overlapping leave an INVITE on its way at every moment,
// while reports for handles none of them binds keep coming (200 a second,
// each handle once, and one handle that reports without end): the strays
// make room for a real early report, oldest first, so none is refused.
TEST(Registry, StrayReportsNeverCrowdOutARealEarlyReport) {
  Registry::TimePoint now{};
  Registry r([&] { return now; });
  r.BeginInvite();  // another call's INVITE, never returning here
  int refused = 0, lost = 0, stray = 0;
  for (int call = 1; call <= 30; ++call) {
    for (int i = 0; i < 400; ++i) {  // 2 s of strays
      now += std::chrono::milliseconds(5);
      (void)r.HoldReport(fmt::format("stray-{}", ++stray), [] {});
      (void)r.HoldReport("chatty", [] {});
    }
    r.Add(Outbound(call), "");
    r.BeginInvite();
    const std::string h = fmt::format("out-{}", call);
    bool applied = false;
    if (!r.HoldReport(h, [&] { applied = true; })) ++refused;
    ASSERT_TRUE(r.FinishInvite(Id(call), h));
    while (auto next = r.NextHeld(h)) (*next)();
    if (!applied) ++lost;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(lost, 0);

  // A handle that reports without end holds only its share.
  Registry q;
  q.BeginInvite();
  int held = 0;
  for (int i = 0; i < 10000; ++i) held += q.HoldReport("chatty", [] {}) ? 1 : 0;
  EXPECT_LT(held, 1000);
  q.Add(Outbound(1), "");
  q.BeginInvite();
  EXPECT_TRUE(q.HoldReport("out-1", [] {}));
}

TEST(Registry, InviteReturningForARemovedCallNotesItsDialogEnded) {
  Registry r;
  r.Add(Outbound(1), "");
  r.BeginInvite();
  std::vector<std::string> applied;
  EXPECT_TRUE(r.HoldReport("out-1", [&] { applied.push_back("200"); }));
  r.Remove(Id(1));  // hung up while the INVITE was on its way
  EXPECT_FALSE(r.FinishInvite(Id(1), "out-1"));
  EXPECT_FALSE(r.CallByDialog("out-1").has_value());
  EXPECT_TRUE(r.DialogEnded("out-1"));
  // Its held 2xx is still replayed, so that it gets its BYE.
  while (auto next = r.NextHeld("out-1")) (*next)();
  EXPECT_THAT(applied, ::testing::ElementsAre("200"));

  // A removed call's dialog is remembered too; unknown handles are not.
  r.Add(Outbound(2), "");
  r.BindDialog(Id(2), "out-2");
  EXPECT_FALSE(r.DialogEnded("out-2"));
  r.Remove(Id(2));
  EXPECT_TRUE(r.DialogEnded("out-2"));
  EXPECT_FALSE(r.DialogEnded("out-3"));
}

// A hang-up before the INVITE returned leaves the CANCEL to the INVITE's
// caller; after it, the hang-up cancels the bound handle itself. Never both.
TEST(Registry, CancelOfAnInviteOnItsWayIsLeftToItsCaller) {
  Registry r;
  r.Add(Outbound(1), "");
  r.BeginInvite();
  EXPECT_FALSE(r.CancelWhenBound(Id(1)).has_value());
  EXPECT_FALSE(r.FinishInvite(Id(1), "out-1"));
  // Bound all the same: a 2xx still finds the call and gets its BYE.
  EXPECT_EQ(r.CallByDialog("out-1"), Id(1));

  r.Add(Outbound(2), "");
  r.BeginInvite();
  EXPECT_TRUE(r.FinishInvite(Id(2), "out-2"));
  EXPECT_EQ(r.CancelWhenBound(Id(2)), "out-2");

  EXPECT_FALSE(r.CancelWhenBound(Id(3)).has_value());
}

TEST(Registry, WithReturnsTheFunctionsErrorAndAllowsOtherOperations) {
  Registry r;
  r.Add(Outbound(1), "media-1");
  r.Add(Outbound(2), "media-2");
  // Inside one call's lock: reads, changes and With on another call.
  auto st = r.With(Id(1), [&](call::Call& c) -> base::Status {
    EXPECT_EQ(r.Media(Id(1)), std::optional<std::string>("media-1"));
    r.BindDialog(Id(1), "out-1");
    EXPECT_EQ(r.Len(), 2);
    EXPECT_EQ(r.IDs().size(), 2u);
    auto inner = r.With(Id(2), [](call::Call& other) { return other.MarkProceeding(kT0); });
    EXPECT_TRUE(inner.has_value());
    return c.Hold(kT0);  // dialing: refused
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), call::ErrInvalidState));
  EXPECT_EQ(r.CallByDialog("out-1"), Id(1));
}

TEST(Registry, WithPairGivesTheCallsInTheOrderAsked) {
  Registry r;
  r.Add(Outbound(1), "");
  r.Add(Outbound(2), "");
  for (auto [a, b] : {std::pair{1, 2}, std::pair{2, 1}}) {
    call::ID first, second;
    ASSERT_TRUE(r.WithPair(Id(a), Id(b), [&](call::Call& x, call::Call& y) -> base::Status {
      first = x.ID();
      second = y.ID();
      return {};
    }));
    EXPECT_EQ(first, Id(a));
    EXPECT_EQ(second, Id(b));
  }
  auto unknown = r.WithPair(Id(1), Id(3), [](call::Call&, call::Call&) -> base::Status { return {}; });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(base::Is(unknown.error(), ErrCallNotRegistered));
  bool ran = false;
  auto same = r.WithPair(Id(1), Id(1), [&](call::Call&, call::Call&) -> base::Status {
    ran = true;
    return {};
  });
  EXPECT_FALSE(same.has_value());
  EXPECT_FALSE(ran);
}

TEST(Registry, GlancesShowEveryLiveCall) {
  Registry r;
  r.Add(Outbound(1), "");
  r.Add(Outbound(2), "");
  ASSERT_TRUE(r.With(Id(2), [](call::Call& c) { return c.MarkProceeding(kT0); }));
  std::vector<std::string> seen;
  for (const call::Glance& g : r.Glances()) {
    EXPECT_EQ(g.Direction, call::Direction::Outbound);
    EXPECT_EQ(g.Created, kT0);
    seen.push_back(fmt::format("{}={}", g.ID.String().back(), call::String(g.State)));
  }
  EXPECT_THAT(seen, UnorderedElementsAre("1=dialing", "2=proceeding"));
}

// Several threads change, read, remove and re-add a small set of calls, lock
// pairs in both argument orders (WithPair and nested With in ascending order)
// and glance at everything. Passes when nothing deadlocks or races (run under
// ThreadSanitizer too).
TEST(RegistryStress, ConcurrentWithRemoveGlancesAndPairs) {
  Registry r;
  constexpr int kCalls = 6;
  constexpr int kRounds = 1500;
  for (int n = 1; n <= kCalls; ++n) r.Add(Outbound(n), "");
  std::atomic<int> pairsRun{0};

  auto worker = [&](int seed) {
    for (int i = 0; i < kRounds; ++i) {
      const int a = 1 + (i * 7 + seed) % kCalls;
      const int b = 1 + (i * 5 + seed * 3 + 1) % kCalls;
      switch ((i + seed) % 8) {
        case 0:
          (void)r.With(Id(a), [&](call::Call& c) -> base::Status {
            (void)c.MarkProceeding(kT0);
            r.NoteQuality(c.ID(), 3.5, 1, 2, 3);
            return {};
          });
          break;
        case 1:
          r.Remove(Id(a));
          r.Add(Outbound(a), fmt::format("media-{}", a));
          r.BindDialog(Id(a), fmt::format("out-{}-{}", a, i));
          break;
        case 2:
          for (const call::Glance& g : r.Glances()) (void)g;
          break;
        case 3:
          if (a != b && r.WithPair(Id(a), Id(b), [](call::Call&, call::Call&) -> base::Status { return {}; })) {
            pairsRun.fetch_add(1, std::memory_order_relaxed);
          }
          break;
        case 4:
          if (a != b) {
            // The rule by hand: the lower ID outside, the other inside.
            const call::ID lo = std::min(Id(a), Id(b));
            const call::ID hi = std::max(Id(a), Id(b));
            (void)r.With(lo, [&](call::Call&) { return r.With(hi, [](call::Call&) -> base::Status { return {}; }); });
          }
          break;
        case 5:
          r.PairTransfer(Id(a), Id(b));
          r.PairJoin(Id(a), Id(b));
          (void)r.TransferPair(Id(b));
          (void)r.JoinedWith(Id(a));
          break;
        case 6:
          r.SetSession(Id(a), Session(a));
          (void)r.WithSession(Id(a), [](media::MediaSession& s) { s.Close(); });
          break;
        default:
          for (const call::ID& id : r.IDs()) {
            (void)r.Media(id);
            (void)r.Quality(id);
            if (r.ClaimLogEntry(id)) r.FinishLogEntry(id);
          }
          (void)r.Len();
          break;
      }
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) threads.emplace_back(worker, t);
  for (auto& t : threads) t.join();
  EXPECT_GT(pairsRun.load(), 0);
  EXPECT_LE(r.Len(), kCalls);
}

}  // namespace
}  // namespace tovu::callreg
