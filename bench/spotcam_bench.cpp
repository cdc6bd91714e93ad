// What the camera payload's service frame adds to a call: the service
// "spotcam/health/getTemperature" routed by the inward service router to a
// component offering the client's services, through the client's call frame
// to the robot double and back as Spot JSON, beside a bare GetTemperature RPC
// on the same channel, measured alternately in one run (TLS on loopback, the
// double's scripted temperatures). The counters give the calls per second of
// both and the ratio of their times.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/beside_bare.h"
#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/spot_cam/health.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_spotcam.h"

namespace {

using tarvo::Context;
using tarvo::testing::RobotDouble;

void BM_SpotcamGetTemperatureServiceVsBareRpc(benchmark::State& state) {
  auto robot = RobotDouble::Start();
  if (!robot) {
    state.SkipWithError(robot.error().what().c_str());
    return;
  }
  (void)(*robot)->AnswerLogin();
  tarvo::testing::RobotSpotCam cam(**robot);
  cam.Defaults();

  auto auth = tarvo::spot::NewAuthClient((*robot)->address(), tarvo::logging::Nop(), (*robot)->root_pem());
  if (!auth || !(*auth)->Authenticate(Context::Background(), "user", "password")) {
    state.SkipWithError("login failed");
    return;
  }
  // The client dials its ten connections at the one authority; the bare
  // calls use the one it dials seventh, its health service's.
  std::vector<tarvo::spot::Channel> channels;
  tarvo::spot::SpotcamClientSettings settings;
  settings.log = tarvo::logging::Nop();
  settings.dial = [&](std::string_view authority) -> tarvo::Result<tarvo::spot::Channel> {
    auto channel = (*auth)->Dial(authority);
    if (channel) {
      channels.push_back(*channel);
    }
    return channel;
  };
  auto client = tarvo::spot::NewSpotcamClient(Context::Background(), settings);
  if (!client || channels.size() != 10) {
    state.SkipWithError("the client was not built");
    return;
  }
  (*client)->SetRedialClient(tarvo::spot::NewRedialClient([] {}, tarvo::logging::Nop()));

  // The agent's side: registry, inward router and a component offering the
  // client's services.
  tarvo::bench::RoutedServices agent;
  (*client)->BootstrapSpotcamServiceDefinitions([] { return tarvo::spot::ComponentUID{"bench", "spot"}; }, agent.Add());
  agent.Offer();

  std::int64_t calls = 0;
  const auto routed = [&] {
    return agent.Call("spotcam/health/getTemperature", "tx-" + std::to_string(calls),
                      [](const tarvo::types::CallableResponse& answer) {
                        return answer.Status == tarvo::types::CallableStatusSuccess && !answer.Payload.empty();
                      });
  };
  const auto stub = bosdyn::api::spot_cam::HealthService::NewStub(channels[6]);
  bosdyn::api::spot_cam::GetTemperatureRequest bare_request;
  *bare_request.mutable_header() = tarvo::spot::MakeHeader();
  const auto bare = [&] {
    grpc::ClientContext call;
    bosdyn::api::spot_cam::GetTemperatureResponse response;
    return stub->GetTemperature(&call, bare_request, &response).ok() && response.temps_size() == 2;
  };
  // The connections up before timing.
  if (!routed() || !bare()) {
    state.SkipWithError("a first call failed");
    return;
  }

  tarvo::bench::TimeServiceBesideBare(state, 100, calls, routed, bare);
}
BENCHMARK(BM_SpotcamGetTemperatureServiceVsBareRpc)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
