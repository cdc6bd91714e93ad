// ROS topics over TCPROS, the agent's node beside roscpp in the same run,
// under one Debian rosmaster on loopback:
//   - the subscriber: one roscpp publisher (tarvo_roscpp_topic_peer)
//     sends N messages back to back to the agent's subscriber and to a
//     roscpp subscriber at once; each side's rate is the messages its
//     callback got over the time from its first to its last
//     (agent_msgs_per_s, roscpp_msgs_per_s, subscriber_rate_ratio = roscpp /
//     agent; the agent's subscriber keeps only the newest message, so a
//     slower callback side loses messages instead of queueing them);
//   - the publisher: the agent's publisher and a roscpp publisher each
//     send N messages back to back to the same four roscpp listeners,
//     taking turns at going first; the rate is the listeners' mean
//     (agent_msgs_per_s, roscpp_msgs_per_s, publisher_rate_ratio = roscpp /
//     agent).
// Both sides are warmed up untimed first. Needs Debian's ros-core and the
// std_msgs and sensor_msgs definitions (scripts/install-deps).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/process/process.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/node.h"
#include "roswire/ros/shared_context.h"
#include "bench/ros_bench_util.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using bench::Child;
using bench::Now;

// The ROS world of one run, with roscpp's topic peer.
class World : public bench::RosWorld {
 public:
  World() : RosWorld("agent_bench") {}
  std::unique_ptr<Child> Peer(std::vector<std::string> args) {
    return RosWorld::Peer(TARVO_ROSCPP_TOPIC_PEER, std::move(args));
  }
};

struct Count {
  std::int64_t n = 0, first = 0, last = 0;
  double Rate() const { return n > 1 && last > first ? (n - 1) / ((last - first) / 1e9) : 0; }
};

// What a roscpp listener counted per topic since its last report.
std::map<std::string, Count> Report(Child& listener) {
  listener.Say("report");
  std::map<std::string, Count> counts;
  for (std::string line = listener.Line(); line != "end" && !line.empty(); line = listener.Line()) {
    std::istringstream words(line);
    std::string word, topic;
    Count c;
    words >> word >> topic >> c.n >> c.first >> c.last;
    counts[topic] = c;
  }
  return counts;
}

// The agent's callback counts.
struct AgentCount {
  std::mutex mu;
  Count c;
  ros::MessageCallback Callback() {
    return std::function<void()>([this] {
      const std::int64_t now = Now();
      std::lock_guard lock(mu);
      if (c.n++ == 0) {
        c.first = now;
      }
      c.last = now;
    });
  }
  Count Take() {
    std::lock_guard lock(mu);
    return std::exchange(c, Count{});
  }
  // Waits until nothing has come for 500 ms (60 s at most).
  void Settle() {
    for (int i = 0; i < 600; ++i) {
      std::this_thread::sleep_for(100ms);
      std::lock_guard lock(mu);
      if (c.n > 0 && Now() - c.last > 500'000'000) {
        return;
      }
    }
  }
};

struct Kind {
  const char* name;  // the peer's KIND
  const char* type;  // the ROS type
  const char* peerType;
  int count;
};
constexpr Kind kKinds[] = {{"string1k", "std_msgs/String", "string", 5000},
                           {"string1m", "std_msgs/String", "string", 200},
                           {"cloud", "sensor_msgs/PointCloud2", "cloud", 200}};

void BM_RosSubscriberBesideRoscpp(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  state.SetLabel(kind.name);
  World world;
  if (!world.ok()) {
    state.SkipWithError("no ROS master or node");
    return;
  }
  const std::string topic = std::string("/bench_sub_") + kind.name;
  AgentCount agent;
  if (!world.node().NewSubscriber(topic, world.Type(kind.type), agent.Callback())) {
    state.SkipWithError("the agent could not subscribe");
    return;
  }
  auto theirs = world.Peer({"subscribe", kind.peerType, topic});
  auto publisher = world.Peer({"publish", topic, kind.name, "2"});
  if (theirs == nullptr || publisher == nullptr) {
    state.SkipWithError("the roscpp peers did not start");
    return;
  }
  // Untimed warm-up.
  publisher->Say("go " + std::to_string(kind.count / 10 + 1));
  (void)publisher->Line();
  agent.Settle();
  (void)agent.Take();
  (void)Report(*theirs);
  Count ours;
  Count roscpp;
  for (auto _ : state) {
    publisher->Say("go " + std::to_string(kind.count));
    (void)publisher->Line();
    agent.Settle();
    ours = agent.Take();
    roscpp = Report(*theirs)[topic];
  }
  if (ours.Rate() <= 0 || roscpp.Rate() <= 0) {
    state.SkipWithError("a subscriber got nothing");
    return;
  }
  state.counters["agent_msgs_per_s"] = ours.Rate();
  state.counters["roscpp_msgs_per_s"] = roscpp.Rate();
  state.counters["agent_delivered"] = static_cast<double>(ours.n);
  state.counters["roscpp_delivered"] = static_cast<double>(roscpp.n);
  state.counters["subscriber_rate_ratio"] = roscpp.Rate() / ours.Rate();
}
BENCHMARK(BM_RosSubscriberBesideRoscpp)->DenseRange(0, 2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RosPublisherBesideRoscpp(benchmark::State& state) {
  const Kind& kind = kKinds[state.range(0)];
  state.SetLabel(kind.name);
  World world;
  if (!world.ok()) {
    state.SkipWithError("no ROS master or node");
    return;
  }
  const std::string ours_topic = std::string("/bench_pub_agent_") + kind.name;
  const std::string theirs_topic = std::string("/bench_pub_roscpp_") + kind.name;
  auto pub = world.node().NewPublisher(ours_topic, world.Type(kind.type));
  if (!pub) {
    state.SkipWithError("the agent could not publish");
    return;
  }
  std::vector<std::unique_ptr<Child>> listeners;
  for (int i = 0; i < 4; ++i) {
    listeners.push_back(world.Peer({"subscribe", kind.peerType, ours_topic, theirs_topic}));
  }
  auto roscpp = world.Peer({"publish", theirs_topic, kind.name, "4"});
  bool started = roscpp != nullptr;
  for (const auto& l : listeners) {
    started = started && l != nullptr;
  }
  if (!started) {
    state.SkipWithError("the roscpp peers did not start");
    return;
  }
  for (int i = 0; i < 600 && (*pub)->GetNumSubscribers() < 4; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The agent's message, the same size as roscpp's.
  auto message = world.Type(kind.type)->NewDynamicMessage();
  if (std::string(kind.type) == "std_msgs/String") {
    message->Data()["data"] = std::string(std::string(kind.name) == "string1m" ? 1024 * 1024 : 1024, 'x');
  } else {
    std::string data(640 * 480 * 16, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
      data[i] = static_cast<char>(i * 37);
    }
    (void)message->UnmarshalJSON(R"({"height":480,"width":640,"point_step":16,"row_step":10240,"is_dense":true,)"
                                 R"("fields":[{"name":"x","offset":0,"datatype":7,"count":1},)"
                                 R"({"name":"y","offset":4,"datatype":7,"count":1},)"
                                 R"({"name":"z","offset":8,"datatype":7,"count":1},)"
                                 R"({"name":"rgb","offset":12,"datatype":6,"count":1}]})");
    message->Data()["data"] = std::vector<std::uint8_t>(data.begin(), data.end());
  }
  const auto ours = [&](int n) {
    for (int i = 0; i < n; ++i) {
      (*pub)->Publish(*message);
    }
  };
  const auto theirs = [&](int n) {
    roscpp->Say("go " + std::to_string(n));
    (void)roscpp->Line();
  };
  // The listeners' mean rate of a topic, once nothing more has come to any
  // of them for half a second (60 s at most).
  const auto heard = [&](const std::string& topic) {
    std::vector<Count> merged(listeners.size());
    for (int i = 0; i < 120; ++i) {
      std::this_thread::sleep_for(500ms);
      bool quiet = true;
      for (std::size_t k = 0; k < listeners.size(); ++k) {
        const Count c = Report(*listeners[k])[topic];
        if (c.n == 0) {
          continue;
        }
        quiet = false;
        merged[k].first = merged[k].n == 0 ? c.first : merged[k].first;
        merged[k].n += c.n;
        merged[k].last = c.last;
      }
      if (quiet && merged[0].n > 0) {
        break;
      }
    }
    double sum = 0;
    for (const Count& c : merged) {
      sum += c.Rate();
    }
    return sum / static_cast<double>(merged.size());
  };
  // Untimed warm-up of both.
  ours(kind.count / 10 + 1);
  (void)heard(ours_topic);
  theirs(kind.count / 10 + 1);
  (void)heard(theirs_topic);
  double ours_rate = 0;
  double theirs_rate = 0;
  int turn = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round, ++turn) {
      const bool agent_first = turn % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == agent_first) {
          ours(kind.count);
          ours_rate += heard(ours_topic);
        } else {
          theirs(kind.count);
          theirs_rate += heard(theirs_topic);
        }
      }
    }
  }
  if (ours_rate <= 0 || theirs_rate <= 0) {
    state.SkipWithError("the listeners got nothing");
    return;
  }
  state.counters["agent_msgs_per_s"] = ours_rate / turn;
  state.counters["roscpp_msgs_per_s"] = theirs_rate / turn;
  state.counters["publisher_rate_ratio"] = theirs_rate / ours_rate;
}
BENCHMARK(BM_RosPublisherBesideRoscpp)->DenseRange(0, 2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
