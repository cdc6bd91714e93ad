// The files component's "ops.list" over a tree of 100,000 entries (100
// directories of 999 files each), beside `find -printf` printing the same
// record fields (relative name, size, mode, modification time, type) over
// the same tree, in one run. The tree is made in the temporary directory
// ($TMPDIR) and removed afterwards; both walks run on a warm cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/timed_command.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/components/int/files/processor.h"

namespace tarvo {
namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 999;  // with the directories: 100,000 entries

std::string MakeTree() {
  std::string root = std::filesystem::temp_directory_path() / "tarvo-files-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    return {};
  }
  for (int d = 0; d < kDirectories; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directory(dir);
    for (int f = 0; f < kFilesPerDirectory; ++f) {
      const std::string file = dir + "/f" + std::to_string(f);
      const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  return root;
}

// Seconds for find to print every entry's record; *lines gets their count.
double FindSeconds(const std::string& root, std::size_t* lines) {
  const std::string command = "find '" + root + "' -mindepth 1 -printf '%P %s %m %T@ %y\\n'";
  return bench::TimedCommandSeconds(command, lines);
}

void BM_FilesListBesideFind(benchmark::State& state) {
  const std::string root = MakeTree();
  if (root.empty()) {
    state.SkipWithError("cannot make the tree");
    return;
  }
  auto [run, cancel] = WithCancel(Context::Background());
  auto processor = kinds::files::filesProcessor::NewFilesProcessor(run, nullptr, nullptr, logging::Nop());
  const std::string request = nlohmann::json{{"source", root}, {"maxDepth", 1}}.dump();
  // Warm the cache for both.
  std::size_t found = 0;
  (void)FindSeconds(root, &found);

  double list_seconds = 0;
  double find_seconds = 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = processor->Process(Context::Background(), "ops.list", request);
    list_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reply) {
      state.SkipWithError(reply.error().what().c_str());
      break;
    }
    listed = nlohmann::json::parse(*reply).size();
    find_seconds += FindSeconds(root, &found);
  }
  cancel();
  processor->Wait();
  std::filesystem::remove_all(root);

  const auto iterations = static_cast<double>(state.iterations());
  state.counters["entries_listed"] = static_cast<double>(listed);
  state.counters["entries_found"] = static_cast<double>(found);
  state.counters["list_ms"] = list_seconds / iterations * 1000;
  state.counters["find_ms"] = find_seconds / iterations * 1000;
  state.counters["list_to_find_time_ratio"] = find_seconds > 0 ? list_seconds / find_seconds : 0;
}
BENCHMARK(BM_FilesListBesideFind)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
