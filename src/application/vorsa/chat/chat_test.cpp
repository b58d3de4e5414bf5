/*
 * Runs the chat use cases against a real Store with an in-memory repository, a scripted transport
 * and recording fakes for the bus and log. The fixture shares one store and one repository among
 * the use cases of a test, so what one writes another can read. A restart is played by building a
 * second Store on the same repository and calling Load. The last test sends from many threads and
 * delays some saves, to check that the stored statuses are the final ones.
 */
#include "application/vorsa/chat/chat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "testsupport/fakes.hpp"

namespace tovu::chat {
namespace {

using messaging::Status;
using testsupport::RecordingHandler;

// Stores whole threads like the real repository: each save replaces the
// statuses of the messages it carries.
class MemoryRepo final : public vorsa::port::MessageRepo {
 public:
  base::Result<std::int64_t> AssignOrphans(std::string_view) override { return 0; }
  base::Result<std::vector<vorsa::port::PeerThread>> LoadAll() override {
    std::lock_guard lock(mu_);
    if (failLoad) return base::Fail(base::Error("disk gone"));
    std::vector<vorsa::port::PeerThread> out;
    // at() finds each key because order_ and threads_ gain a new key in the same locked save.
    for (const auto& key : order_) out.push_back({key.first, key.second, threads_.at(key)});
    return out;
  }
  base::Status SaveMessages(std::string_view accountID, std::string_view peer,
                            const std::vector<messaging::Message>& messages) override {
    // Holds back a snapshot that still has a message in flight until a
    // snapshot with none has landed (or a moment passed), so that an older
    // snapshot lands after a newer one whenever two saves meet.
    const bool inFlight = std::ranges::any_of(messages, [](const auto& m) { return m.Status() == Status::Pending; });
    if (jitter && inFlight) {
      std::unique_lock lock(mu_);
      // The wait gives up mu_, so a save running at the same time could land and change settled_.
      // One Store runs its saves one after another, so with a single Store nothing lands meanwhile
      // and the full 50 ms pass; newer snapshots queue up behind this one.
      const auto seen = settled_;
      settledCv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return settled_ != seen; });
    }
    // The lock above ended with its block, so mu_ can be taken again here.
    std::lock_guard lock(mu_);
    // Fails before anything is written, so the stored thread keeps its former messages.
    if (failSave) return base::Fail(base::Error("disk full"));
    // A thread without messages, such as one created by marking an unknown peer read, is not
    // stored and does not come back on Load.
    if (messages.empty()) return {};
    std::pair<std::string, std::string> key{std::string(accountID), std::string(peer)};
    if (!threads_.contains(key)) order_.push_back(key);
    threads_[key] = messages;
    if (!inFlight) {
      // Counts saves with no pending message; a held save compares this number with the one it saw
      // at the start.
      ++settled_;
      settledCv_.notify_all();
    }
    return {};
  }
  bool failLoad = false;
  bool failSave = false;
  // Atomic because workers set it while other workers are saving; the two flags above are set only
  // by tests that use a single thread.
  std::atomic<bool> jitter = false;

 private:
  std::mutex mu_;
  std::condition_variable settledCv_;
  std::uint64_t settled_ = 0;
  std::vector<std::pair<std::string, std::string>> order_;
  std::map<std::pair<std::string, std::string>, std::vector<messaging::Message>> threads_;
};

class FakeTransport final : public vorsa::port::MessageTransport {
 public:
  base::Result<int> Send(const base::Context&, std::string_view accountID, std::string_view target,
                         std::string_view body) override {
    std::lock_guard lock(mu_);
    // Recorded before the outcome is chosen, so a failing send is listed too.
    sends.push_back({std::string(accountID), std::string(target), std::string(body)});
    if (fail) return base::Fail(base::Error("no route"));
    return code;
  }
  struct Sent {
    std::string Account, Target, Body;
  };
  std::mutex mu_;
  std::vector<Sent> sends;
  int code = 200;
  bool fail = false;
};

struct ChatFixture : ::testing::Test {
  testsupport::PortFakes f;
  std::shared_ptr<MemoryRepo> repo = std::make_shared<MemoryRepo>();
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  // Built from repo and f, so it has to be declared after both.
  std::shared_ptr<Store> store = std::make_shared<Store>(repo, f.Log());
  std::string defaultAccount;

  Deps deps() {
    // The lambda reads defaultAccount when called, so a test may change it after building its
    // Deps. It holds the fixture's this pointer and must not outlive the fixture.
    return Deps{f.IDs, f.Clock, f.Bus, transport, store, f.Log(), [this] { return defaultAccount; }};
  }
  base::Context ctx = base::Context::Background();
};

// "<>" loses its opening bracket and is then cut at ">", and "sip:@pbx" loses its scheme and is
// cut at "@"; both give an empty key.
TEST(CanonicalPeer, OneKeyPerPeer) {
  const std::pair<std::string, std::string> cases[] = {
      {"SIP:6001@PBX;transport=tcp", "6001"}, {"  6001  ", "6001"},       {"sips:6001@other", "6001"},
      {"<sip:6001@pbx>", "6001"},             {"<6001@pbx>", "6001"},      {"6001;user=phone", "6001"},
      {"Alice", "alice"},                     {"<>", ""},                  {"sip:@pbx", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalPeer(in), want) << in;
}

TEST_F(ChatFixture, SendAndReceiveShareOneThreadAndSendGoesToPeerAsTyped) {
  auto id = SendMessage(deps()).Execute(ctx, "acc", "  SIP:6001@PBX  ", " hi ");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  // The tag after the closing bracket falls away with the cut at "@", so this sender joins the
  // thread opened by the send above.
  Inbound(deps()).Handle(ctx, "acc", "<sip:6001@pbx>;tag=x", "yo", {});

  ASSERT_EQ(transport->sends.size(), 1u);
  // The transport gets the trimmed address with its case and host kept, not the thread key.
  EXPECT_EQ(transport->sends[0].Target, "SIP:6001@PBX");
  EXPECT_EQ(transport->sends[0].Body, " hi ");
  ASSERT_EQ(store->Threads().size(), 1u);
  EXPECT_EQ(store->Threads()[0], (ThreadKey{"acc", "6001"}));
  auto t = store->Thread("acc", "6001");
  ASSERT_EQ(t.Messages.size(), 2u);
  EXPECT_EQ(t.Messages[0].Body(), " hi ");
  EXPECT_EQ(t.Messages[0].Status(), Status::Sent);
  EXPECT_EQ(t.Messages[1].Status(), Status::Received);
  EXPECT_EQ(t.Unread, 1);
  // The send gives two status changes, one when queued and one when sent; the inbound message adds
  // the third event.
  EXPECT_EQ(f.Bus->Names(),
            (std::vector<std::string>{"message:statusChanged", "message:statusChanged", "message:received"}));
  EXPECT_EQ(f.Bus->Last<messaging::EventMessageReceived>()->Peer, "6001");
}

TEST_F(ChatFixture, OutcomeOfTheTransportDecidesTheStatus) {
  struct Case {
    int code;
    bool fail;
    Status want;
    int wantCode;
    std::string log;
  };
  // 202 shows that the whole 2xx range counts as sent, not just 200. The last case has no answer
  // from the transport, so the fail code stays 0.
  const Case cases[] = {
      {202, false, Status::Sent, 0, ""},
      {404, false, Status::Failed, 404, "chat: message refused"},
      {0, true, Status::Failed, 0, "chat: send failed"},
  };
  for (const auto& c : cases) {
    transport->code = c.code;
    transport->fail = c.fail;
    // Cleared for each case so that exactly one matching record can be expected; the bus is not
    // cleared.
    f.LogRecords.Clear();
    // Each case gets its own peer, such as "p404", so its thread holds a single message.
    std::string peer = "p" + std::to_string(c.code);
    auto id = SendMessage(deps()).Execute(ctx, "acc", peer, "hello");
    ASSERT_TRUE(id.has_value()) << c.code;
    auto t = store->Thread("acc", peer);
    ASSERT_EQ(t.Messages.size(), 1u);
    EXPECT_EQ(t.Messages[0].ID(), *id);
    EXPECT_EQ(t.Messages[0].Status(), c.want) << c.code;
    EXPECT_EQ(t.Messages[0].FailCode(), c.wantCode) << c.code;
    if (!c.log.empty()) {
      auto recs = f.LogRecords.WithMessage(c.log);
      ASSERT_EQ(recs.size(), 1u) << c.log;
      EXPECT_EQ(RecordingHandler::AttrText(recs[0], "peer"), peer);
    }
  }
  auto failed = f.Bus->OfType<messaging::EventMessageSendFailed>();
  // Collected over all cases: the 404 and the transport error each publish one, the 202 none.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]->Code, 404);
}

TEST_F(ChatFixture, EmptyAccountFallsBackToTheDefault) {
  defaultAccount = "main";
  // The blank account is trimmed to empty first, which is what triggers the fallback.
  ASSERT_TRUE(SendMessage(deps()).Execute(ctx, "  ", "6001", "x").has_value());
  EXPECT_EQ(transport->sends.back().Account, "main");
  EXPECT_TRUE(store->Thread("main", "6001").Found);
}

TEST_F(ChatFixture, BadInputIsRefusedBeforeSending) {
  // The second body is one byte over the limit; the first holds nothing but white space.
  for (const std::string& body : {std::string(" \t "), std::string(messaging::kMaxBodyBytes + 1, 'a')}) {
    EXPECT_FALSE(SendMessage(deps()).Execute(ctx, "acc", "6001", body).has_value());
  }
  auto noPeer = SendMessage(deps()).Execute(ctx, "acc", "  ", "x");
  ASSERT_FALSE(noPeer.has_value());
  EXPECT_TRUE(base::Is(noPeer.error(), ErrInvalidInput));
  EXPECT_TRUE(base::Is(MarkRead(deps()).Execute(ctx, "acc", " ").error(), ErrInvalidInput));
  EXPECT_TRUE(transport->sends.empty());
  // Checks the messages and not Found, because the refused sends still created the thread.
  EXPECT_TRUE(store->Thread("acc", "6001").Messages.empty());

  Inbound(deps()).Handle(ctx, "acc", "6001", "   ", {});
  // An empty sender returns before the store is reached and logs nothing, so the single record
  // expected below belongs to the blank body.
  Inbound(deps()).Handle(ctx, "acc", "   ", "dropped silently", {});
  auto rejected = f.LogRecords.WithMessage("chat: inbound rejected");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(RecordingHandler::AttrText(rejected[0], "from"), "6001");
}

TEST_F(ChatFixture, MarkReadPublishesOnlyWhenSomethingWasUnread) {
  Inbound(deps()).Handle(ctx, "acc", "6001", "one", {});
  ASSERT_TRUE(MarkRead(deps()).Execute(ctx, "acc", "sip:6001@pbx").has_value());
  // The second call names the same thread with nothing left unread, so the event count stays at 1.
  ASSERT_TRUE(MarkRead(deps()).Execute(ctx, "acc", "6001").has_value());
  EXPECT_EQ(f.Bus->Count("message:conversationRead"), 1u);
  EXPECT_EQ(store->Thread("acc", "6001").Unread, 0);

  ASSERT_TRUE(MarkRead(deps()).Execute(ctx, "acc", "7001").has_value());
  EXPECT_EQ(f.Bus->Count("message:conversationRead"), 1u);
  // Marking an unknown peer read creates its thread without publishing an event.
  EXPECT_TRUE(store->Thread("acc", "7001").Found);
  EXPECT_EQ(store->Threads().size(), 2u);
}

TEST_F(ChatFixture, LoadRestoresStoredThreadsWithNothingUnread) {
  Inbound(deps()).Handle(ctx, "acc", "6001", "one", {});
  Inbound(deps()).Handle(ctx, "acc", "6002", "two", {});

  Store restarted(repo, f.Log());
  restarted.Load();
  EXPECT_EQ(restarted.Threads(), (std::vector<ThreadKey>{{"acc", "6001"}, {"acc", "6002"}}));
  // The message was never marked read before the restart; a loaded thread starts with nothing
  // unread.
  EXPECT_EQ(restarted.Thread("acc", "6001").Unread, 0);
  EXPECT_EQ(restarted.Thread("acc", "6001").Messages.size(), 1u);

  store->Clear();
  EXPECT_TRUE(store->Threads().empty());
  // Clear touched only memory, so both threads come back from the repository.
  store->Load();
  EXPECT_EQ(store->Threads().size(), 2u);

  repo->failLoad = true;
  // Emptied first, so the check below shows that a failed read adds no threads.
  store->Clear();
  store->Load();
  EXPECT_TRUE(store->Threads().empty());
}

TEST_F(ChatFixture, FailedSaveIsLoggedAndMemoryStaysAhead) {
  repo->failSave = true;
  Inbound(deps()).Handle(ctx, "acc", "6001", "one", {});
  // The message stays in memory although the write failed, and Handle reports nothing to its
  // caller.
  EXPECT_EQ(store->Thread("acc", "6001").Messages.size(), 1u);
  EXPECT_EQ(f.LogRecords.WithMessage("chat: saving the conversation failed").size(), 1u);
}

// Transport answers arrive in any order from many threads; whatever order the
// saves take, the stored thread must end with every message's final status.
TEST_F(ChatFixture, ConcurrentSendsKeepTheLastStatusAfterRestart) {
  class ShuffledTransport final : public vorsa::port::MessageTransport {
   public:
    base::Result<int> Send(const base::Context&, std::string_view, std::string_view, std::string_view body) override {
      // Seeded from the body, so each message gets its own number of yields, 0 to 49, and answers
      // overtake each other.
      std::mt19937 rng(static_cast<unsigned>(std::hash<std::string_view>{}(body)));
      for (int i = static_cast<int>(rng() % 50); i > 0; --i) std::this_thread::yield();
      // Bodies ending in 7 are refused, so the check at the end can tell the expected status from
      // the body alone.
      return body.back() == '7' ? 486 : 200;
    }
  };
  auto d = deps();
  d.Transport = std::make_shared<ShuffledTransport>();
  // 8 × 125 gives 1000 messages with distinct bodies "m0" to "m999"; worker 2 at i = 7 sends
  // "m257", which is refused.
  constexpr int kThreads = 8, kPerThread = 125;
  std::latch lastRound(kThreads);
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kPerThread; ++i) {
        // The last round starts together, so the final saves meet.
        if (i == kPerThread - 1) {
          // Switched on only near the end, because a held save can take 50 ms and keeps the other
          // saves waiting.
          repo->jitter = true;
          lastRound.arrive_and_wait();
        }
        ASSERT_TRUE(SendMessage(d).Execute(ctx, "acc", "6001", "m" + std::to_string(w * kPerThread + i)).has_value());
      }
    });
  }
  // Execute returns after its last save has been written or dropped, so once the workers are
  // joined the repository is settled.
  for (auto& t : workers) t.join();

  Store restarted(repo, f.Log());
  restarted.Load();
  auto t = restarted.Thread("acc", "6001");
  // Compared before the loop, since a lost message would otherwise go unnoticed there.
  ASSERT_EQ(t.Messages.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (const auto& m : t.Messages) {
    const bool refused = m.Body().back() == '7';
    EXPECT_EQ(m.Status(), refused ? Status::Failed : Status::Sent) << m.Body();
  }
}

}  // namespace
}  // namespace tovu::chat
