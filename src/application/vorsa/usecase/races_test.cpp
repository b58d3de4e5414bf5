// The far end's reports racing the user's actions, as a real SIP layer
// delivers them: each race is run many times from two threads at once, and
// every round must end soundly whichever side wins.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "application/vorsa/usecase/in_call.hpp"
#include "application/vorsa/usecase/place_call.hpp"
#include "application/vorsa/usecase/sip_events.hpp"
#include "application/vorsa/usecase/testfixture.hpp"

namespace tovu::usecase {
namespace {

using testing::DepsFixture;
namespace ts = testsupport;

constexpr int kRounds = 300;

class RaceTest : public DepsFixture {
 protected:
  RaceTest() {
    d.Focus.MaxConcurrent = -1;  // rounds whose call outlives the race must not hit the line limit
    events = std::make_unique<SipEvents>(d);
    f.Sip->Attach(*events);
  }

  // Runs a and b at once on two threads, each after a small random delay so
  // that every interleaving comes up over the rounds. The two threads live
  // for the whole test: starting threads is what a round would cost most.
  void Race(int round, const std::function<void()>& a, const std::function<void()>& b) {
    std::minstd_rand rnd(static_cast<unsigned>(round) + 1);
    std::uniform_int_distribution<unsigned> spins(0, 5000);
    sideA_.Run(a, spins(rnd));
    sideB_.Run(b, spins(rnd));
    go_.fetch_add(1, std::memory_order_release);
    sideA_.Wait();
    sideB_.Wait();
  }

  // The call-log entries of one call.
  std::vector<history::CallLogEntry> EntriesOf(const call::ID& id) const {
    std::vector<history::CallLogEntry> out;
    for (auto& e : f.History->Entries()) {
      if (e.CallID() == id) out.push_back(e);
    }
    return out;
  }

  std::vector<std::shared_ptr<const call::EventCallEnded>> EndedOf(const call::ID& id) const {
    std::vector<std::shared_ptr<const call::EventCallEnded>> out;
    for (auto& e : f.Bus->OfType<call::EventCallEnded>()) {
      if (e->CallID == id) out.push_back(e);
    }
    return out;
  }

  // A pause of varying length (none in about half the calls): stretches one
  // step of one side so that the other side's steps land inside it.
  void Pause() {
    const unsigned n = pauses_.fetch_add(1, std::memory_order_relaxed) * 2654435761u;
    if ((n >> 7) % 2 == 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds((n >> 9) % 300));
  }
  // Pauses right after the fakes note an entry that starts with `prefix`.
  void StretchAt(std::string prefix) {
    f.Journal->OnNote([this, prefix = std::move(prefix)](const std::string& e) {
      if (e.starts_with(prefix)) Pause();
    });
  }

  // Every round starts with empty records, so that checks read one round.
  void Fresh() {
    f.Journal->Clear();
    f.Bus->Clear();
    f.Sip->ClearRequests();
  }

  int Noted(const std::string& entry) const {
    int n = 0;
    for (const std::string& e : f.Journal->Entries()) n += e == entry ? 1 : 0;
    return n;
  }
  // How often the engine was asked to close the session.
  int Closes(const vport::MediaSessionHandle& h) const { return Noted("media: Close " + h); }
  int Byes(const vport::DialogHandle& h) const { return Noted("sip: BYE " + h); }

  // Every session made this round was closed exactly once.
  void ExpectSessionsClosedOnce(int round) const {
    const std::string made = "media: CreateSession ";
    for (const std::string& e : f.Journal->With(made)) {
      const std::string h = e.substr(made.size());
      EXPECT_EQ(Closes(h), 1) << "round " << round << ": " << h;
    }
  }

  // One "call:ended", one call-log entry that agrees with it, and the call
  // gone from the registry.
  void ExpectEndedOnce(const call::ID& id, int round) {
    auto ended = EndedOf(id);
    ASSERT_EQ(ended.size(), 1u) << "round " << round;
    auto entries = EntriesOf(id);
    ASSERT_EQ(entries.size(), 1u) << "round " << round;
    EXPECT_FALSE(registry->Dialog(id).has_value()) << "round " << round;
    EXPECT_EQ(entries[0].Result(), ExpectedResult(ended[0]->Cause)) << "round " << round << ": ended with "
                                                                   << call::String(ended[0]->Cause.Kind());
  }

  // The log result of a call never answered that ended with cause.
  static history::Result ExpectedResult(call::TerminationCause cause) {
    switch (cause.Kind()) {
      case call::CauseKind::Busy: return history::Result::Busy;
      case call::CauseKind::Canceled: return history::Result::Missed;
      default: return history::Result::Failed;
    }
  }

  // The placed call's ID; empty when placing failed.
  std::string PlaceToBob() {
    PlaceCallInput in;
    in.Target = "bob";
    auto id = PlaceCall{d}.Execute(Context::Background(), in);
    return id ? *id : std::string();
  }

  std::unique_ptr<SipEvents> events;

 private:
  // One racing side: a thread that runs one function per round, released
  // together with the other side by go_.
  class Side {
   public:
    explicit Side(const std::atomic<int>& go)
        : thread_([this, &go](std::stop_token st) { Loop(st, go); }) {}
    ~Side() {
      thread_.request_stop();
      cv_.notify_all();
    }
    void Run(const std::function<void()>& fn, unsigned spins) {
      std::lock_guard lock(mu_);
      fn_ = &fn;
      spins_ = spins;
      start_ = goSeen_ + 1;
      cv_.notify_all();
    }
    void Wait() {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return fn_ == nullptr; });
    }

   private:
    void Loop(std::stop_token st, const std::atomic<int>& go) {
      std::unique_lock lock(mu_);
      while (true) {
        cv_.wait(lock, st, [&] { return fn_ != nullptr; });
        if (st.stop_requested()) return;
        const std::function<void()>* fn = fn_;
        const unsigned spins = spins_;
        const int start = start_;
        lock.unlock();
        while (go.load(std::memory_order_acquire) < start) std::this_thread::yield();
        for (unsigned i = 0; i < spins; ++i) asm volatile("" ::: "memory");  // a delay the optimiser keeps
        (*fn)();
        lock.lock();
        goSeen_ = start;
        fn_ = nullptr;
        cv_.notify_all();
      }
    }

    std::mutex mu_;
    std::condition_variable_any cv_;
    const std::function<void()>* fn_ = nullptr;
    unsigned spins_ = 0;
    int start_ = 0;
    int goSeen_ = 0;
    std::jthread thread_;  // last: starts once the rest is built
  };

  std::atomic<unsigned> pauses_{0};
  std::atomic<int> go_{0};
  Side sideA_{go_};
  Side sideB_{go_};
};

// The peer answers (with a description the engine takes or refuses) while the
// user hangs up. Once the 2xx has come, only a BYE ends the far end: the
// dialog must end with one whichever side wins, and the call ends once.
class AnswerVersusHangup : public RaceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AnswerVersusHangup, TheAnsweredDialogGetsItsBye) {
  const bool refused = GetParam();
  if (refused) f.Media->FailAlways(ts::FakeMediaEngine::kApplyRemoteSdp, ts::FakeMediaEngine::Incompatible());
  for (int round = 0; round < kRounds; ++round) {
    TestCall t = Outgoing(call::State::Proceeding);
    Fresh();
    Race(
        round, [&] { f.Sip->Answer(t.Dialog); },
        [&] { (void)HangupCall{d}.Execute(Context::Background(), t.ID.String(), 0); });

    ASSERT_GE(Byes(t.Dialog), 1) << "round " << round;
    EXPECT_FALSE(f.Sip->Live(t.Dialog)) << "round " << round;
    ASSERT_EQ(EndedOf(t.ID).size(), 1u) << "round " << round;
    EXPECT_EQ(EntriesOf(t.ID).size(), 1u) << "round " << round;
    EXPECT_EQ(Closes(t.Media), 1) << "round " << round;
    EXPECT_EQ(registry->Len(), 0) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Sdp, AnswerVersusHangup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "refused" : "accepted"; });

// The user answers a ringing call while the caller's CANCEL arrives: every
// session the engine makes is closed exactly once, whatever wins.
TEST_F(RaceTest, AnswerVersusCallerCancelClosesEverySessionOnce) {
  // The caller's CANCEL often lands while the answer makes its session.
  StretchAt("media: CreateSession ");
  for (int round = 0; round < kRounds; ++round) {
    Fresh();
    TestCall t = Incoming();
    Race(
        round, [&] { (void)AnswerCall{d}.Execute(Context::Background(), t.ID.String()); },
        [&] { f.Sip->Canceled(t.Dialog); });

    // Answer won: the call is up and the peer's CANCEL came too late.
    if (registry->Dialog(t.ID)) {
      ASSERT_EQ(StateOf(t.ID), call::State::Established) << "round " << round;
      ASSERT_TRUE(HangupCall{d}.Execute(Context::Background(), t.ID.String(), 0).has_value());
    }
    ASSERT_EQ(EndedOf(t.ID).size(), 1u) << "round " << round;
    EXPECT_EQ(EntriesOf(t.ID).size(), 1u) << "round " << round;
    ExpectSessionsClosedOnce(round);
  }
  EXPECT_EQ(f.Media->OpenCount(), 0u);
}

// The far end's final answer comes before Invite has returned the handle (or
// just after, before it is bound): it is applied once the handle is bound,
// so the call ends and frees its line instead of staying "dialing".
TEST_F(RaceTest, FinalAnswerOvertakingTheInviteIsApplied) {
  std::atomic<int> minted{0};
  std::string handle;  // written before minted is bumped
  f.Sip->OnInvite([&](const vport::DialogHandle& h) {
    handle = h;
    minted.fetch_add(1, std::memory_order_release);
    Pause();  // the far end's answer often comes before Invite returns
  });
  for (int round = 0; round < kRounds; ++round) {
    Fresh();
    std::string placed;
    std::atomic<bool> returned{false};
    Race(
        round,
        [&] {
          placed = PlaceToBob();
          returned.store(true, std::memory_order_release);
        },
        [&] {
          while (minted.load(std::memory_order_acquire) <= round) {
            // PlaceCall may have minted, bound and returned since minted was
            // read: only a return with nothing minted means no INVITE went out.
            if (returned.load(std::memory_order_acquire) && minted.load(std::memory_order_acquire) <= round) return;
            std::this_thread::yield();
          }
          f.Sip->FailDialog(handle, 503, "Service Unavailable");
        });
    ASSERT_FALSE(placed.empty()) << "round " << round;

    const call::ID id(placed);
    EXPECT_EQ(registry->Len(), 0) << "round " << round;
    ExpectEndedOnce(id, round);
    auto ended = EndedOf(id);
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(ended[0]->Cause, call::TerminationCause(call::CauseKind::Failed, 503)) << "round " << round;
    ExpectSessionsClosedOnce(round);
  }
  EXPECT_EQ(f.Media->OpenCount(), 0u);
}

// The user hangs up while the INVITE is on its way (before it is sent, while
// the handle is being minted, or just as Invite returns): exactly one CANCEL
// goes out, for the INVITE's own handle, whichever side gets there first.
TEST_F(RaceTest, HangupVersusInviteCancelsItOnce) {
  f.Sip->OnInvite([&](const vport::DialogHandle&) { Pause(); });
  for (int round = 0; round < kRounds; ++round) {
    Fresh();
    std::string placed;
    Race(
        round,
        [&] { placed = PlaceToBob(); },
        [&] {
          std::vector<call::ID> ids;
          while ((ids = registry->IDs()).empty()) std::this_thread::yield();
          EXPECT_TRUE(HangupCall{d}.Execute(Context::Background(), ids[0].String(), 0).has_value());
        });
    ASSERT_FALSE(placed.empty()) << "round " << round;

    auto cancels = f.Sip->RequestsOf(ts::FakeSip::kCancel);
    ASSERT_EQ(cancels.size(), 1u) << "round " << round;
    EXPECT_EQ(cancels[0].Dialog, f.Sip->LastInvite()->Dialog) << "round " << round;
    EXPECT_EQ(registry->Len(), 0) << "round " << round;
    ExpectEndedOnce(call::ID(placed), round);
  }
  EXPECT_TRUE(f.LogRecords.WithMessage("hangup: cancel failed").empty());
  EXPECT_EQ(f.Media->OpenCount(), 0u);
}

// A network change (which drops calls it cannot move) races the peer's 486:
// the one call-log entry says what "call:ended" said.
TEST_F(RaceTest, NetworkChangeVersusBusyLogsTheCauseTheCallEndedWith) {
  // No call can move (its re-INVITE fails): the network change ends them.
  f.Sip->FailAlways(ts::FakeSip::kReInvite, ts::FakeSip::FinalResponse(481, "Call/Transaction Does Not Exist"));
  // The intake announces the end before it writes the entry: the network
  // change's teardown often comes in between.
  StretchAt("bus: call:ended");
  bool sawBusy = false;
  bool sawNetwork = false;
  for (int round = 0; round < kRounds; ++round) {
    TestCall t = Outgoing(call::State::Proceeding);
    Fresh();
    Race(
        round, [&] { (void)NetworkChanged{d}.Execute(Context::Background()); },
        [&] { f.Sip->FailDialog(t.Dialog, 486, "Busy Here"); });

    ExpectEndedOnce(t.ID, round);
    EXPECT_EQ(Closes(t.Media), 1) << "round " << round;
    auto ended = EndedOf(t.ID);
    if (!ended.empty()) {
      sawBusy |= ended[0]->Cause.Kind() == call::CauseKind::Busy;
      sawNetwork |= ended[0]->Cause.Kind() == call::CauseKind::NetworkError;
    }
  }
  // Not asserted (scheduling decides), but both orders usually come up.
  RecordProperty("busy_won", sawBusy ? "yes" : "no");
  RecordProperty("network_won", sawNetwork ? "yes" : "no");
}

}  // namespace
}  // namespace tovu::usecase
