// A run against providers with a fixed per-call latency: the engine adds no
// provider calls and no noticeable time of its own, so a run costs
// (zone listings + changes) x latency; a steady-state run lists each zone
// once and changes nothing.
//
// Counters: "ratio" is the run time over (calls x latency); "overhead_pct"
// is the time the engine spent outside provider calls, in percent of
// (calls x latency). The check uses the latter: on a busy machine every
// sleep of the fake provider wakes late by a fraction of a millisecond,
// which is the operating system's time, not the engine's.
#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/reconcile/engine.h"
#include "internal/reconcile/reconciletest/reconciletest.h"

namespace {

using reconcile::reconciletest::Harness;
using reconcile::reconciletest::Publication;

constexpr int kZones = 5;
constexpr int kChangesPerZone = 100;
constexpr auto kLatency = std::chrono::milliseconds(20);

// Five zones on five providers, each wanting 100 records that are missing.
void Fill(Harness& h) {
  for (int z = 0; z < kZones; ++z) {
    auto zone = h.AddZone("z" + std::to_string(z), "zone" + std::to_string(z) + ".example",
                          "p" + std::to_string(z));
    h.Provider(zone.provider_id)->SetLatency(kLatency);
    for (int i = 0; i < kChangesPerZone; ++i) {
      h.Want(zone, Publication(zone.id + "-n" + std::to_string(i)), "h" + std::to_string(i),
             "100.64." + std::to_string(z) + "." + std::to_string(i + 1));
    }
  }
}

struct Calls {
  int64_t listings = 0;
  int64_t mutations = 0;
  double seconds_in_calls = 0;
};

Calls Count(Harness& h) {
  Calls c;
  for (auto& [id, p] : h.providers) {
    c.listings += p->CallCount(fakeprovider::Op::kList);
    c.mutations += p->MutationCount();
    c.seconds_in_calls += std::chrono::duration<double>(p->TimeInCalls()).count();
    p->ResetCalls();
  }
  return c;
}

// Publishes the counters; the run fails the benchmark when the provider saw
// other calls than wanted or (when checked) the run took more than 5% over
// the latency its calls account for.
void Report(benchmark::State& state, double seconds, const Calls& calls, int64_t want_listings,
            int64_t want_mutations, bool check_time) {
  double expected =
      static_cast<double>(calls.listings + calls.mutations) *
      std::chrono::duration<double>(kLatency).count();
  state.counters["listings"] = static_cast<double>(calls.listings);
  state.counters["mutations"] = static_cast<double>(calls.mutations);
  state.counters["expected_ms"] = expected * 1000;
  state.counters["ratio"] = seconds / expected;
  double overhead = seconds - calls.seconds_in_calls;
  state.counters["overhead_pct"] = 100 * overhead / expected;
  if (calls.listings != want_listings || calls.mutations != want_mutations) {
    state.SkipWithError("unexpected provider calls");
  } else if (check_time && overhead > expected * 0.05) {
    state.SkipWithError("the engine took more than 5% on top of the provider latency");
  }
}

void BM_RunWith500Changes(benchmark::State& state) {
  for (auto _ : state) {
    Harness h;
    Fill(h);
    auto start = std::chrono::steady_clock::now();
    reconcile::Outcome out = h.engine->Run(ctx::Context::Background());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (out.err || out.result.created_count != kZones * kChangesPerZone) {
      state.SkipWithError("run failed");
      break;
    }
    Report(state, seconds, Count(h), kZones, kZones * kChangesPerZone, true);
  }
}
BENCHMARK(BM_RunWith500Changes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SteadyStateRun(benchmark::State& state) {
  Harness h;
  Fill(h);
  if (h.engine->Run(ctx::Context::Background()).err) {
    state.SkipWithError("first run failed");
    return;
  }
  Count(h);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    reconcile::Outcome out = h.engine->Run(ctx::Context::Background());
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    if (out.err || out.result.noop_count != kZones * kChangesPerZone) {
      state.SkipWithError("steady run changed something");
      break;
    }
    Report(state, seconds, Count(h), kZones, 0, false);
  }
}
BENCHMARK(BM_SteadyStateRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
