// The robot's value form (the JSON a subscriber of "state/state" receives)
// beside protobuf's own JSON printer, on one state event of 12 joints, a pose
// and an inspection payload state. Both encoders run alternately in one run
// over the same message; the counters give each one's mean time, the ratio
// (value form / protobuf's) and the sizes of both texts.

#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <memory>
#include <string>

#include "anymal_api_proto/subscription.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/message-types/proto-fields/proto_fields.h"

namespace {

namespace ap = anymal_api_proto;

// Builds the one message that both encoders print. It is made before the loop, so filling it is
// not part of either time.
std::shared_ptr<ap::AnymalStateEvent> MakeStateEvent() {
  auto event = std::make_shared<ap::AnymalStateEvent>();
  event->mutable_timestamp()->set_value(1'766'000'000'123'456'789);
  event->set_state_estimator_state(ap::SES_OK);
  auto* pose = event->mutable_pose();
  pose->mutable_timestamp()->set_value(1'766'000'000'120'000'000);
  pose->mutable_pose()->set_frame_id("odom");
  auto* position = pose->mutable_pose()->mutable_value()->mutable_position();
  // The position and orientation are set in their double and their float fields alike, so both
  // encoders have to print both sets of numbers.
  position->set_x_double(12.345678);
  position->set_y_double(-3.21);
  position->set_z_double(0.48);
  position->set_x(12.345678f);
  position->set_y(-3.21f);
  position->set_z(0.48f);
  auto* orientation = pose->mutable_pose()->mutable_value()->mutable_orientation();
  orientation->set_qz_double(0.3826834323650898);
  orientation->set_qw_double(0.9238795325112867);
  orientation->set_qz(0.38268343f);
  orientation->set_qw(0.9238795f);
  const char* legs[] = {"LF", "RF", "LH", "RH"};
  const char* joints[] = {"HAA", "HFE", "KFE"};
  int n = 0;
  for (const char* leg : legs) {
    // Yields twelve joints in the order LF_HAA, LF_HFE, LF_KFE, RF_HAA up to RH_KFE. n runs from 0
    // to 11 across both loops, giving timestamps one nanosecond apart and positions from -0.55 to
    // about 0.55.
    for (const char* joint : joints) {
      auto* j = event->add_joints();
      j->mutable_timestamp()->set_value(1'766'000'000'123'000'000 + n);
      j->set_name(std::string(leg) + "_" + joint);
      j->set_position(0.1f * static_cast<float>(n) - 0.55f);
      ++n;
    }
  }
  event->mutable_metadata()->set_robot_name("anymal-d-042");
  auto* inspection = event->add_payload_states()->mutable_inspection();
  inspection->mutable_light()->set_intensity(0.75f);
  inspection->mutable_zoom_camera()->set_zoom_level(4.0f);
  inspection->mutable_pan_tilt()->mutable_pan()->set_position(-0.3f);
  inspection->mutable_pan_tilt()->mutable_tilt()->set_position(0.12f);
  return event;
}

void BM_AnymalValueFormVsProtobufJSON_StateEvent(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<ap::AnymalStateEvent> event = MakeStateEvent();
  google::protobuf::util::JsonPrintOptions options;
  // Without this the printer would turn names such as frame_id into frameId, and the two texts
  // would differ in their keys as well as in their form.
  options.preserve_proto_field_names = true;
  double value_form_us = 0;
  double proto_us = 0;
  std::size_t value_form_bytes = 0;
  std::size_t proto_bytes = 0;
  for (auto _ : state) {
    // As published: a fresh payload per message, encoded once for JSON.
    const auto t0 = Clock::now();
    // Wrapping the event is timed together with the encoding. The payload holds the shared event,
    // which is not rebuilt between iterations.
    auto payload = tarvo::types::NewValuePayload(tarvo::protofields::NewProtoPayload(event));
    auto value_form = payload->Bytes(tarvo::types::JSONPayloadCodec);
    const auto t1 = Clock::now();
    // A new string each time, so protobuf's side also pays for growing its output. t1 ends the
    // first span and starts the second.
    std::string proto;
    const auto status = google::protobuf::util::MessageToJsonString(*event, &proto, options);
    const auto t2 = Clock::now();
    // Checked after t2, so that the checks fall outside both spans. Returning here leaves the
    // counters unset instead of reporting means over a partial run.
    if (!value_form || !status.ok()) {
      state.SkipWithError("encoding failed");
      return;
    }
    benchmark::DoNotOptimize(value_form->data());
    benchmark::DoNotOptimize(proto.data());
    // Overwritten in each iteration; the counters report the sizes from the last one.
    value_form_bytes = value_form->size();
    proto_bytes = proto.size();
    value_form_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    proto_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["value_form_us"] = value_form_us / n;
  state.counters["protobuf_json_us"] = proto_us / n;
  // Above 1 the value form is the slower one: 30 µs against 20 µs gives 1.5. The test avoids a
  // division by zero.
  state.counters["anymal_value_form_to_protobuf_json_ratio"] = proto_us > 0 ? value_form_us / proto_us : 0;
  state.counters["value_form_bytes"] = static_cast<double>(value_form_bytes);
  state.counters["protobuf_json_bytes"] = static_cast<double>(proto_bytes);
}

BENCHMARK(BM_AnymalValueFormVsProtobufJSON_StateEvent)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
