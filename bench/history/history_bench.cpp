// The call log on a real database file: appending in transactions of 100
// entries, as a busy line's history fills up, and listing the newest 512 of
// 100,000 entries, as the page does on every refresh.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "infrastructure/shared/sqlitedb/sqlitedb.hpp"
#include "infrastructure/vorsa/historysqlite/historysqlite.hpp"

namespace {

using namespace tovu;
namespace fs = std::filesystem;

constexpr int kBatch = 100;
// Must stay a multiple of kBatch: both benchmarks divide the two to get their number of batches
// (100,000 / 100 = 1,000), and a remainder would be dropped.
constexpr int kEntries = 100'000;
const base::Context kCtx = base::Context::Background();

class FixedClock final : public shared::port::Clock {
 public:
  shared::port::Time Now() const override { return shared::port::Time(std::chrono::seconds(1'767'322'800)); }
};

// A database in a folder of its own, removed at the end.
struct Fixture {
  fs::path dir;
  std::shared_ptr<sqlitedb::Database> db;
  std::unique_ptr<sqlitedb::UnitOfWork> uow;
  std::unique_ptr<historysqlite::Store> store;
  // Number of the next entry. It grows across batches and is the only source of variation in
  // Entry, so every fixture writes the same sequence.
  int next = 0;

  Fixture() {
    // mkdtemp overwrites the six X in place, so it needs a writable string, which afterwards holds
    // the real folder name.
    std::string tmpl = (fs::temp_directory_path() / "history-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    db = sqlitedb::Open(dir / "qiv.db").value();
    uow = sqlitedb::NewUnitOfWork(db);
    store = std::move(historysqlite::Store::New(db, nullptr, std::make_shared<FixedClock>(), 0).value());
  }
  ~Fixture() {
    // The store and the unit of work were built on the database, so they go before it is closed,
    // and the folder goes last.
    store.reset();
    uow.reset();
    (void)db->Close();
    db.reset();
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  history::CallLogEntry Entry() {
    const int n = next++;
    history::CallLogInput in;
    // The added 1,000,000,000 keeps the number ten digits wide, so IDs sort as text in the order
    // they were made: entry 42 becomes 01JH1000000042BENCHENTRY00, 26 characters.
    in.ID = "01JH" + std::to_string(1'000'000'000 + n) + "BENCHENTRY00";
    in.CallID = call::ID("call-" + std::to_string(n));
    in.AccountID = account::ID("01JH0000000000000000000001");
    in.Direction = n % 3 == 0 ? call::Direction::Inbound : call::Direction::Outbound;
    in.Peer = "sip:" + std::to_string(6000 + n % 500) + "@pbx.example.com";
    in.PeerDisplay = "Extension " + std::to_string(n % 500);
    in.Result = n % 4 == 0 ? history::Result::Missed : history::Result::Answered;
    // Each entry starts one second after the one before, so the last appended is also the newest.
    in.StartTime = FixedClock().Now() + std::chrono::seconds(n);
    if (in.Result == history::Result::Answered) in.AnsweredAt = *in.StartTime + std::chrono::seconds(3);
    in.Duration = std::chrono::seconds(n % 600);
    in.Quality = {3.8, 4.2, 35, 4.5, 0.4};
    in.Detail.Summary = in.Quality;
    in.Context.QueueName = "support";
    in.Context.Metadata = std::map<std::string, std::string>{{"ticket", std::to_string(n)}};
    return history::NewCallLogEntry(in).value();
  }

  void AppendBatch() {
    auto st = uow->WithinTx(kCtx, [&](const base::Context& ctx) -> base::Status {
      for (int i = 0; i < kBatch; ++i) {
        // A failed append ends the batch early and its status comes back through WithinTx, where
        // the benchmark aborts.
        if (auto r = store->Append(ctx, Entry()); !r) return r;
      }
      return {};
    });
    if (!st) std::abort();
  }
};

// One iteration is one transaction of 100 appends; 1,000 of them fill the
// log with 100,000 entries.
void BM_AppendInBatchesOf100(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) f.AppendBatch();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_AppendInBatchesOf100)->Iterations(kEntries / kBatch)->Unit(benchmark::kMillisecond);

void BM_ListNewest512Of100000(benchmark::State& state) {
  Fixture f;
  // Filled before the timed loop; the library may call this function again while it settles the
  // iteration count, and each call fills a new database.
  for (int i = 0; i < kEntries / kBatch; ++i) f.AppendBatch();
  for (auto _ : state) {
    auto entries = f.store->List(kCtx, 512);
    if (entries.size() != 512) std::abort();
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListNewest512Of100000)->Unit(benchmark::kMillisecond);

}  // namespace
