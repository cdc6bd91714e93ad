// The Spot JSON form beside protobuf's own JSON printer, on the two largest
// messages the Spot clients answer and publish: a 2,000-waypoint GraphNav
// graph and a mission state of about 2 MB. Both encoders run alternately in
// one run over the same message; the counters give each one's mean time,
// the ratio (Spot form / protobuf's) and the sizes of both texts.

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/mission/mission.pb.h"
#include "internal/spot/common/spot_json.h"

namespace {

// Builds a chain: each waypoint after the first gets an edge from its predecessor, and each gets
// an anchor with the same pose, so 2,000 waypoints give 1,999 edges and 2,000 anchors.
bosdyn::api::graph_nav::Graph MakeGraph(int waypoints) {
  bosdyn::api::graph_nav::Graph graph;
  for (int i = 0; i < waypoints; ++i) {
    auto* w = graph.add_waypoints();
    w->set_id(fmt::format("waypoint-{:06d}-aaaa-bbbb", i));
    w->set_snapshot_id(fmt::format("snapshot-{:06d}", i));
    auto* pose = w->mutable_waypoint_tform_ko();
    pose->mutable_position()->set_x(i * 0.37);
    pose->mutable_position()->set_y(-i * 0.11);
    pose->mutable_position()->set_z(0.02);
    // With w below this is a unit quaternion, a 45 degree turn about z: sin and cos of 22.5
    // degrees. Their long fractions make both printers format full doubles.
    pose->mutable_rotation()->set_z(0.3826834323650898);
    pose->mutable_rotation()->set_w(0.9238795325112867);
    w->mutable_annotations()->set_name(fmt::format("wp {}", i));
    w->mutable_annotations()->mutable_creation_time()->set_seconds(1700000000 + i);
    if (i > 0) {
      auto* e = graph.add_edges();
      e->mutable_id()->set_from_waypoint(graph.waypoints(i - 1).id());
      e->mutable_id()->set_to_waypoint(w->id());
      e->mutable_annotations()->set_path_following_mode(bosdyn::api::graph_nav::Edge::Annotations::PATH_MODE_DEFAULT);
    }
    auto* anchor = graph.mutable_anchoring()->add_anchors();
    anchor->set_id(w->id());
    *anchor->mutable_seed_tform_waypoint() = *pose;
  }
  return graph;
}

// Grows the history tick by tick until the binary size reaches the wanted bytes, so the result
// overshoots by less than one tick's entries. The limit is on the wire size, not on the JSON text.
bosdyn::api::mission::GetStateResponse MakeState(std::size_t bytes) {
  bosdyn::api::mission::GetStateResponse response;
  auto* state = response.mutable_state();
  state->set_status(bosdyn::api::mission::State::STATUS_RUNNING);
  state->set_tick_counter(123456789);
  // ByteSizeLong walks the whole message again before each tick, so building slows as the state
  // grows; this happens before any timing.
  for (int tick = 0; response.ByteSizeLong() < bytes; ++tick) {
    auto* at = state->add_history();
    for (int n = 0; n < 20; ++n) {
      auto* node = at->add_node_states();
      // Ids stay distinct across ticks because n is below 100: tick 3 uses 300 to 319.
      node->set_id(tick * 100 + n);
      node->set_result(bosdyn::api::mission::RESULT_RUNNING);
      // Nodes 0, 5, 10 and 15 of each tick carry the text, four in twenty.
      node->set_error(n % 5 == 0 ? "waiting for the dock to answer" : "");
    }
    if (tick % 10 == 0) {
      auto* q = state->add_answered_questions();
      q->mutable_question()->set_id(tick);
      q->mutable_question()->set_text("Continue the mission?");
      q->set_accepted_answer_code(1);
    }
  }
  return response;
}

template <class M>
void Compare(benchmark::State& state, const M& message) {
  using Clock = std::chrono::steady_clock;
  double spot_us = 0;
  double proto_us = 0;
  std::size_t spot_bytes = 0;
  std::size_t proto_bytes = 0;
  google::protobuf::util::JsonPrintOptions options;
  // Keeps the field names as the .proto files spell them; the printer would otherwise turn them
  // into lowerCamelCase.
  options.preserve_proto_field_names = true;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto spot = tarvo::spot::MarshalJSON(message);
    // t1 ends the first span and starts the second. Both texts are freed after t2, so their
    // release is in neither time.
    const auto t1 = Clock::now();
    std::string proto;
    auto status = google::protobuf::util::MessageToJsonString(message, &proto, options);
    const auto t2 = Clock::now();
    if (!spot || !status.ok()) {
      state.SkipWithError("encoding failed");
      return;
    }
    benchmark::DoNotOptimize(spot->data());
    benchmark::DoNotOptimize(proto.data());
    // Overwritten rather than summed, as the message does not change between iterations; hence the
    // sizes below are not divided by n.
    spot_bytes = spot->size();
    proto_bytes = proto.size();
    spot_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    proto_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(message.ByteSizeLong());
  state.counters["spot_us"] = spot_us / n;
  state.counters["protobuf_us"] = proto_us / n;
  state.counters["ratio"] = proto_us > 0 ? spot_us / proto_us : 0;
  state.counters["spot_json_bytes"] = static_cast<double>(spot_bytes);
  state.counters["protobuf_json_bytes"] = static_cast<double>(proto_bytes);
}

// The graph is built before the timing loop starts, on every call the library makes of this
// function.
void BM_SpotJSONVsProtobufJSON_Graph2000(benchmark::State& state) { Compare(state, MakeGraph(2000)); }
void BM_SpotJSONVsProtobufJSON_MissionState2MB(benchmark::State& state) {
  Compare(state, MakeState(2 * 1024 * 1024));
}

// The library's own time per iteration covers both encoders together; only the counters separate
// them.
BENCHMARK(BM_SpotJSONVsProtobufJSON_Graph2000)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SpotJSONVsProtobufJSON_MissionState2MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
