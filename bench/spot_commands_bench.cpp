// The command client's share of a joystick command: SendCommand of a
// velocity command (the parameter completion, the robot end time, the lease
// advance, the request and its call) beside the bare stub call of
// RobotCommand carrying the same completed request, on the same channel to
// the robot double's command model (TLS, the login's bearer token),
// measured alternately in one run. The motors are on, so no power-on runs.
// The counters give the commands per second of both and their ratio.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "bench/beside_bare.h"
#include "bosdyn/api/robot_command.grpc.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bench/spot_session.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double_commands.h"

namespace {

bosdyn::api::RobotCommandRequest Velocity() {
  bosdyn::api::RobotCommandRequest request;
  request.mutable_command()
      ->mutable_synchronized_command()
      ->mutable_mobility_command()
      ->mutable_se2_velocity_request()
      ->mutable_velocity()
      ->mutable_linear()
      ->set_x(0.3);
  return request;
}

void BM_SpotSendCommandVsBareRobotCommand(benchmark::State& state) {
  namespace spot = tarvo::spot;
  const auto background = tarvo::Context::Background();
  tarvo::bench::SpotSession session;
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  const auto& model = session.commands;
  model->SetMotorsOn(true);
  const auto& time = session.time;
  const auto& lease = session.lease;
  const auto& redial = session.redial;
  auto client = spot::NewCommandClient(time.get(), lease.get(), nullptr, session.dial, tarvo::logging::Nop());
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRobotStateFunc([model](const tarvo::Context&) -> tarvo::Result<bosdyn::api::RobotState> {
    bosdyn::api::RobotState robot_state;
    (void)robot_state.ParseFromString(model->RobotState());
    return robot_state;
  });
  (*client)->SetIsIdleFunc([] { return true; });
  (*client)->SetIsMotorPowerOnFunc([model] { return model->MotorsOn(); });
  (*client)->SetRedialClient(redial);

  auto channel = session.auth->Dial(tarvo::spotapi::AuthorityOf("bosdyn.api.RobotCommandService"));
  if (!channel) {
    state.SkipWithError(channel.error().what().c_str());
    return;
  }
  const auto stub = bosdyn::api::RobotCommandService::NewStub(*channel);

  const auto send = [&] {
    auto request = Velocity();
    const auto start = std::chrono::steady_clock::now();
    auto sent = (*client)->SendCommand(background, &request, std::chrono::seconds(1));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!sent) {
      state.SkipWithError(sent.error().what().c_str());
    }
    return std::chrono::duration<double>(took).count();
  };
  // The bare call carries the request SendCommand builds: header, a lease
  // newer than the last, the completed command and the clock id, made
  // before the clock starts.
  const auto bare = [&] {
    auto request = Velocity();
    *request.mutable_header() = spot::MakeHeader();
    auto held = lease->GetLease();
    if (!held) {
      state.SkipWithError(held.error().what().c_str());
      return 0.0;
    }
    *request.mutable_lease() = *held;
    auto* velocity =
        request.mutable_command()->mutable_synchronized_command()->mutable_mobility_command()->mutable_se2_velocity_request();
    *velocity->mutable_end_time() = time->GenerateTimestampInRobotTimeFromTTL(std::chrono::seconds(1));
    request.set_clock_identifier(time->TimeClockID());
    grpc::ClientContext ctx;
    bosdyn::api::RobotCommandResponse response;
    const auto start = std::chrono::steady_clock::now();
    const grpc::Status status = stub->RobotCommand(&ctx, request, &response);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!status.ok() || response.status() != bosdyn::api::RobotCommandResponse::STATUS_OK) {
      state.SkipWithError("bare RobotCommand refused");
    }
    return std::chrono::duration<double>(took).count();
  };
  // The connections up before timing.
  send();
  bare();

  tarvo::bench::ReportRatesBesideBare(state, tarvo::bench::SumBesideBare(state, send, bare), "send_command_per_s",
                                      "bare_rpc_per_s", "send_to_bare_time_ratio");
}
BENCHMARK(BM_SpotSendCommandVsBareRobotCommand)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
