// The run-time message types' wire and JSON forms beside their baselines:
// decoding and writing again a 640×480 PointCloud2 and a 50-joint
// JointState through the agent's types, beside roscpp deserialising and
// serialising its compiled types, in the same run; and the JSON text of the
// point cloud beside a bare base64 encode of its data, which is most of
// that text. Both sides are warmed up untimed and take turns at going first.

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "bench/roscpp_messages.h"
#include "bench/ros_packages.h"
#include "corelib/strings/strings.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/shared_context.h"
#include "roswire/ros/wire.h"
#include "testing/support/temp_dir.h"

namespace {

using namespace tarvo;
namespace rc = bench::roscpp_messages;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The agent's side: decode into a new message of the type, write it again.
bool AgentRoundTrip(const ros::DynamicMessageType& type, const std::string& body, std::string& out) {
  auto m = std::make_shared<ros::DynamicMessage>(type);
  ros::ByteReader reader(body);
  if (!m->Deserialize(reader)) {
    return false;
  }
  out.clear();
  return m->Serialize(out).has_value();
}

// Times ours and theirs in turns, each going first every other round, and
// reports both and the ratio under the given counter names.
void Alternate(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& theirs,
               const char* ours_name, const char* theirs_name, const char* ratio_name) {
  if (!ours() || !theirs()) {  // warm-up, untimed
    state.SkipWithError("a side failed");
    return;
  }
  double ours_s = 0;
  double theirs_s = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      for (int side = 0; side < 2; ++side) {
        const auto start = std::chrono::steady_clock::now();
        if ((turn == 0) == (side == 0)) {
          benchmark::DoNotOptimize(ours());
          ours_s += SecondsSince(start);
        } else {
          benchmark::DoNotOptimize(theirs());
          theirs_s += SecondsSince(start);
        }
      }
      ++rounds;
    }
  }
  state.counters[ours_name] = ours_s * 1e3 / rounds;
  state.counters[theirs_name] = theirs_s * 1e3 / rounds;
  state.counters[ratio_name] = theirs_s > 0 ? ours_s / theirs_s : 0;
}

// Debian's packages under a fresh shared context for one benchmark.
class Packages {
 public:
  Packages() : ok_(bench::CopyRosPackages(dir_ / "share")) { ros::SetRosPkgPath(dir_ / "share"); }
  ~Packages() { ros::SetRosPkgPath(""); }
  Packages(const Packages&) = delete;
  Packages& operator=(const Packages&) = delete;

  bool ok() const { return ok_; }

 private:
  testing::TempDir dir_;
  bool ok_;
};

void RoundTripBesideRoscpp(benchmark::State& state, const char* type_name, const std::string& body,
                           bool (*roscpp)(const std::string&, std::string&)) {
  Packages packages;
  auto type = ros::NewDynamicMessageTypeLiteral(type_name);
  if (!packages.ok() || !type) {
    state.SkipWithError("Debian's ROS definition packages are missing (scripts/install-deps)");
    return;
  }
  std::string ours_out;
  std::string theirs_out;
  Alternate(
      state, [&] { return AgentRoundTrip(*type, body, ours_out); }, [&] { return roscpp(body, theirs_out); },
      "agent_ms", "roscpp_ms", "decode_to_roscpp_ratio");
  if (ours_out != body || theirs_out != body) {
    state.SkipWithError("a side did not write the body it read");
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void BM_RosPointCloud2BesideRoscpp(benchmark::State& state) {
  RoundTripBesideRoscpp(state, "sensor_msgs/PointCloud2", rc::PointCloudBody(640, 480), rc::PointCloudRoundTrip);
}
BENCHMARK(BM_RosPointCloud2BesideRoscpp)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RosJointStateBesideRoscpp(benchmark::State& state) {
  RoundTripBesideRoscpp(state, "sensor_msgs/JointState", rc::JointStateBody(50), rc::JointStateRoundTrip);
}
BENCHMARK(BM_RosJointStateBesideRoscpp)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RosPointCloud2JSONBesideBase64(benchmark::State& state) {
  Packages packages;
  auto type = ros::NewDynamicMessageTypeLiteral("sensor_msgs/PointCloud2");
  if (!packages.ok() || !type) {
    state.SkipWithError("Debian's ROS definition packages are missing (scripts/install-deps)");
    return;
  }
  const std::string body = rc::PointCloudBody(640, 480);
  auto cloud = std::make_shared<ros::DynamicMessage>(*type);
  ros::ByteReader reader(body);
  if (!cloud->Deserialize(reader)) {
    state.SkipWithError("the body does not decode");
    return;
  }
  const ros::Bytes& data = std::get<ros::Bytes>(cloud->Data().at("data"));
  const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
  Alternate(
      state, [&] { return cloud->MarshalJSON().has_value(); },
      [&] { return !strings::Base64Encode(raw).empty(); }, "json_ms", "base64_ms", "json_to_base64_ratio");
}
BENCHMARK(BM_RosPointCloud2JSONBesideBase64)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
