// ROS run-time types beside the raw files: a fresh definition context over
// Debian's definition packages, then every message type built from it
// (discovery, parsing, MD5 sums, nested type tables), timed beside reading
// and MD5-hashing the same ".msg" files raw. Both sides are warmed up
// untimed and take turns at going first.

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ros_packages.h"
#include "corelib/strings/strings.h"
#include "roswire/msgdefs/context.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/shared_context.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace tarvo;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A new shared context over root, then every message type it indexes.
// Returns the number of types built, or -1 on a failure.
int BuildEveryType(const std::string& root) {
  ros::SetRosPkgPath(root);
  const auto ctx = ros::SharedPkgContext();
  int built = 0;
  for (const auto& [name, path] : ctx->msgPathMap()) {
    auto type = ros::NewDynamicMessageTypeLiteral(name);
    if (!type) {
      return -1;
    }
    benchmark::DoNotOptimize(type->MD5Sum());
    ++built;
  }
  return built;
}

// Every file read whole and hashed.
int HashEveryFile(const std::vector<std::string>& paths) {
  int hashed = 0;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
      return -1;
    }
    benchmark::DoNotOptimize(strings::Md5Hex(text.str()));
    ++hashed;
  }
  return hashed;
}

void BM_RosTypeBuildBesideRawRead(benchmark::State& state) {
  testing::TempDir dir;
  const std::string root = dir / "share";
  if (!bench::CopyRosPackages(root)) {
    state.SkipWithError("Debian's ROS definition packages are missing (scripts/install-deps)");
    return;
  }
  std::vector<std::string> paths;
  const auto index = msgdefs::NewPkgContext({root});
  for (const auto& [name, path] : index->msgPathMap()) {
    paths.push_back(path);
  }
  // Warm-up, untimed: the page cache holds the files, and both code paths ran once.
  const int files = static_cast<int>(paths.size());
  if (BuildEveryType(root) != files || HashEveryFile(paths) != files) {
    state.SkipWithError("a type or a file failed");
    return;
  }
  double types_s = 0;
  double raw_s = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const bool types_first = turn % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        const auto start = std::chrono::steady_clock::now();
        if (types_first == (side == 0)) {
          benchmark::DoNotOptimize(BuildEveryType(root));
          types_s += SecondsSince(start);
        } else {
          benchmark::DoNotOptimize(HashEveryFile(paths));
          raw_s += SecondsSince(start);
        }
      }
      ++rounds;
    }
  }
  ros::SetRosPkgPath("");
  state.counters["message_types"] = static_cast<double>(paths.size());
  state.counters["type_build_ms"] = types_s * 1e3 / rounds;
  state.counters["raw_read_ms"] = raw_s * 1e3 / rounds;
  state.counters["type_build_to_raw_read_ratio"] = raw_s > 0 ? types_s / raw_s : 0;
}
BENCHMARK(BM_RosTypeBuildBesideRawRead)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
