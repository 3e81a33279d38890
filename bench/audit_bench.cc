// What one audited change costs on a real catalogue file: a transaction that
// writes a row and appends its audit entry, and verifying the whole chain.
// Run: build/bench/audit_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "audit/audit.h"
#include "store/store.h"

namespace {

using namespace quillstow;

struct Catalogue {
  Catalogue() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qs-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    db = store::Open(dir + "/quillstow.db");
  }
  ~Catalogue() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<store::DB> db;
  core::Ctx ctx = core::Context::background();
};

void BM_AuditedTransaction(benchmark::State& state) {
  Catalogue c;
  int64_t n = 0;
  for (auto _ : state) {
    store::Tx tx = c.db->begin(c.ctx);
    tx.exec("INSERT INTO meta (key, value) VALUES (?, 'v')", "k" + std::to_string(++n));
    audit::Append(c.ctx, tx, "ann", "bench.write", "event:1", core::Json{{"n", n}});
    tx.commit();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditedTransaction);

void BM_VerifyChain(benchmark::State& state) {
  Catalogue c;
  {
    store::Tx tx = c.db->begin(c.ctx);
    for (int64_t i = 0; i < state.range(0); ++i) {
      audit::Append(c.ctx, tx, "ann", "bench.write", "event:1", core::Json{{"n", i}});
    }
    tx.commit();
  }
  for (auto _ : state)
    audit::Verify(c.ctx, *c.db);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VerifyChain)->Arg(10000);

}  // namespace
