// What the Spot benchmarks that drive the robot double directly share: the
// double with its lease and command models, a login over TLS, the redial,
// time and lease clients, a time sync and a taken lease. A benchmark starts
// one, checks error(), then builds the client it measures on dial/time/lease.
// A benchmark that needs only the double and a login starts the double with
// StartRobot and logs in with LogIn.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bosdyn/api/time_sync.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/time/time_client.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_lease.h"

namespace tarvo::bench {

// The robot double, answering logins; on failure state is skipped with the
// error.
inline Result<std::unique_ptr<testing::RobotDouble>> StartRobot(benchmark::State& state) {
  auto robot = testing::RobotDouble::Start();
  if (!robot) {
    state.SkipWithError(robot.error().what().c_str());
    return robot;
  }
  (void)(*robot)->AnswerLogin();
  return robot;
}

// An authentication client logged in to the robot double as the
// benchmarks' user; on failure state is skipped with failure.
inline Result<std::unique_ptr<spot::AuthClient>> LogIn(benchmark::State& state, const testing::RobotDouble& robot,
                                                       const char* failure = "login failed",
                                                       logging::Logger log = logging::Nop()) {
  auto auth = spot::NewAuthClient(robot.address(), std::move(log), robot.root_pem());
  if (!auth || !(*auth)->Authenticate(Context::Background(), "user", "password")) {
    state.SkipWithError(failure);
    return Fail("{}", failure);
  }
  return auth;
}

class SpotSession {
 public:
  SpotSession() {
    using testing::RobotDouble;
    auto started = RobotDouble::Start();
    if (!started) {
      error_ = started.error().what();
      return;
    }
    robot = std::move(*started);
    (void)robot->AnswerLogin();
    robot->Handle("/bosdyn.api.TimeSyncService/TimeSyncUpdate", [](const RobotDouble::Call&) {
      bosdyn::api::TimeSyncUpdateResponse response;
      response.mutable_state()->set_status(bosdyn::api::TimeSyncState::STATUS_OK);
      response.mutable_state()->mutable_best_estimate()->mutable_clock_skew();
      response.set_clock_identifier("clk");
      return RobotDouble::Reply::Of(response);
    });
    lease_model = testing::LeaseModel::Install(*robot);
    commands = testing::CommandModel::Install(*robot);

    const Context background = Context::Background();
    auto logged_in = spot::NewAuthClient(robot->address(), logging::Nop(), robot->root_pem());
    if (!logged_in || !(*logged_in)->Authenticate(background, "user", "password")) {
      error_ = "login failed";
      return;
    }
    auth = std::move(*logged_in);
    dial = [a = auth.get()](std::string_view authority) { return a->Dial(authority); };
    redial = spot::NewRedialClient([] {}, logging::Nop());
    auto [loop, end] = WithCancel(background);
    main_loop = loop;
    end_main_loop_ = end;
    auto made_time = spot::NewTimeClient(dial, logging::Nop());
    if (!made_time) {
      error_ = "no time client";
      return;
    }
    time = std::move(*made_time);
    auto made_lease = spot::NewLeaseClient(main_loop, time.get(), dial, nullptr, logging::Nop());
    if (!made_lease) {
      error_ = "no lease client";
      return;
    }
    lease = std::move(*made_lease);
    time->SetRedialClient(redial);
    lease->SetRedialClient(redial);
    if (!time->TimeSync(background) || !lease->TakeLease(background)) {
      error_ = "time sync or lease failed";
    }
  }
  ~SpotSession() { end_main_loop_(); }
  SpotSession(const SpotSession&) = delete;
  SpotSession& operator=(const SpotSession&) = delete;

  // Empty once everything above is up.
  const std::string& error() const { return error_; }

  std::unique_ptr<testing::RobotDouble> robot;
  std::shared_ptr<testing::LeaseModel> lease_model;
  std::shared_ptr<testing::CommandModel> commands;
  std::unique_ptr<spot::AuthClient> auth;
  spot::DialFunc dial;
  std::shared_ptr<spot::RedialClient> redial;
  Context main_loop;
  std::unique_ptr<spot::TimeClient> time;
  std::unique_ptr<spot::LeaseClient> lease;

 private:
  std::string error_;
  CancelFunc end_main_loop_;  // does nothing until set
};

}  // namespace tarvo::bench
