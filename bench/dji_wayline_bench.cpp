// The wayline manager's mission files against the S3 peer on loopback
// (s3rver behind its signature-checking front): StoreKmzFile (pack, hash,
// upload from the file) and then GetWpmlFile (ranged reads of the stored
// archive, inflate) of one 1 MiB WPML document, 100 times, beside curl
// processes that PUT and then GET the same archive bytes 100 times each to
// the same peer in the same iteration (signing with --aws-sigv4, one
// connection reused per process). wayline_store_vs_curl_ratio is curl's
// time over ours (above 1: faster than curl).
// Without the peer's npm packages (scripts/install-deps) the benchmark skips
// with an error.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dji/functions/wayline/kmz.h"
#include "internal/dji/functions/wayline/wayline.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/fake_router.h"
#include "testing/dji/s3_peer.h"

extern char** environ;

namespace tarvo::dji::wayline {
namespace {

constexpr int kRounds = 100;
constexpr const char* kBucket = "bench-waylines";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A WPML document of about 1 MiB: placemarks with varying coordinates, as
// a survey mission has.
std::string Document() {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kml><Document><Folder>";
  for (int i = 0; out.size() < (std::size_t{1} << 20); ++i) {
    out += fmt::format("<Placemark><Point><coordinates>113.{:06},22.{:06}</coordinates></Point>"
                       "<wpml:index>{}</wpml:index><wpml:executeHeight>{}</wpml:executeHeight></Placemark>",
                       (i * 7919) % 1000000, (i * 104729) % 1000000, i, 60 + i % 40);
  }
  return out + "</Folder></Document></kml>\n";
}

int Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Rig {
  Rig() {
    dir = (std::filesystem::temp_directory_path() / ("tarvo-dji-wayline-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    auto started = testing::S3Peer::Start({.dir = dir + "/peer", .keys = {{"bench-key", "bench-secret", ""}}});
    if (!started) {
      error = started.error().what();
      return;
    }
    peer = std::move(*started);
    auto cfg = std::make_shared<objectstorage::Config>();
    cfg->Endpoint = peer->endpoint();
    cfg->Secure = false;
    cfg->PrivateCredentials->KeyID = "bench-key";
    cfg->PrivateCredentials->KeySecret = "bench-secret";
    auto made = objectstorage::New(*cmpt, cfg);
    if (!made) {
      error = made.error().what();
      return;
    }
    client = *made;
    if (auto s = client->OpenBucket(Context::Background(), kBucket, 0); !s) {
      error = s.error().what();
      return;
    }
    manager = New(Config{.BucketName = kBucket, .ObjectPrefix = "proj/robot"}, cmpt,
                  std::make_shared<testing::FakeRouter>(), client, nullptr, nullptr, nullptr, nullptr);
    wpml = Document();
    archive = dir + "/flight.kmz";
    if (auto s = PackToKmz(wpml, archive); !s) {
      error = s.error().what();
    }
  }
  ~Rig() {
    peer.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Seconds for one curl process to PUT the archive 100 times and another
  // to GET it back 100 times; negative when curl failed.
  double CurlSeconds() const {
    const std::vector<std::string> sign = {"curl", "-s", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                           "bench-key:bench-secret"};
    std::vector<std::string> put = sign;
    put.insert(put.end(), {"-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", "-o", "/dev/null"});
    std::vector<std::string> get = sign;
    for (int i = 0; i < kRounds; ++i) {
      const std::string url = fmt::format("http://{}/{}/curl/{}.kmz", peer->endpoint(), kBucket, i);
      put.insert(put.end(), {"-T", archive, url});
      get.insert(get.end(), {"-o", fmt::format("{}/got-{}.kmz", dir, i), url});
    }
    const auto start = std::chrono::steady_clock::now();
    if (Spawn(put) != 0 || Spawn(get) != 0) {
      return -1;
    }
    return Seconds(start);
  }

  std::string dir;
  std::string error;
  std::shared_ptr<testing::FakeComponent> cmpt = std::make_shared<testing::FakeComponent>(logging::Severity::kWarn);
  std::unique_ptr<testing::S3Peer> peer;
  std::shared_ptr<objectstorage::Client> client;
  std::shared_ptr<Manager> manager;
  std::string wpml;
  std::string archive;
};

void BM_WaylineStoreAndGet100x1MiB(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return;
  }
  const Context ctx = Context::Background();
  double ours = 0;
  double stores = 0;
  double curl = 0;
  for (auto _ : state) {
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      const auto store_begun = std::chrono::steady_clock::now();
      auto md5 = rig.manager->StoreKmzFile(ctx, rig.wpml);
      stores += Seconds(store_begun);
      if (!md5) {
        state.SkipWithError(md5.error().what().c_str());
        return;
      }
      auto back = rig.manager->GetWpmlFile(ctx, *md5);
      if (!back || back->size() != rig.wpml.size()) {
        state.SkipWithError("GetWpmlFile failed");
        return;
      }
    }
    ours += Seconds(begun);
    const double c = rig.CurlSeconds();
    if (c < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    curl += c;
  }
  const auto n = static_cast<double>(state.iterations()) * kRounds;
  state.counters["ours_ms_per_round"] = ours * 1000 / n;
  state.counters["store_ms_per_round"] = stores * 1000 / n;
  state.counters["curl_ms_per_round"] = curl * 1000 / n;
  state.counters["wayline_store_vs_curl_ratio"] = curl / ours;
}
BENCHMARK(BM_WaylineStoreAndGet100x1MiB)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace tarvo::dji::wayline
