// "system" end to end on the agent harness, in a network namespace of the
// test's own with loopback and a veth pair: the platform double subscribes
// to every topic and receives the host's figures through the telemetry
// sender, a stand-in "iw" first on the search path gives the signal level
// while it is there, the subscribers' pacing holds, and the ten services
// answer with every member of their records in order and typed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/procfs/procfs.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/network_namespace.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::system {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kAllOnes[] = "ffffffffffffffffffffffffffffffff";

std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Whether the value has the shape: an object's members in the shape's
// order (a name ending in "?" may be missing), every element of an array
// of the shape's one element, and "s" text, "i" integer, "u" unsigned, "b"
// boolean.
::testing::AssertionResult Shaped(const ordered_json& value, const ordered_json& shape, const std::string& at = "") {
  if (shape.is_string()) {
    const std::string type = shape;
    const bool ok = (type == "s" && value.is_string()) || (type == "i" && value.is_number_integer()) ||
                    (type == "u" && value.is_number_unsigned()) || (type == "b" && value.is_boolean());
    return ok ? ::testing::AssertionSuccess()
              : ::testing::AssertionFailure() << at << " is " << value.dump() << ", not of type " << type;
  }
  if (shape.is_array()) {
    if (!value.is_array()) {
      return ::testing::AssertionFailure() << at << " is no array: " << value.dump();
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = Shaped(value[i], shape[0], at + "[" + std::to_string(i) + "]"); !r) {
        return r;
      }
    }
    return ::testing::AssertionSuccess();
  }
  if (!value.is_object()) {
    return ::testing::AssertionFailure() << at << " is no object: " << value.dump();
  }
  std::vector<std::string> expected;
  for (const auto& [key, member] : shape.items()) {
    const bool optional = key.ends_with("?");
    const std::string name = optional ? key.substr(0, key.size() - 1) : key;
    if (!value.contains(name)) {
      if (!optional) {
        return ::testing::AssertionFailure() << at << " lacks " << name;
      }
      continue;
    }
    expected.push_back(name);
    if (auto r = Shaped(value.at(name), member, at + "." + name); !r) {
      return r;
    }
  }
  if (Keys(value) != expected) {
    return ::testing::AssertionFailure() << at << " has its members out of order or extra: " << value.dump();
  }
  return ::testing::AssertionSuccess();
}

const ordered_json& ServiceShapes() {
  static const ordered_json shapes = ordered_json::parse(R"({
    "cpu": {"total_cores": "u", "total_threads": "u", "processors": [{"id": "i", "total_cores": "u",
      "total_threads": "u", "vendor": "s", "model": "s", "capabilities": ["s"],
      "cores": [{"id": "i", "index": "i", "total_threads": "u", "logical_processors": ["i"]}]}]},
    "memory": {"total_physical_bytes": "i", "total_usable_bytes": "i", "supported_page_sizes": ["u"],
      "modules": [{"label": "s", "location": "s", "serial_number": "s", "size_bytes": "i", "vendor": "s"}]},
    "block": {"total_size_bytes": "u", "disks": [{"name": "s", "size_bytes": "u", "physical_block_size_bytes": "u",
      "drive_type": "s", "removable": "b", "storage_controller": "s", "bus_path": "s", "vendor": "s", "model": "s",
      "serial_number": "s", "wwn": "s", "partitions": [{"name": "s", "label": "s", "mount_point": "s",
      "size_bytes": "u", "type": "s", "read_only": "b", "uuid": "s"}]}]},
    "topology": {"architecture": "s", "nodes": [{"id": "i", "cores": [{"id": "i", "index": "i",
      "total_threads": "u", "logical_processors": ["i"]}], "caches": [{"level": "u", "type": "s",
      "size_bytes": "u", "logical_processors": ["u"]}], "distances": ["i"]}]},
    "network": {"nics": [{"name": "s", "mac_address": "s", "is_virtual": "b",
      "capabilities": [{"name": "s", "is_enabled": "b", "can_enable": "b"}], "pci_address?": "s"}]},
    "gpu": {"cards": [{"address": "s", "index": "i", "pci": {"address": "s", "vendor": {"id": "s", "name": "s"},
      "product": {"id": "s", "name": "s"}, "revision": "s", "subsystem": {"id": "s", "name": "s"},
      "class": {"id": "s", "name": "s"}, "subclass": {"id": "s", "name": "s"},
      "programming_interface": {"id": "s", "name": "s"}}, "node?": {"id": "i", "cores": [{"id": "i", "index": "i",
      "total_threads": "u", "logical_processors": ["i"]}], "caches": [{"level": "u", "type": "s",
      "size_bytes": "u", "logical_processors": ["u"]}], "distances": ["i"]}}]},
    "chassis": {"asset_tag": "s", "serial_number": "s", "type": "s", "type_description": "s", "vendor": "s",
      "version": "s"},
    "bios": {"vendor": "s", "version": "s", "date": "s"},
    "baseboard": {"asset_tag": "s", "serial_number": "s", "vendor": "s", "version": "s", "product": "s"},
    "product": {"family": "s", "name": "s", "vendor": "s", "serial_number": "s", "uuid": "s", "sku": "s",
      "version": "s"}
  })");
  return shapes;
}

// The platform's messages of a topic, in order, as the records that came.
std::vector<ordered_json> Records(AgentHarness& agent, const std::string& topic) {
  std::vector<ordered_json> out;
  for (const auto& text : tarvo::testing::ReceivedTextsOn(agent.platform(), "system", topic)) {
    out.push_back(ordered_json::parse(text, nullptr, false));
  }
  return out;
}

// The creation times of the platform's messages of a topic, in order.
std::vector<std::chrono::nanoseconds> Created(AgentHarness& agent, const std::string& topic) {
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& m : tarvo::testing::ReceivedFrom(agent.platform(), tarvo::testing::kTelemetryStream,
                                                    "/system/" + topic)) {
    out.emplace_back(m.created());
  }
  return out;
}

// The address records of one interface in a "network" record.
ordered_json Addresses(const ordered_json& network, const std::string& nic) {
  const auto& nics = network.at("nics");
  return nics.contains(nic) && nics.at(nic).contains("addresses") ? nics.at(nic).at("addresses")
                                                                   : ordered_json::array();
}

bool HasAddress(const ordered_json& network, const std::string& nic, const std::string& ip, const std::string& mask,
                const std::string& type) {
  const ordered_json wanted = {{"ip", ip}, {"mask", mask}, {"type", type}};
  for (const auto& address : Addresses(network, nic)) {
    if (address == wanted) {
      return true;
    }
  }
  return false;
}

std::optional<std::int64_t> Rssi(const ordered_json& network, const std::string& nic) {
  const auto& nics = network.at("nics");
  if (!nics.contains(nic) || !nics.at(nic).contains("wifiDevice")) {
    return std::nullopt;
  }
  return nics.at(nic).at("wifiDevice").at("rssi").get<std::int64_t>();
}

std::uint64_t MemTotal() {
  auto info = procfs::Proc().ReadMemInfo();
  return info ? info->total : 0;
}

TEST(SystemEndToEnd, EveryTopicAndServiceReachesThePlatformFromThisHost) {
  if (!tarvo::testing::InOwnNetworkNamespace()) {
    return;  // ran in a namespace of its own
  }
  ASSERT_EQ(std::system("ip link add tv0 type veth peer name tv1 && ip addr add 10.77.0.1/24 dev tv0 && "
                        "ip -6 addr add fd77::1/64 dev tv0 nodad && ip link set tv0 up && ip link set tv1 up"),
            0);
  // The stand-in "iw": a station dump with the signal -45 for any interface.
  tarvo::testing::TempDir bin;
  const std::string iw = bin.path() + "/iw";
  std::ofstream(iw) << "#!/bin/sh\n"
                       "printf 'Station 02:00:00:00:00:01 (on %s)\\n\\tsignal:  \\t-45 [-45, -47] dBm\\n' \"$1\"\n";
  ASSERT_EQ(::chmod(iw.c_str(), 0755), 0);
  // Set before the agent's threads start; later the stand-in leaves the
  // path by going from its folder.
  const char* path = std::getenv("PATH");
  tarvo::testing::ScopedEnv on_path("PATH", bin.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));

  auto started = AgentHarness::Start({.kinds = {}, .timing = {}});
  ASSERT_TRUE(started) << started.error().what();
  auto& agent = **started;
  agent.RegisterIdentity("token-1");
  ASSERT_TRUE(agent.PushSettings({{{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent.platform().grpc_address()}}}},
                                  {{"id", "system"}, {"enabled", true}, {"settings", {{"ignored", true}}}}})
                  .has_value());
  ASSERT_TRUE(agent.platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  ASSERT_TRUE(agent.WaitForState("system:system", "running"));
  const std::vector<std::string> topics = {"block", "hwmon", "cpu", "processes", "memory", "network"};
  std::vector<std::string> sources;
  for (const auto& topic : topics) {
    sources.push_back("/system/" + topic + "?int=50ms&dqp=FIFO&ttl=1m");
  }
  // Once the six topics are advertised; asked again when one of them has
  // not taken, as the platform does.
  ASSERT_TRUE(Eventually([&] {
    auto listed = agent.Call("system", "getTelemetry", R"({"query":{"type":1}})");
    return listed.has_value() && !listed->empty() && listed->back().Payload.find("/system/network") != std::string::npos;
  }));
  const auto arrived = [&] {
    return std::all_of(topics.begin(), topics.end(), [&](const std::string& topic) {
      // "cpu" twice, so that a second has passed.
      return Records(agent, topic).size() >= (topic == "cpu" ? 2u : 1u);
    });
  };
  for (int attempt = 0; attempt < 3 && !arrived(); ++attempt) {
    ASSERT_TRUE(agent.platform().PushTelemetryConfig("subscribe", sources));
    (void)Eventually(arrived, kTestWait);
  }
  for (const auto& topic : topics) {
    EXPECT_FALSE(Records(agent, topic).empty()) << topic;
  }
  const auto processes = Records(agent, "processes");
  ASSERT_FALSE(processes.empty());
  const auto cmdline = procfs::Proc().Read("self/cmdline");
  ASSERT_TRUE(cmdline.has_value());
  bool self = false;
  for (const auto& p : processes.back().at("processes")) {
    if (p.at("pid") == static_cast<std::uint64_t>(::getpid())) {
      self = true;
      EXPECT_EQ(p.at("cmd"), procfs::JoinCmdline(*cmdline));
      EXPECT_EQ(Keys(p), (std::vector<std::string>{"pid", "ppid", "cmd", "nice", "name", "cpu", "mem"}));
      EXPECT_GT(p.at("mem").get<std::uint64_t>(), 0u);
    }
  }
  EXPECT_TRUE(self) << "the test's own process is listed";

  const auto memory = Records(agent, "memory");
  ASSERT_FALSE(memory.empty());
  EXPECT_EQ(memory.back().at("total"), MemTotal());
  EXPECT_EQ(Keys(memory.back()), (std::vector<std::string>{"total", "free", "used"}));
  const auto cpu = Records(agent, "cpu");
  EXPECT_EQ(Keys(cpu.back()), (std::vector<std::string>{"cpus", "agg"}));
  EXPECT_EQ(cpu.back().at("cpus").size(), static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_TRUE(Records(agent, "block").back().at("partitions").is_object());
  EXPECT_TRUE(Records(agent, "hwmon").back().at("chips").is_array());

  // The namespace's interfaces with their addresses and the stand-in's signal.
  ordered_json network;
  ASSERT_TRUE(Eventually([&] {
    const auto records = Records(agent, "network");
    network = records.empty() ? ordered_json() : records.back();
    return !records.empty() && HasAddress(network, "tv0", "10.77.0.1", "ffffff00", "IPv4") &&
           HasAddress(network, "tv0", "fd77::1", "ffffffffffffffff0000000000000000", "IPv6");
  })) << network.dump();
  EXPECT_TRUE(HasAddress(network, "lo", "127.0.0.1", "ff000000", "IPv4")) << network.dump();
  EXPECT_TRUE(HasAddress(network, "lo", "::1", kAllOnes, "IPv6")) << network.dump();
  EXPECT_EQ(Keys(network.at("nics").at("lo")),
            (std::vector<std::string>{"iface", "rxbytes", "txbytes", "addresses", "wifiDevice"}));
  EXPECT_EQ(Rssi(network, "lo"), -45);
  EXPECT_EQ(Rssi(network, "tv1"), -45);

  // Without the stand-in no interface has a signal, and each says so.
  std::filesystem::remove(iw);
  const std::size_t before = Records(agent, "network").size();
  ASSERT_TRUE(agent.WaitForLogged({"could not get wifi device information", R"("device-name":"tv0")"}));
  ASSERT_TRUE(Eventually([&] {
    const auto records = Records(agent, "network");
    return records.size() > before + 1 && !Rssi(records.back(), "lo").has_value();
  }));
  EXPECT_FALSE(Rssi(Records(agent, "network").back(), "tv0").has_value());

  // The pacing asked "int=50ms": a paced topic no more often than every
  // 100 ms, "cpu" and "processes" once a second. The subscription manager
  // keeps a cadence of slots one interval apart and takes a message up to a
  // tenth of an interval early, and a late sample takes a later slot or
  // tick, so n messages span at least n - 2 gaps less a tenth of one.
  for (const auto& [topic, gap] : std::vector<std::pair<std::string, std::chrono::nanoseconds>>{
           {"memory", 100ms}, {"block", 100ms}, {"cpu", 1s}, {"processes", 1s}}) {
    const auto created = Created(agent, topic);
    ASSERT_GE(created.size(), 2u) << topic;
    for (std::size_t i = 0; i < created.size(); ++i) {
      for (std::size_t j = i + 1; j < created.size(); ++j) {
        const auto least = static_cast<std::int64_t>(j - i) - 1;
        EXPECT_GE(created[j] - created[i], least * gap - gap / 10) << topic << " messages " << i << " and " << j;
      }
    }
  }

  // The ten services answer on this host; the firmware fields, where the
  // host has none, with one failure each.
  const bool dmi = std::filesystem::is_directory("/sys/class/dmi/id");
  for (const auto& [key, shape] : ServiceShapes().items()) {
    SCOPED_TRACE(key);
    auto responses = agent.Call("system", "static/" + key, "");
    ASSERT_TRUE(responses.has_value()) << responses.error().what();
    ASSERT_FALSE(responses->empty());
    const auto& last = responses->back();
    if (!dmi && (key == "chassis" || key == "bios" || key == "baseboard" || key == "product")) {
      EXPECT_EQ(last.Status, types::CallableStatusFailed);
      EXPECT_TRUE(last.Msg.starts_with("failed to fetch ")) << last.Msg;
      continue;
    }
    ASSERT_EQ(last.Status, types::CallableStatusSuccess) << last.Msg;
    const auto result = ordered_json::parse(last.Payload, nullptr, false);
    ASSERT_TRUE(result.is_object()) << last.Payload;
    ASSERT_EQ(Keys(result), std::vector<std::string>{key}) << last.Payload;
    EXPECT_TRUE(Shaped(result.at(key), shape, key));
  }
  auto network_info = agent.Call("system", "static/network", "");
  ASSERT_TRUE(network_info.has_value());
  const auto nics = ordered_json::parse(network_info->back().Payload).at("network").at("nics");
  // The interfaces of /sys as it is mounted (the host's, in this network
  // namespace), in name order, each asked the kernel's features query.
  std::vector<std::string> names;
  for (const auto& nic : nics) {
    names.push_back(nic.at("name"));
    if (nic.at("name") == "lo") {
      EXPECT_EQ(nic.at("is_virtual"), true);
      EXPECT_FALSE(nic.at("capabilities").empty()) << "loopback answers the features query";
    }
  }
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    listed.push_back(entry.path().filename());
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(names, listed);

  // Removed, the instance ends without an error.
  ASSERT_TRUE(agent.PushSettings({{{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent.platform().grpc_address()}}}}},
                                 "2")
                  .has_value());
  EXPECT_TRUE(agent.WaitForGone("system:system"));
}

}  // namespace
}  // namespace tarvo::kinds::system
