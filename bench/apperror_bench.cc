// Cost of the detail sanitiser as the text grows (expect linear growth).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/apperror/apperror.h"

namespace {

std::string SampleText(size_t size) {
  const std::string chunk =
      "request failed: Authorization: Bearer abc.def, api_key=\"k\" GET "
      "https://api.example.com/v1/zones?page=2&token=t password is p4ss\n\t ";
  std::string out;
  while (out.size() < size) out += chunk;
  out.resize(size);
  return out;
}

void BM_SanitizeDetailText(benchmark::State& state) {
  std::string text = SampleText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(apperror::SanitizeDetailText(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SanitizeDetailText)->Arg(4 << 10)->Arg(64 << 10)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
