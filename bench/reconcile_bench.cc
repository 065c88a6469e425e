// Planning cost of one zone as the number of records grows.
#include <benchmark/benchmark.h>

#include "internal/dnsrecord/actual.h"
#include "internal/reconcile/plan.h"

namespace {

struct Input {
  dnsrecord::DesiredState desired;
  dnsrecord::ActualState actual;
};

// n owners each want one record; a third already match, a third differ, a
// third are missing; plus n/10 managed records nobody wants any more.
Input Make(int n) {
  Input in;
  in.actual.zone_id = "z1";
  for (int i = 0; i < n; ++i) {
    dnsrecord::OwnerRef owner{"node_publication", "owner" + std::to_string(i)};
    std::string name = "host" + std::to_string(i) + ".example.com";
    in.desired.records.push_back({owner, "p1", "z1", name, "A", "100.64.0.1", 0});
    if (i % 3 == 2) continue;
    dnsrecord::ActualRecord a;
    a.record = {"r" + std::to_string(i), name, "A", i % 3 == 0 ? "100.64.0.1" : "100.64.0.2", 300, ""};
    a.managed = true;
    a.managed_record_id = "m" + std::to_string(i);
    a.owner = owner;
    in.actual.records.push_back(a);
  }
  for (int i = 0; i < n / 10; ++i) {
    dnsrecord::ActualRecord a;
    a.record = {"old" + std::to_string(i), "old" + std::to_string(i) + ".example.com", "A", "1.1.1.1", 300, ""};
    a.managed = true;
    a.managed_record_id = "mo" + std::to_string(i);
    a.owner = {"ddns_record", "gone" + std::to_string(i)};
    in.actual.records.push_back(a);
  }
  return in;
}

void BM_Diff(benchmark::State& state) {
  Input in = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(reconcile::Diff(in.desired, in.actual));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Diff)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
