// Glob matching: a pattern compiled once and matched many times, directly
// and through the process-wide cache of GlobStrings.

#include <benchmark/benchmark.h>

#include <string>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/glob/glob.h"

namespace {

void BM_GlobStringsCached(benchmark::State& state) {
  const std::string text = "front/image/raw";
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::types::GlobStrings("front/**", text));
    benchmark::DoNotOptimize(tarvo::types::GlobStrings("rover*", "rover7"));
    benchmark::DoNotOptimize(tarvo::types::GlobStrings("rover7", "rover7"));
  }
}
BENCHMARK(BM_GlobStringsCached);

void BM_GlobUriAgainstPattern(benchmark::State& state) {
  const tarvo::types::TarvoURI uri{
      .Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "camera", .Topic = "front/image"},
      .Query = tarvo::types::QueryMap{{"enc", {"CBOR"}}, {"int", {"100"}}}};
  tarvo::types::TarvoURI pattern = uri;
  pattern.Path.Callsign = "rover*";
  pattern.Query = tarvo::types::QueryMap{{"enc", {"CBOR", "RAW"}}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(uri.Glob(pattern));
  }
}
BENCHMARK(BM_GlobUriAgainstPattern);

// Many stars against a long text that almost matches: linear in the text.
void BM_GlobManyStars(benchmark::State& state) {
  const auto glob = tarvo::glob::Compile("*a*a*a*a*a*a*a*a*b", "/");
  const std::string text(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(glob->Match(text));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GlobManyStars)->RangeMultiplier(4)->Range(64, 16384)->Complexity(benchmark::oN);

}  // namespace
