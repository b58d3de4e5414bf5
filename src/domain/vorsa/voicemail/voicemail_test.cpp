/*
 * Checks that a negative count is refused under its own name and that the waiting flag survives
 * unchanged.
 */
#include "domain/vorsa/voicemail/voicemail.hpp"

#include <gtest/gtest.h>

namespace tovu::voicemail {
namespace {

TEST(MailboxStatusTest, NegativeCountsAreRefusedByName) {
  const TimePoint t{};
  const account::ID id("01HZZZZZZZZZZZZZZZZZZZZZZZ");
  auto bad = NewMailboxStatus(id, false, 0, -1, 0, 0, t);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "voicemail: negative old count -1");
  EXPECT_EQ(NewMailboxStatus(id, false, 0, 0, 0, -2, t).error().Message(), "voicemail: negative urgentOld count -2");

  // Waiting with four zero counts is accepted, since the two are not compared.
  auto ok = NewMailboxStatus(id, true, 0, 0, 0, 0, t);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Waiting());  // kept as reported, not derived from the counts
  EXPECT_EQ(ok->AccountID(), id);
}

}  // namespace
}  // namespace tovu::voicemail
