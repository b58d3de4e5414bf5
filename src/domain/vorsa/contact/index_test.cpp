#include <gtest/gtest.h>

#include "domain/vorsa/contact/contact.hpp"

namespace tovu::contact {
namespace {

// Contact identifiers sort in this order: A < B < C < D ...
const ID kAna{"01HA0000000000000000000000"};
const ID kBob{"01HB0000000000000000000000"};
const ID kCid{"01HC0000000000000000000000"};
const ID kDan{"01HD0000000000000000000000"};
const ID kEve{"01HE0000000000000000000000"};
const ID kFay{"01HF0000000000000000000000"};

Entry E(const ID& id, std::string name, const Kind& kind, std::string value) {
  return Entry{id, std::move(name), kind, std::move(value)};
}

class IndexTest : public ::testing::Test {
 protected:
  Index idx = NewIndex(std::vector<Entry>{
      E(kAna, "Ana", KindSip, "sip:1001@pbx"),
      E(kBob, "Bob", KindTel, "1002"),
      E(kCid, "Cid", KindSip, "1003"),  // a SIP method stored as a bare number
      E(kDan, "Dan", KindTel, "+5511987654321"),
      E(kEve, "Eve", KindTel, "7654321"),
      E(kFay, "Fay", KindEmail, "fay@example.com"),
      E(kFay, "Fay", KindSip, "sip:Fay.X@Example.COM;transport=tcp"),
  });
};

TEST_F(IndexTest, ResolveTable) {
  struct Case {
    const char* peer;
    const ID* want;  // nullptr: not found
  } cases[] = {
      {"sip:1001@PBX", &kAna},                    // host case ignored
      {"  <sip:1001@pbx:5070;transport=udp>  ", &kAna},
      {"sips:1001@pbx", &kAna},
      {"sip:Fay.X@example.com", &kFay},
      {"sip:fay.x@example.com", nullptr},         // the user is compared exactly
      {"\"Ana\" <sip:1001@pbx>", nullptr},        // display names are not stripped
      {"sip:1002@other", &kBob},                  // no URI match: number lookup
      {"sip:1003@pbx", &kCid},
      {"1002", &kBob},
      {"tel:1002;phone-context=x", &kBob},        // tel: up to the ";"
      {"TEL:+1002", &kBob},
      {"(10) 02", &kBob},
      {"+5511987654321", &kDan},                  // exact number
      {"5511987654321", &kDan},
      {"011987654321", &kDan},                    // 0 + last 11 digits: stored digits end with them
      {"87654321", &kDan},                        // exactly the last 8
      {"7654321", &kEve},                         // 7 digits: exact only (Eve's number)
      {"987654321", &kDan},
      {"1987654321", &kDan},
      {"0099 5511987654321", &kDan},              // the caller's digits end with the stored ones
      {"sip:", nullptr},
      {"sip:pbx", nullptr},                        // no user
      {"sip:bad host@", nullptr},
      {"fay@example.com", nullptr},                // e-mail methods are not indexed
      {"", nullptr},
      {"alice", nullptr},
  };
  for (const Case& c : cases) {
    auto m = idx.Resolve(c.peer);
    if (c.want == nullptr) {
      EXPECT_FALSE(m.has_value()) << c.peer << " found " << m->Name;
    } else {
      ASSERT_TRUE(m.has_value()) << c.peer;
      EXPECT_EQ(m->Contact, *c.want) << c.peer;
    }
  }
}

TEST(Index, SevenDigitStoredNumberOnlyExact) {
  Index idx = NewIndex(std::vector<Entry>{E(kEve, "Eve", KindTel, "7654321")});
  EXPECT_TRUE(idx.Resolve("7654321").has_value());
  EXPECT_FALSE(idx.Resolve("87654321").has_value());
  EXPECT_FALSE(idx.Resolve("0007654321").has_value());
}

TEST(Index, LastSevenDigitsOfLongNumberFindNothingByTail) {
  Index idx = NewIndex(std::vector<Entry>{E(kDan, "Dan", KindTel, "+5511987654321")});
  EXPECT_FALSE(idx.Resolve("7654321").has_value());
  EXPECT_TRUE(idx.Resolve("87654321").has_value());
}

TEST(Index, TieBreakByFoldedNameThenContactID) {
  // Entries are given in the reverse of the index order.
  Index idx = NewIndex(std::vector<Entry>{
      E(kAna, "zoë", KindTel, "555"),
      E(kCid, "Émile", KindTel, "555"),
      E(kBob, "emile", KindTel, "555"),
      E(kDan, "Ángel", KindTel, "777"),
      E(kCid, "angel", KindTel, "777"),
  });
  auto m = idx.Resolve("555");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Contact, kBob);  // "emile" == Fold("Émile"); kBob < kCid
  EXPECT_EQ(m->Name, "emile");
  m = idx.Resolve("777");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Contact, kCid);  // equal folded names: the smaller ID
}

TEST(Index, TailTieBreakWalksIndexOrder) {
  Index idx = NewIndex(std::vector<Entry>{
      E(kBob, "Bob", KindTel, "4412345678"),
      E(kAna, "Ana", KindTel, "3312345678"),
  });
  EXPECT_EQ(idx.Resolve("12345678")->Contact, kAna);  // both end alike: first in order
  EXPECT_EQ(idx.Resolve("0044 12345678")->Contact, kBob);
}

TEST(Index, EmptyIndexFindsNothing) {
  EXPECT_FALSE(NewIndex({}).Resolve("sip:1001@pbx"));
  EXPECT_FALSE(Index().Resolve("1001"));
}

}  // namespace
}  // namespace tovu::contact
