// The call helper's share of a Spot RPC: one unary call through
// spot::CallUnary (a fresh header, the stub's read lock, a deadline, the
// link that cancels it with the caller's context, the error hand-off to the
// redial client) beside the bare stub call with a header made once, on the
// same channel to the robot double (TLS, the login's bearer token), measured
// alternately in one run. The counters give both means and their ratio.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/beside_bare.h"
#include "bench/spot_session.h"
#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/keepalive.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/grpc_call.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"

namespace {

void BM_SpotCallHelperVsBareStub(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  (*robot)->Answer("/bosdyn.api.KeepaliveService/GetStatus", bosdyn::api::GetStatusResponse());
  auto auth = tarvo::bench::LogIn(state, **robot);
  if (!auth) {
    return;
  }
  auto channel = (*auth)->Dial(tarvo::spotapi::AuthorityOf("bosdyn.api.KeepaliveService"));
  if (!channel) {
    state.SkipWithError(channel.error().what().c_str());
    return;
  }
  tarvo::core::SharedMutex lock;
  const std::unique_ptr<bosdyn::api::KeepaliveService::Stub> stub = bosdyn::api::KeepaliveService::NewStub(*channel);
  const auto redial = tarvo::spot::NewRedialClient([] {}, tarvo::logging::Nop());
  bosdyn::api::GetStatusRequest bare_request;
  *bare_request.mutable_header() = tarvo::spot::MakeHeader();

  const auto helper = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto answer = tarvo::spot::CallUnary(tarvo::Context::Background(), lock, stub,
                                         &bosdyn::api::KeepaliveService::Stub::GetStatus,
                                         bosdyn::api::GetStatusRequest(), redial.get());
    const auto took = std::chrono::steady_clock::now() - start;
    if (!answer) {
      state.SkipWithError(answer.error().what().c_str());
    }
    return std::chrono::duration<double, std::micro>(took).count();
  };
  const auto bare = [&] {
    grpc::ClientContext ctx;
    bosdyn::api::GetStatusResponse response;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub->GetStatus(&ctx, bare_request, &response);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!status.ok()) {
      state.SkipWithError(status.error_message().c_str());
    }
    return std::chrono::duration<double, std::micro>(took).count();
  };
  // The connection up before timing.
  helper();
  bare();

  tarvo::bench::ReportMeansBesideBare(state, tarvo::bench::SumBesideBare(state, helper, bare), "helper_us", "bare_us",
                                      "helper_to_bare_ratio");
}
BENCHMARK(BM_SpotCallHelperVsBareStub)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
