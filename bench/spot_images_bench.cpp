// What the image client adds to fetching images: one GetImages of eight
// sources of two image services (the grouping by service, the colour lookup,
// the service map's lock, a call per service through the call helper, the
// renaming of the answers) beside the bare GetImage calls that carry the same
// two requests on the same two channels, measured alternately in one run
// against the robot double (TLS on loopback, the double's scripted images).
// The counters give the images per second of both and the ratio of their
// times.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/spot_session.h"
#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/image.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_perception.h"

namespace {

void BM_SpotGetImagesVsBareGetImage(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }

  // Four sources on each service, two of them in colour.
  const std::vector<std::pair<std::string, std::string>> services = {
      {"image", std::string(tarvo::spotapi::kImageAuthority)},
      {"spot-cam-image", std::string(tarvo::spotapi::kSpotCamAuthority)}};
  std::vector<tarvo::testing::ScriptedImageService> scripted;
  std::vector<std::string> names;
  for (const auto& [service, authority] : services) {
    auto& s = scripted.emplace_back();
    s.name = service;
    s.authority = authority;
    for (int i = 0; i < 4; ++i) {
      const std::string source = "camera" + std::to_string(i);
      s.sources.push_back(tarvo::testing::VisualSource(source, i % 2 == 0));
      names.push_back(service == "image" ? source : service + "/" + source);
    }
  }
  tarvo::testing::RobotPerception perception(**robot);
  perception.ImageServices(scripted);

  auto auth = tarvo::bench::LogIn(state, **robot);
  if (!auth) {
    return;
  }
  // The channels the client dials, by authority, for the bare calls.
  std::map<std::string, tarvo::spot::Channel> channels;
  const tarvo::spot::DialFunc dial = [&](std::string_view authority) -> tarvo::Result<tarvo::spot::Channel> {
    auto channel = (*auth)->Dial(authority);
    if (channel) {
      channels[std::string(authority)] = *channel;
    }
    return channel;
  };
  const auto redial = tarvo::spot::NewRedialClient([] {}, tarvo::logging::Nop());
  auto directory = tarvo::spot::NewDirectoryClient(nullptr, dial, tarvo::logging::Nop());
  if (!directory) {
    state.SkipWithError(directory.error().what().c_str());
    return;
  }
  (*directory)->SetRedialClient(redial);
  auto client = tarvo::spot::NewImageClient(directory->get(), dial, tarvo::logging::Nop());
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRedialClient(redial);
  // A listing first, so colour is asked where offered.
  if (auto sources = (*client)->GetImageSources(tarvo::Context::Background()); !sources || sources->size() != 8) {
    state.SkipWithError("the listing did not give eight sources");
    return;
  }

  // The two requests GetImages sends, made once, on the same channels.
  struct Bare {
    std::unique_ptr<bosdyn::api::ImageService::Stub> stub;
    bosdyn::api::GetImageRequest request;
  };
  std::vector<Bare> bare_calls;
  for (const auto& [service, authority] : services) {
    Bare& bare = bare_calls.emplace_back();
    bare.stub = bosdyn::api::ImageService::NewStub(channels.at(authority));
    *bare.request.mutable_header() = tarvo::spot::MakeHeader();
    for (int i = 0; i < 4; ++i) {
      auto* image = bare.request.add_image_requests();
      image->set_image_source_name("camera" + std::to_string(i));
      image->set_quality_percent(tarvo::spot::kImageQualityPercent);
      image->set_image_format(bosdyn::api::Image::FORMAT_JPEG);
      if (i % 2 == 0) {
        image->set_pixel_format(bosdyn::api::Image::PIXEL_FORMAT_RGB_U8);
      }
    }
  }

  std::size_t client_images = 0;
  std::size_t bare_images = 0;
  const auto through_client = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto images = (*client)->GetImages(tarvo::Context::Background(), names);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!images) {
      state.SkipWithError(images.error().what().c_str());
    } else {
      client_images += images->size();
    }
    return std::chrono::duration<double>(took).count();
  };
  const auto bare = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (Bare& call : bare_calls) {
      grpc::ClientContext ctx;
      bosdyn::api::GetImageResponse response;
      const grpc::Status status = call.stub->GetImage(&ctx, call.request, &response);
      if (!status.ok()) {
        state.SkipWithError(status.error_message().c_str());
      }
      bare_images += static_cast<std::size_t>(response.image_responses_size());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The connections up before timing.
  through_client();
  bare();
  client_images = 0;
  bare_images = 0;

  double client_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    client_s += through_client();
    bare_s += bare();
  }
  state.counters["client_images_per_s"] = client_s > 0 ? static_cast<double>(client_images) / client_s : 0;
  state.counters["bare_images_per_s"] = bare_s > 0 ? static_cast<double>(bare_images) / bare_s : 0;
  state.counters["client_to_bare_time_ratio"] = bare_s > 0 ? client_s / bare_s : 0;
}
BENCHMARK(BM_SpotGetImagesVsBareGetImage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
