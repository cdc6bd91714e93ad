// MAVLink frames from a UDP peer through a started "mavlink" component (its
// node and event task), with one subscriber on every message name and an
// outward router that asks each message for its JSON form, each frame also
// forwarded to a second link (a UDP client whose far end drains it); beside
// a bare frame parser reading the same frames from a UDP socket of its own,
// in the same run. Both sides keep at most kWindow frames in flight, so the
// kernel drops none, take turns at going first and are warmed up untimed;
// mavlink_component_to_parser_ratio is the component's time per frame over
// the parser's.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/mavlink/component.h"
#include "bench/encoding_router.h"
#include "internal/shared/embedded-types/init.h"
#include "mavwire/commands/dialgen/libgen/libgen.h"
#include "mavwire/definitions/definitions.h"
#include "mavwire/dialect.h"
#include "mavwire/parser.h"
#include "testing/mavlink/udp_loopback.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace tarvo;

constexpr int kFramesPerPass = 4000;
constexpr std::int64_t kWindow = 64;

using bench::EncodingRouter;
using bench::NewComponentBenchContext;

void SendTo(int fd, int port, const std::vector<std::uint8_t>& frame) { (void)testing::SendLoopback(fd, port, frame); }

// The frames of one pass: a vehicle's telemetry mix, as separate datagrams.
std::vector<std::vector<std::uint8_t>> Pass(const std::shared_ptr<const mavwire::DialectRT>& d) {
  struct Collect final : mavwire::Writer {
    std::vector<std::vector<std::uint8_t>> frames;
    Status Write(std::span<const std::uint8_t> bytes) override {
      frames.emplace_back(bytes.begin(), bytes.end());
      return Ok();
    }
  } out;
  struct None final : mavwire::Reader {
    Result<std::size_t> Read(std::span<std::uint8_t>) override { return 0; }
  } in;
  mavwire::ParserConf pc;
  pc.Reader = &in;
  pc.Writer = &out;
  pc.D = d;
  pc.OutVersion = mavwire::Version::V2;
  pc.OutSystemId = 1;
  auto parser = mavwire::NewParser(std::move(pc));
  const std::vector<std::pair<std::string, std::string>> mix = {
      {"ATTITUDE", R"({"time_boot_ms":1000,"roll":0.1,"pitch":-0.2,"yaw":1.5,"rollspeed":0.01})"},
      {"GLOBAL_POSITION_INT", R"({"time_boot_ms":1000,"lat":473977420,"lon":85455940,"alt":488000,"hdg":9000})"},
      {"VFR_HUD", R"({"airspeed":12.5,"groundspeed":12.1,"heading":90,"throttle":55,"alt":48.8,"climb":0.2})"},
      {"HEARTBEAT", R"({"type":2,"autopilot":3,"base_mode":81,"system_status":4,"mavlink_version":3})"},
  };
  for (int i = 0; i < kFramesPerPass; ++i) {
    const auto& [name, json] = mix[static_cast<std::size_t>(i) % mix.size()];
    auto m = d->CreateMessageByName(name);
    (void)(*m)->UnmarshalJSON(json);
    (void)(*parser)->WriteMessage(std::shared_ptr<mavwire::Message>(std::move(*m)));
  }
  return std::move(out.frames);
}

// A frame reader over one UDP socket, as a channel's would read it.
class SocketReader final : public mavwire::Reader {
 public:
  explicit SocketReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    return n <= 0 ? Result<std::size_t>(Fail("closed")) : Result<std::size_t>(static_cast<std::size_t>(n));
  }

 private:
  int fd_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_MavlinkComponentBesideParser(benchmark::State& state) {
  testing::TempDir dir;
  testing::WriteFile(dir / "common.xml", std::string(mavwire::CommonDefinitions()));
  auto defs = libgen::XMLToFields(dir / "common.xml", {});
  auto dialect = mavwire::NewDialectRT(static_cast<std::uint64_t>(defs->version), std::move(defs->definitions));
  const auto pass = Pass(*dialect);

  auto [ctx, cancel, router] = NewComponentBenchContext("mavlink");

  // The second link's far end, drained by a thread of its own.
  int sink_port = 0;
  const int sink = testing::BoundLoopback(sink_port);
  std::atomic<bool> draining{true};
  std::atomic<std::int64_t> forwarded{0};
  std::thread drain([&] {
    std::vector<std::uint8_t> buffer(2048);
    while (draining.load()) {
      pollfd p{sink, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1 && ::recv(sink, buffer.data(), buffer.size(), 0) > 0) {
        forwarded.fetch_add(1);
      }
    }
  });

  const int agent_port = testing::FreeLoopbackPort();  // for the agent's server
  auto component = std::make_shared<kinds::mavlink::C>();
  component->SetLog(logging::Nop());
  types::v1::ComponentConfig config;
  config.ID = "mavlink";
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"name", "bench"},
      {"dialectPath", dir / "common.xml"},
      {"heartbeatEnable", false},
      {"endpoints",
       {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(agent_port)}},
        {{"type", "udpClient"}, {"address", "127.0.0.1:" + std::to_string(sink_port)}}}}});
  if (!component->SetConfig(config)) {
    state.SkipWithError("settings refused");
    return;
  }
  embedded_types::InitEmbeddedTypes(*component, ctx);
  if (!component->Start(ctx)) {
    state.SkipWithError("start failed");
    return;
  }
  while (component->State() != types::v1::ComponentStarted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  int vehicle_port = 0;
  const int vehicle = testing::BoundLoopback(vehicle_port);
  // Through the component: at most kWindow frames ahead of the router.
  const auto through_component = [&]() -> bool {
    const std::int64_t start = router->routed.load();
    std::int64_t sent = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const auto& frame : pass) {
      while (sent - (router->routed.load(std::memory_order_acquire) - start) >= kWindow) {
        if (std::chrono::steady_clock::now() > end) {
          return false;
        }
        std::this_thread::yield();
      }
      SendTo(vehicle, agent_port, frame);
      ++sent;
    }
    while (router->routed.load(std::memory_order_acquire) - start < sent) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  };

  // The first frames define the names; then one subscriber on each.
  for (std::size_t i = 0; i < 4; ++i) {
    SendTo(vehicle, agent_port, pass[i]);
  }
  for (const char* name : {"ATTITUDE", "GLOBAL_POSITION_INT", "VFR_HUD", "HEARTBEAT"}) {
    while (component->GetSourceDefinition(name) == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)component->Subscribe(name);
  }
  if (!through_component()) {  // warm-up
    state.SkipWithError("the component fell behind");
    return;
  }

  // The bare parser's socket and its reader.
  int parser_port = 0;
  const int parser_fd = testing::BoundLoopback(parser_port);
  SocketReader reader(parser_fd);
  struct None final : mavwire::Writer {
    Status Write(std::span<const std::uint8_t>) override { return Ok(); }
  } none;
  mavwire::ParserConf pc;
  pc.Reader = &reader;
  pc.Writer = &none;
  pc.D = *dialect;
  pc.OutVersion = mavwire::Version::V2;
  pc.OutSystemId = 1;
  auto parser = mavwire::NewParser(std::move(pc));
  const auto through_parser = [&] {
    std::size_t read = 0;
    std::size_t sent = 0;
    for (const auto& frame : pass) {
      SendTo(vehicle, parser_port, frame);
      ++sent;
      while (sent - read >= static_cast<std::size_t>(kWindow)) {
        auto f = (*parser)->Read();
        benchmark::DoNotOptimize(f);
        ++read;
      }
    }
    while (read < sent) {
      auto f = (*parser)->Read();
      benchmark::DoNotOptimize(f);
      ++read;
    }
  };
  through_parser();  // warm-up

  double component_s = 0;
  double parser_s = 0;
  bool component_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const auto start = std::chrono::steady_clock::now();
      if ((side == 0) == component_first) {
        if (!through_component()) {
          state.SkipWithError("the component fell behind");
          break;
        }
        component_s += Seconds(start);
      } else {
        through_parser();
        parser_s += Seconds(start);
      }
    }
    component_first = !component_first;
  }
  const double frames = static_cast<double>(state.iterations()) * kFramesPerPass;
  state.counters["component_frames_per_s"] = component_s > 0 ? frames / component_s : 0;
  state.counters["parser_frames_per_s"] = parser_s > 0 ? frames / parser_s : 0;
  state.counters["mavlink_component_to_parser_ratio"] = parser_s > 0 ? component_s / parser_s : 0;
  state.counters["forwarded_frames"] = static_cast<double>(forwarded.load());
  (void)component->Stop();
  embedded_types::StopEmbeddedTypes(*component);
  draining.store(false);
  drain.join();
  ::close(sink);
  ::close(vehicle);
  ::close(parser_fd);
  cancel();
}
BENCHMARK(BM_MavlinkComponentBesideParser)->Unit(benchmark::kMillisecond);

}  // namespace
