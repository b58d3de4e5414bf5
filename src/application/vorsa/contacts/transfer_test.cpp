/*
 * Drives the import, preview and export of contact cards through a real Service built over
 * in-memory fakes. The fixture wires the fakes into the service and keeps hold of them, so a test
 * can seed contacts, run an import and then look at the report, the stored contacts, the save
 * count and the published events. The cases cover the three strategies, matching within one list,
 * limits on cards and methods, group handling, and failure of the store.
 */
#include <gtest/gtest.h>

#include "application/vorsa/contacts/fakes_test.hpp"
#include "application/vorsa/contacts/service.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::contacts {
namespace {

using testing::MemoryBook;
using tovu::testsupport::FakeEventBus;
using tovu::testsupport::FakeIDs;
using tovu::testsupport::FakeUnitOfWork;
using tovu::testsupport::RecordingHandler;
using tovu::testsupport::TestClock;

// Builds a card with the numbers exactly as given and none marked primary; cleaning them is left
// to the import.
Card Tel(std::string name, std::vector<std::string> numbers) {
  Card c;
  c.Name = std::move(name);
  for (auto& n : numbers) c.Methods.push_back({"tel", std::move(n), false});
  return c;
}

// One MemoryBook serves as both contact and group store. The members have initializers, so they
// exist before the constructor body copies them into Deps.
class TransferTest : public ::testing::Test {
 protected:
  TransferTest() {
    Deps d;
    d.Repo = book;
    d.Groups = book;
    d.UoW = uow;
    d.Clock = clock;
    d.IDs = ids;
    d.Bus = bus;
    d.Log = logs.Logger();
    svc = std::make_unique<Service>(d);
  }

  // Clears the bus after creating, so event checks see only what comes later. That includes events
  // of groups created before the call.
  std::string Seed(Input in) {
    auto id = svc->Create(ctx, in);
    EXPECT_TRUE(id) << id.error().Message();
    bus->Clear();
    return id.value_or("");
  }

  // The check is not fatal: on failure the test goes on with an empty Report, so its count checks
  // fail too.
  Report MustImport(const std::vector<Card>& cards, std::string_view strategy) {
    auto r = svc->Import(ctx, cards, strategy, "vcard");
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(Report{});
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<MemoryBook> book = std::make_shared<MemoryBook>();
  std::shared_ptr<FakeUnitOfWork> uow = std::make_shared<FakeUnitOfWork>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<FakeIDs> ids = std::make_shared<FakeIDs>();
  std::shared_ptr<FakeEventBus> bus = std::make_shared<FakeEventBus>();
  RecordingHandler logs;
  std::unique_ptr<Service> svc;
};

TEST(ParseStrategyTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: error
  };
  for (const Case& tc : std::vector<Case>{
           {"", "skip"}, {"  skip ", "skip"}, {"merge", "merge"}, {"keepBoth", "keepBoth"}, {"Merge", ""}}) {
    auto got = ParseStrategy(tc.in);
    // Only the "Merge" row expects an error, which is why the message can be fixed text. It shows
    // that case matters.
    if (tc.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "contacts: import strategy \"Merge\" (want skip|merge|keepBoth)");
    } else {
      EXPECT_EQ(got.value_or("?"), tc.want) << tc.in;
    }
  }
}

TEST_F(TransferTest, TooManyCardsTouchNothing) {
  // One card over the limit. Both Import and Preview must refuse the list before any save or
  // event.
  std::vector<Card> cards(kMaxCards + 1, Tel("A", {"100"}));
  auto r = svc->Import(ctx, cards, "skip", "csv");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrFileTooLarge));
  auto p = svc->Preview(ctx, cards);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrFileTooLarge));
  EXPECT_EQ(book->saves, 0);
  EXPECT_TRUE(bus->Names().empty());
}

TEST_F(TransferTest, CardsAreJudgedOneByOne) {
  // Two blank values are not counted as dropped, so the single drop expected below is the fax
  // method. The fax card itself survives through its number 200.
  Card blank = Tel("Nobody", {" ", ""});
  Card fax = Tel("Fax", {"200"});
  fax.Methods.insert(fax.Methods.begin(), {"fax", "300", false});
  Card org = Tel("", {"400"});
  org.Org = "  Acme \n Ltd ";
  Card bare = Tel("", {"+1 555 0100"});
  auto r = MustImport({blank, fax, org, bare}, "skip");
  EXPECT_EQ(r.Created, 3);
  EXPECT_EQ(r.Dropped, 1);
  ASSERT_EQ(r.Invalid.size(), 1u);
  EXPECT_EQ(r.Invalid[0].Position, 1);
  EXPECT_EQ(r.Invalid[0].Name, "Nobody");
  EXPECT_TRUE(base::Is(r.Invalid[0].Err, contact::ErrMethods));
  EXPECT_TRUE(base::Is(r.Invalid[0].Err, contact::ErrNoMethods));
  EXPECT_NE(r.Invalid[0].Err.Message().find("the card reaches no one"), std::string::npos);

  std::set<std::string> names;
  auto page = svc->List(ctx, {}).value();
  for (const auto& c : page.Contacts) names.insert(c.Name());
  // Shows each source of a name: the card's own, the organisation with its whitespace collapsed,
  // and the canonical number.
  EXPECT_EQ(names, (std::set<std::string>{"Fax", "Acme Ltd", "+15550100"}));
}

TEST_F(TransferTest, CardsOfOneFileMatchEachOther) {
  // Different names but the same number: matching goes by method, not by name.
  std::vector<Card> cards = {Tel("A", {"100"}), Tel("B", {"100"})};
  auto plan = svc->Preview(ctx, cards);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Cards, 2);
  EXPECT_EQ(plan->New, 1);
  EXPECT_EQ(plan->Matching, 1);

  auto skip = MustImport(cards, "skip");
  EXPECT_EQ(skip.Created, 1);
  EXPECT_EQ(skip.Skipped, 1);
  // Number 100 is already stored, yet both cards are created: one contact from the skip run plus
  // two makes three.
  auto both = MustImport(cards, "keepBoth");
  EXPECT_EQ(both.Created, 2);
  EXPECT_EQ(book->Size(), 3u);
}

TEST_F(TransferTest, MergeCompletesWithoutRenaming) {
  auto id = Seed({.Name = "Ana", .Methods = {{"tel", "100", true}}});
  Card card = Tel("Someone Else", {"100", "200"});
  card.Methods.push_back({"email", "ana@example.com", false});
  // Marks 200 as primary to prove that it cannot displace 100, which the contact already has.
  card.Methods[1].Primary = true;
  card.Org = "Acme";
  auto r = MustImport({card}, "merge");
  EXPECT_EQ(r.Updated, 1);
  auto c = svc->Get(ctx, id).value();
  EXPECT_EQ(c.Name(), "Ana");
  EXPECT_EQ(c.Org(), "Acme");
  EXPECT_EQ(c.Primary(contact::KindTel)->Value(), "100");
  // The card did not mark the email as primary, but as the only one of its kind it becomes so.
  ASSERT_TRUE(c.Primary(contact::KindEmail));
  EXPECT_EQ(c.Primary(contact::KindEmail)->Value(), "ana@example.com");
  EXPECT_EQ(c.Methods().size(), 3u);

  // The same card again brings nothing: skipped, nothing written.
  int saves = book->saves;
  auto again = MustImport({card}, "merge");
  EXPECT_EQ(again.Skipped, 1);
  EXPECT_EQ(again.Updated, 0);
  EXPECT_EQ(book->saves, saves);
}

TEST_F(TransferTest, MergeBeyondTheMethodCapReportsTheRest) {
  Input in{.Name = "Full"};
  // The contact starts with 1000 to 1018, 19 numbers. Of the card's four, 1000 is known and three
  // are new, making 22 against a cap of 20: 2001 fits, 2002 and 2003 are dropped.
  for (int i = 0; i < 19; ++i) in.Methods.push_back({"tel", std::to_string(1000 + i), false});
  auto id = Seed(in);
  auto r = MustImport({Tel("Full", {"1000", "2001", "2002", "2003"})}, "merge");
  EXPECT_EQ(r.Updated, 1);
  EXPECT_EQ(r.Dropped, 2);
  auto c = svc->Get(ctx, id).value();
  ASSERT_EQ(c.Methods().size(), 20u);
  EXPECT_EQ(c.Methods().back().Value(), "2001");
}

TEST_F(TransferTest, GroupsAreMadeBeforeTheStrategy) {
  auto existing = svc->CreateGroup(ctx, "Família").value();
  Seed({.Name = "Ana", .Methods = {{"tel", "100", false}}});
  Card skipped = Tel("Ana", {"100"});
  // This card is skipped because Ana has number 100, but its group must still be created.
  skipped.Group = "Friends";
  Card joins = Tel("Bo", {"200"});
  // Differs from the existing name in case and accent and must join that group rather than make
  // another.
  joins.Group = "FAMILIA";
  Card tooLong = Tel("Cy", {"300"});
  // Too long for a group name. The contact is still created, without a group.
  tooLong.Group = std::string(65, 'g');
  auto r = MustImport({skipped, joins, tooLong}, "skip");
  EXPECT_EQ(r.Created, 2);
  EXPECT_EQ(r.Skipped, 1);

  std::set<std::string> groups;
  auto all = svc->Groups(ctx).value();
  for (const auto& g : all) groups.insert(g.Name());
  EXPECT_EQ(groups, (std::set<std::string>{"Família", "Friends"}));
  auto page = svc->List(ctx, {}).value();
  for (const auto& c : page.Contacts) {
    if (c.Name() == "Bo") {
      EXPECT_EQ(c.Group().String(), existing);
    }
    if (c.Name() == "Cy") {
      EXPECT_TRUE(c.Group().IsZero());
    }
  }
  // Exactly two events, the group change first: neither the single contacts nor the single group
  // announce themselves.
  EXPECT_EQ(bus->Names(), (std::vector<std::string>{"contact:groupsChanged", "contact:imported"}));
  auto ev = bus->Last<contact::EventContactsImported>();
  EXPECT_EQ(ev->Source, "vcard");
  EXPECT_EQ(ev->Created, 2);
  EXPECT_EQ(logs.WithMessage("contacts imported").size(), 1u);
}

TEST_F(TransferTest, StoreFailureRollsBackAndPublishesNothing) {
  book->failSaves = true;
  auto r = svc->Import(ctx, {Tel("A", {"100"})}, "skip", "csv");
  ASSERT_FALSE(r);
  EXPECT_EQ(uow->Rollbacks(), 1);
  EXPECT_TRUE(bus->Names().empty());
}

TEST_F(TransferTest, ImportRefreshesTheCallerIndex) {
  // The lookup misses before the import, so the hit afterwards shows that the import refreshed
  // what ResolvePeer reads.
  EXPECT_FALSE(svc->ResolvePeer(ctx, "100"));
  MustImport({Tel("Ana", {"100"})}, "skip");
  auto hit = svc->ResolvePeer(ctx, "100");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Name, "Ana");
}

TEST_F(TransferTest, Export) {
  EXPECT_TRUE(svc->Export(ctx)->empty());
  auto gid = svc->CreateGroup(ctx, "Work").value();
  Seed({.Name = "Ana", .Note = "hi", .Favorite = true, .Group = gid, .Methods = {{"tel", "100", false}}});
  // Ana outlives her group, so her card must come out with an empty group name.
  ASSERT_TRUE(svc->DeleteGroup(ctx, gid));
  Seed({.Name = "Bo", .Group = svc->CreateGroup(ctx, "Home").value(), .Methods = {{"sip", "sip:bo@pbx", false}}});
  auto cards = svc->Export(ctx).value();
  ASSERT_EQ(cards.size(), 2u);
  std::map<std::string, Card> byName;
  for (auto& c : cards) byName[c.Name] = c;
  EXPECT_EQ(byName["Ana"].Group, "");
  EXPECT_TRUE(byName["Ana"].Favorite);
  EXPECT_EQ(byName["Ana"].Note, "hi");
  EXPECT_EQ(byName["Bo"].Group, "Home");
  // Seeded as not primary, the only sip method is exported as primary.
  EXPECT_EQ(byName["Bo"].Methods, (std::vector<MethodInput>{{"sip", "sip:bo@pbx", true}}));
}

}  // namespace
}  // namespace tovu::contacts
