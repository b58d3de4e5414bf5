#include "domain/vorsa/messaging/messaging.hpp"

#include <gtest/gtest.h>

namespace tovu::messaging {
namespace {

using namespace std::chrono_literals;
const TimePoint T0 = TimePoint{} + 1000h;

Conversation New() { return NewConversation("acc", "sip:bob@x").value(); }

TEST(ConversationTest, PeerMustNotBeBlankAccountIsNotChecked) {
  auto bad = NewConversation("acc", " \t\n");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidState));
  EXPECT_EQ(bad.error().Message(), "messaging: invalid state: empty peer");
  auto ok = NewConversation("", "bob");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Peer(), "bob");
  EXPECT_FALSE(ok->LastMessageAt());
}

TEST(ConversationTest, BodyRules) {
  std::string three_byte;
  for (int i = 0; i < 3000; ++i) three_byte += "€";
  struct Case {
    std::string body;
    const char* want;  // nullptr: accepted
  } cases[] = {
      {std::string(8192, 'a'), nullptr},
      {std::string(8193, 'a'), "messaging: invalid body: 8193 bytes > 8192"},
      {three_byte, "messaging: invalid body: 9000 bytes > 8192"},
      {" \n\t \r\n", "messaging: invalid body: empty"},
      {"", "messaging: invalid body: empty"},
      {"ok\xff", "messaging: invalid body: not valid UTF-8"},
      {"olá", nullptr},
  };
  for (const auto& c : cases) {
    Conversation conv = New();
    auto out = conv.QueueOutbound("m1", c.body, T0);
    auto in = conv.ReceiveInbound("m2", c.body, T0);
    if (c.want == nullptr) {
      EXPECT_TRUE(out && in) << c.body.size();
    } else {
      ASSERT_FALSE(out);
      ASSERT_FALSE(in);
      EXPECT_TRUE(base::Is(out.error(), ErrInvalidBody));
      EXPECT_EQ(out.error().Message(), c.want);
      EXPECT_EQ(in.error().Message(), c.want);
      EXPECT_TRUE(conv.Messages().empty());
      EXPECT_TRUE(conv.DrainEvents().empty());
    }
  }
  Conversation conv = New();
  auto no_id = conv.QueueOutbound("  ", "hi", T0);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().Message(), "messaging: invalid state: empty message id");
}

TEST(ConversationTest, UnreadCountsAndReadMark) {
  Conversation c = New();
  ASSERT_TRUE(c.QueueOutbound("o1", "hello", T0));
  EXPECT_EQ(c.Unread(), 0);
  ASSERT_TRUE(c.ReceiveInbound("i1", "hi", T0 + 1s));
  ASSERT_TRUE(c.ReceiveInbound("i2", "there", T0 + 2s));
  EXPECT_EQ(c.Unread(), 2);
  EXPECT_EQ(c.LastMessageAt(), T0 + 2s);
  c.DrainEvents();
  c.MarkRead(T0 + 3s);
  EXPECT_EQ(c.Unread(), 0);
  c.MarkRead(T0 + 4s);
  auto events = c.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->EventName(), "message:conversationRead");
  EXPECT_EQ(events[0]->OccurredAt(), T0 + 3s);
}

TEST(ConversationTest, MarksMoveOnlyPendingMessages) {
  Conversation c = New();
  ASSERT_TRUE(c.QueueOutbound("dup", "a", T0));
  ASSERT_TRUE(c.QueueOutbound("dup", "b", T0 + 1s));
  ASSERT_TRUE(c.ReceiveInbound("in", "c", T0 + 2s));
  c.DrainEvents();

  auto unknown = c.MarkSent("nope", T0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownMessage));
  EXPECT_EQ(unknown.error().Message(), "messaging: unknown message: nope");

  auto received = c.MarkSent("in", T0);
  ASSERT_FALSE(received);
  EXPECT_EQ(received.error().Message(), "messaging: invalid state: message in is received, not pending");

  ASSERT_TRUE(c.MarkSent("dup", T0 + 5s));  // the older one
  auto again = c.MarkSent("dup", T0 + 6s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "messaging: invalid state: message dup is sent, not pending");
  auto fail_after_sent = c.MarkFailed("dup", 503, T0);
  ASSERT_FALSE(fail_after_sent);
  EXPECT_TRUE(base::Is(fail_after_sent.error(), ErrInvalidState));
  EXPECT_EQ(fail_after_sent.error().Message(), "messaging: invalid state: message dup is sent, not pending");

  const auto msgs = c.Messages();
  EXPECT_EQ(msgs[0].Status(), Status::Sent);
  EXPECT_EQ(msgs[0].At(), T0);  // marks keep the message time
  EXPECT_EQ(msgs[1].Status(), Status::Pending);
  EXPECT_EQ(c.LastMessageAt(), T0 + 2s);

  auto events = c.DrainEvents();
  ASSERT_EQ(events.size(), 1u);
  auto sent = std::dynamic_pointer_cast<const EventMessageSent>(events[0]);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->MessageID, "dup");
  EXPECT_EQ(sent->At, T0 + 5s);
}

TEST(ConversationTest, FailedSendKeepsCode) {
  Conversation c = New();
  ASSERT_TRUE(c.QueueOutbound("m", "x", T0));
  ASSERT_TRUE(c.MarkFailed("m", 488, T0 + 1s));
  EXPECT_EQ(c.Messages()[0].Status(), Status::Failed);
  EXPECT_EQ(c.Messages()[0].FailCode(), 488);
  auto events = c.DrainEvents();
  ASSERT_EQ(events.size(), 2u);
  auto failed = std::dynamic_pointer_cast<const EventMessageSendFailed>(events[1]);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Code, 488);
  EXPECT_EQ(failed->EventName(), "message:statusChanged");
}

TEST(ConversationTest, MessagesIsACopyAndRehydrateTakesLastTime) {
  Conversation c = New();
  ASSERT_TRUE(c.QueueOutbound("m", "x", T0));
  auto copy = c.Messages();
  copy.clear();
  EXPECT_EQ(c.Messages().size(), 1u);

  auto r = RehydrateConversation("acc", "bob",
                                 {RehydrateMessage("a", Direction::In, "x", Status::Received, 0, T0 + 10s),
                                  RehydrateMessage("b", Direction::Out, "y", Status::Sent, 0, T0 + 5s)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->LastMessageAt(), T0 + 5s);
  EXPECT_EQ(r->Unread(), 0);
  EXPECT_TRUE(r->DrainEvents().empty());
  EXPECT_FALSE(RehydrateConversation("acc", " ", {}));
}

TEST(ConversationTest, EnumTexts) {
  EXPECT_EQ(String(static_cast<Status>(7)), "status(7)");
  EXPECT_EQ(String(Status::Received), "received");
  EXPECT_EQ(String(static_cast<Direction>(5)), "in");
  EXPECT_EQ(String(Direction::Out), "out");
}

}  // namespace
}  // namespace tovu::messaging
