// Logging throughput: records per second through redaction and the JSON
// handler into the rotating log file (rotation included), from one and from
// several threads.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"

namespace {

namespace fs = std::filesystem;

std::string MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "logging_bench_XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// One shared logger for all threads of a run.
struct Fixture {
  std::string dir;
  logging::Logger log;
};

Fixture* fixture = nullptr;

void Setup(const benchmark::State&) {
  auto* f = new Fixture;
  f->dir = MakeTempDir();
  auto log = logging::NewAccessLogger("info", true, f->dir + "/quorel.log", 8, 3, 1);
  if (!log) std::abort();
  f->log = *log;
  fixture = f;
}

void Teardown(const benchmark::State&) {
  (void)logging::Close(fixture->log);
  std::error_code ec;
  fs::remove_all(fixture->dir, ec);
  delete fixture;
  fixture = nullptr;
}

void BM_JSONFileSink(benchmark::State& state) {
  const logging::Logger log = fixture->log.With({{"provider_id", "p-0123456789abcdef"}});
  const errs::Error err = errs::New("list records: HTTP 502 from https://api.example.com/x?page=2");
  int64_t i = 0;
  for (auto _ : state) {
    log.Info("zone reconciled", {{"run_id", "8f14e45fceea167a5a36dedd4bea2543"},
                                 {"zone_id", "z-42"},
                                 {"operation", "apply"},
                                 {"duration_ms", i++},
                                 {"api_token", "secret-value"},
                                 logging::ErrorAttr(err)});
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_JSONFileSink)->Setup(Setup)->Teardown(Teardown)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
