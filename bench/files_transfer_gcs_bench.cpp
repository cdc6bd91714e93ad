// Uploads of one 256 MiB file to the loopback object store: the resumable
// session (8 MiB chunks one after the other) and the multipart upload (five
// parts at once), each beside `curl -T` of the same file to the same store
// in the same iteration. Counters: MB/s of each, and the ratio of the
// upload's rate to curl's (above 1: faster than curl).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "internal/components/int/files-transfer-gcs/processors.h"
#include "internal/components/int/files-transfer-gcs/storage_double.h"

// Times one upload through processUploadRequest and then one curl run per iteration, with both
// sending the same temporary file to the same in-process store. RunUpload holds the shared flow,
// and the two benchmarks differ only in the flag that picks the request's method and parameters.
// Each side has its own stopwatch, and a transfer counts only once the store reports the full
// size.
extern char** environ;

namespace tarvo::kinds::files_transfer_gcs {
namespace {

constexpr std::uint64_t kFileBytes = 256ull * 1024 * 1024;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct BenchFile {
  BenchFile() {
    path = (std::filesystem::temp_directory_path() / ("tarvo-gcs-bench-" + std::to_string(::getpid()))).string();
    std::string block(1024 * 1024, '\0');
    // The bytes run through 0 to 250 and repeat every 251 positions, since 131 and 251 share no
    // factor: index 1 gives 131, index 2 gives 262 % 251 = 11.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    FILE* f = std::fopen(path.c_str(), "wb");
    for (std::uint64_t n = 0; f != nullptr && n < kFileBytes; n += block.size()) {
      std::fwrite(block.data(), 1, block.size(), f);
    }
    if (f != nullptr) std::fclose(f);
  }
  ~BenchFile() { std::filesystem::remove(path); }
  std::string path;
};

// Seconds for `curl -T` to PUT the file; negative when curl failed.
double CurlSeconds(const std::string& file, const std::string& url) {
  std::vector<std::string> args = {"curl", "-s", "-f", "-o", "/dev/null", "-T", file, url};
  // argv borrows the strings' buffers, so args must stay unchanged and alive until the spawn;
  // posix_spawnp needs the closing null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The clock starts before the spawn, so curl's process start and exit count in its time.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = Seconds(start);
  // With -f curl exits non-zero on an HTTP error status, so a refused PUT also gives -1.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

void RunUpload(benchmark::State& state, bool multipart) {
  // Static, so the file is written once, on the first run and outside the stopwatches, then shared
  // by both benchmarks and removed at program exit.
  static BenchFile file;
  testing::StorageDouble store;
  const transferEnv env{logging::Nop(), nullptr};
  double ours = 0;
  double curl = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string object = "o" + std::to_string(n++);
    auto upload = std::make_shared<workItemStartUpload>();
    upload->id = "bench";
    if (multipart) {
      upload->method = "multipart";
      upload->params = workItemStartUploadParamsMultipart{
          file.path, store.URL("/complete/" + object + "/" + object), store.PartURLs(object, ChunkCount(kFileBytes))};
    } else {
      upload->method = "resumable";
      upload->params = workItemStartUploadParamsResumable{file.path, store.URL("/resumable/" + object), true};
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    filesWorkItem item(upload, true, ctx, cancel);
    auto begun = std::chrono::steady_clock::now();
    const Status s = processUploadRequest(env, ctx, item, nullptr);
    ours += Seconds(begun);
    if (!s || store.Size(object) != kFileBytes) {
      state.SkipWithError(s ? "the stored object is incomplete" : s.error().what().c_str());
      return;
    }
    // Dropped before curl starts, so the store does not keep both 256 MiB copies at once.
    store.Drop(object);
    const double c = CurlSeconds(file.path, store.URL("/raw/curl-" + object));
    if (c < 0 || store.Size("curl-" + object) != kFileBytes) {
      state.SkipWithError("curl -T failed");
      return;
    }
    curl += c;
    store.Drop("curl-" + object);
  }
  const double mb = static_cast<double>(kFileBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / ours;
  state.counters["curl_MB/s"] = mb / curl;
  // Both sides move equal bytes, so the rate ratio is the inverse time ratio: curl 3 s against 2 s
  // here gives 1.5.
  state.counters["rate_to_curl_ratio"] = curl / ours;
}

void BM_ResumableUpload256MiB(benchmark::State& state) { RunUpload(state, false); }
void BM_MultipartUpload256MiB(benchmark::State& state) { RunUpload(state, true); }
// Real time matters because curl works in a child process, whose CPU time this process's clock
// would miss.
BENCHMARK(BM_ResumableUpload256MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartUpload256MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::kinds::files_transfer_gcs
