// The static point-cloud adapter's reader loading a 1,000,000-vertex OBJ
// file (the whole regular file read, its vertex lines parsed) beside
// tinyobjloader (Debian's header, with double coordinates) parsing the same
// file. Both are warmed up untimed and take turns at going first;
// obj_read_ratio is the reader's time over tinyobjloader's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#define TINYOBJLOADER_USE_DOUBLE
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>

#include "bench/maps_service_bench_util.h"
#include "internal/maps/adapters/static-pointcloud/obj_reader.h"

namespace {

using namespace tarvo;

constexpr int kVertices = 1000000;
constexpr int kRounds = 6;

// A point file of coloured vertices at random places.
bool WriteCloud(const std::string& path) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) {
    return false;
  }
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> place(-50, 50);
  std::uniform_real_distribution<double> shade(0, 1);
  std::fputs("# a scanned room\no cloud\n", out);
  for (int i = 0; i < kVertices; ++i) {
    std::fprintf(out, "v %.6f %.6f %.6f %.4f %.4f %.4f\n", place(random), place(random), place(random), shade(random),
                 shade(random), shade(random));
  }
  return std::fclose(out) == 0;
}

std::int64_t ReadWithOurs(const std::string& path) {
  auto text = maps::staticpointcloud::ReadPointFile(path, std::uint64_t{1} << 30);
  if (!text) {
    return -1;
  }
  maps::staticpointcloud::OBJVertices vertices;
  if (!maps::staticpointcloud::ReadOBJVertices(*text, vertices)) {
    return -1;
  }
  benchmark::DoNotOptimize(vertices.points.data());
  return static_cast<std::int64_t>(vertices.points.size());
}

std::int64_t ReadWithTinyobjloader(const std::string& path) {
  tinyobj::ObjReader reader;
  tinyobj::ObjReaderConfig config;
  config.triangulate = false;
  if (!reader.ParseFromFile(path, config)) {
    return -1;
  }
  const auto& vertices = reader.GetAttrib().vertices;
  benchmark::DoNotOptimize(vertices.data());
  return static_cast<std::int64_t>(vertices.size() / 3);
}

void BM_ObjReadBesideTinyobjloader(benchmark::State& state) {
  char name[] = "/tmp/tarvo-obj-bench-XXXXXX.obj";
  const int fd = ::mkstemps(name, 4);
  if (fd < 0) {
    state.SkipWithError("no temporary file");
    return;
  }
  ::close(fd);
  const std::string path = name;
  if (!WriteCloud(path)) {
    ::unlink(name);
    state.SkipWithError("the point file could not be written");
    return;
  }
  // Untimed: the file in the page cache and the readers' agreement about it
  // (TakeTurns warms both up again).
  const std::int64_t ours = ReadWithOurs(path);
  const std::int64_t theirs = ReadWithTinyobjloader(path);
  if (ours != kVertices || theirs != kVertices) {
    ::unlink(name);
    state.SkipWithError("the readers do not find the file's vertices");
    return;
  }
  double oursMs = 0;
  double theirsMs = 0;
  for (auto _ : state) {
    if (!bench::TakeTurns(
            kRounds, [&] { return ReadWithOurs(path) == kVertices; },
            [&] { return ReadWithTinyobjloader(path) == kVertices; }, oursMs, theirsMs)) {
      state.SkipWithError("a reader failed");
    }
  }
  state.counters["vertices"] = static_cast<double>(ours);
  state.counters["obj_read_ms"] = oursMs;
  state.counters["tinyobjloader_ms"] = theirsMs;
  state.counters["obj_read_ratio"] = theirsMs > 0 ? oursMs / theirsMs : 0;
  ::unlink(name);
}
BENCHMARK(BM_ObjReadBesideTinyobjloader)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
