// One "processes" sample of this host (list /proc, then stat, status,
// cmdline and statm of every process, parsed into the payload) beside
// reading the same four files of every process into a buffer without
// parsing them, in the same run. Both are warmed up untimed and take turns
// at going first.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/procfs/stats.h"

namespace {

using tarvo::procfs::HostConstants;
using tarvo::procfs::Proc;
using tarvo::procfs::ProcTables;

constexpr int kSamplesPerRound = 20;

// The bytes of the four files of every listed process.
std::size_t ReadAll(const Proc& proc, std::vector<char>& buffer) {
  auto pids = proc.Pids();
  if (!pids) {
    return 0;
  }
  std::size_t total = 0;
  for (const auto pid : *pids) {
    for (const char* name : {"stat", "status", "cmdline", "statm"}) {
      const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        total += static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  return total;
}

// Seconds per sample over one round; the processes of the last sample.
double Round(bool parsed, const Proc& proc, std::size_t& processes) {
  ProcTables tables;
  std::vector<char> buffer(64 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kSamplesPerRound; ++i) {
    if (parsed) {
      auto sample = tarvo::procfs::ComputeProc(proc, tables, HostConstants::Host(), tarvo::logging::Nop());
      processes = sample ? (*sample)["processes"].size() : 0;
      benchmark::DoNotOptimize(sample);
    } else {
      benchmark::DoNotOptimize(ReadAll(proc, buffer));
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return took.count() / kSamplesPerRound;
}

void BM_ProcessesSampleBesideRawReads(benchmark::State& state) {
  const Proc proc;
  std::size_t processes = 0;
  (void)Round(true, proc, processes);  // warm-up, untimed
  (void)Round(false, proc, processes);
  double sample = 0;
  double read = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const bool sample_first = turn % 2 == 0;
      const double first = Round(sample_first, proc, processes);
      const double second = Round(!sample_first, proc, processes);
      sample += sample_first ? first : second;
      read += sample_first ? second : first;
      ++rounds;
    }
  }
  sample /= rounds;
  read /= rounds;
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["proc_sample_us"] = sample * 1e6;
  state.counters["raw_read_us"] = read * 1e6;
  state.counters["proc_sample_to_read_ratio"] = read > 0 ? sample / read : 0;
}
BENCHMARK(BM_ProcessesSampleBesideRawReads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
