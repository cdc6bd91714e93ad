// One validation pass of the flow resource manager over N files of 64 KiB
// (every file read whole and its SHA-256 compared with its name, as after
// every change the folder's watcher reports), beside `sha256sum` of the
// same files, in one run. The folder is made in the temporary directory
// ($TMPDIR) and removed afterwards; both read a warm page cache.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <openssl/evp.h>
#include <fmt/format.h>

#include "bench/timed_command.h"
#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/engine/resource/manager.h"
#include "internal/shared/http/helper.h"

namespace tarvo {
namespace {

constexpr std::size_t kFileSize = 64 * 1024;

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Seconds for sha256sum over the names in folder; *lines gets the digests
// it printed.
double Sha256sumSeconds(const std::string& folder, const std::string& names, std::size_t* lines) {
  const std::string command = "cd '" + folder + "' && sha256sum --" + names;
  return bench::TimedCommandSeconds(command, lines);
}

void BM_FlowResourceValidationBesideSha256sum(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  std::string root = std::filesystem::temp_directory_path() / "tarvo-flow-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) {
    state.SkipWithError("cannot make the cache directory");
    return;
  }
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  dependency::Register<types::Paths>(*registry, types::NewPaths(root, root, root), dependency::TenantScope);
  const Context ctx = dependency::WithRegistry(Context::Background(), registry);
  auto made = flow::engine::resource::Manager::NewManager(
      ctx, nullptr, logging::Nop(), {"flow-engine", "flows"},
      [](const logging::Logger& log) { return http::NewHelper(log, http::ForInternalTrafficOnly()); });
  if (!made) {
    state.SkipWithError(made.error().what().c_str());
    std::filesystem::remove_all(root);
    return;
  }
  auto manager = *made;

  // N files of random bytes under their digests, all referenced by one
  // definition, so a pass deletes and fetches nothing.
  std::mt19937_64 rng(7);
  auto def = std::make_shared<flow::engine::definition::Definition>();
  std::string names;
  for (std::size_t i = 0; i < files; ++i) {
    std::string content(kFileSize, '\0');
    for (auto& c : content) {
      c = static_cast<char>(rng());
    }
    const std::string hash = Sha256Hex(content);
    FILE* f = std::fopen((manager->Folder() + "/" + hash).c_str(), "wb");
    if (f == nullptr || std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
      state.SkipWithError("cannot write a resource file");
      if (f != nullptr) {
        std::fclose(f);
      }
      manager->Stop();
      std::filesystem::remove_all(root);
      return;
    }
    std::fclose(f);
    def->Resources[fmt::format("f{}", i)] = {.Hash = hash, .Path = fmt::format("f{}", i),
                                              .ContentLink = "/files/" + hash, .Size = kFileSize};
    names += " " + hash;
  }
  // Takes the definition and validates once: the cache is warm for both.
  if (Status st = manager->UpdateFlowDefinitions({{"f", def}}, false); !st) {
    state.SkipWithError(st.error().what().c_str());
  }
  std::size_t summed = 0;
  (void)Sha256sumSeconds(manager->Folder(), names, &summed);

  double validate_seconds = 0;
  double sum_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    manager->ValidateResources();
    validate_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sum_seconds += Sha256sumSeconds(manager->Folder(), names, &summed);
  }
  auto status = manager->GetDefinitionStatus("f");
  manager->Stop();
  std::filesystem::remove_all(root);

  const auto iterations = static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(files);
  state.counters["files_ready"] = status ? static_cast<double>(status->FilesReady) : -1;
  state.counters["files_summed"] = static_cast<double>(summed);
  state.counters["validate_ms"] = validate_seconds / iterations * 1000;
  state.counters["sha256sum_ms"] = sum_seconds / iterations * 1000;
  state.counters["validate_to_sha256sum_time_ratio"] = sum_seconds > 0 ? validate_seconds / sum_seconds : 0;
}
BENCHMARK(BM_FlowResourceValidationBesideSha256sum)->Arg(100)->Arg(1000)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
