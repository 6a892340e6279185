// The PostgreSQL store's round trips on a throwaway local cluster (Unix socket): a
// single-row read, and a scan of 10,000 rows, with statements prepared once per connection
// and unnamed (parsed and planned on every call).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "database/postgres/postgres_db.h"
#include "support/pg_cluster.h"

namespace {

using namespace ledvar;
using database::PostgresDB;

// The lambda starts the server, creates the database and fills the table on the first call only;
// later calls return the same cluster. A failed step ends the process, since no benchmark can run
// without the data.
testing::PgCluster* Cluster() {
  static std::unique_ptr<testing::PgCluster> cluster = [] {
    auto c = testing::PgCluster::Start();
    if (!c) {
      std::cerr << "postgres_bench: " << c.error().message << "\n";
      std::exit(1);
    }
    if (auto st = (*c)->CreateDatabase("bench"); !st) std::exit(1);
    // Row g holds 'GL-g' and g * 1.25, so row 4 is 'GL-4' with 5.0. The ids run from 1 to 10000
    // without gaps, and both benchmarks count on that.
    if (auto st = (*c)->Exec("bench",
                             "CREATE TABLE lines (id bigint PRIMARY KEY, code text, amount "
                             "double precision, at timestamptz); INSERT INTO lines SELECT g, "
                             "'GL-' || g, g * 1.25, now() FROM generate_series(1, 10000) g");
        !st) {
      std::exit(1);
    }
    return std::move(*c);
  }();
  return cluster.get();
}

// With a pool of one, a benchmark's iterations share a single connection, so a statement prepared
// on it can be used again by the next iteration.
std::unique_ptr<PostgresDB> Open(bool prepare) {
  auto db = PostgresDB::Connect(Context::Background(), Cluster()->Url("bench"),
                                {.pool_size = 1, .prepare_statements = prepare});
  if (!db) std::exit(1);
  return std::move(*db);
}

void BM_QueryRow(benchmark::State& state) {
  // Connecting, and starting the cluster if this is the first use, happens before the loop and so
  // stays out of the timing.
  auto db = Open(state.range(0) != 0);
  const Context ctx = Context::Background();
  int64_t id = 1;
  for (auto _ : state) {
    std::string code;
    double amount = 0;
    auto st = db->QueryRow(ctx, "SELECT code, amount FROM lines WHERE id = ?", {id}, code, amount);
    if (!st) state.SkipWithError(st.error().message.c_str());
    // Cycles through the ids: 9999 gives 10000, and 10000 gives 0 + 1 = 1, so each lookup has a
    // row to find.
    id = id % 10000 + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time includes the wait for the server, which this process's own CPU time would leave
// out.
BENCHMARK(BM_QueryRow)->ArgName("prepared")->Arg(1)->Arg(0)->UseRealTime();

void BM_ScanTenThousandRows(benchmark::State& state) {
  auto db = Open(state.range(0) != 0);
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto rows =
        db->Query(ctx, "SELECT id, code, amount, at FROM lines WHERE id <= ? ORDER BY id", {10000});
    if (!rows) {
      state.SkipWithError(rows.error().message.c_str());
      break;
    }
    int64_t n = 0;
    while (rows->Next()) {
      int64_t id = 0;
      std::string code;
      double amount = 0;
      TimePoint at;
      if (auto st = rows->Scan(id, code, amount, at); !st) state.SkipWithError("scan");
      ++n;
    }
    // A result that ended early would otherwise count as a full, and faster, scan.
    if (n != 10000) state.SkipWithError("short scan");
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ScanTenThousandRows)->ArgName("prepared")->Arg(1)->Arg(0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
