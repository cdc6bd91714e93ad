// The command client's share of picking up an object in an image:
// PickUpObjectInImage (the lease, a fresh image through the image client, the
// pixel and the request built from it, the ManipulationApi call and the
// feedback poll) beside the bare stub calls it stands for, GetImage,
// ManipulationApi and one ManipulationApiFeedback carrying the same requests,
// on the same channels to the robot double (TLS, the login's bearer token),
// which answers at once and reports the grasp done at the first feedback.
// Measured alternately in one run.
//
// The client's first feedback request comes one poll period (1 s) after the
// command, by design, so each pick-up takes at least 1 s: the counters give
// the operations per second of both, their time ratio, and the ratio with
// that fixed wait taken off the client's time (what the agent adds besides).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/beside_bare.h"
#include "bosdyn/api/image.grpc.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/manipulation_api.grpc.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "bench/spot_session.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_manipulation.h"
#include "testing/spot/robot_double_perception.h"

namespace {

using tarvo::testing::RobotDouble;

void BM_SpotPickUpObjectInImageVsBareCalls(benchmark::State& state) {
  namespace spot = tarvo::spot;
  const auto background = tarvo::Context::Background();
  const auto nop = tarvo::logging::Nop();
  tarvo::bench::SpotSession session;
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  RobotDouble& robot = *session.robot;
  const auto manipulation = tarvo::testing::ManipulationModel::Install(robot);
  tarvo::testing::RobotPerception perception(robot);
  bosdyn::api::ImageSource camera = tarvo::testing::VisualSource("camera1", false);
  camera.mutable_pinhole();
  perception.ImageServices({{"image", std::string(tarvo::spotapi::kImageAuthority), {camera}}});
  const auto& dial = session.dial;
  const auto& redial = session.redial;
  const auto& lease = session.lease;
  auto directory = spot::NewDirectoryClient(nullptr, dial, nop);
  if (!directory) {
    state.SkipWithError("directory client not made");
    return;
  }
  (*directory)->SetRedialClient(redial);
  auto images = spot::NewImageClient(directory->get(), dial, nop);
  if (!images) {
    state.SkipWithError(images.error().what().c_str());
    return;
  }
  (*images)->SetRedialClient(redial);
  auto client = spot::NewCommandClient(session.time.get(), lease.get(), images->get(), dial, nop);
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRedialClient(redial);

  auto image_channel = session.auth->Dial(tarvo::spotapi::kImageAuthority);
  auto manipulation_channel = session.auth->Dial(tarvo::spotapi::AuthorityOf("bosdyn.api.ManipulationApiService"));
  if (!image_channel || !manipulation_channel) {
    state.SkipWithError("dial failed");
    return;
  }
  const auto image_stub = bosdyn::api::ImageService::NewStub(*image_channel);
  const auto manipulation_stub = bosdyn::api::ManipulationApiService::NewStub(*manipulation_channel);

  const auto pick_up = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto done = (*client)->PickUpObjectInImage(background, 0.5, 0.25, "camera1");
    const auto took = std::chrono::steady_clock::now() - start;
    if (!done) {
      state.SkipWithError(done.error().what().c_str());
    }
    return std::chrono::duration<double>(took).count();
  };
  // The same three requests, one after the other, as the client sends them.
  const auto bare = [&] {
    bosdyn::api::GetImageRequest image_request;
    *image_request.mutable_header() = spot::MakeHeader();
    auto* asked = image_request.add_image_requests();
    asked->set_image_source_name("camera1");
    asked->set_quality_percent(spot::kImageQualityPercent);
    asked->set_image_format(bosdyn::api::Image::FORMAT_JPEG);
    auto held = lease->GetLease();
    if (!held) {
      state.SkipWithError(held.error().what().c_str());
      return 0.0;
    }
    const auto start = std::chrono::steady_clock::now();
    grpc::ClientContext image_ctx;
    bosdyn::api::GetImageResponse image;
    if (!image_stub->GetImage(&image_ctx, image_request, &image).ok() || image.image_responses().empty()) {
      state.SkipWithError("bare GetImage failed");
      return 0.0;
    }
    const auto& shot = image.image_responses(0);
    bosdyn::api::ManipulationApiRequest request;
    *request.mutable_header() = spot::MakeHeader();
    *request.mutable_lease() = *held;
    auto* pick = request.mutable_pick_object_in_image();
    pick->mutable_pixel_xy()->set_x(0.5 * shot.shot().image().cols());
    pick->mutable_pixel_xy()->set_y(0.25 * shot.shot().image().rows());
    *pick->mutable_transforms_snapshot_for_camera() = shot.shot().transforms_snapshot();
    pick->set_frame_name_image_sensor(shot.shot().frame_name_image_sensor());
    *pick->mutable_camera_model() = shot.source().pinhole();
    grpc::ClientContext command_ctx;
    bosdyn::api::ManipulationApiResponse response;
    if (!manipulation_stub->ManipulationApi(&command_ctx, request, &response).ok()) {
      state.SkipWithError("bare ManipulationApi failed");
      return 0.0;
    }
    bosdyn::api::ManipulationApiFeedbackRequest feedback_request;
    *feedback_request.mutable_header() = spot::MakeHeader();
    feedback_request.set_manipulation_cmd_id(response.manipulation_cmd_id());
    grpc::ClientContext feedback_ctx;
    bosdyn::api::ManipulationApiFeedbackResponse feedback;
    if (!manipulation_stub->ManipulationApiFeedback(&feedback_ctx, feedback_request, &feedback).ok()) {
      state.SkipWithError("bare ManipulationApiFeedback failed");
    }
    const auto took = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double>(took).count();
  };
  // The connections up before timing.
  pick_up();
  bare();

  const auto sums = tarvo::bench::SumBesideBare(state, pick_up, bare);
  const double poll_s = std::chrono::duration<double>(spot::kCommandFeedbackPollPeriod).count();
  tarvo::bench::ReportRatesBesideBare(state, sums, "pick_up_per_s", "bare_calls_per_s", "pick_up_to_bare_time_ratio");
  state.counters["without_poll_wait_ratio"] =
      sums.bare > 0 ? (sums.through - sums.iterations * poll_s) / sums.bare : 0;
}
BENCHMARK(BM_SpotPickUpObjectInImageVsBareCalls)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
