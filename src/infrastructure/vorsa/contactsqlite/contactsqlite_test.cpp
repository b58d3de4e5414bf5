/*
 * Runs Store against a database file in a temporary directory and checks what it saves, finds,
 * orders, deletes and refuses. The fixture opens the database and then the store, and its helpers
 * build contacts and groups whose identifiers come from one counter and whose times come from a
 * test clock. Results are read back through Store, or through a second handle on the same file
 * where the stored rows themselves matter. That handle also plants damaged or older data. A group
 * has to be saved before a contact that names it, since Save refuses a group it cannot find.
 */
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::contactsqlite {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using shared::port::ErrNotFound;
using sqlitedb::testing::RawDb;
using sqlitedb::testing::TempDir;
using testsupport::TestULID;
using vorsa::port::ContactQuery;

// Carries no transaction. A test that wants its saves joined passes on the context that WithinTx
// hands to its callback.
const base::Context kCtx = base::Context::Background();

// A limit of 0 asks for every match, and an empty text asks for the whole book rather than for
// nothing.
ContactQuery Q(std::string text, int limit = 0, contact::GroupID group = {}, bool favorites = false) {
  ContactQuery q;
  q.Text = std::move(text);
  q.Limit = limit;
  q.Group = std::move(group);
  q.FavoritesOnly = favorites;
  return q;
}

// The first method of each kind is its primary one.
struct M {
  // Being a reference, the Kind must outlive the M, which holds for the constants of contact used
  // here. It also removes assignment from M, so a vector of them can be filled but not sorted or
  // erased from.
  const contact::Kind& kind;
  std::string value;
};

// GoogleTest builds a new fixture for each test, so each starts with an empty book, its own
// directory and a counter at 0. Tests that name full-text row numbers 1 and 2 depend on this.
class ContactStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = sqlitedb::testing::OpenRecorded(dir_ / "qiv.db", log_);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a null
    // db_. The streamed message is evaluated on failure alone, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    store_ = std::make_unique<Store>(db_, clock_, log_.Logger());
  }
  // A separate handle sees what has been committed, not what Store holds in memory, and can write
  // column values without passing the domain's checks.
  RawDb Raw() { return RawDb(dir_ / "qiv.db"); }

  contact::Contact Make(std::string name, std::vector<M> methods = {}, std::string org = "",
                        const contact::GroupID& group = {}, bool favorite = false) {
    contact::Params p;
    p.ID = contact::ID(TestULID(++next_));
    p.Name = std::move(name);
    p.Org = std::move(org);
    p.Group = group;
    p.Favorite = favorite;
    // A contact needs a method; this one matches no search of the tests.
    if (methods.empty()) methods.push_back({contact::KindEmail, fmt::format("c{}@example.org", next_)});
    std::set<std::string> kinds;
    for (const auto& m : methods) {
      // insert reports true just the first time a kind is seen, so tel, sip, tel gives primary,
      // primary, not primary.
      const bool primary = kinds.insert(m.kind.String()).second;
      auto made = contact::NewMethod(contact::MethodID(TestULID(1000 + ++next_)), m.kind, m.value, primary);
      // A refused method marks the test as failed but does not stop it, so the line below must
      // check before it dereferences.
      EXPECT_TRUE(made.has_value()) << m.value;
      if (made) p.Methods.push_back(*made);
    }
    p.CreationTime = p.LastChangeTime = clock_->Now();
    auto c = contact::New(p, clock_->Now());
    // ASSERT macros need a function returning void. Throwing ends the test instead, and GoogleTest
    // reports the exception as a failure.
    if (!c) throw std::runtime_error(c.error().Message());
    return *c;
  }
  // Returns the contact as built, not as read back, so a test can compare it with what the store
  // gives or save it again after a deletion.
  contact::Contact Saved(std::string name, std::vector<M> methods = {}, std::string org = "",
                         const contact::GroupID& group = {}, bool favorite = false) {
    auto c = Make(std::move(name), std::move(methods), std::move(org), group, favorite);
    auto st = store_->Save(kCtx, c);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return c;
  }
  // Group numbers start above 5000, apart from the ranges used for contacts and methods. The order
  // argument is the group's place in the list, the lower first.
  contact::Group SavedGroup(std::string name, int order = 0) {
    auto g = contact::NewGroup(contact::GroupID(TestULID(5000 + ++next_)), name, order, clock_->Now());
    EXPECT_TRUE(g.has_value());
    auto st = store_->SaveGroup(kCtx, *g);
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return *g;
  }
  // A failed List gives an empty vector, but the failure is recorded first, so a case that expects
  // no names cannot pass because of an error.
  std::vector<std::string> Names(const ContactQuery& q) {
    auto page = store_->List(kCtx, q);
    EXPECT_TRUE(page.has_value()) << page.error().Message();
    std::vector<std::string> out;
    if (page) {
      for (const auto& c : page->Contacts) out.push_back(c.Name());
    }
    return out;
  }

  // Members are destroyed in reverse order: the store and the database go before the log they were
  // given and before the directory that holds the file. Keep dir_ and log_ ahead of them.
  TempDir dir_;
  testsupport::RecordingHandler log_;
  std::shared_ptr<testsupport::TestClock> clock_ = std::make_shared<testsupport::TestClock>();
  std::shared_ptr<sqlitedb::Database> db_;
  std::unique_ptr<Store> store_;
  std::uint64_t next_ = 0;
};

// Quoting takes the full-text syntax out of what the user types: OR becomes a word to look for,
// and the typed quotes and star are dropped as separators. A hyphen splits a number into two
// terms, which must both occur.
TEST(FtsQueryText, QuotesEachLetterAndDigitTermAsAPrefix) {
  EXPECT_EQ(FtsQuery("ana 123"), "\"ana\"* AND \"123\"*");
  EXPECT_EQ(FtsQuery("9999-0000"), "\"9999\"* AND \"0000\"*");
  EXPECT_EQ(FtsQuery("\"x\" OR y*"), "\"x\"* AND \"OR\"* AND \"y\"*");
  EXPECT_EQ(FtsQuery("--"), "");
}

TEST_F(ContactStore, SaveReadsBackEveryFieldAndMethodOrderAndEmptiesStayEmpty) {
  auto g = SavedGroup("Work");
  auto full = Make("Ana Souza", {{contact::KindTel, "+5511987654321"}, {contact::KindSip, "sip:ana@pbx.example.com"},
                                 {contact::KindEmail, "Ana@Example.com"}},
                   "Acme", g.ID(), true);
  auto bare = Make("Bruno");
  ASSERT_TRUE(store_->Save(kCtx, full));
  ASSERT_TRUE(store_->Save(kCtx, bare));

  auto got = store_->ByID(kCtx, full.ID());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Name(), "Ana Souza");
  EXPECT_EQ(got->Org(), "Acme");
  EXPECT_EQ(got->Group(), g.ID());
  EXPECT_TRUE(got->Favorite());
  EXPECT_EQ(got->Methods(), full.Methods());
  EXPECT_EQ(got->CreationTime(), full.CreationTime());

  auto b = store_->ByID(kCtx, bare.ID());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Org(), "");
  EXPECT_EQ(b->Note(), "");
  EXPECT_TRUE(b->Avatar().IsZero());
  EXPECT_TRUE(b->Group().IsZero());
  auto raw = Raw();
  // Empty fields are stored as NULL. The count is 1 because Bruno has none of the three while Ana
  // has an organisation and a group.
  EXPECT_EQ(raw.One("SELECT count(*) FROM contacts WHERE org IS NULL AND note IS NULL AND group_id IS NULL"), "1");
  // The key is the form used for comparing: a telephone number loses its plus sign, a SIP address
  // its scheme, and an e-mail address its capitals. Ordering by position shows that the methods
  // keep the order they were given in.
  EXPECT_EQ(raw.One("SELECT group_concat(value_key, ',') FROM (SELECT value_key FROM contact_methods WHERE contact_id = '" +
                    full.ID().String() + "' ORDER BY position)"),
            "5511987654321,ana@pbx.example.com,ana@example.com");
  // The index holds the values as stored, not their keys, joined by spaces in method order. Row 1
  // belongs to the first contact saved.
  EXPECT_EQ(raw.One("SELECT method_values FROM contacts_fts WHERE rowid = 1"),
            "+5511987654321 sip:ana@pbx.example.com Ana@Example.com");

  // An update rewrites methods and the index row in place.
  contact::Params p;
  // The same identifier makes this Save an update. One method with a new identifier replaces
  // three, so a leftover row would show up in the query below.
  p.ID = full.ID();
  p.Name = "Ana Lima";
  p.Methods = {*contact::NewMethod(contact::MethodID(TestULID(7777)), contact::KindTel, "555", true)};
  p.CreationTime = full.CreationTime();
  p.LastChangeTime = full.LastChangeTime();
  auto changed = contact::Reconstitute(p);
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE(store_->Save(kCtx, *changed));
  EXPECT_EQ(raw.One("SELECT group_concat(value) FROM contact_methods WHERE contact_id = '" + full.ID().String() + "'"),
            "555");
  // The contact must keep row 1 of the index. With two contacts in the book, a third index row
  // would mean that the old entry had stayed behind under the former name.
  EXPECT_EQ(raw.One("SELECT f.display_name || '|' || c.fts_rowid FROM contacts_fts f JOIN contacts c ON f.rowid = c.fts_rowid "
                    "WHERE c.id = '" + full.ID().String() + "'"),
            "Ana Lima|1");
  EXPECT_EQ(raw.One("SELECT count(*) FROM contacts_fts"), "2");
}

TEST_F(ContactStore, TombstonesKeepTheirFtsRowNumberAndCanNeverComeBack) {
  auto first = Saved("First", {{contact::KindTel, "100"}});
  ASSERT_TRUE(store_->Delete(kCtx, first.ID()));
  auto second = Saved("Second");
  auto raw = Raw();
  // The tombstone still holds row number 1, so the next contact must take 2. Handing out 1 again
  // would make two contacts share a full-text row number.
  EXPECT_EQ(raw.One("SELECT fts_rowid FROM contacts WHERE id = '" + second.ID().String() + "'"), "2");
  // Personal data is blanked while the row stays: empty name, empty name key, favourite 0, then 1
  // for the missing organisation and 1 for the deletion time, which reads as ||0|11.
  EXPECT_EQ(raw.One("SELECT display_name || '|' || name_key || '|' || favorite || '|' || (org IS NULL) || "
                    "(deleted_at IS NOT NULL) FROM contacts WHERE fts_rowid = 1"),
            "||0|11");
  // Two answers run together: 0 methods left for the deleted contact, and 2 as the sole row number
  // in the index.
  EXPECT_EQ(raw.One("SELECT count(*) FROM contact_methods WHERE contact_id = '" + first.ID().String() + "'") +
                raw.One("SELECT group_concat(rowid) FROM contacts_fts"),
            "02");

  // The object in memory is still a valid live contact, so the refusal has to come from the stored
  // tombstone. Save says "(deleted)" in its message, while a second Delete reports a plain not
  // found.
  auto again = store_->Save(kCtx, first);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), ErrNotFound));
  EXPECT_EQ(again.error().Message(), "contact " + first.ID().String() + " (deleted): not found");
  auto twice = store_->Delete(kCtx, first.ID());
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "contact " + first.ID().String() + ": not found");
  EXPECT_TRUE(base::Is(store_->ByID(kCtx, first.ID()).error(), ErrNotFound));
  EXPECT_THAT(Names(Q("")), ElementsAre("Second"));
}

TEST_F(ContactStore, SearchFixtureBookAnswersInRankThenNameOrder) {
  // As digits this is 5521912345678. It contains 12 and 123 in the middle, so 123 finds it through
  // the number search, but 12 is too short for that search.
  Saved("José Silva", {{contact::KindTel, "+5521912345678"}});
  Saved("Ana Prado", {{contact::KindTel, "+551199990000"}});
  Saved("Zeta Ltd", {{contact::KindEmail, "z@zeta.example"}}, "9999 0000 Imports");
  Saved("Ana Maria", {{contact::KindTel, "1234"}});
  Saved("Carla", {{contact::KindSip, "sip:5512300@pbx.example.com"}});
  Saved("Ricardo", {{contact::KindEmail, "ric@example.com"}});
  // Two words that begin with "ana": the best rank for that text, although
  // its name sorts after the other Anas.
  Saved("Anabela Ana");

  // For digits and punctuation alone, the number search joins the digits: (55) 123 looks for
  // 55123, which Carla's 5512300 contains and José's number does not. In the same way 9999-0000
  // becomes 99990000, found inside Ana Prado's number. For ana 123 the two terms may match in
  // different fields, here the name and the telephone number.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"jose", {"José Silva"}},
      {"ana", {"Anabela Ana", "Ana Maria", "Ana Prado"}},
      {"JOSÉ sil", {"José Silva"}},
      // Two digits only prefix-match indexed words.
      {"12", {"Ana Maria"}},
      // Full-text hit first even though its name sorts last; then the number hit.
      {"9999-0000", {"Zeta Ltd", "Ana Prado"}},
      // Letters make it a text search only: Carla's 123 in the middle is not found.
      {"ana 123", {"Ana Maria"}},
      {"123", {"Ana Maria", "Carla", "José Silva"}},
      {"(55) 123", {"Carla"}},
      {"\"x\" OR ana*", {}},
      {"", {"Ana Maria", "Ana Prado", "Anabela Ana", "Carla", "José Silva", "Ricardo", "Zeta Ltd"}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Names(Q(c.text)), ElementsAreArray(c.want)) << c.text;
  }
}

// Full-text hits go by their bm25 rank (the lowest first), ties by name:
// the order SQLite's own ranking gives, on a book whose page is read by
// joining the hits with their contacts, and on one with so many hits that
// their names are ordered in memory.
TEST_F(ContactStore, FullTextHitsGoInBm25OrderThenByName) {
  Saved("José Silva", {{contact::KindTel, "+5521912345678"}});
  Saved("Josefina Pereira de Souza Oliveira", {{contact::KindTel, "+551133334444"}, {contact::KindEmail, "josefina@horizonte.example"}},
        "Construtora Horizonte");
  Saved("Maria Jos", {{contact::KindTel, "+551144445555"}});
  Saved("Joaquim Barros", {{contact::KindTel, "+551122220000"}}, "Josué Transportes");
  Saved("Jose Carlos Almeida Prado Neto", {{contact::KindTel, "+5511955556666"}, {contact::KindSip, "sip:4400@pbx.example.com"}});
  Saved("José Souza", {{contact::KindTel, "+5521912345679"}});
  Saved("Ana Prado", {{contact::KindTel, "+551199990000"}});

  // What the index ranks itself, in the order the page must follow.
  const auto bm25 = [&](int limit) {
    std::vector<std::string> out;
    // bm25 works only inside a full-text query on its own table, so the scores are computed in a
    // materialised step before the join with contacts. The lowest score is the best, and a LIMIT
    // of -1 means no limit in SQLite.
    auto st = db_->QueryEach(
        kCtx,
        "WITH f(r, score) AS MATERIALIZED (SELECT rowid, bm25(contacts_fts) FROM contacts_fts WHERE contacts_fts MATCH "
        "'\"jos\"*') SELECT c.display_name FROM f JOIN contacts c ON c.fts_rowid = f.r WHERE c.deleted_at IS NULL "
        "ORDER BY f.score, c.name_key, c.id LIMIT ?",
        {sqlitedb::Value(std::int64_t{limit})}, [&](const sqlitedb::Row& row) -> base::Status {
          out.push_back(row.TextAt(0));
          return {};
        });
    EXPECT_TRUE(st.has_value());
    return out;
  };
  // bm25 weighs the number of hits against the length of the row. The first three each have one
  // hit in three words, so their names decide. Josefina matches in her name and her e-mail
  // address, which puts her before Joaquim's single hit despite her longer row. Jose Carlos has
  // one hit in a long row and comes last.
  EXPECT_THAT(Names(Q("jos", 50)), ElementsAre("José Silva", "José Souza", "Maria Jos", "Josefina Pereira de Souza Oliveira",
                                               "Joaquim Barros", "Jose Carlos Almeida Prado Neto"));
  EXPECT_EQ(Names(Q("jos", 50)), bm25(50));
  EXPECT_EQ(Names(Q("jos", 0)), bm25(-1));

  // One transaction covers the 300 saves, and any failed save ends it with that status.
  auto uow = sqlitedb::NewUnitOfWork(db_);
  ASSERT_TRUE(uow->WithinTx(kCtx, [&](const base::Context& tx) -> base::Status {
    for (int i = 299; i >= 0; --i) {
      std::vector<M> methods;
      // The mix of e-mail and organisation gives rows with two hits, one or none, in different
      // lengths, so ranks vary and many tie. Where i leaves 5 when divided by 6 there is neither,
      // so 50 of the 300 do not match, and the search finds 250 plus the six from before.
      if (i % 2 == 0) methods.push_back({contact::KindEmail, fmt::format("jos{}@staff.example", i)});
      const std::string org = i % 3 == 0 ? "Josefa" : i % 3 == 1 ? "Josefa Imports Brasil" : "";
      if (auto st = store_->Save(tx, Make(fmt::format("Staff {:03}", i), methods, org)); !st) return st;
    }
    return {};
  }));
  // The same two comparisons as before, now with 256 hits, so the order must not depend on how
  // many there are.
  EXPECT_EQ(Names(Q("jos", 50)), bm25(50));
  EXPECT_EQ(Names(Q("jos", 0)), bm25(-1));
}

TEST_F(ContactStore, SeparatorOnlyTextIsAnEmptyPageWithoutTouchingTheDatabase) {
  Saved("Ana");
  // With the database closed, any statement would fail, as the search for ana at the end shows.
  // The success before it therefore means that no statement was run.
  ASSERT_TRUE(db_->Close());
  auto page = store_->List(kCtx, Q(" -- "));
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  EXPECT_TRUE(page->Contacts.empty());
  EXPECT_EQ(page->Total, 0);
  EXPECT_FALSE(store_->List(kCtx, Q("ana")).has_value());
}

TEST_F(ContactStore, LimitCutsThePageButNotTheTotalAndFiltersCombine) {
  auto g = SavedGroup("Team");
  // Odd numbers go into the group and 00 to 04 are favourites, so both filters together leave 01
  // and 03.
  for (int i = 0; i < 42; ++i) Saved(fmt::format("Person {:02}", i), {}, "", i % 2 ? g.ID() : contact::GroupID{}, i < 5);
  for (int limit : {1, 0}) {
    auto page = store_->List(kCtx, Q("person", limit));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->Total, 42);
    EXPECT_EQ(page->Contacts.size(), limit ? 1u : 42u);
  }
  auto group = store_->List(kCtx, Q("person", 0, g.ID(), true));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->Total, 2);  // 01 and 03
  EXPECT_THAT(Names(Q("", 1, g.ID(), true)), ElementsAre("Person 01"));
}

// Every hit is ranked, however many there are: the best match, saved last,
// heads the page; the equally relevant rest follow in name order, also when
// that is not the order they were saved in, and a change of name is seen by
// the next search.
TEST_F(ContactStore, ManyHitsAreAllRankedThenPutInNameOrder) {
  auto uow = sqlitedb::NewUnitOfWork(db_);
  std::vector<contact::Contact> staff;
  ASSERT_TRUE(uow->WithinTx(kCtx, [&](const base::Context& tx) -> base::Status {
    for (int i = 299; i >= 0; --i) {  // saved in reverse name order
      // The organisation is what matches jos. The rows have equal word counts and one hit each, so
      // they tie on rank, and the reverse saving order makes row order differ from name order.
      staff.push_back(Make(fmt::format("Staff {:03}", i), {}, "Josefa Imports"));
      if (auto st = store_->Save(tx, staff.back()); !st) return st;
    }
    // One hit in a shorter row than the others, which ranks it first although it is saved last.
    return store_->Save(tx, Make("José Lima"));
  }));
  for (int limit : {50, 0}) {
    auto page = store_->List(kCtx, Q("jos", limit));
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->Total, 301);
    ASSERT_EQ(page->Contacts.size(), limit ? 50u : 301u);
    EXPECT_EQ(page->Contacts[0].Name(), "José Lima") << limit;
    EXPECT_EQ(page->Contacts[1].Name(), "Staff 000") << limit;
    // The best match takes place 0, so place 49 holds Staff 048, not 049.
    EXPECT_EQ(page->Contacts[49].Name(), "Staff 048") << limit;
  }
  // The loop counts down, so the last contact pushed is number 000, the first of the staff in name
  // order.
  contact::Contact renamed = staff.back();  // Staff 000
  contact::Params p;
  p.ID = renamed.ID();
  p.Name = "Staff 999";
  p.Org = renamed.Org();
  p.Methods = renamed.Methods();
  ASSERT_TRUE(renamed.Update(p, clock_->Now()).has_value());
  ASSERT_TRUE(store_->Save(kCtx, renamed).has_value());
  // The searches above may have left a name order in memory. If it were not read again after this
  // save, the renamed contact would still stand right behind José Lima.
  EXPECT_THAT(Names(Q("jos", 3)), ElementsAre("José Lima", "Staff 001", "Staff 002"));
}

// A large book: more full-text hits than a page ranks, and number-only hits
// cut by the limit. The total counts every match whichever way it is found.
TEST_F(ContactStore, TotalCountsEveryMatchPastTheRankedHitsAndTheLimit) {
  auto g = SavedGroup("Team");
  auto uow = sqlitedb::NewUnitOfWork(db_);
  ASSERT_TRUE(uow->WithinTx(kCtx, [&](const base::Context& tx) -> base::Status {
    for (int i = 0; i < 260; ++i) {
      // Every fifth has 777 inside its number, where no indexed word begins.
      const std::string tel = i % 5 == 0 ? fmt::format("+55119{:03}7770", i) : fmt::format("+55119{:03}1000", i);
      auto c = Make(fmt::format("Person {:03}", i), {{contact::KindTel, tel}}, "", i % 2 ? g.ID() : contact::GroupID{},
                    i % 4 == 0);
      if (auto st = store_->Save(tx, c); !st) return st;
    }
    // Found by the full text for 777: listed before every number-only hit.
    return store_->Save(tx, Make("Zoe", {{contact::KindTel, "777 123"}}));
  }));

  // For 777 the 52 numbers and Zoe make 53. For 7770 Zoe drops out, since her digits are 777123:
  // the odd multiples of 5 in the group are 26, starting at 005, and the favourites are the
  // multiples of 20 from 0 to 240, which are 13. Group and favourites never meet, as members are
  // odd and favourites are multiples of 4.
  struct Case {
    std::string what;
    ContactQuery q;
    std::int64_t total;
    std::size_t size;
    std::string first;
  } cases[] = {
      {"more hits than are ranked", Q("person", 10), 260, 10, "Person 000"},
      {"every hit without a limit", Q("person", 0), 260, 260, "Person 000"},
      {"favourites", Q("person", 3, {}, true), 65, 3, "Person 000"},
      {"group and favourites", Q("person", 0, g.ID(), true), 0, 0, ""},
      {"number hits cut by the limit", Q("777", 5), 53, 5, "Zoe"},
      {"number hits uncut", Q("777", 0), 53, 53, "Zoe"},
      {"number hits in a group", Q("7770", 2, g.ID()), 26, 2, "Person 005"},
      {"number hits of favourites", Q("7770", 0, {}, true), 13, 13, "Person 000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto page = store_->List(kCtx, c.q);
    ASSERT_TRUE(page.has_value()) << page.error().Message();
    EXPECT_EQ(page->Total, c.total);
    ASSERT_EQ(page->Contacts.size(), c.size);
    if (c.size > 0) {
      EXPECT_EQ(page->Contacts[0].Name(), c.first);
    }
  }
  // Past the full-text hit, number-only hits come in name order.
  EXPECT_THAT(Names(Q("777", 3)), ElementsAre("Zoe", "Person 000", "Person 005"));
}

// A book written before the number index existed: opening it builds the
// index from the stored methods, and every contact stays as it was.
TEST_F(ContactStore, OpeningABookOfThePreviousSchemaIndexesItsNumbers) {
  auto ana = Saved("Ana", {{contact::KindTel, "+5511987654321"}, {contact::KindSip, "sip:4455@pbx.example.com"},
                           {contact::KindEmail, "ana4455@example.com"}});
  auto bia = Saved("Bia", {{contact::KindEmail, "bia987@example.com"}});
  auto gone = Saved("Caio", {{contact::KindTel, "9876500"}});
  ASSERT_TRUE(store_->Delete(kCtx, gone.ID()));
  // The store shares ownership of the database, so it goes first. The file is then closed before
  // its schema is changed through the other handle.
  store_.reset();
  ASSERT_TRUE(db_->Close());
  db_.reset();
  {
    auto raw = Raw();
    // Both records of the schema version go back to 12 along with the table, so the next opening
    // has to run step 13 again.
    raw.Exec("DROP TABLE contact_numbers; DELETE FROM schema_migrations WHERE version = 13; PRAGMA user_version = 12");
    ASSERT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name LIKE 'contact_numbers%'"), "0");
  }

  auto db = sqlitedb::testing::OpenRecorded(dir_ / "qiv.db", log_);
  ASSERT_TRUE(db.has_value()) << db.error().Message();
  db_ = *db;
  store_ = std::make_unique<Store>(db_, clock_, log_.Logger());
  auto raw = Raw();
  EXPECT_EQ(raw.One("PRAGMA user_version"), "13");
  // Ana's telephone and SIP keys share one row, with a line feed between them that stops a run of
  // digits from matching across two numbers. Bia has just an e-mail address and Caio is deleted,
  // so neither has a row.
  EXPECT_EQ(raw.One("SELECT group_concat(rowid || ':' || replace(number_keys, char(10), '|')) FROM contact_numbers"),
            "1:5511987654321|4455@pbx.example.com");

  // 98765 stands inside 5511987654321, where no word begins, so this hit depends on the rebuilt
  // index. 445 begins the word 4455, which the full text can find too.
  EXPECT_THAT(Names(Q("98765")), ElementsAre("Ana"));
  EXPECT_THAT(Names(Q("445")), ElementsAre("Ana"));
  // E-mail addresses and deleted contacts are not in the number index.
  EXPECT_THAT(Names(Q("987")), ElementsAre("Ana"));
  EXPECT_THAT(Names(Q("")), ElementsAre("Ana", "Bia"));
  auto got = store_->ByID(kCtx, ana.ID());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->Methods(), ana.Methods());
  EXPECT_TRUE(store_->ByID(kCtx, bia.ID()).has_value());

  // Saves and deletes keep the new index in step.
  auto dan = Saved("Dan", {{contact::KindTel, "+55 21 98765-1111"}});
  EXPECT_THAT(Names(Q("98765")), ElementsAre("Ana", "Dan"));
  ASSERT_TRUE(store_->Delete(kCtx, ana.ID()));
  EXPECT_THAT(Names(Q("98765")), ElementsAre("Dan"));
  // The row left is Dan's: Ana's went with her deletion, and Bia never had one.
  EXPECT_EQ(raw.One("SELECT count(*) FROM contact_numbers"), "1");
}

TEST_F(ContactStore, DamagedStoredContactIsSkippedAndLoggedWhileByIDFails) {
  auto good = Saved("Good");
  auto bad = Saved("Bad", {{contact::KindTel, "100"}});
  auto late = Saved("Late");
  {
    auto raw = Raw();
    // A valid time, but without the fraction of a second, which is not the form the store accepts.
    raw.Exec("UPDATE contacts SET updated_at = '2026-01-02T03:04:05Z' WHERE id = '" + bad.ID().String() + "'");
    raw.Exec("UPDATE contact_methods SET value = 'not a number!' WHERE contact_id = '" + late.ID().String() + "'");
    // This contact now has two faults, a bad number and an empty name, yet it must give one log
    // record, hence 2 records in all for the two contacts.
    raw.Exec("UPDATE contacts SET display_name = '' WHERE id = '" + late.ID().String() + "'");
  }
  auto page = store_->List(kCtx, Q(""));
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->Contacts.size(), 1u);
  EXPECT_EQ(page->Contacts[0].ID(), good.ID());
  EXPECT_EQ(log_.Records().size(), 2u);
  auto byid = store_->ByID(kCtx, bad.ID());
  ASSERT_FALSE(byid.has_value());
  // Asked for by identifier, a damaged contact is an error that names the contact and the column,
  // since leaving it out would look like a missing one.
  EXPECT_THAT(byid.error().Message(), HasSubstr("contact " + bad.ID().String() + ": updated_at: "));
}

TEST_F(ContactStore, EntriesListEveryMethodOfLiveContactsInNameOrder) {
  Saved("Zé", {{contact::KindTel, "200"}, {contact::KindEmail, "z@example.com"}});
  Saved("ana", {{contact::KindSip, "sip:ana@pbx"}});
  auto gone = Saved("Bia", {{contact::KindTel, "300"}});
  ASSERT_TRUE(store_->Delete(kCtx, gone.ID()));
  auto entries = store_->Entries(kCtx);
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> got;
  for (const auto& e : *entries) got.push_back(e.Name + ":" + e.Kind.String() + ":" + e.Value);
  // Folded names put ana before Zé, whereas a plain byte comparison would put the capital Z first.
  // Within Zé the methods keep their saved order, telephone before e-mail.
  EXPECT_THAT(got, ElementsAre("ana:sip:sip:ana@pbx", "Zé:tel:200", "Zé:email:z@example.com"));
}

TEST_F(ContactStore, GroupsFoldNamesOrderAndDetachTheirContactsOnDelete) {
  auto fam = SavedGroup("Família", 2);
  auto work = SavedGroup("Work", 1);
  // Folding removes case and accents, so familia collides with the live Família. The same object
  // is saved again further down, once that name has been given up.
  auto dup = contact::NewGroup(contact::GroupID(TestULID(9001)), "familia", 0, clock_->Now());
  auto taken = store_->SaveGroup(kCtx, *dup);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(base::Is(taken.error(), contact::ErrGroupNameTaken));
  EXPECT_EQ(taken.error().Message(), "group \"familia\": contact: another group has this name");

  auto groups = store_->Groups(kCtx);
  ASSERT_TRUE(groups.has_value());
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].Name(), "Work");

  auto member = Saved("Member", {}, "", fam.ID());
  // Moving the clock makes the later check meaningful: had DeleteGroup stamped its members, their
  // change time would now be an hour later.
  clock_->Advance(std::chrono::hours(1));
  ASSERT_TRUE(store_->DeleteGroup(kCtx, fam.ID()));
  auto after = store_->ByID(kCtx, member.ID());
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->Group().IsZero());
  EXPECT_EQ(after->LastChangeTime(), member.LastChangeTime());

  EXPECT_TRUE(base::Is(store_->GroupByID(kCtx, fam.ID()).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(store_->DeleteGroup(kCtx, fam.ID()).error(), ErrNotFound));
  auto revived = store_->SaveGroup(kCtx, fam);
  ASSERT_FALSE(revived.has_value());
  EXPECT_EQ(revived.error().Message(), "group " + fam.ID().String() + " (deleted): not found");
  // The deleted group's name is free again.
  EXPECT_TRUE(store_->SaveGroup(kCtx, *dup));

  // A deleted group counts as not found for a new member, although its row is still there.
  auto into_deleted = store_->Save(kCtx, Make("X", {}, "", fam.ID()));
  ASSERT_FALSE(into_deleted.has_value());
  EXPECT_TRUE(base::Is(into_deleted.error(), contact::ErrGroupNotFound));
  EXPECT_TRUE(store_->GroupByID(kCtx, work.ID()).has_value());
}

TEST_F(ContactStore, StoredGroupTimeOfAnotherFormFailsEveryRead) {
  auto g = SavedGroup("Work");
  // One digit of fraction is refused as well. Unlike List, which skips a damaged contact, Groups
  // fails as a whole on one bad row.
  Raw().Exec("UPDATE contact_groups SET created_at = '2026-01-02T03:04:05.1Z'");
  EXPECT_THAT(store_->GroupByID(kCtx, g.ID()).error().Message(), HasSubstr("created_at"));
  EXPECT_FALSE(store_->Groups(kCtx).has_value());
}

TEST_F(ContactStore, SaveJoinsTheCallersTransactionAndRollsBackWithIt) {
  auto uow = sqlitedb::NewUnitOfWork(db_);
  auto c = Make("Inside", {{contact::KindTel, "555"}});
  auto st = uow->WithinTx(kCtx, [&](const base::Context& tx) -> base::Status {
    // Passing tx and not kCtx is what joins the save to the open transaction. The read below uses
    // it too, and so sees the contact before anything is committed.
    if (auto s = store_->Save(tx, c); !s) return s;
    EXPECT_TRUE(store_->ByID(tx, c.ID()).has_value());
    // The failed status makes WithinTx roll back, although the save itself succeeded.
    return base::Fail(base::Error("abandon"));
  });
  EXPECT_FALSE(st.has_value());
  auto raw = Raw();
  // Counts cannot be negative, so a sum of 0 proves that the contact, its method and its index row
  // are each gone.
  EXPECT_EQ(raw.One("SELECT (SELECT count(*) FROM contacts) + (SELECT count(*) FROM contact_methods) + "
                    "(SELECT count(*) FROM contacts_fts)"),
            "0");
}

}  // namespace
}  // namespace tovu::contactsqlite
