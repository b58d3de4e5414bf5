// The contact service over the real contact store and the file codec:
// whole books travel through CSV and vCard and come back unchanged, and the
// files of real exporters import with the expected counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "application/vorsa/contacts/service.hpp"
#include "infrastructure/shared/sqlitedb/testutil_test.hpp"
#include "infrastructure/vorsa/contactfile/contactfile.hpp"
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"
#include "testsupport/fakes.hpp"

namespace tovu::contactlab {
namespace {

namespace ts = testsupport;
using contacts::Card;

}  // namespace
}  // namespace tovu::contactlab

namespace tovu::contacts {
// Readable failures.
void PrintTo(const Card& c, std::ostream* os) {
  *os << "{" << c.Name << " | " << c.Org << " | " << c.Note << " | fav=" << c.Favorite << " | group=" << c.Group;
  // A star after the value marks the primary method, so a failed comparison also shows a
  // difference that lies only in that flag.
  for (const auto& m : c.Methods) *os << " | " << m.Kind << ":" << m.Value << (m.Primary ? "*" : "");
  *os << "}";
}
}  // namespace tovu::contacts

namespace tovu::contactlab {
namespace {

const base::Context kCtx = base::Context::Background();

// Binary mode keeps the line endings of the exporter's file as they are, so the codec sees the
// same bytes a user would hand it. A file that cannot be opened comes back as an empty string.
std::string Fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path(TOVU_CONTACTLAB_TESTDATA) / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One address book in its own database file.
struct Book {
  // Members are destroyed in reverse order: the service goes first, and the log handler and the
  // directory with the database file outlast it.
  sqlitedb::testing::TempDir dir;
  ts::RecordingHandler logs;
  std::shared_ptr<ts::FakeEventBus> bus = std::make_shared<ts::FakeEventBus>();
  std::unique_ptr<contacts::Service> svc;

  // Failures are thrown because the fatal gtest assertions return from the function around them
  // and so cannot be used in a constructor.
  Book() {
    auto db = sqlitedb::testing::OpenRecorded(dir / "qiv.db", logs);
    if (!db) throw std::runtime_error(db.error().Message());
    auto clock = std::make_shared<ts::TestClock>();
    auto store = std::make_shared<contactsqlite::Store>(*db, clock, logs.Logger());
    contacts::Deps d;
    // One store object serves both ports, so contacts and groups live in the same database and a
    // contact can refer to a group saved through the other port.
    d.Repo = store;
    d.Groups = store;
    d.UoW = sqlitedb::NewUnitOfWork(*db);
    d.Clock = clock;
    d.IDs = std::make_shared<ts::FakeIDs>();
    d.Bus = bus;
    d.Log = logs.Logger();
    svc = std::make_unique<contacts::Service>(std::move(d));
  }

  std::vector<Card> Sorted() {
    auto cards = svc->Export(kCtx);
    if (!cards) throw std::runtime_error(cards.error().Message());
    // Export order is not relied on. The sort is not stable, so the comparison by index needs
    // distinct names, which VariedCards provides through the number in each name.
    std::ranges::sort(*cards, {}, &Card::Name);
    // A CSV row holds its methods in columns by kind, so only the order
    // within a kind is the contact's own.
    for (Card& c : *cards) std::ranges::stable_sort(c.Methods, {}, &contacts::MethodInput::Kind);
    return *cards;
  }
};

// A varied book: texts that need quoting or escaping in both formats,
// accents, groups, favourites, every kind of method and several primaries.
std::vector<Card> VariedCards(int n) {
  // The empty entry means no group. Picked by i % 4, it falls on the same cards as the favourite
  // flag, so the favourites are the ones without a group.
  const std::vector<std::string> groups = {"", "Família", "Work, Inc.", "Amigos; velhos"};
  std::vector<Card> out;
  for (int i = 0; i < n; ++i) {
    Card c;
    // Four digits keep text order equal to number order up to 9999. Card 0 becomes Pessoa 0000
    // "João, o Açougueiro", with a comma and quotes that CSV has to quote.
    c.Name = fmt::format("Pessoa {:04d} \"{}\"", i, i % 3 == 0 ? "João, o Açougueiro" : "Zé; Ana");
    if (i % 2 == 0) c.Org = fmt::format("Empresa {}, Ltda.", i % 7);
    if (i % 5 == 0) c.Note = fmt::format("linha um\nlinha dois: \\ ; , \"{}\"", i);
    c.Favorite = i % 4 == 0;
    c.Group = groups[static_cast<std::size_t>(i) % groups.size()];
    // Both halves depend on i, so no two cards share this number: card 7 gets +55 11 90007-9992.
    c.Methods.push_back({"tel", fmt::format("+55 11 9{:04d}-{:04d}", i, 9999 - i), false});
    // Odd cards mark their second number as primary, not the first: card 3 has 11 3003-0000
    // preferred. This tells a format that keeps the flag from one that only keeps the order.
    if (i % 2 == 1) c.Methods.push_back({"tel", fmt::format("11 3{:03d}-0000", i), true});
    if (i % 3 != 2) c.Methods.push_back({"sip", fmt::format("sip:user{}@pbx.example.com", i), false});
    if (i % 4 != 3) c.Methods.push_back({"email", fmt::format("p{}@example.org", i), i % 8 == 0});
    out.push_back(std::move(c));
  }
  return out;
}

TEST(ContactLab, ThousandContactsRoundTripThroughBothFormats) {
  Book source;
  auto seeded = source.svc->Import(kCtx, VariedCards(1000), "skip", "csv");
  ASSERT_TRUE(seeded) << seeded.error().Message();
  ASSERT_EQ(seeded->Created, 1000);
  ASSERT_EQ(seeded->Dropped, 0);
  ASSERT_TRUE(seeded->Invalid.empty());
  // The reference is what the first import stored, not the raw cards, so whatever the service
  // normalises on the way in is already part of it.
  const auto want = source.Sorted();

  contactfile::Codec codec;
  for (std::string_view format : {contacts::kFormatCSV, contacts::kFormatVCard}) {
    SCOPED_TRACE(std::string(format));
    auto cards = source.svc->Export(kCtx);
    ASSERT_TRUE(cards);
    auto file = codec.Encode(*cards, format);
    ASSERT_TRUE(file) << file.error().Message();
    auto decoded = codec.Decode(*file, format);
    ASSERT_TRUE(decoded) << decoded.error().Message();

    // A fresh database for each format: under "skip", contacts left from the previous format would
    // lower the created count. The import after the preview still has to create all 1000, so the
    // preview must not store anything.
    Book target;
    auto plan = target.svc->Preview(kCtx, *decoded);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->New, 1000);
    auto r = target.svc->Import(kCtx, *decoded, "skip", format);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Created, 1000);
    EXPECT_EQ(r->Dropped, 0);
    EXPECT_TRUE(r->Invalid.empty());
    auto got = target.Sorted();
    ASSERT_EQ(got.size(), want.size());
    auto expected = want;
    if (format == contacts::kFormatCSV) {
      // The table has no column for the preferred flag: the first value of
      // each kind comes back as the primary one.
      for (Card& c : expected) {
        std::set<std::string> seen;
        // insert reports true only for a kind not seen before. Card 3 has two tel values with the
        // second one primary; after this loop the first is primary and the second is not.
        for (auto& m : c.Methods) m.Primary = seen.insert(m.Kind).second;
      }
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], expected[i]) << "contact " << i << " (" << want[i].Name << ")";
    }
    // One event stands for the whole import, not one per contact. It is counted before the second
    // import below.
    EXPECT_EQ(target.bus->Count("contact:imported"), 1u);

    // The same file again under merge changes nothing.
    auto again = target.svc->Import(kCtx, *decoded, "merge", format);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Skipped, 1000);
    EXPECT_EQ(again->Updated, 0);
  }
}

// The behaviours that rest on the store itself: name folding of groups,
// tombstones, group removal and the entries behind caller names.
TEST(ContactLab, ServiceOverTheRealStore) {
  Book book;
  auto& svc = *book.svc;
  auto family = svc.CreateGroup(kCtx, "Família");
  ASSERT_TRUE(family) << family.error().Message();
  // Differs from the stored name in case and accent only, so both fold to the same key and the
  // second group is refused.
  auto taken = svc.CreateGroup(kCtx, "FAMILIA");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), contact::ErrGroupNameTaken)) << taken.error().Message();

  contacts::Input in;
  in.Name = "Ana Souza";
  in.Group = *family;
  in.Methods = {{"tel", "+55 (11) 9999-0000", false}, {"sip", "sip:6001@pbx.example.com", false}};
  auto id = svc.Create(kCtx, in);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(svc.ResolvePeer(kCtx, "sip:6001@pbx.example.com")->ID, *id);
  // The stored number is written +55 (11) 9999-0000; the same digits with 011 in front and other
  // spacing must still find it.
  EXPECT_EQ(svc.ResolvePeer(kCtx, "011 5511 9999 0000")->Name, "Ana Souza");

  vorsa::port::ContactQuery q;
  // The 200 trailing spaces must not take part in the search; the store trims the text before it
  // builds its queries.
  q.Text = "souza" + std::string(200, ' ');
  auto page = svc.List(kCtx, q);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->Total, 1);

  // A merge into the stored contact adds the e-mail as its primary one.
  Card card;
  card.Name = "Someone";
  // The number has no plus sign or brackets, yet it must match the stored one. The card's
  // different name must not replace Ana Souza.
  card.Methods = {{"tel", "5511 9999 0000", false}, {"email", "ana@example.com", false}};
  auto merged = svc.Import(kCtx, {card}, "merge", "csv");
  ASSERT_TRUE(merged) << merged.error().Message();
  EXPECT_EQ(merged->Updated, 1);
  auto c = svc.Get(kCtx, *id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name(), "Ana Souza");
  EXPECT_EQ(c->Primary(contact::KindEmail)->Value(), "ana@example.com");

  // Removing a group clears it from its contacts but keeps the contacts themselves.
  ASSERT_TRUE(svc.DeleteGroup(kCtx, *family));
  EXPECT_TRUE(svc.Get(kCtx, *id)->Group().IsZero());
  auto again = svc.DeleteGroup(kCtx, *family);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), contact::ErrGroupNotFound));

  ASSERT_TRUE(svc.Delete(kCtx, *id));
  auto gone = svc.Get(kCtx, *id);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), shared::port::ErrNotFound));
  // Deletion must also take away the entries used to resolve callers, or a removed contact would
  // still name incoming calls.
  EXPECT_FALSE(svc.ResolvePeer(kCtx, "sip:6001@pbx.example.com"));
  EXPECT_EQ(book.bus->Count("contact:deleted"), 1u);
}

TEST(ContactLab, ExporterFilesImportWithTheirCounts) {
  struct Case {
    const char* file;
    std::string_view format;
    int created;
    int invalid;
    int dropped;
    // Expected in name order, since they are compared with the result of Sorted.
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"google.csv", contacts::kFormatCSV, 2, 0, 1, {"Ana Souza", "Bruno Lima"}},
      {"outlook.csv", contacts::kFormatCSV, 2, 0, 0, {"José", "Mário"}},
      {"v21.vcf", contacts::kFormatVCard, 2, 0, 0, {"Ana Souza", "Bruno Lima"}},
      {"v30.vcf", contacts::kFormatVCard, 1, 0, 0, {"Carla Prado"}},
      {"v40.vcf", contacts::kFormatVCard, 1, 0, 0, {"Davi Rocha"}},
  };
  contactfile::Codec codec;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.file);
    auto cards = codec.Decode(Fixture(tc.file), tc.format);
    ASSERT_TRUE(cards) << cards.error().Message();
    // Each file gets its own book. Ana Souza appears in more than one file, and in a shared book
    // "skip" could turn an expected creation into a skipped card.
    Book book;
    auto r = book.svc->Import(kCtx, *cards, "skip", tc.format);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Created, tc.created);
    EXPECT_EQ(static_cast<int>(r->Invalid.size()), tc.invalid);
    EXPECT_EQ(r->Dropped, tc.dropped);
    std::vector<std::string> names;
    for (const auto& c : book.Sorted()) names.push_back(c.Name);
    EXPECT_EQ(names, tc.names);
  }
}

}  // namespace
}  // namespace tovu::contactlab
