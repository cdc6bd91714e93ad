// What the payload client's service frame adds to a listing: the service
// "payload/listAttachedPayloads" routed by the inward service router to a
// component offering the client's services, through the call helper to the
// robot double's register and back as a JSON array in the Spot JSON form,
// beside a bare ListPayloads RPC on the same channel, measured alternately in
// one run (TLS on loopback, a register of four payloads of which two are
// attached). The counters give the calls per second of both and the ratio of
// their times.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/beside_bare.h"
#include "bench/spot_session.h"
#include "bosdyn/api/payload.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/common/common.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_payload.h"

namespace {

using tarvo::Context;

bosdyn::api::Payload PayloadOf(const std::string& name, bool attached) {
  bosdyn::api::Payload payload;
  payload.set_guid("guid-" + name);
  payload.set_name(name);
  payload.set_description("a payload of the benchmark");
  payload.set_is_authorized(true);
  payload.set_is_enabled(attached);
  payload.mutable_version()->set_major_version(3);
  payload.mutable_body_tform_payload()->mutable_position()->set_x(0.2);
  payload.mutable_body_tform_payload()->mutable_rotation()->set_w(1);
  return payload;
}

void BM_SpotListAttachedPayloadsServiceVsBareRpc(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  auto model = tarvo::testing::PayloadModel::Install(**robot);
  model->SetPayloads(
      {PayloadOf("Spot CAM+IR", true), PayloadOf("radio", false), PayloadOf("arm", true), PayloadOf("lidar", false)});

  auto auth = tarvo::bench::LogIn(state, **robot);
  if (!auth) {
    return;
  }
  // The client dials the payload service first, then the registration
  // service; the bare calls use the first connection.
  std::vector<tarvo::spot::Channel> channels;
  auto client = tarvo::spot::NewPayloadClient(
      [&](std::string_view authority) -> tarvo::Result<tarvo::spot::Channel> {
        auto channel = (*auth)->Dial(authority);
        if (channel) {
          channels.push_back(*channel);
        }
        return channel;
      },
      tarvo::logging::Nop());
  if (!client || channels.size() != 2) {
    state.SkipWithError("the client was not built");
    return;
  }
  (*client)->SetRedialClient(tarvo::spot::NewRedialClient([] {}, tarvo::logging::Nop()));

  // The agent's side: registry, inward router and a component offering the
  // client's services.
  tarvo::bench::RoutedServices agent;
  tarvo::spot::ServicesOnlyFace face("spot", agent.Add());
  (*client)->OfferServices(face);
  agent.Offer();

  std::int64_t calls = 0;
  const auto routed = [&] {
    return agent.Call("payload/listAttachedPayloads", "tx-" + std::to_string(calls),
                      [](const tarvo::types::CallableResponse& answer) {
                        return answer.Status == tarvo::types::CallableStatusSuccess && answer.Payload.starts_with("[{");
                      });
  };
  const auto stub = bosdyn::api::PayloadService::NewStub(channels[0]);
  bosdyn::api::ListPayloadsRequest bare_request;
  *bare_request.mutable_header() = tarvo::spot::MakeHeader();
  const auto bare = [&] {
    grpc::ClientContext call;
    bosdyn::api::ListPayloadsResponse response;
    return stub->ListPayloads(&call, bare_request, &response).ok() && response.payloads_size() == 4;
  };
  // The connections up before timing.
  if (!routed() || !bare()) {
    state.SkipWithError("a first call failed");
    return;
  }

  tarvo::bench::TimeServiceBesideBare(state, 100, calls, routed, bare);
}
BENCHMARK(BM_SpotListAttachedPayloadsServiceVsBareRpc)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
