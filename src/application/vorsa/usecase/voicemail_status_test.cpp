/*
 * Feeds message-waiting summaries to VoicemailStatus and checks both what it stores and what it
 * publishes, using a fake bus and a clock moved by hand. Rejected summaries must leave the stored
 * status alone and publish nothing.
 */
#include <memory>

#include <gtest/gtest.h>

#include "application/vorsa/usecase/voicemail_status.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::usecase {
namespace {

namespace ts = testsupport;
namespace vport = vorsa::port;

class VoicemailStatusTest : public ::testing::Test {
 protected:
  void Notify(const vport::MwiSummary& s) { vm.OnMwiNotify(base::Context::Background(), s); }

  std::shared_ptr<ts::FakeEventBus> bus = std::make_shared<ts::FakeEventBus>();
  std::shared_ptr<ts::TestClock> clock = std::make_shared<ts::TestClock>();
  // Declared after the bus and clock because members are initialised in order and this one takes
  // both.
  VoicemailStatus vm{bus, clock};
  const std::string acc = ts::TestULID(7);
};

TEST_F(VoicemailStatusTest, KeepsTheLatestAndAnnouncesEverySummary) {
  Notify({acc, true, 2, 5, 1, 0});
  // Moves the time so that the second summary, equal in its counts, can be told from the first by
  // its timestamp.
  clock->Advance(std::chrono::seconds(10));
  Notify({acc, true, 2, 5, 1, 0});  // unchanged: still announced

  auto events = bus->OfType<voicemail::EventMailboxStatusChanged>();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]->AccountID.String(), acc);
  EXPECT_TRUE(events[1]->Waiting);
  EXPECT_EQ(events[1]->NewCount, 2);
  EXPECT_EQ(events[1]->OldCount, 5);
  EXPECT_EQ(events[1]->At, clock->Now());

  auto st = vm.Status(acc);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->UrgentNew(), 1);
  EXPECT_EQ(st->LastUpdate(), clock->Now());
  // A valid ID without a summary and a text that is no ID both give an empty result.
  EXPECT_FALSE(vm.Status(ts::TestULID(8)).has_value());
  EXPECT_FALSE(vm.Status("not-an-id").has_value());
}

TEST_F(VoicemailStatusTest, InvalidSummariesChangeNothing) {
  Notify({acc, true, 3, 0, 0, 0});
  // Leaves only the events of the rejected summaries to be counted.
  bus->Clear();

  Notify({acc, true, -1, 0, 0, 0});      // negative count
  Notify({acc, false, 0, 0, 0, -2});     // negative urgent count
  Notify({"mailbox-1", true, 9, 9, 0, 0});  // not an account ID

  EXPECT_EQ(bus->Count("voicemail:changed"), 0u);
  ASSERT_TRUE(vm.Status(acc).has_value());
  EXPECT_EQ(vm.Status(acc)->NewCount(), 3);
}

}  // namespace
}  // namespace tovu::usecase
