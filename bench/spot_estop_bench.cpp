// The safety path's share of a stop: the time from an "ESTOP" service call
// (the handler, the E-Stop client's locks, the level change and its
// check-in) until the robot double receives the cut, beside the time from a
// bare EstopCheckIn RPC at the cut level (a second endpoint's, on a stub
// dialled the same way: TLS, the login's bearer token) until the double
// receives it, measured alternately in one run. The counters give both
// means, their ratio, and the bare call's whole round trip. Between stops the
// cut is released through "estop/reset", untimed.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "bench/beside_bare.h"
#include "bench/spot_session.h"
#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/estop.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_estop.h"

namespace {

using namespace std::chrono_literals;
using tarvo::testing::EstopModel;
namespace api = bosdyn::api;

// Runs a service's handler to its end; false unless its last answer is a
// success.
bool CallService(const tarvo::types::CallableImp& imp) {
  auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
      nullptr, "{}", "tx", std::map<std::string, std::string>{}, tarvo::time::Now());
  auto queue = std::make_shared<tarvo::core::Channel<tarvo::types::CallableResponse>>();
  imp.Imp(tarvo::Context::Background(), request, queue);
  bool ok = false;
  while (auto response = queue->try_receive()) {
    ok = response->Status == tarvo::types::CallableStatusSuccess;
  }
  return ok;
}

void BM_EstopServiceVsBareCheckIn(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  auto model = EstopModel::Install(**robot);
  model->SetConfig({{"PDB_rooted", 9s, 13s}, {"bench", 9s, 13s}});
  const std::string other = model->RegisterOther("bench", "bench-endpoint");
  std::atomic<std::chrono::steady_clock::time_point> cut_at{};
  model->OnCut([&cut_at] { cut_at = std::chrono::steady_clock::now(); });

  auto auth = tarvo::bench::LogIn(state, **robot);
  if (!auth) {
    return;
  }
  const tarvo::spot::DialFunc dial = [a = auth->get()](std::string_view authority) { return a->Dial(authority); };
  auto [main_loop, end_main_loop] = tarvo::WithCancel(tarvo::Context::Background());
  auto client = tarvo::spot::NewEstopClient(main_loop, "bench-agent", "PDB_rooted", false, dial, nullptr,
                                            tarvo::logging::Nop());
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRedialClient(tarvo::spot::NewRedialClient([] {}, tarvo::logging::Nop()));
  std::map<std::string, tarvo::types::CallableImp> services;
  tarvo::spot::ServicesOnlyFace face("spot", [&](const std::string& name, tarvo::types::CallableImp imp) {
    services[name] = std::move(imp);
  });
  (*client)->OfferServices(face);
  // Confirmed by the second check-in, about 6 s after the registration.
  if (auto registered = (*client)->RegisterEndpoint(tarvo::Context::Background()); !registered) {
    state.SkipWithError(registered.error().what().c_str());
    return;
  }

  auto channel = dial(tarvo::spotapi::AuthorityOf("bosdyn.api.EstopService"));
  if (!channel) {
    state.SkipWithError(channel.error().what().c_str());
    return;
  }
  const auto stub = api::EstopService::NewStub(*channel);
  api::EstopCheckInRequest bare_request;
  *bare_request.mutable_header() = tarvo::spot::MakeHeader();
  bare_request.mutable_endpoint()->set_unique_id(other);
  bare_request.mutable_endpoint()->set_role("bench");
  bare_request.set_stop_level(api::ESTOP_LEVEL_CUT);
  double bare_round_trip_us = 0;

  const auto estop = [&] {
    cut_at = std::chrono::steady_clock::time_point{};
    const auto start = std::chrono::steady_clock::now();
    if (!CallService(services.at("ESTOP"))) {
      state.SkipWithError("ESTOP failed");
      return 0.0;
    }
    const auto cut = cut_at.load();
    if (cut == std::chrono::steady_clock::time_point{}) {
      state.SkipWithError("the double received no cut");
      return 0.0;
    }
    const double us = std::chrono::duration<double, std::micro>(cut - start).count();
    if (!CallService(services.at("estop/reset"))) {
      state.SkipWithError("estop/reset failed");
    }
    return us;
  };
  const auto bare = [&] {
    grpc::ClientContext ctx;
    api::EstopCheckInResponse response;
    cut_at = std::chrono::steady_clock::time_point{};
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub->EstopCheckIn(&ctx, bare_request, &response);
    const auto end = std::chrono::steady_clock::now();
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
    }
    bare_round_trip_us += std::chrono::duration<double, std::micro>(end - start).count();
    // The next check-in answers this challenge, as an endpoint does; only an
    // answered one counts as a cut at the double.
    bare_request.set_challenge(response.challenge());
    bare_request.set_response(~response.challenge());
    const auto cut = cut_at.load();
    return cut == std::chrono::steady_clock::time_point{}
               ? std::chrono::duration<double, std::micro>(end - start).count()
               : std::chrono::duration<double, std::micro>(cut - start).count();
  };
  // The connections up (and the bare endpoint's first challenge) before
  // timing.
  estop();
  bare();
  bare_round_trip_us = 0;

  const auto sums = tarvo::bench::SumBesideBare(state, estop, bare);
  tarvo::bench::ReportMeansBesideBare(state, sums, "estop_to_cut_us", "bare_checkin_to_cut_us", "estop_to_bare_ratio");
  state.counters["bare_round_trip_us"] = bare_round_trip_us / sums.iterations;
  (void)(*client)->DeregisterEndpoint(tarvo::Context::Background());
  end_main_loop();
}
BENCHMARK(BM_EstopServiceVsBareCheckIn)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
