// Two benchmarks of the "mavlink" component.
//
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
#include <filesystem>
#include <cstdint>
#include <functional>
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
#include "mavwire/node/node.h"
#include "mavwire/parser.h"
#include "mavwire/transport/transport.h"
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

// The component's configuration for a run: the dialect file, no heartbeat,
// and the given links.
types::v1::ComponentConfig BenchConfig(const std::filesystem::path& dialect, nlohmann::json endpoints) {
  types::v1::ComponentConfig config;
  config.ID = "mavlink";
  config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{
      {"name", "bench"}, {"dialectPath", dialect}, {"heartbeatEnable", false}, {"endpoints", std::move(endpoints)}});
  return config;
}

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
  const auto config =
      BenchConfig(dir / "common.xml", {{{"type", "udpServer"}, {"address", "127.0.0.1:" + std::to_string(agent_port)}},
                        {{"type", "udpClient"}, {"address", "127.0.0.1:" + std::to_string(sink_port)}}});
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

// Control messages: COMMAND_LONG from its JSON form through HandleControl of
// a started component (destination, message by name, JSON, the write to all
// links) to the datagram on its UDP client link; beside a node of its own
// writing the same message, already built, with WriteMessageAll to a UDP
// client link; in the same run, taking turns at going first, each with at
// most kWindow datagrams in flight and warmed up untimed.
// control_to_write_ratio is the control path's time per message over the
// bare write's.
void BM_MavlinkControlBesideWrite(benchmark::State& state) {
  constexpr int kPerPass = 2000;
  const std::string command =
      R"({"target_system":1,"target_component":1,"command":400,"confirmation":0,"param1":1,"param2":21196,)"
      R"("param3":0,"param4":0,"param5":0,"param6":0,"param7":0})";
  testing::TempDir dir;
  testing::WriteFile(dir / "common.xml", std::string(mavwire::CommonDefinitions()));
  auto defs = libgen::XMLToFields(dir / "common.xml", {});
  auto dialect = mavwire::NewDialectRT(static_cast<std::uint64_t>(defs->version), std::move(defs->definitions));

  // The two links' far ends, counted by one drain thread.
  int control_port = 0;
  const int control_sink = testing::BoundLoopback(control_port);
  int write_port = 0;
  const int write_sink = testing::BoundLoopback(write_port);
  std::atomic<bool> draining{true};
  std::atomic<std::int64_t> via_control{0};
  std::atomic<std::int64_t> via_write{0};
  std::thread drain([&] {
    std::vector<std::uint8_t> buffer(2048);
    while (draining.load()) {
      pollfd p[2] = {{control_sink, POLLIN, 0}, {write_sink, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) {
        continue;
      }
      if ((p[0].revents & POLLIN) != 0 && ::recv(control_sink, buffer.data(), buffer.size(), 0) > 0) {
        via_control.fetch_add(1, std::memory_order_release);
      }
      if ((p[1].revents & POLLIN) != 0 && ::recv(write_sink, buffer.data(), buffer.size(), 0) > 0) {
        via_write.fetch_add(1, std::memory_order_release);
      }
    }
  });
  const auto stop_drain = [&] {
    draining.store(false);
    drain.join();
    ::close(control_sink);
    ::close(write_sink);
  };

  auto [ctx, cancel, router] = NewComponentBenchContext("mavlink");
  auto component = std::make_shared<kinds::mavlink::C>();
  component->SetLog(logging::Nop());
  const auto config =
      BenchConfig(dir / "common.xml", {{{"type", "udpClient"}, {"address", "127.0.0.1:" + std::to_string(control_port)}}});
  if (!component->SetConfig(config)) {
    stop_drain();
    state.SkipWithError("settings refused");
    return;
  }
  embedded_types::InitEmbeddedTypes(*component, ctx);
  if (!component->Start(ctx)) {
    stop_drain();
    state.SkipWithError("start failed");
    return;
  }
  while (component->State() != types::v1::ComponentStarted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  types::TarvoURI destination;
  destination.Path = {.Project = "p-bench", .Callsign = "rover", .Component = "bench", .Topic = "COMMAND_LONG"};
  const auto message = types::NewControlMessage(command, {}, destination, "bench");
  std::atomic<std::int64_t> acked{0};
  const types::ControlAckCallback ack = [&](const types::ControlAck* a) -> Status {
    if (a->Success) {
      acked.fetch_add(1, std::memory_order_relaxed);
    }
    return Ok();
  };

  // The bare node and the message it writes.
  mavwire::node::NodeConf nc;
  auto client = std::make_shared<mavwire::transport::EndpointUdpClient>();
  client->Address = "127.0.0.1:" + std::to_string(write_port);
  nc.Endpoints = {client};
  nc.D = *dialect;
  nc.OutVersion = mavwire::Version::V2;
  nc.OutSystemId = 1;
  nc.HeartbeatDisable = true;
  auto node = mavwire::node::NewNode(std::move(nc));
  if (!node) {
    (void)component->Stop();
    stop_drain();
    state.SkipWithError("node failed");
    return;
  }
  std::thread events([&] {
    while ((*node)->Events().receive()) {
    }
  });
  auto built = (*dialect)->CreateMessageByName("COMMAND_LONG");
  (void)(*built)->UnmarshalJSON(command);
  const std::shared_ptr<mavwire::Message> prebuilt(std::move(*built));

  // One pass of a side: kPerPass messages, at most kWindow ahead of what
  // arrived; false when it falls behind for 30 s (a link that lost them).
  const auto pass = [&](std::atomic<std::int64_t>& arrived, const std::function<void()>& send) {
    const std::int64_t start = arrived.load(std::memory_order_acquire);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::int64_t sent = 0; sent < kPerPass; ++sent) {
      while (sent - (arrived.load(std::memory_order_acquire) - start) >= kWindow) {
        if (std::chrono::steady_clock::now() > end) {
          return false;
        }
        std::this_thread::yield();
      }
      send();
    }
    while (arrived.load(std::memory_order_acquire) - start < kPerPass) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  };
  const auto through_control = [&] { return pass(via_control, [&] { (void)component->HandleControl(message, ack); }); };
  const auto through_write = [&] { return pass(via_write, [&] { (void)(*node)->WriteMessageAll(prebuilt); }); };

  // The client links carry datagrams once their sockets are up.
  const auto until_up = [&](std::atomic<std::int64_t>& arrived, const std::function<void()>& send) {
    for (int i = 0; i < 500 && arrived.load() == 0; ++i) {
      send();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return arrived.load() > 0;
  };
  bool ok = until_up(via_control, [&] { (void)component->HandleControl(message, ack); }) &&
            until_up(via_write, [&] { (void)(*node)->WriteMessageAll(prebuilt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // what the start-up sent has arrived
  ok = ok && through_control() && through_write();  // warm-up
  if (!ok) {
    state.SkipWithError("a link fell behind");
  }

  double control_s = 0;
  double write_s = 0;
  bool control_first = true;
  for (auto _ : state) {
    if (!ok) {
      break;
    }
    for (int side = 0; side < 2 && ok; ++side) {
      const auto start = std::chrono::steady_clock::now();
      if ((side == 0) == control_first) {
        ok = through_control();
        control_s += Seconds(start);
      } else {
        ok = through_write();
        write_s += Seconds(start);
      }
    }
    if (!ok) {
      state.SkipWithError("a link fell behind");
    }
    control_first = !control_first;
  }
  const double messages = static_cast<double>(state.iterations()) * kPerPass;
  state.counters["control_messages_per_s"] = control_s > 0 ? messages / control_s : 0;
  state.counters["write_messages_per_s"] = write_s > 0 ? messages / write_s : 0;
  state.counters["control_to_write_ratio"] = write_s > 0 ? control_s / write_s : 0;
  state.counters["acknowledged_ok"] = static_cast<double>(acked.load());
  (*node)->Close();
  events.join();
  (void)component->Stop();
  embedded_types::StopEmbeddedTypes(*component);
  stop_drain();
  cancel();
}
BENCHMARK(BM_MavlinkControlBesideWrite)->Unit(benchmark::kMillisecond);

}  // namespace
