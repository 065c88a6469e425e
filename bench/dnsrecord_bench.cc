// Aggregate and BuildActualState over 1k, 10k and 100k records. Both are one
// hashed pass plus sorts, so the work grows as n log n; at 100k the records
// no longer fit in the caches and the time per record rises with memory
// traffic rather than with extra work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/dnsrecord/actual.h"
#include "internal/dnsrecord/desired.h"

namespace {

// Two contributions (node publications and DDNS records) over ten zones of
// two providers, with a few contested names and holds, in shuffled order.
std::vector<dnsrecord::Contributions> MakeContributions(int64_t n) {
  std::vector<dnsrecord::Contributions> out(2);
  for (int64_t i = 0; i < n; ++i) {
    // A multiplicative step scatters the keys so the sort has real work.
    const int64_t k = (i * 7919) % n;
    const bool ddns = i % 5 == 0;
    dnsrecord::DesiredRecord r;
    r.owner.kind = ddns ? "ddns_record" : "node_publication";
    r.owner.id = fmt::format("{:032x}", i);
    // Identifiers are 32 hexadecimal characters, as the stores make them.
    r.provider_id = fmt::format("{:032x}", 0xa0 + k % 2);
    r.zone_id = fmt::format("{:032x}", 0xb0 + k % 10);
    // Every 100th DDNS record wants the name of its neighbour: a collision.
    const int64_t name_index = (ddns && i % 100 == 0 && i > 0) ? ((i - 1) * 7919) % n : k;
    r.name = fmt::format("host-{}.example.com", name_index);
    r.type = i % 3 == 0 ? "AAAA" : "A";
    r.value = i % 3 == 0 ? fmt::format("fd7a:115c:a1e0::{:x}", i % 65536)
                         : fmt::format("100.64.{}.{}", (i / 256) % 256, i % 256);
    r.ttl = 300;
    out[ddns ? 1 : 0].records.push_back(std::move(r));
    if (i % 50 == 0) {
      out[1].holds.push_back(dnsrecord::Hold{
          .owner = {"ddns_record", fmt::format("{:032x}", i)},
          .zone_id = fmt::format("{:032x}", 0xb0 + k % 10),
          .type = "A",
          .name = fmt::format("held-{}.example.com", k),
          .reason = "DDNS source is unavailable",
      });
    }
  }
  return out;
}

void BM_Aggregate(benchmark::State& state) {
  const auto contributions = MakeContributions(state.range(0));
  for (auto _ : state) {
    // The engine hands its freshly built contributions over; the copy that
    // stands in for building them is not timed.
    state.PauseTiming();
    auto input = contributions;
    state.ResumeTiming();
    auto result = dnsrecord::Aggregate(std::move(input));
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Aggregate)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// One zone's listing with some foreign types and repeated IDs, and managed
// rows for most records plus some whose records have gone.
struct ActualInput {
  std::vector<provider::Record> records;
  std::vector<dnsrecord::ManagedRecord> managed;
};

constexpr std::string_view kZoneID = "0123456789abcdef0123456789abcdef";

ActualInput MakeActualInput(int64_t n) {
  ActualInput in;
  in.records.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const int64_t k = (i * 7919) % n;
    provider::Record r;
    r.id = fmt::format("{}", 7000000000 + k);
    r.name = fmt::format("host-{}.example.com", k);
    r.type = i % 20 == 0 ? "TXT" : (i % 3 == 0 ? " aaaa" : "A");
    r.value = i % 3 == 0 ? "fd7a:115c:a1e0::1" : fmt::format("100.64.{}.{}", (i / 256) % 256,
                                                             i % 256);
    r.ttl = i % 7 == 0 ? -1 : 300;
    in.records.push_back(std::move(r));
    if (i % 4 != 0) {
      in.managed.push_back(dnsrecord::ManagedRecord{
          .id = fmt::format("{:032x}", i),
          .owner = {"node_publication", fmt::format("pub-{}", i)},
          .zone_id = std::string(kZoneID),
          // Every 10th row points at a record the provider no longer has.
          .provider_record_id =
              i % 10 == 1 ? fmt::format("{}", 8000000000 + i) : fmt::format("{}", 7000000000 + k),
          .name = fmt::format("host-{}.example.com", k),
          .type = "A",
          .value = "100.64.0.1",
      });
    }
  }
  return in;
}

void BM_BuildActualState(benchmark::State& state) {
  const ActualInput in = MakeActualInput(state.range(0));
  for (auto _ : state) {
    auto result = dnsrecord::BuildActualState(kZoneID, in.records, in.managed);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildActualState)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace

BENCHMARK_MAIN();
