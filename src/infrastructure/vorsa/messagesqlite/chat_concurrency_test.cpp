// The conversation service over the real store: many sends at once whose
// transport answers come back out of order, then the database is closed and
// opened again; every message must come back with its last status.
#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <random>
#include <thread>

#include "application/vorsa/chat/chat.hpp"
#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "infrastructure/vorsa/messagesqlite/messagesqlite.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::messagesqlite {
namespace {

using messaging::Status;

// Answers after a pause of its own per message (so answers overtake one
// another); bodies ending in '7' are refused.
class OutOfOrderTransport final : public vorsa::port::MessageTransport {
 public:
  base::Result<int> Send(const base::Context&, std::string_view, std::string_view, std::string_view body) override {
    std::mt19937 rng(static_cast<unsigned>(std::hash<std::string_view>{}(body)));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
    return body.back() == '7' ? 486 : 200;
  }
};

TEST(ChatOverSqlite, ConcurrentSendsKeepTheLastStatusAfterReopening) {
  sqlitedb::testing::TempDir dir;
  testsupport::RecordingHandler log;
  testsupport::PortFakes f;
  constexpr int kWorkers = 8, kPerWorker = 125, kPeers = 4;  // two workers per conversation
  {
    auto db = sqlitedb::testing::OpenRecorded(dir / "qiv.db", log);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    auto chats = std::make_shared<chat::Store>(std::make_shared<Store>(*db, log.Logger()), log.Logger());
    chat::Deps d{f.IDs, f.Clock, f.Bus, std::make_shared<OutOfOrderTransport>(), chats, log.Logger(), {}};
    std::latch start(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&, w] {
        start.arrive_and_wait();
        const auto ctx = base::Context::Background();
        for (int i = 0; i < kPerWorker; ++i) {
          const std::string body = "m" + std::to_string(w * kPerWorker + i);
          auto id = chat::SendMessage(d).Execute(ctx, "acc", "600" + std::to_string(w % kPeers), body);
          ASSERT_TRUE(id.has_value()) << id.error().Message();
        }
      });
    }
    for (auto& t : workers) t.join();
  }
  EXPECT_TRUE(log.WithMessage("chat: saving the conversation failed").empty());

  auto db = sqlitedb::testing::OpenRecorded(dir / "qiv.db", log);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  chat::Store reopened(std::make_shared<Store>(*db, log.Logger()), log.Logger());
  reopened.Load();
  std::size_t total = 0;
  for (int p = 0; p < kPeers; ++p) {
    auto t = reopened.Thread("acc", "600" + std::to_string(p));
    total += t.Messages.size();
    for (const auto& m : t.Messages) {
      const bool refused = m.Body().back() == '7';
      EXPECT_EQ(m.Status(), refused ? Status::Failed : Status::Sent) << m.Body();
      EXPECT_EQ(m.FailCode(), refused ? 486 : 0) << m.Body();
    }
  }
  EXPECT_EQ(total, static_cast<std::size_t>(kWorkers * kPerWorker));
}

}  // namespace
}  // namespace tovu::messagesqlite
