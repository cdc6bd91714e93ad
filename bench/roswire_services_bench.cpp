// ROS services over TCPROS, the agent's node beside roscpp in the same run,
// under one Debian rosmaster on loopback, with std_srvs/SetBool:
//   - the client: the agent's client and a roscpp client
//     (tarvo_roscpp_service_peer call) each make N calls back to back,
//     one connection a call, to one roscpp server, taking turns at going
//     first (agent_calls_per_s, roscpp_calls_per_s,
//     service_call_rate_ratio = roscpp / agent);
//   - the server: one roscpp client makes N calls back to back to the
//     agent's server and to a roscpp server, taking turns
//     (agent_server_calls_per_s, roscpp_server_calls_per_s,
//     service_server_rate_ratio = roscpp / agent).
// Both sides are warmed up untimed first. Needs Debian's ros-core, roscpp
// and the std_srvs definitions (scripts/install-deps).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/ros_bench_util.h"
#include "roswire/ros/dynamic_service.h"
#include "roswire/ros/node.h"

namespace {

using namespace tarvo;
using bench::Child;

constexpr int kCalls = 500;

class World : public bench::RosWorld {
 public:
  World() : RosWorld("agent_service_bench") {
    if (auto type = ros::newDynamicServiceTypeNested("std_srvs/SetBool", "")) {
      setBool = std::make_shared<const ros::DynamicServiceType>(*type);
    }
  }
  std::unique_ptr<Child> Peer(std::vector<std::string> args) {
    return RosWorld::Peer(TARVO_ROSCPP_SERVICE_PEER, std::move(args));
  }
  std::shared_ptr<const ros::DynamicServiceType> setBool;
};

// The roscpp client's calls of a service per second, or 0 when any failed.
double RoscppCalls(Child& client, const std::string& service, int n) {
  client.Say("go " + service + " " + std::to_string(n));
  std::istringstream words(client.Line());
  std::string done;
  int asked = 0;
  int ok = 0;
  double nanos = 0;
  words >> done >> asked >> ok >> nanos;
  return done == "done" && ok == n && nanos > 0 ? n / (nanos / 1e9) : 0;
}

// The agent's client's calls per second, or 0 when any failed.
double AgentCalls(ros::ServiceClient& client, const ros::ServiceType& type, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    std::unique_ptr<ros::Service> call = type.NewService();
    static_cast<ros::DynamicMessage&>(call->ReqMessage()).Data()["data"] = true;
    if (!client.Call(*call)) {
      return 0;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? n / seconds : 0;
}

// Runs ours and theirs in turns, each going first once a round; the mean
// rates.
template <class Ours, class Theirs>
std::pair<double, double> Turns(benchmark::State& state, Ours ours, Theirs theirs) {
  double oursRate = 0;
  double theirsRate = 0;
  int turn = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round, ++turn) {
      const bool agentFirst = turn % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == agentFirst) {
          oursRate += ours();
        } else {
          theirsRate += theirs();
        }
      }
    }
  }
  return {turn > 0 ? oursRate / turn : 0, turn > 0 ? theirsRate / turn : 0};
}

void BM_RosServiceClientBesideRoscpp(benchmark::State& state) {
  World world;
  if (!world.ok() || world.setBool == nullptr) {
    state.SkipWithError("no ROS master, node or std_srvs/SetBool");
    return;
  }
  auto server = world.Peer({"serve", "/bench/set_bool"});
  auto theirs = world.Peer({"call"});
  if (server == nullptr || theirs == nullptr) {
    state.SkipWithError("the roscpp peers did not start");
    return;
  }
  std::shared_ptr<ros::ServiceClient> ours = world.node().NewServiceClient("/bench/set_bool", world.setBool);
  // Untimed warm-up of both.
  if (AgentCalls(*ours, *world.setBool, kCalls / 10) <= 0 || RoscppCalls(*theirs, "/bench/set_bool", kCalls / 10) <= 0) {
    state.SkipWithError("a warm-up call failed");
    return;
  }
  const auto [oursRate, theirsRate] = Turns(
      state, [&] { return AgentCalls(*ours, *world.setBool, kCalls); },
      [&] { return RoscppCalls(*theirs, "/bench/set_bool", kCalls); });
  if (oursRate <= 0 || theirsRate <= 0) {
    state.SkipWithError("a call failed");
    return;
  }
  state.counters["agent_calls_per_s"] = oursRate;
  state.counters["roscpp_calls_per_s"] = theirsRate;
  state.counters["service_call_rate_ratio"] = theirsRate / oursRate;
}
BENCHMARK(BM_RosServiceClientBesideRoscpp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RosServiceServerBesideRoscpp(benchmark::State& state) {
  World world;
  if (!world.ok() || world.setBool == nullptr) {
    state.SkipWithError("no ROS master, node or std_srvs/SetBool");
    return;
  }
  std::shared_ptr<ros::ServiceServer> server =
      world.node().NewServiceServer("/bench/agent_set_bool", world.setBool, [](ros::Service& call) -> Status {
        auto& res = static_cast<ros::DynamicMessage&>(call.ResMessage());
        res.Data()["success"] = true;
        res.Data()["message"] = std::string("on");
        return Ok();
      });
  auto theirs = world.Peer({"serve", "/bench/roscpp_set_bool"});
  auto client = world.Peer({"call"});
  if (server == nullptr || theirs == nullptr || client == nullptr) {
    state.SkipWithError("a server or the roscpp client did not start");
    return;
  }
  if (RoscppCalls(*client, "/bench/agent_set_bool", kCalls / 10) <= 0 ||
      RoscppCalls(*client, "/bench/roscpp_set_bool", kCalls / 10) <= 0) {
    state.SkipWithError("a warm-up call failed");
    return;
  }
  const auto [oursRate, theirsRate] = Turns(
      state, [&] { return RoscppCalls(*client, "/bench/agent_set_bool", kCalls); },
      [&] { return RoscppCalls(*client, "/bench/roscpp_set_bool", kCalls); });
  if (oursRate <= 0 || theirsRate <= 0) {
    state.SkipWithError("a call failed");
    return;
  }
  state.counters["agent_server_calls_per_s"] = oursRate;
  state.counters["roscpp_server_calls_per_s"] = theirsRate;
  state.counters["service_server_rate_ratio"] = theirsRate / oursRate;
}
BENCHMARK(BM_RosServiceServerBesideRoscpp)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
