/*
 * Runs the real Service against in-memory stores, a fake bus and a recording log, and checks
 * results together with side effects: saves counted, events published, picture files left. Most
 * tests create a contact through MustCreate, clear the bus or note a counter, make one change and
 * compare. The resolver tests count Entries reads to tell a cached index from a rebuilt one. The
 * last test runs lookups on other threads while contacts are created and edited.
 */
#include "application/vorsa/contacts/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "application/vorsa/contacts/fakes_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::contacts {
namespace {

using testing::MemoryBook;
using testing::MemoryPictures;
using tovu::testsupport::FakeEventBus;
using tovu::testsupport::FakeIDs;
using tovu::testsupport::FakeUnitOfWork;
using tovu::testsupport::RecordingHandler;
using tovu::testsupport::TestClock;
using Bytes = std::vector<std::uint8_t>;

// Two pictures that the domain accepts and that differ in content, so replacing one with the other
// must produce a new avatar name.
const Bytes kBlack = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                      0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a,
                      0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x60,
                      0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x48, 0xaf, 0xa4, 0x71, 0x00, 0x00, 0x00, 0x00, 0x49,
                      0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
const Bytes kGrey = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44,
                     0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a,
                     0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0x38,
                     0x01, 0x00, 0x00, 0xca, 0x00, 0xc9, 0x99, 0xca, 0x5d, 0x7e, 0x00, 0x00, 0x00, 0x00, 0x49,
                     0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// Leaves group, organisation, note and favourite at their defaults; tests that need them set them
// on the result.
Input Person(std::string name, std::vector<MethodInput> methods) {
  Input in;
  in.Name = std::move(name);
  in.Methods = std::move(methods);
  return in;
}

// GoogleTest builds a new fixture for each test, so contacts, counters and events do not carry
// over.
class ContactServiceTest : public ::testing::Test {
 protected:
  Deps MakeDeps(bool withPictures = true) {
    Deps d;
    // The same object serves as both stores, so deleting a group can reach its members.
    d.Repo = book;
    d.Groups = book;
    d.UoW = uow;
    d.Clock = clock;
    d.IDs = ids;
    d.Bus = bus;
    d.Log = logs.Logger();
    if (withPictures) d.Avatars = pictures;
    return d;
  }

  std::string MustCreate(Input in) {
    auto id = svc.Create(ctx, in);
    // Records a failure without stopping the test; the caller then gets an empty id.
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Message());
    return id.value_or("");
  }

  base::Context ctx = base::Context::Background();
  std::shared_ptr<MemoryBook> book = std::make_shared<MemoryBook>();
  std::shared_ptr<MemoryPictures> pictures = std::make_shared<MemoryPictures>();
  std::shared_ptr<FakeUnitOfWork> uow = std::make_shared<FakeUnitOfWork>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<FakeIDs> ids = std::make_shared<FakeIDs>();
  std::shared_ptr<FakeEventBus> bus = std::make_shared<FakeEventBus>();
  RecordingHandler logs;
  // Must stay the last member: members are initialised in declaration order, and MakeDeps reads
  // the stores, fakes and log declared above.
  Service svc{MakeDeps()};
};

// Seven rows go in and six come out. The third is the first number in another spelling, so it is
// dropped along with its primary mark, which leaves tel 200 as the first marked number.
TEST_F(ContactServiceTest, MethodNormalisation) {
  auto id = MustCreate(Person("Ana", {
                                         {"tel", "+55 (11) 9999-0000", false},
                                         {" SIP ", "sip:ana@pbx.example", false},
                                         {"tel", "5511 9999 0000", true},  // same number: dropped
                                         {"tel", "200", true},
                                         {"tel", "300", true},
                                         {"email", "a@example.com", false},
                                         {"email", "b@example.com", false},
                                     }));
  auto c = svc.Get(ctx, id);
  ASSERT_TRUE(c);
  auto methods = c->Methods();
  ASSERT_EQ(methods.size(), 6u);
  // Kind and flag are compared in order, which checks the input order and the choice of primary at
  // once.
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : methods) got.emplace_back(m.Kind().String(), m.Primary());
  // The first marked tel wins; an unmarked kind gets its first entry.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"tel", false}, {"sip", true}, {"tel", true}, {"tel", false}, {"email", true}, {"email", false}}));
  EXPECT_EQ(bus->Names(), std::vector<std::string>{"contact:created"});
  EXPECT_EQ(logs.WithMessage("contact created").size(), 1u);
}

// Covers which rows count towards the position and which failures carry one. The error must hold
// the cause, the payload and the "method N: " prefix together.
TEST_F(ContactServiceTest, MethodErrorsCarryTheirPosition) {
  struct Case {
    const char* name;
    std::vector<MethodInput> methods;
    int position;  // 0: no method error
    const base::Sentinel* cause;
  };
  // In the first case the blank tel is row 1 and the sip row 2, so the bad kind is reported at 3.
  // The all-blank case passes the method builder with an empty list and is refused later, when the
  // contact itself is built, so it has no position.
  const std::vector<Case> cases = {
      {"bad kind after a blank", {{"tel", "  ", false}, {"sip", "sip:a@pbx", false}, {"fax", "123", false}}, 3,
       &contact::ErrMethodValue},
      {"bad kind with blank value is skipped", {{"fax", " ", false}, {"tel", "100", false}}, 0, nullptr},
      {"bad value", {{"tel", "100", false}, {"email", "not an address", false}}, 2, &contact::ErrMethodValue},
      {"all blank", {{"tel", "", false}, {"sip", " ", false}}, 0, &contact::ErrMethods},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto id = svc.Create(ctx, Person("Bo", tc.methods));
    if (!tc.cause) {
      EXPECT_TRUE(id);
      continue;
    }
    ASSERT_FALSE(id);
    EXPECT_TRUE(base::Is(id.error(), *tc.cause)) << id.error().Message();
    const auto* me = base::As<MethodError>(id.error());
    if (tc.position == 0) {
      EXPECT_EQ(me, nullptr);
    } else {
      ASSERT_NE(me, nullptr);
      EXPECT_EQ(me->Position, tc.position);
      EXPECT_TRUE(id.error().Message().starts_with(fmt::format("method {}: ", tc.position))) << id.error().Message();
    }
  }
  // Of the four cases, one creates a contact; the refused ones must publish nothing.
  EXPECT_EQ(bus->Count("contact:created"), 1u);
}

TEST_F(ContactServiceTest, UpdateKeepsPictureAndRenewsMethodIDs) {
  auto id = MustCreate(Person("Ana", {{"tel", "100", false}}));
  ASSERT_TRUE(svc.SetAvatar(ctx, id, kBlack));
  auto before = svc.Get(ctx, id).value();
  ASSERT_TRUE(svc.Update(ctx, id, Person("Ana Maria", {{"tel", "100", false}})));
  auto after = svc.Get(ctx, id).value();
  EXPECT_EQ(after.Name(), "Ana Maria");
  EXPECT_EQ(after.Avatar(), before.Avatar());
  EXPECT_FALSE(after.Avatar().IsZero());
  // Same number, new id: an edit rebuilds the methods instead of matching them to the old ones.
  EXPECT_NE(after.Methods()[0].ID(), before.Methods()[0].ID());
  EXPECT_EQ(after.CreationTime(), before.CreationTime());
  EXPECT_EQ(bus->Count("contact:updated"), 2u);  // picture, then edit
}

// The group is looked up before the loaded contact is changed, so an unknown one ends the edit
// with nothing saved.
TEST_F(ContactServiceTest, UpdateWithUnknownGroupFails) {
  auto id = MustCreate(Person("Ana", {{"tel", "100", false}}));
  Input in = Person("Ana", {{"tel", "100", false}});
  in.Group = "01HZY000000000000000000G99";
  auto st = svc.Update(ctx, id, in);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), contact::ErrGroupNotFound));
}

TEST_F(ContactServiceTest, FavoriteWritesOnlyOnChange) {
  auto id = MustCreate(Person("Ana", {{"tel", "100", false}}));
  bus->Clear();
  // Taken after the creation, which has already counted as a save.
  int saves = book->saves;
  ASSERT_TRUE(svc.SetFavorite(ctx, id, false));
  EXPECT_EQ(book->saves, saves);
  EXPECT_TRUE(bus->Names().empty());
  // The blanks around the id also check that it is trimmed before parsing.
  ASSERT_TRUE(svc.SetFavorite(ctx, " " + id + " ", true));
  EXPECT_EQ(bus->Names(), std::vector<std::string>{"contact:updated"});
  EXPECT_TRUE(svc.Get(ctx, id)->Favorite());
}

// Follows one contact through set, same again, replace, remove and remove again, checking after
// the changes that the folder holds just the file in use.
TEST_F(ContactServiceTest, Pictures) {
  auto id = MustCreate(Person("Ana", {{"tel", "100", false}}));
  bus->Clear();
  ASSERT_TRUE(svc.SetAvatar(ctx, id, kBlack));
  auto first = svc.Get(ctx, id)->Avatar().String();
  EXPECT_EQ(pictures->Files(), std::set<std::string>{first});

  // The same picture again: nothing written, nothing published.
  ASSERT_TRUE(svc.SetAvatar(ctx, id, kBlack));
  // Still 1 after two calls: the equal name ends the second one before the store is reached.
  EXPECT_EQ(pictures->puts, 1);
  EXPECT_EQ(bus->Count("contact:updated"), 1u);

  // A new picture replaces the old file.
  ASSERT_TRUE(svc.SetAvatar(ctx, id, kGrey));
  auto second = svc.Get(ctx, id)->Avatar().String();
  EXPECT_NE(second, first);
  EXPECT_EQ(pictures->Files(), std::set<std::string>{second});

  ASSERT_TRUE(svc.RemoveAvatar(ctx, id));
  EXPECT_TRUE(pictures->Files().empty());
  EXPECT_TRUE(svc.Get(ctx, id)->Avatar().IsZero());
  // Two pictures set and one removed make three; the repeated picture added none.
  EXPECT_EQ(bus->Count("contact:updated"), 3u);

  // No picture: success, no event.
  ASSERT_TRUE(svc.RemoveAvatar(ctx, id));
  EXPECT_EQ(bus->Count("contact:updated"), 3u);

  // Not a picture.
  auto bad = svc.SetAvatar(ctx, id, Bytes{'h', 'i'});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), contact::ErrPicture)) << bad.error().Message();
}

// The picture is written before the contact is saved, so when the save fails the service has to
// take the file back. An empty folder shows that it did.
TEST_F(ContactServiceTest, FailedSaveRemovesTheNewPicture) {
  auto id = MustCreate(Person("Ana", {{"tel", "100", false}}));
  bus->Clear();
  // Switched on after the creation, which needs a working save.
  book->failSaves = true;
  EXPECT_FALSE(svc.SetAvatar(ctx, id, kBlack));
  EXPECT_TRUE(pictures->Files().empty());
  EXPECT_TRUE(bus->Names().empty());
}

TEST_F(ContactServiceTest, NoPictureStore) {
  Service bare(MakeDeps(false));
  // The id is malformed on purpose: getting the store error and not "not found" shows that the
  // store is checked first.
  auto st = bare.SetAvatar(ctx, "not an id", kBlack);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoPictureStore));
  EXPECT_EQ(st.error().Message(), "contacts: no picture store");
}

// By the time the picture is dropped the contact is already gone from the book, so a stuck file
// earns a warning in the log and the delete still succeeds.
TEST_F(ContactServiceTest, DeleteSucceedsWhenThePictureFileIsStuck) {
  auto id = MustCreate(Person("Ana", {{"tel", "100", false}}));
  ASSERT_TRUE(svc.SetAvatar(ctx, id, kBlack));
  pictures->failDeletes = true;
  bus->Clear();
  ASSERT_TRUE(svc.Delete(ctx, id));
  EXPECT_EQ(bus->Names(), std::vector<std::string>{"contact:deleted"});
  EXPECT_EQ(logs.WithMessage("contact picture left on disk").size(), 1u);
  auto gone = svc.Get(ctx, id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), shared::port::ErrNotFound));
}

TEST_F(ContactServiceTest, GetParsesTrimmedIDs) {
  auto id = MustCreate(Person("Ana", {{"tel", "100", false}}));
  EXPECT_TRUE(svc.Get(ctx, "  " + id + "\t"));
  auto bad = svc.Get(ctx, "nope");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), shared::port::ErrNotFound));
  // Text that does not parse is quoted in the message, yet it matches the same sentinel as an id
  // that is unknown.
  EXPECT_EQ(bad.error().Message(), "contact \"nope\": not found");
}

TEST_F(ContactServiceTest, SearchTextIsCutToCharacters) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "é";
  vorsa::port::ContactQuery q;
  q.Text = text;
  ASSERT_TRUE(svc.List(ctx, q));
  // The letter takes two bytes in UTF-8, so 200 of them are 400 bytes and the cut to 128
  // characters leaves 256. A cut by bytes would leave 128.
  EXPECT_EQ(book->lastQuery.Text.size(), 128u * 2);
}

TEST_F(ContactServiceTest, Groups) {
  auto a = svc.CreateGroup(ctx, "Family");
  ASSERT_TRUE(a);
  auto b = svc.CreateGroup(ctx, "Work");
  ASSERT_TRUE(b);
  auto groups = svc.Groups(ctx).value();
  std::map<std::string, int> order;
  for (const auto& g : groups) order[g.Name()] = g.SortOrder();
  // The first group in an empty book gets order 0 and the next one more than the highest, here 1.
  EXPECT_EQ(order, (std::map<std::string, int>{{"Family", 0}, {"Work", 1}}));

  bus->Clear();
  // Differs from "Family" in case and blanks alone, so the names must be compared by their key.
  auto taken = svc.CreateGroup(ctx, "  FAMILY ");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), contact::ErrGroupNameTaken));
  EXPECT_TRUE(bus->Names().empty());

  // Taken after the refused creation, because the fake counts that attempt too.
  int saves = book->groupSaves;
  ASSERT_TRUE(svc.RenameGroup(ctx, *a, "Family"));
  // Renaming to the present name is still saved and announced, and the group does not clash with
  // itself.
  EXPECT_EQ(book->groupSaves, saves + 1);
  EXPECT_EQ(bus->Names(), std::vector<std::string>{"contact:groupsChanged"});

  Input in = Person("Ana", {{"tel", "100", false}});
  in.Group = *a;
  auto member = MustCreate(in);
  ASSERT_TRUE(svc.DeleteGroup(ctx, *a));
  EXPECT_TRUE(svc.Get(ctx, member)->Group().IsZero());
  // The deleted id parses and is missing from the store, while the other text fails to parse; both
  // must end in the same group error.
  for (std::string gone : {*a, std::string("garbage")}) {
    auto st = svc.DeleteGroup(ctx, gone);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), contact::ErrGroupNotFound)) << st.error().Message();
  }
}

// Checks both sides of the cache rule: a new name or a deletion must show at once, while a
// favourite must not cost another read of the book.
TEST_F(ContactServiceTest, ResolverFollowsChanges) {
  auto id = MustCreate(Person("Ana", {{"sip", "sip:6001@pbx.example", false}}));
  auto hit = svc.ResolvePeer(ctx, "sip:6001@pbx.example");
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (vorsa::port::ContactRef{id, "Ana"}));

  // The index is kept across lookups and across changes that cannot rename.
  ASSERT_TRUE(svc.SetFavorite(ctx, id, true));
  (void)svc.ResolvePeer(ctx, "sip:6001@pbx.example");
  // One read serves both lookups, so the favourite change left the index in place.
  EXPECT_EQ(book->entryReads, 1);

  ASSERT_TRUE(svc.Update(ctx, id, Person("Ana Maria", {{"sip", "sip:6001@pbx.example", false}})));
  EXPECT_EQ(svc.ResolvePeer(ctx, "sip:6001@pbx.example")->Name, "Ana Maria");

  ASSERT_TRUE(svc.Delete(ctx, id));
  EXPECT_FALSE(svc.ResolvePeer(ctx, "sip:6001@pbx.example"));
}

// A failed read must not be kept as an empty index; otherwise the contact would stay unknown after
// the store recovers. The number is also asked for in another spelling than the one saved.
TEST_F(ContactServiceTest, ResolverRecoversFromAFailingStore) {
  MustCreate(Person("Ana", {{"tel", "+55 11 99990000", false}}));
  book->failReads = true;
  EXPECT_FALSE(svc.ResolvePeer(ctx, "5511 9999 0000"));
  EXPECT_EQ(logs.WithMessage("contacts: resolver index unavailable").size(), 1u);
  book->failReads = false;
  EXPECT_TRUE(svc.ResolvePeer(ctx, "5511 9999 0000"));
}

// Guards the order inside Create: were the events published before the index is dropped, the
// handler would look in the old index and find nobody.
TEST_F(ContactServiceTest, EventsSeeTheNewIndex) {
  std::optional<vorsa::port::ContactRef> seen;
  ASSERT_FALSE(svc.ResolvePeer(ctx, "100"));  // builds an index without the contact
  // The lookup happens while Create still holds mu_, so it also depends on ResolvePeer not taking
  // that lock.
  auto end = bus->Subscribe("contact:created", [&](const shared::EventPtr&) { seen = svc.ResolvePeer(ctx, "100"); });
  MustCreate(Person("Ana", {{"tel", "100", false}}));
  end();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Name, "Ana");
}

TEST_F(ContactServiceTest, ClearedDropsTheIndex) {
  MustCreate(Person("Ana", {{"tel", "100", false}}));
  ASSERT_TRUE(svc.ResolvePeer(ctx, "100"));
  bus->Clear();
  svc.Cleared();
  (void)svc.ResolvePeer(ctx, "100");
  // The first lookup built one index; the second read shows that Cleared dropped it.
  EXPECT_EQ(book->entryReads, 2);
  auto ev = bus->Last<contact::EventGroupsChanged>();
  ASSERT_TRUE(ev);
  // An empty group id marks the event as concerning no single group.
  EXPECT_TRUE(ev->GroupID.IsZero());
}

}  // namespace
}  // namespace tovu::contacts

namespace tovu::contacts {
namespace {

// Lookups run beside changes without waiting for them; once the changes are
// done, every lookup sees the final book.
TEST_F(ContactServiceTest, LookupsRaceWithChanges) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    // With creations going on, some lookups may build an index from entries that are already old;
    // the generation check has to keep those out of the cache.
    readers.emplace_back([&] {
      while (!stop.load()) (void)svc.ResolvePeer(ctx, "100");
    });
  }
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    // Numbers run from 100 to 119, so the first contact alone holds 100 and the lookups have one
    // possible match.
    ids.push_back(MustCreate(Person(fmt::format("P{:02d}", i), {{"tel", std::to_string(100 + i), false}})));
  }
  ASSERT_TRUE(svc.Update(ctx, ids[0], Person("Final", {{"tel", "100", false}})));
  stop = true;
  // Joined before the last lookup, so no reader is still building an index. Had one stored an old
  // index after the update, the name below would be P00 instead of Final.
  for (auto& t : readers) t.join();
  auto hit = svc.ResolvePeer(ctx, "100");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Name, "Final");
}

}  // namespace
}  // namespace tovu::contacts
