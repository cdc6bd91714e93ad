// The static point-cloud adapter's reader loading a 1,000,000-vertex OBJ
// file (the whole regular file read, its vertex lines parsed) beside
// tinyobjloader (Debian's header, with double coordinates) parsing the same
// file. Both are warmed up untimed and take turns at going first;
// obj_read_ratio is the reader's time over tinyobjloader's.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#define TINYOBJLOADER_USE_DOUBLE
#define TINYOBJLOADER_IMPLEMENTATION
#include <tiny_obj_loader.h>

#include "internal/maps/adapters/static-pointcloud/obj_reader.h"

namespace {

using namespace tarvo;

constexpr int kVertices = 1000000;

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

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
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
  // Untimed: the file in the page cache, both readers warm, and their
  // agreement about the file.
  const std::int64_t ours = ReadWithOurs(path);
  const std::int64_t theirs = ReadWithTinyobjloader(path);
  if (ours != kVertices || theirs != kVertices) {
    ::unlink(name);
    state.SkipWithError("the readers do not find the file's vertices");
    return;
  }
  double ours_s = 0;
  double theirs_s = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      if ((side == 0) == ours_first) {
        benchmark::DoNotOptimize(ReadWithOurs(path));
        ours_s += Seconds(start);
      } else {
        benchmark::DoNotOptimize(ReadWithTinyobjloader(path));
        theirs_s += Seconds(start);
      }
    }
    ours_first = !ours_first;
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["vertices"] = static_cast<double>(ours);
  state.counters["obj_read_ms"] = ours_s * 1e3 / passes;
  state.counters["tinyobjloader_ms"] = theirs_s * 1e3 / passes;
  state.counters["obj_read_ratio"] = theirs_s > 0 ? ours_s / theirs_s : 0;
  ::unlink(name);
}
BENCHMARK(BM_ObjReadBesideTinyobjloader)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
