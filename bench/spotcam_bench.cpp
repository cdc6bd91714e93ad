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
#include "bench/spotcam_session.h"
#include "bosdyn/api/spot_cam/health.grpc.pb.h"
#include "corelib/core/context.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"

namespace {

using tarvo::Context;

void BM_SpotcamGetTemperatureServiceVsBareRpc(benchmark::State& state) {
  // The client dials its ten connections at the one authority; the bare
  // calls use the one it dials seventh, its health service's.
  tarvo::bench::SpotcamSession session;
  session.Connect({});
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const auto& client = session.client;

  // The agent's side: registry, inward router and a component offering the
  // client's services.
  tarvo::bench::RoutedServices agent;
  tarvo::spot::ServicesOnlyFace face("spot", agent.Add());
  client->OfferServices(face);
  agent.Offer();

  std::int64_t calls = 0;
  const auto routed = [&] {
    return agent.Call("spotcam/health/getTemperature", "tx-" + std::to_string(calls),
                      [](const tarvo::types::CallableResponse& answer) {
                        return answer.Status == tarvo::types::CallableStatusSuccess && !answer.Payload.empty();
                      });
  };
  const auto stub = bosdyn::api::spot_cam::HealthService::NewStub(session.channels[6]);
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
