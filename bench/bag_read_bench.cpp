// The bag reader iterating a 1 GiB bag of lz4 chunks, written by Debian's
// rosbag_storage, beside rosbag_storage reading the same bag through a view
// (rosbag_storage_bags.h). Both sides are warmed up untimed and take turns at
// going first; bag_read_to_rosbag_storage_ratio is the reader's time over
// the library's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bench/rosbag_storage_bags.h"
#include "internal/recording/bag.h"

namespace {

using namespace tarvo;

// Returns the sum of the message data sizes, or -1 when the bag cannot be opened or iterated. A
// bag without messages gives 0.
std::int64_t ReadWithOurs(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::int64_t total = -1;
  if (auto reader = recording::BagReader::Open(fd)) {
    if (auto it = reader->Messages()) {
      total = 0;
      while (it->More()) {
        auto m = it->Next();
        if (!m) {
          // An error midway discards the partial sum, so a bag that was only partly read cannot
          // pass for a complete one.
          total = -1;
          break;
        }
        benchmark::DoNotOptimize(m->data.data());
        total += static_cast<std::int64_t>(m->data.size());
      }
    }
  }
  ::close(fd);
  return total;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_BagReadBesideRosbagStorage(benchmark::State& state) {
  char name[] = "/tmp/tarvo-bag-bench-XXXXXX";
  // mkstemp fills in the name and creates the file. The descriptor is not needed further, since
  // both libraries are given the path.
  const int fd = ::mkstemp(name);
  ::close(fd);
  const std::string path = name;
  if (!bench::rosbag_storage::WriteLz4Bag(path, std::uint64_t{1} << 30)) {
    ::unlink(name);
    state.SkipWithError("rosbag_storage could not write the bag");
    return;
  }
  const std::int64_t ours_bytes = ReadWithOurs(path);
  const std::int64_t theirs_bytes = bench::rosbag_storage::ReadAll(path);
  // Two failed reads could both give -1 and compare equal, so a sum that is not positive is
  // rejected as well.
  if (ours_bytes <= 0 || ours_bytes != theirs_bytes) {
    ::unlink(name);
    state.SkipWithError("the two readers disagree about the bag");
    return;
  }
  double ours_s = 0;
  double theirs_s = 0;
  bool ours_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      // When ours_first is true, side 0 is the bag reader and side 1 the library; when it is
      // false, both comparisons flip and the library goes first.
      if ((side == 0) == ours_first) {
        benchmark::DoNotOptimize(ReadWithOurs(path));
        ours_s += Seconds(start);
      } else {
        benchmark::DoNotOptimize(bench::rosbag_storage::ReadAll(path));
        theirs_s += Seconds(start);
      }
    }
    ours_first = !ours_first;
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(ours_bytes);
  state.counters["bag_read_ms"] = ours_s * 1e3 / passes;
  state.counters["rosbag_storage_ms"] = theirs_s * 1e3 / passes;
  state.counters["bag_read_to_rosbag_storage_ratio"] = theirs_s > 0 ? ours_s / theirs_s : 0;
  ::unlink(name);
}
// With three iterations the bag reader goes first in the first and third, the library in the
// second.
BENCHMARK(BM_BagReadBesideRosbagStorage)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
