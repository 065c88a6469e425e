// UpsertSnapshot over 1k and 10k devices. A snapshot reads the source's rows
// once for re-identification and then writes one row per device through the
// unique (source, external ID) index, so the time per device stays flat: the
// total grows linearly with the snapshot.
//   new:     every device is new (a fresh source each iteration)
//   refresh: the same devices again, with changed online flags
//   renamed: every device returns under a new external ID with its old IPv4
//            address and takes its old row over
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/netip/netip.h"
#include "internal/node/node.h"
#include "internal/repository/node_store.h"

namespace {

ctx::Context Bg() { return ctx::Context::Background(); }

// A migrated database in a temporary directory, removed at the end.
class BenchDB {
 public:
  BenchDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-bench-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    db_ = *database::Open(Bg(), (dir_ / "quorel.db").string());
    (void)database::Migrate(Bg(), db_.get());
  }
  ~BenchDB() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  BenchDB(const BenchDB&) = delete;
  BenchDB& operator=(const BenchDB&) = delete;

  const std::shared_ptr<database::DB>& db() const { return db_; }
  void AddSource(const std::string& id) const {
    (void)db_->Exec(Bg(), "INSERT INTO sources (id, name, type) VALUES (?, ?, 'tailscale')", {id, id});
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
};

std::vector<node::Node> Devices(int64_t n, std::string_view id_prefix, bool online) {
  std::vector<node::Node> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    node::Node d;
    d.external_id = fmt::format("{}{:08}", id_prefix, i);
    d.hostname = fmt::format("host-{}", i);
    d.display_name = fmt::format("Host {}", i);
    d.ipv4 = *netip::ParseAddr(fmt::format("100.{}.{}.{}", 64 + i / 65536, (i / 256) % 256, i % 256));
    d.ipv6 = *netip::ParseAddr(fmt::format("fd7a:115c:a1e0::{:x}", i + 1));
    d.online = online == (i % 2 == 0);
    d.tags = {"tag:bench"};
    out.push_back(std::move(d));
  }
  return out;
}

repository::NodeStore Store(const BenchDB& db) { return *repository::NewNodeStore(db.db()); }

void BM_UpsertSnapshotNew(benchmark::State& state) {
  BenchDB db;
  repository::NodeStore store = Store(db);
  const std::vector<node::Node> devices = Devices(state.range(0), "dev-", true);
  int source = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string source_id = fmt::format("src-{}", source++);
    db.AddSource(source_id);
    state.ResumeTiming();
    if (auto st = store.UpsertSnapshot(Bg(), source_id, devices); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UpsertSnapshotRefresh(benchmark::State& state) {
  BenchDB db;
  db.AddSource("src");
  repository::NodeStore store = Store(db);
  const std::vector<node::Node> even = Devices(state.range(0), "dev-", true);
  const std::vector<node::Node> odd = Devices(state.range(0), "dev-", false);
  (void)store.UpsertSnapshot(Bg(), "src", even);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (auto st = store.UpsertSnapshot(Bg(), "src", flip ? odd : even); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_UpsertSnapshotRenamed(benchmark::State& state) {
  BenchDB db;
  db.AddSource("src");
  repository::NodeStore store = Store(db);
  const std::vector<node::Node> first = Devices(state.range(0), "a-", true);
  const std::vector<node::Node> second = Devices(state.range(0), "b-", true);
  (void)store.UpsertSnapshot(Bg(), "src", first);
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (auto st = store.UpsertSnapshot(Bg(), "src", flip ? second : first); !st) {
      state.SkipWithError(st.error().Message().c_str());
    }
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_UpsertSnapshotNew)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_UpsertSnapshotRefresh)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_UpsertSnapshotRenamed)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
