// One "mcap" replay pass over a zstd-chunked file of ROS 1 PointCloud2 and
// JSON messages, with one subscriber on each topic whose router asks every
// message for its JSON form, beside the MCAP reader alone iterating the same
// file. Both sides are warmed up untimed and take turns at going first;
// replay_to_read_ratio is what the replay costs over reading.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/mcap/component.h"
#include "internal/recording/mcap.h"
#include "internal/recording/mcap_test_util.h"
#include "bench/encoding_router.h"
#include "internal/shared/embedded-types/init.h"

namespace {

using namespace tarvo;
using namespace tarvo::recording::testutil;

constexpr char kCloudDefinition[] =
    "Header header\nuint32 height\nuint32 width\nPointField[] fields\nbool is_bigendian\nuint32 point_step\n"
    "uint32 row_step\nuint8[] data\nbool is_dense\n"
    "================================================================================\n"
    "MSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n"
    "================================================================================\n"
    "MSG: sensor_msgs/PointField\nuint8 INT8=1\nstring name\nuint32 offset\nuint8 datatype\nuint32 count\n";

// A 64 x 64 cloud of x, y, z, intensity floats: 64 KiB of points.
std::string Cloud(std::uint32_t seq) {
  Bytes b;
  b.U32(seq).U32(1700000000).U32(seq).Str("lidar").U32(64).U32(64).U32(4);
  const char* names[] = {"x", "y", "z", "intensity"};
  for (std::uint32_t i = 0; i < 4; ++i) {
    b.Str(names[i]).U32(4 * i).U8(7).U32(1);
  }
  b.U8(0).U32(16).U32(16 * 64);
  std::string points(64 * 64 * 16, '\0');
  for (std::size_t i = 0; i < points.size() / 4; ++i) {
    const float v = static_cast<float>(i % 997) * 0.01f;
    std::memcpy(points.data() + 4 * i, &v, 4);
  }
  b.Str(points).U8(1);
  return b.b;
}

// The file: 200 clouds and 200 JSON messages in chunks of about 1 MiB,
// written to a temporary file whose path is returned.
std::string WriteFile() {
  {
    std::string out = kMagic + HeaderRecord() + SchemaRecord(1, "sensor_msgs/PointCloud2", "ros1msg", kCloudDefinition) +
                      ChannelRecord(1, 1, "/points", "ros1") + ChannelRecord(2, 0, "/status", "json");
    std::string chunk;
    for (std::uint32_t i = 0; i < 200; ++i) {
      chunk += MessageRecord(1, i, Cloud(i));
      chunk += MessageRecord(2, i, "{\"battery\":" + std::to_string(90 - i % 50) + ",\"mode\":\"auto\",\"n\":" +
                                       std::to_string(i) + "}");
      if (chunk.size() > (1u << 20) || i == 199) {
        out += ChunkRecord(chunk, "zstd", chunk.size());
        chunk.clear();
      }
    }
    out += Record(0x0f, Bytes{}.U32(0).b);
    char name[] = "/tmp/tarvo-mcap-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    ::close(fd);
    std::ofstream(name, std::ios::binary) << out;
    return std::string(name);
  }
}

using bench::EncodingRouter;
using bench::NewComponentBenchContext;

std::int64_t ReadAlone(int fd) {
  auto reader = recording::McapReader::Open(fd);
  recording::McapMessage m;
  std::int64_t n = 0;
  while (reader && *reader->Next(m)) {
    benchmark::DoNotOptimize(m.data.data());
    ++n;
  }
  return n;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_McapReplayBesideReader(benchmark::State& state) {
  const std::string path = WriteFile();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto [ctx, cancel, router] = NewComponentBenchContext("mcap");
  auto component = std::make_shared<kinds::mcap::Mcap>(recording::ReplaySettings{.path = path, .name = "bench"},
                                                        logging::Nop());
  embedded_types::InitEmbeddedTypes(*component, ctx);
  component->BootstrapSourcerServiceDefinitions();
  // The first pass makes the sources; then one subscriber on each.
  (void)component->ReadOnePass(ctx, fd);
  (void)component->Subscribe("points");
  (void)component->Subscribe("status");
  (void)component->ReadOnePass(ctx, fd);
  ReadAlone(fd);
  double replay_s = 0;
  double read_s = 0;
  bool replay_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      if ((side == 0) == replay_first) {
        (void)component->ReadOnePass(ctx, fd);
        replay_s += Seconds(start);
      } else {
        benchmark::DoNotOptimize(ReadAlone(fd));
        read_s += Seconds(start);
      }
    }
    replay_first = !replay_first;
  }
  const double passes = static_cast<double>(state.iterations());
  state.counters["messages_routed"] = static_cast<double>(router->routed.load());
  state.counters["replay_ms_per_pass"] = replay_s * 1e3 / passes;
  state.counters["read_ms_per_pass"] = read_s * 1e3 / passes;
  state.counters["replay_to_read_ratio"] = read_s > 0 ? replay_s / read_s : 0;
  embedded_types::StopEmbeddedTypes(*component);
  cancel();
  ::close(fd);
  ::unlink(path.c_str());
}
BENCHMARK(BM_McapReplayBesideReader)->Unit(benchmark::kMillisecond);

}  // namespace
