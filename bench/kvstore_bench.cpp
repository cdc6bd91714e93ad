// The single-file store of the telemetry caches: flushed commits per second
// with one record per commit (a caching job per message) beside one commit
// for a batch of 64 (a caching job that takes the jobs queued behind it),
// and the memory its index keeps per record. The file lives in the
// temporary directory ($TMPDIR): on tmpfs the flush costs nothing, so run it
// on the disk the agent's cache directory is on for figures that mean
// something there.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "corelib/kvstore/kvstore.h"

namespace tarvo {
namespace {

std::string Key(std::uint64_t seq) {
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(seq));
  return key;
}

double ResidentBytes() {
  long pages = 0;
  long resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::string TempFile(const char* name) {
  std::string dir = std::filesystem::temp_directory_path() / "tarvo-kvstore-bench-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) {
    return {};
  }
  return dir + "/" + name;
}

// Records per second of flushed commits of `batch` records of 256 bytes.
double CommitRate(int batch, int records) {
  const std::string path = TempFile("telemetry.bench.db");
  kvstore::Options options;
  options.background = false;
  auto store = kvstore::Store::Open(path, options);
  if (!store) {
    return 0;
  }
  const std::string value(256, 'v');
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t seq = 0;
  for (int done = 0; done < records; done += batch) {
    (void)(*store)->Update([&](kvstore::Tx& tx) -> Status {
      for (int i = 0; i < batch; ++i) {
        if (auto set = tx.Set(Key(seq++), value, std::chrono::minutes(10)); !set) {
          return set;
        }
      }
      return Ok();
    });
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  store->reset();
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  return static_cast<double>(seq) / took.count();
}

void BM_KVStoreCommits(benchmark::State& state) {
  double single = 0;
  double grouped = 0;
  for (auto _ : state) {
    single = CommitRate(1, 2000);
    grouped = CommitRate(64, 64 * 2000);
  }
  state.counters["single_records_per_s"] = single;
  state.counters["grouped64_records_per_s"] = grouped;
  state.counters["group_commit_ratio"] = single > 0 ? grouped / single : 0;
}
BENCHMARK(BM_KVStoreCommits)->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident memory per record that opening a store of 200,000 records of
// 1 KiB adds: the index only (keys, offsets, lengths, expiries), not the
// values. Under the sanitizers the figure includes their shadow memory.
void BM_KVStoreIndexMemory(benchmark::State& state) {
  constexpr int kRecords = 200'000;
  double per_record = 0;
  for (auto _ : state) {
    const std::string path = TempFile("telemetry.memory.db");
    kvstore::Options options;
    options.background = false;
    options.config.sync = kvstore::SyncPolicy::Never;
    const std::string value(1024, 'v');
    {
      auto store = kvstore::Store::Open(path, options);
      for (int i = 0; i < kRecords; i += 1000) {
        (void)(*store)->Update([&](kvstore::Tx& tx) -> Status {
          for (int j = i; j < i + 1000; ++j) {
            (void)tx.Set(Key(static_cast<std::uint64_t>(j)), value, std::chrono::minutes(10));
          }
          return Ok();
        });
      }
    }
    malloc_trim(0);
    const double before = ResidentBytes();
    auto reopened = kvstore::Store::Open(path, options);  // the replay builds the index alone
    const double after = ResidentBytes();
    per_record = (after - before) / kRecords;
    reopened->reset();
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
  state.counters["index_bytes_per_record"] = per_record;
  state.counters["value_bytes_per_record"] = 1024;
}
BENCHMARK(BM_KVStoreIndexMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
