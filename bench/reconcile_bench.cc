// Planning cost of one zone as the number of records grows: warm calls
// (Google Benchmark, with minor page faults per call) and the first call in
// a fresh process (the program runs itself once per sample).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dnsrecord/actual.h"
#include "internal/reconcile/plan.h"

namespace {

struct Input {
  std::shared_ptr<const dnsrecord::DesiredState> desired;
  std::shared_ptr<const dnsrecord::ActualState> actual;
};

// n owners each want one record; a third already match, a third differ, a
// third are missing; plus n/10 managed records nobody wants any more.
Input Make(int n) {
  auto desired = std::make_shared<dnsrecord::DesiredState>();
  auto actual = std::make_shared<dnsrecord::ActualState>();
  actual->zone_id = "z1";
  desired->records.reserve(static_cast<size_t>(n));
  actual->records.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    dnsrecord::OwnerRef owner{"node_publication", "owner" + std::to_string(i)};
    std::string name = "host" + std::to_string(i) + ".example.com";
    desired->records.push_back({owner, "p1", "z1", name, "A", "100.64.0.1", 0});
    if (i % 3 == 2) continue;
    dnsrecord::ActualRecord a;
    a.record = {"r" + std::to_string(i), name, "A", i % 3 == 0 ? "100.64.0.1" : "100.64.0.2", 300, ""};
    a.managed = true;
    a.managed_record_id = "m" + std::to_string(i);
    a.owner = owner;
    actual->records.push_back(a);
  }
  for (int i = 0; i < n / 10; ++i) {
    dnsrecord::ActualRecord a;
    a.record = {"old" + std::to_string(i), "old" + std::to_string(i) + ".example.com", "A", "1.1.1.1", 300, ""};
    a.managed = true;
    a.managed_record_id = "mo" + std::to_string(i);
    a.owner = {"ddns_record", "gone" + std::to_string(i)};
    actual->records.push_back(a);
  }
  return Input{std::move(desired), std::move(actual)};
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

void BM_Diff(benchmark::State& state) {
  Input in = Make(static_cast<int>(state.range(0)));
  const long faults_before = MinorFaults();
  for (auto _ : state) benchmark::DoNotOptimize(reconcile::Diff(in.desired, in.actual));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(MinorFaults() - faults_before),
                                                benchmark::Counter::kAvgIterations);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Diff)->Arg(1000)->Arg(10000)->Arg(100000)->Complexity(benchmark::oNLogN)
    ->Unit(benchmark::kMillisecond);

// One Diff in this fresh process: prints "<milliseconds> <minor faults>".
int FirstCall(int n) {
  Input in = Make(n);
  const long faults_before = MinorFaults();
  const auto start = std::chrono::steady_clock::now();
  auto plan = reconcile::Diff(in.desired, in.actual);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const long faults = MinorFaults() - faults_before;
  if (!plan) return 1;
  std::printf("%.3f %ld\n", std::chrono::duration<double, std::milli>(elapsed).count(), faults);
  return 0;
}

// Runs this program once per sample for each size and prints the median.
void ReportFirstCalls() {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return;
  self[len] = '\0';
  std::printf("\nFirst Diff call in a fresh process (median of 7 runs, fastest and slowest)\n");
  std::printf("%-10s %12s %20s %14s\n", "records", "time (ms)", "range (ms)", "minor faults");
  for (int n : {1000, 10000, 100000}) {
    std::vector<std::pair<double, long>> samples;
    for (int run = 0; run < 7; ++run) {
      std::string command = "'";
      command.append(self).append("' --first-call ").append(std::to_string(n));
      FILE* child = popen(command.c_str(), "r");
      if (child == nullptr) return;
      double ms = 0;
      long faults = 0;
      const int read = std::fscanf(child, "%lf %ld", &ms, &faults);
      if (pclose(child) != 0 || read != 2) return;
      samples.emplace_back(ms, faults);
    }
    std::sort(samples.begin(), samples.end());
    const auto& median = samples[samples.size() / 2];
    std::printf("%-10d %12.2f %9.2f - %8.2f %14ld\n", n, median.first, samples.front().first,
                samples.back().first, median.second);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--first-call") return FirstCall(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ReportFirstCalls();
  return 0;
}
