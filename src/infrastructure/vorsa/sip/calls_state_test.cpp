// What calls leave behind: two adapters on loopback place and end calls of
// every kind (BYE from either side, CANCEL, a refusal), then every per-call
// thing — dialog entries, stack dialogs, the INVITE transactions followed
// for retransmitted 2xx, transactions of both sides, timers — must be gone
// once the longest follow-up timer (64*T1, Timer D) has run.
#include <gtest/gtest.h>

#include <sstream>

#include "infrastructure/vorsa/sip/callpeer_test.hpp"
#include "infrastructure/vorsa/sip/calls.hpp"
#include "infrastructure/vorsa/sip/lines.hpp"
#include "infrastructure/vorsa/sip/testenv_test.hpp"
#include "testsupport/fakes.hpp"
#include "testsupport/testsupport.hpp"

namespace tovu::vorsa::sip {
namespace {

using namespace std::chrono_literals;

// 64*T1 with the stack's T1 of 500 ms and Timer D, plus room for a slow run.
constexpr auto kFollowUpsEnd = 45s;

struct HeldState {
  std::size_t entries = 0;
  std::size_t client_transactions = 0;
  std::size_t pending_servers = 0;
  std::size_t answered_servers = 0;
  std::size_t client_dialogs = 0;
  std::size_t followed_invites = 0;
  std::size_t server_dialogs = 0;
  std::size_t timers = 0;  // the shared scheduler's, process-wide

  bool operator==(const HeldState&) const = default;
  std::string String() const {
    std::ostringstream o;
    o << "entries=" << entries << " client_tx=" << client_transactions << " pending_servers=" << pending_servers
      << " answered_servers=" << answered_servers << " client_dialogs=" << client_dialogs
      << " followed_invites=" << followed_invites << " server_dialogs=" << server_dialogs << " timers=" << timers;
    return o.str();
  }
};

struct StatePhone {
  testsupport::FakeSipEventSink sink;
  testsupport::RecordingHandler logs;
  std::shared_ptr<Adapter> adapter;
  port::AccountSnapshot account;

  HeldState Held() const {
    HeldState h;
    h.entries = CallOps::Table(*adapter).Size();
    auto tx = adapter->stackStats().transactions;
    h.client_transactions = tx.clients;
    h.pending_servers = tx.pending_servers;
    h.answered_servers = tx.answered_servers;
    auto caches = CallOps::Table(*adapter).CachesFor("udp");
    auto clients = caches->clients.Counts();
    auto servers = caches->servers.Counts();
    h.client_dialogs = clients.dialogs;
    h.followed_invites = clients.follows + servers.follows;
    h.server_dialogs = servers.dialogs;
    h.timers = base::ThreadScheduler::Shared().Pending();
    return h;
  }
};

class CallStateEnds : public ::testing::Test {
 protected:
  void SetUp() override {
    for (StatePhone* p : {&caller, &callee}) {
      p->adapter = callpeer::LoopbackAdapter(&p->sink, p->logs, [](std::string_view) -> base::Result<std::string> {
        return std::string("pw");
      });
      ASSERT_TRUE(p->adapter);
      p->account.AccountID = "acc-1";
      p->account.AOR = "sip:alice@127.0.0.1";
      p->account.Registrar = "sip:127.0.0.1";
      // A live line whose registrar is on loopback: the other adapter's
      // INVITEs pass the screening of unsolicited requests.
      p->adapter->attachLine(p->account);
    }
  }
  void TearDown() override {
    for (StatePhone* p : {&caller, &callee}) {
      if (p->adapter) p->adapter->Stop();
    }
  }

  // Places a call and waits for the callee to see it ringing; returns the
  // handles on both sides.
  std::pair<std::string, std::string> Ring() {
    const std::size_t before = callee.sink.Invites().size();
    port::InviteRequest r;
    r.Account = caller.account;
    r.Target = "sip:alice@127.0.0.1:" + std::to_string(callee.adapter->BoundPort());
    r.SDP = port::SdpOf(std::string(kOffer));
    auto out = caller.adapter->Invite(kBg, r);
    EXPECT_TRUE(out.has_value()) << out.error().Message();
    if (!out) return {};
    EXPECT_TRUE(callee.sink.WaitUntil([&] { return callee.sink.Invites().size() > before; }, 5s));
    if (callee.sink.Invites().size() <= before) return {};
    EXPECT_TRUE(callpeer::WaitKind(caller.sink, *out, port::DialogProceeding, 5s));
    return {*out, callee.sink.Invites().back().Dialog};
  }

  void Answer(const std::string& out, const std::string& in) {
    ASSERT_TRUE(callee.adapter->Respond(kBg, in, 200, "OK", port::SdpOf(std::string(kOffer))).has_value());
    ASSERT_TRUE(callpeer::WaitKind(caller.sink, out, port::DialogAnswered, 5s));
  }

  StatePhone caller;
  StatePhone callee;
};

TEST_F(CallStateEnds, EveryKindOfCallLeavesNothingOnceItsTimersRan) {
  const HeldState idle_caller = caller.Held();
  const HeldState idle_callee = callee.Held();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    {
      auto [out, in] = Ring();  // the caller hangs up
      ASSERT_FALSE(in.empty());
      Answer(out, in);
      ASSERT_TRUE(caller.adapter->Bye(kBg, out).has_value());
      ASSERT_TRUE(callpeer::WaitKind(callee.sink, in, port::DialogEnded, 5s));
    }
    {
      auto [out, in] = Ring();  // the callee hangs up
      ASSERT_FALSE(in.empty());
      Answer(out, in);
      ASSERT_TRUE(callee.adapter->Bye(kBg, in).has_value());
      ASSERT_TRUE(callpeer::WaitKind(caller.sink, out, port::DialogEnded, 5s));
    }
    {
      auto [out, in] = Ring();  // the caller gives up while it rings
      ASSERT_FALSE(in.empty());
      ASSERT_TRUE(caller.adapter->Cancel(kBg, out).has_value());
      ASSERT_TRUE(callpeer::WaitKind(callee.sink, in, port::DialogCanceled, 5s));
    }
    {
      auto [out, in] = Ring();  // the callee refuses
      ASSERT_FALSE(in.empty());
      ASSERT_TRUE(callee.adapter->Respond(kBg, in, 486, "Busy Here", std::nullopt).has_value());
      ASSERT_TRUE(callpeer::WaitKind(caller.sink, out, port::DialogFailed, 5s));
    }
  }
  // The calls have ended; what follows them runs on (retransmitted 2xx are
  // still answered), so the stacks hold something right now.
  EXPECT_NE(caller.Held(), idle_caller);

  EXPECT_TRUE(caller.sink.WaitUntil(
      [&] { return caller.Held() == idle_caller && callee.Held() == idle_callee; }, kFollowUpsEnd))
      << "caller: " << caller.Held().String() << " (idle: " << idle_caller.String() << ")\n"
      << "callee: " << callee.Held().String() << " (idle: " << idle_callee.String() << ")";
}

}  // namespace
}  // namespace tovu::vorsa::sip
