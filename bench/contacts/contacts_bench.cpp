// The address book at scale: searching a book of 100,000 contacts as the
// contact page does while the user types (p50 and p99 over the runs), and
// reading a vCard file of 10,000 cards, alone and stored into the book.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/contactfile/contactfile.hpp"
#include "infrastructure/vorsa/contactsqlite/contactsqlite.hpp"

namespace {

using namespace tovu;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kContacts = 100'000;
constexpr int kCards = 10'000;
const base::Context kCtx = base::Context::Background();

// The contacts and the store take their time from this constant, so it does not vary between runs.
class FixedClock final : public shared::port::Clock {
 public:
  shared::port::Time Now() const override { return shared::port::Time(std::chrono::seconds(1'767'322'800)); }
};

// Make divides by 20, the length of this list, to step the surname; the two must change together.
constexpr std::array kFirst = {"Ana", "José", "Maria", "João", "Bruno", "Carla", "Fábio", "Helena", "Igor", "Júlia",
                               "Lucas", "Mônica", "Pedro", "Renata", "Sérgio", "Tânia", "Vítor", "Zé", "Paula", "Caio"};
constexpr std::array kLast = {"Silva", "Souza", "Oliveira", "Santos", "Lima", "Pereira", "Costa", "Rodrigues",
                              "Almeida", "Nascimento", "Araújo", "Ribeiro", "Carvalho", "Gomes", "Martins"};

// Four fixed characters, the tag and 21 digits make 26 characters. The tag keeps IDs with the same
// n apart, such as a contact's 'C' and its phone's 'T'.
std::string ID(char tag, int n) { return fmt::format("01JH{}{:021}", tag, n); }

contact::Contact Make(int n) {
  contact::Params p;
  p.ID = contact::ID(ID('C', n));
  p.Name = fmt::format("{} {} {}", kFirst[n % kFirst.size()], kLast[(n / 20) % kLast.size()], n);
  if (n % 7 == 0) p.Org = fmt::format("Empresa {}", n % 300);
  p.Methods.push_back(*contact::NewMethod(contact::MethodID(ID('T', n)), contact::KindTel,
                                          fmt::format("+55 11 9{:04}-{:04}", n / 10000, n % 10000), true));
  if (n % 3 == 0) {
    p.Methods.push_back(*contact::NewMethod(contact::MethodID(ID('S', n)), contact::KindSip,
                                            fmt::format("sip:{}@pbx.example.com", 1000 + n), true));
  }
  if (n % 2 == 0) {
    p.Methods.push_back(*contact::NewMethod(contact::MethodID(ID('E', n)), contact::KindEmail,
                                            fmt::format("user{}@example.com", n), true));
  }
  p.CreationTime = p.LastChangeTime = FixedClock().Now();
  return contact::Reconstitute(p).value();
}

struct Book {
  fs::path dir;
  std::shared_ptr<sqlitedb::Database> db;
  std::unique_ptr<sqlitedb::UnitOfWork> uow;
  std::unique_ptr<contactsqlite::Store> store;

  Book() {
    std::string tmpl = (fs::temp_directory_path() / "contacts-bench-XXXXXX").string();
    // mkdtemp writes the folder's final name over the X's in the buffer, so dir can be set only
    // after it.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    db = sqlitedb::Open(dir / "qiv.db").value();
    uow = sqlitedb::NewUnitOfWork(db);
    store = std::make_unique<contactsqlite::Store>(db, std::make_shared<FixedClock>());
  }
  ~Book() {
    // The store and the unit of work were built on the database and go before it is closed; the
    // folder goes last, once nothing uses the file. The error_code form keeps a failed removal
    // from throwing out of the destructor.
    store.reset();
    uow.reset();
    (void)db->Close();
    db.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Fill(int count) {
    // One transaction per 1,000 contacts spares SQLite a commit for each of them. The last batch
    // stops at count: 2,500 gives 0-999, 1000-1999 and 2000-2499.
    for (int start = 0; start < count; start += 1000) {
      auto st = uow->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
        for (int n = start; n < std::min(count, start + 1000); ++n) {
          if (auto r = store->Save(ctx, Make(n)); !r) return r;
        }
        return {};
      });
      if (!st) std::abort();
    }
  }
};

// Filled once and removed with its folder when the program ends.
Book& Filled() {
  static Book book;
  // The static's initialiser runs the fill as a side effect, after book is built. The library may
  // call a benchmark function several times, and only the first call pays for it, outside the
  // timed loop.
  static const bool filled = (book.Fill(kContacts), true);
  (void)filled;
  return book;
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  // Of 200 runs this is index 198. With 100 runs or fewer it is the last index, so p99 then equals
  // the maximum.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

// Texts as typed: a first name, a name and a digit, a surname prefix, a
// number fragment and one that finds nothing.
void BM_Search(benchmark::State& state, const char* text, int limit) {
  Book& book = Filled();
  vorsa::port::ContactQuery q;
  q.Text = text;
  q.Limit = limit;
  std::vector<double> us;
  int total = 0;
  for (auto _ : state) {
    // Each run is timed by hand because the library reports only averages, while the percentiles
    // need the single values.
    const auto start = Clock::now();
    auto page = book.store->List(kCtx, q);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!page) std::abort();
    total = page->Total;
    benchmark::DoNotOptimize(page);
  }
  state.counters["matches"] = total;
  Percentiles(state, us);
}
// José is every 20th first name, so 5,000 contacts carry it, far more than the page of 50.
BENCHMARK_CAPTURE(BM_Search, name_prefix, "jos", 50)->Unit(benchmark::kMicrosecond);
// Maria Silva recurs where n % 300 is 2, which gives 334 contacts.
BENCHMARK_CAPTURE(BM_Search, two_terms, "maria sil", 50)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, exact_name, "helena nascimento 4567", 50)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, number_fragment, "9876", 50)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Search, no_match, "xyzzy", 50)->Unit(benchmark::kMicrosecond);
// Only every seventh contact has a company, so "Empresa 17" itself belongs to 48 contacts, the
// first at n = 917.
BENCHMARK_CAPTURE(BM_Search, rare_term_all, "empresa 17", 0)->Unit(benchmark::kMicrosecond);

// Earlier plans for the "jos" page, run as plain statements on the same
// book for comparison: bm25 over only the first 200 hits the index yields
// (which could miss the best match), and bm25 over every hit joined with its
// contact.
constexpr const char* kFirst200 =
    "WITH f(r, score) AS MATERIALIZED (SELECT rowid, bm25(contacts_fts) FROM contacts_fts "
    "WHERE contacts_fts MATCH ? LIMIT 201) SELECT c.id, c.display_name, c.org, c.note, c.avatar_path, c.favorite, "
    "c.group_id, c.created_at, c.updated_at FROM f CROSS JOIN contacts c ON c.fts_rowid = f.r "
    "WHERE c.deleted_at IS NULL ORDER BY f.score, c.name_key, c.id LIMIT 50";
// Without the LIMIT 201 of kFirst200, every hit is scored before the sort. In SQLite, CROSS JOIN
// fixes the join order, so f drives and contacts is looked up for each hit; bm25 is lower for
// better matches, hence the ascending order.
constexpr const char* kBm25All =
    "WITH f(r, score) AS MATERIALIZED (SELECT rowid, bm25(contacts_fts) FROM contacts_fts "
    "WHERE contacts_fts MATCH ?) SELECT c.id, c.display_name, c.org, c.note, c.avatar_path, c.favorite, "
    "c.group_id, c.created_at, c.updated_at FROM f CROSS JOIN contacts c ON c.fts_rowid = f.r "
    "WHERE c.deleted_at IS NULL ORDER BY f.score, c.name_key, c.id LIMIT 50";

void BM_EarlierPlan(benchmark::State& state, const char* sql) {
  Book& book = Filled();
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = Clock::now();
    int rows = 0;
    // In FTS5 a quoted string followed by a star is a prefix query, here for words that begin with
    // "jos". The callback only counts, so the time leaves out turning rows into contacts.
    auto st = book.db->QueryEach(kCtx, sql, {sqlitedb::Value(std::string("\"jos\"*"))},
                                 [&](const sqlitedb::Row&) -> base::Status {
                                   ++rows;
                                   return {};
                                 });
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    // With 5,000 contacts named José, both plans must fill their LIMIT of 50; fewer rows would
    // mean that the query no longer does the same work.
    if (!st || rows != 50) std::abort();
  }
  Percentiles(state, us);
}
BENCHMARK_CAPTURE(BM_EarlierPlan, name_prefix_first_200_ranked, kFirst200)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EarlierPlan, name_prefix_bm25_all_hits, kBm25All)->Unit(benchmark::kMicrosecond);

std::string VCardFile() {
  std::vector<contacts::Card> cards;
  for (int n = 0; n < kCards; ++n) {
    const auto c = Make(n);
    // The values go in by position and depend on the order of the fields in contacts::Card.
    contacts::Card card{c.Name(), c.Org(), "", n % 11 == 0, n % 5 == 0 ? "Família" : "", {}};
    for (const auto& m : c.Methods()) card.Methods.push_back({m.Kind().String(), m.Value(), m.Primary()});
    cards.push_back(std::move(card));
  }
  return contactfile::Codec{}.Encode(cards, "vcard").value();
}

void BM_DecodeVCard(benchmark::State& state) {
  const std::string file = VCardFile();
  for (auto _ : state) {
    auto cards = contactfile::Codec{}.Decode(file, "vcard");
    // The count must match, so that a decoder dropping cards cannot pass as a faster one.
    if (!cards || cards->size() != static_cast<std::size_t>(kCards)) std::abort();
    benchmark::DoNotOptimize(cards);
  }
  state.counters["bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_DecodeVCard)->Unit(benchmark::kMillisecond);

// Reading the file and storing every card as a new contact in one transaction.
void BM_ImportVCard(benchmark::State& state) {
  const std::string file = VCardFile();
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs an empty book because the IDs start again from 0. Its creation and its
    // removal below are left out of the time.
    auto book = std::make_unique<Book>();
    state.ResumeTiming();
    auto cards = contactfile::Codec{}.Decode(file, "vcard").value();
    auto st = book->uow->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
      int n = 0;
      for (const auto& card : cards) {
        contact::Params p;
        p.ID = contact::ID(ID('I', n));
        p.Name = card.Name;
        p.Org = card.Org;
        p.Favorite = card.Favorite;
        int m = 0;
        for (const auto& in : card.Methods) {
          auto kind = contact::ParseKind(in.Kind);
          // Each card has a block of eight method IDs: card 3 uses 24 to 31. Make gives at most
          // three methods, and more than eight would run into the next card's block.
          auto method = contact::NewMethod(contact::MethodID(ID('M', n * 8 + m++)), *kind, in.Value, in.Primary);
          if (method) p.Methods.push_back(*method);
        }
        // Counted before the card can be refused, so a skipped card still uses up its number and
        // the others keep IDs that follow their place in the file.
        ++n;
        auto c = contact::New(p, FixedClock().Now());
        if (!c) continue;
        // A refused card or method is only left out, but a failed save ends the import.
        if (auto r = book->store->Save(ctx, *c); !r) return r;
      }
      return {};
    });
    if (!st) std::abort();
    state.PauseTiming();
    book.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportVCard)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
