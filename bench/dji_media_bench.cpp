// The DJI object-store client and the media path against the S3 peer on
// loopback (s3rver behind its signature-checking front), each beside one
// curl process that GETs the same 200 objects of 4 MiB from the same peer in
// the same iteration (signing with --aws-sigv4, one connection reused).
//   BM_DjiFGetObject200x4MiB: FGetObject of every object, one after the
//     other; download_vs_curl_ratio is curl's time over ours (above 1:
//     faster than curl).
//   BM_DjiMediaPath200x4MiB: 200 reported files through the media manager
//     (event, download, attributes, move into "upload"); media_vs_curl_ratio
//     likewise.
// Without the peer's npm packages (scripts/install-deps) the benchmarks
// skip with an error.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/dji/functions/media/filesync/filesync.h"
#include "internal/dji/functions/media/media.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/fake_component_test_util.h"
#include "testing/dji/fake_router.h"
#include "testing/dji/s3_peer.h"

// Times two ways of fetching the same objects and divides curl's time by theirs. One Store, built
// on first use and shared by both benchmarks, starts the peer, opens the bucket and uploads the
// objects; a failure there is kept as text, which each benchmark checks before it uses the client.
// Each iteration times our side, then a curl process over the same keys, and adds both to sums
// that become the counters after the loop. Target directories are emptied before they are filled,
// because file counts serve as completion checks.
extern char** environ;

namespace tarvo::dji::media {
namespace {

constexpr int kObjects = 200;
// With 200 objects, each side moves 838,860,800 bytes per iteration, about 839 MB.
constexpr std::size_t kObjectBytes = 4u * 1024 * 1024;
constexpr const char* kBucket = "bench-media";
constexpr const char* kPrefix = "proj/robot";

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Key(7) is "proj/robot/F/DJI_0007.JPG". The segment F is also the flight_id in the media events,
// and the prefix is the ObjectPrefix given to the manager, so the three must change together.
std::string Key(int i) { return fmt::format("{}/F/DJI_{:04}.JPG", kPrefix, i); }

// The peer with the objects in place, made once for the run.
struct Store {
  // Each step needs the one before it: the endpoint is known only once the peer has started, and
  // the uploads need the open bucket. The first failure sets error and returns, which can leave
  // client null.
  Store() {
    dir = (std::filesystem::temp_directory_path() / ("tarvo-dji-media-bench-" + std::to_string(::getpid()))).string();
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
    auto made = objectstorage::New(cmpt, cfg);
    if (!made) {
      error = made.error().what();
      return;
    }
    client = *made;
    const Context ctx = Context::Background();
    if (auto s = client->OpenBucket(ctx, kBucket, 0); !s) {
      error = s.error().what();
      return;
    }
    std::string bytes(kObjectBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // 251 is prime, so the pattern runs through all values 0 to 250 before it repeats: bytes 0,
      // 1 and 2 are 0, 131 and 11. All objects share this body.
      bytes[i] = static_cast<char>(i * 131 % 251);
    }
    for (int i = 0; i < kObjects; ++i) {
      if (auto put = client->PutObject(ctx, kBucket, Key(i), bytes, {}); !put) {
        error = put.error().what();
        return;
      }
    }
  }
  ~Store() {
    // The peer's directory lies under dir, so the peer is released before the tree is removed. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    peer.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Seconds for one curl process to GET every object into dir; negative when
  // curl failed.
  double CurlSeconds(const std::string& into) const {
    // -f turns an HTTP error into a failed transfer instead of a saved error page. All the URLs go
    // on one command line, which is what lets curl reuse its connection.
    std::vector<std::string> args = {"curl", "-s", "-f", "--aws-sigv4", "aws:amz:us-east-1:s3", "--user",
                                     "bench-key:bench-secret"};
    for (int i = 0; i < kObjects; ++i) {
      args.push_back("-o");
      args.push_back(fmt::format("{}/curl-{}", into, i));
      args.push_back(fmt::format("http://{}/{}/{}", peer->endpoint(), kBucket, Key(i)));
    }
    // argv points into the strings of args, so args must not change between here and the spawn.
    std::vector<char*> argv;
    for (auto& a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
      return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Taken after the wait, so the time covers starting the process, the transfers and its exit.
    const double s = Seconds(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
  }

  std::string dir;
  std::string error;
  // Declared before client, which is made from it, so it is destroyed after client.
  testing::FakeComponent cmpt{logging::Severity::kWarn};
  std::unique_ptr<testing::S3Peer> peer;
  std::shared_ptr<objectstorage::Client> client;
};

Store& TheStore() {
  // Built on the first call and destroyed at exit, which removes the temporary tree. After a
  // failed set-up both benchmarks see the same error.
  static Store store;
  return store;
}

// Looks only at regular files directly in dir, which must exist, since this directory_iterator
// throws otherwise.
std::size_t Count(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    n += e.is_regular_file() ? 1 : 0;
  }
  return n;
}

void Fresh(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
}

// The time curl takes to fetch every object into a fresh directory; negative
// when it failed or fetched fewer.
double CurlInto(const Store& store, const std::string& dir) {
  Fresh(dir);
  const double s = store.CurlSeconds(dir);
  // curl's exit status reflects its last transfer, so an earlier object that failed shows only in
  // the file count.
  return s >= 0 && Count(dir) == kObjects ? s : -1;
}

void BM_DjiFGetObject200x4MiB(benchmark::State& state) {
  Store& store = TheStore();
  if (!store.error.empty()) {
    state.SkipWithError(store.error.c_str());
    return;
  }
  const std::string out = store.dir + "/fget";
  double ours = 0;
  double curl = 0;
  for (auto _ : state) {
    Fresh(out);
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kObjects; ++i) {
      if (auto s = store.client->FGetObject(Context::Background(), kBucket, Key(i), fmt::format("{}/{}", out, i), {});
          !s) {
        state.SkipWithError(s.error().what().c_str());
        return;
      }
    }
    ours += Seconds(begun);
    // Reuses the same directory, so our 200 files are deleted, untimed, before curl writes its
    // own.
    const double c = CurlInto(store, out);
    if (c < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    curl += c;
  }
  // Decimal megabytes over all iterations: two iterations give about 1677.7.
  const double mb = static_cast<double>(kObjectBytes) * kObjects * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / ours;
  state.counters["curl_MB/s"] = mb / curl;
  state.counters["download_vs_curl_ratio"] = curl / ours;
}

void BM_DjiMediaPath200x4MiB(benchmark::State& state) {
  Store& store = TheStore();
  if (!store.error.empty()) {
    state.SkipWithError(store.error.c_str());
    return;
  }
  double ours = 0;
  double curl = 0;
  for (auto _ : state) {
    const std::string data = store.dir + "/media";
    Fresh(data);
    auto cmpt = std::make_shared<testing::FakeComponent>(logging::Severity::kWarn);
    auto router = std::make_shared<testing::FakeRouter>();
    auto fs = std::make_shared<filesync::Config>();
    fs->BucketName = kBucket;
    fs->ObjectPrefix = kPrefix;
    fs->ObjectExpiryDays = 1;
    fs->EdgeDataDir = data;
    auto manager = NewWithPosition(cmpt, router, store.client, nullptr, Config{.Uploader = fs, .DownloadEnabled = true});
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Written by the runner thread and read only after the join. The atomic ended lets the two
    // waiting loops below stop if Start returns early.
    Status result = Ok();
    std::atomic<bool> ended{false};
    std::thread runner([&, c = ctx] {
      result = manager->Start(c);
      ended = true;
    });
    const auto method = types::EventTypeFromString("file_upload_callback");
    // The manager subscribes once its bucket is open.
    while (router->DeliverEvent(true, method, "{}") == 0 && !ended) {
      std::this_thread::yield();
    }
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kObjects; ++i) {
      const nlohmann::json ev = {
          {"file", {{"object_key", Key(i)}, {"name", fmt::format("DJI_{:04}.JPG", i)}, {"ext", {{"flight_id", "F"}}}}},
          {"flight_task", {{"expected_file_count", kObjects}, {"uploaded_file_count", i + 1}}}};
      router->DeliverEvent(true, method, ev.dump());
    }
    // Completion is seen by polling about every millisecond, so the measured time can run over by
    // roughly one sleep.
    while (Count(data + "/upload") < kObjects && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ours += Seconds(begun);
    // Cancel, join, then read result: the thread writes result and refers to locals of this
    // iteration. curl also starts only after Start has returned.
    cancel();
    runner.join();
    if (!result) {
      state.SkipWithError(result.error().what().c_str());
      return;
    }
    const std::string out = store.dir + "/curl";
    const double c = CurlInto(store, out);
    if (c < 0) {
      state.SkipWithError("curl failed");
      return;
    }
    curl += c;
  }
  const double mb = static_cast<double>(kObjectBytes) * kObjects * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB/s"] = mb / ours;
  state.counters["curl_MB/s"] = mb / curl;
  state.counters["media_vs_curl_ratio"] = curl / ours;
}

// Wall time is used because much of the work happens in other processes and threads, which this
// thread's CPU time would miss.
BENCHMARK(BM_DjiFGetObject200x4MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DjiMediaPath200x4MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::dji::media
