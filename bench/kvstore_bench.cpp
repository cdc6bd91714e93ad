// The single-file store of the telemetry caches: flushed commits per second
// with one record per commit (a caching job per message) beside one commit
// for a batch of 64 (a caching job that takes the jobs queued behind it),
// and the memory its index keeps per record. The file lives in the
// temporary directory ($TMPDIR): on tmpfs the flush costs nothing, so run it
// on the disk the agent's cache directory is on for figures that mean
// something there.
#include <benchmark/benchmark.h>
#include <lmdb.h>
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

// The same records (16-byte keys in ascending order, 256-byte values, no
// expiry) committed to the store and to LMDB at equal durability: each commit
// is flushed before it returns (SyncPolicy::Always; LMDB's default synced
// commit), one record per commit and then `batch` records per commit. Both
// files are fresh on the same file system.
double StoreRate(int batch, int records) {
  const std::string path = TempFile("telemetry.beside.db");
  kvstore::Options options;
  options.background = false;
  options.config.sync = kvstore::SyncPolicy::Always;
  auto store = kvstore::Store::Open(path, options);
  if (!store) {
    return 0;
  }
  const std::string value(256, 'v');
  std::uint64_t seq = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int done = 0; done < records; done += batch) {
    const auto committed = (*store)->Update([&](kvstore::Tx& tx) -> Status {
      for (int i = 0; i < batch; ++i) {
        if (auto set = tx.Set(Key(seq++), value); !set) {
          return set;
        }
      }
      return Ok();
    });
    if (!committed) {
      return 0;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  store->reset();
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  return static_cast<double>(seq) / took.count();
}

double LmdbRate(int batch, int records) {
  const std::string path = TempFile("telemetry.beside.mdb");
  MDB_env* env = nullptr;
  if (::mdb_env_create(&env) != 0) {
    return 0;
  }
  double rate = 0;
  // The map must hold every record with its pages; 1 GiB is far above that.
  if (::mdb_env_set_mapsize(env, std::size_t{1} << 30) == 0 &&
      ::mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0644) == 0) {
    const std::string value(256, 'v');
    std::uint64_t seq = 0;
    bool failed = false;
    const auto start = std::chrono::steady_clock::now();
    for (int done = 0; done < records && !failed; done += batch) {
      MDB_txn* txn = nullptr;
      MDB_dbi dbi = 0;
      if (::mdb_txn_begin(env, nullptr, 0, &txn) != 0) {
        failed = true;
        break;
      }
      failed = ::mdb_dbi_open(txn, nullptr, 0, &dbi) != 0;
      for (int i = 0; i < batch && !failed; ++i) {
        std::string key = Key(seq++);
        MDB_val k{key.size(), key.data()};
        MDB_val v{value.size(), const_cast<char*>(value.data())};
        failed = ::mdb_put(txn, dbi, &k, &v, MDB_APPEND) != 0;
      }
      if (failed) {
        ::mdb_txn_abort(txn);
      } else {
        failed = ::mdb_txn_commit(txn) != 0;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    rate = failed ? 0 : static_cast<double>(seq) / took.count();
  }
  ::mdb_env_close(env);
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  return rate;
}

void BM_KVStoreBesideLmdb(benchmark::State& state) {
  constexpr int kBatch = 64;
  double store_single = 0;
  double lmdb_single = 0;
  double store_grouped = 0;
  double lmdb_grouped = 0;
  for (auto _ : state) {
    store_single = StoreRate(1, 2000);
    lmdb_single = LmdbRate(1, 2000);
    store_grouped = StoreRate(kBatch, kBatch * 2000);
    lmdb_grouped = LmdbRate(kBatch, kBatch * 2000);
  }
  state.counters["kvstore_single_records_per_s"] = store_single;
  state.counters["lmdb_single_records_per_s"] = lmdb_single;
  state.counters["single_ratio"] = lmdb_single > 0 ? store_single / lmdb_single : 0;
  state.counters["kvstore_grouped64_records_per_s"] = store_grouped;
  state.counters["lmdb_grouped64_records_per_s"] = lmdb_grouped;
  state.counters["grouped64_ratio"] = lmdb_grouped > 0 ? store_grouped / lmdb_grouped : 0;
}
BENCHMARK(BM_KVStoreBesideLmdb)->Iterations(1)->Unit(benchmark::kMillisecond);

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
