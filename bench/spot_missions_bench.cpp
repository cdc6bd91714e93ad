// Remote-mission ticks: the robot double's mission runner ticking a server
// of the agent whose action calls the "echo" service of a component in the
// agent harness (outward router, inward router, component), which answers at
// once, beside a bare gRPC server of the same service, built from the same
// files, whose every session succeeds at its first tick. Both on plain gRPC
// over loopback, one connection each, measured alternately in one run.
//
// One round is a session: EstablishSession, then Tick until the answer is no
// longer STATUS_RUNNING (the agent's first tick starts the action, so its
// sessions take at least two ticks; the bare server's take one). The
// counters give ticks and sessions per second for both, and "ratio", the
// agent's sessions per second over the bare server's.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bench/spot_session.h"
#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/mission/remote.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/remote-mission-servers/remote_mission_servers.h"
#include "testing/agent_harness.h"
#include "testing/kinds/echo/definition.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_missions.h"

namespace {

namespace mission = bosdyn::api::mission;
namespace rms = tarvo::spot::remote_mission_servers;
using tarvo::Context;
using tarvo::Status;

class BareTickServer final : public mission::RemoteMissionService::Service {
 public:
  grpc::Status EstablishSession(grpc::ServerContext*, const mission::EstablishSessionRequest*,
                                mission::EstablishSessionResponse* response) override {
    response->set_status(mission::EstablishSessionResponse::STATUS_OK);
    response->set_session_id("bare");
    return grpc::Status::OK;
  }
  grpc::Status Tick(grpc::ServerContext*, const mission::TickRequest*, mission::TickResponse* response) override {
    response->set_status(mission::TickResponse::STATUS_SUCCESS);
    return grpc::Status::OK;
  }
};

struct Rounds {
  double seconds = 0;
  double ticks = 0;
  double sessions = 0;
};

// One session on client; false when a call failed.
bool Session(tarvo::testing::MissionClient& client, Rounds& rounds) {
  const auto start = std::chrono::steady_clock::now();
  mission::EstablishSessionResponse established;
  if (!client.EstablishSession(&established)) {
    return false;
  }
  mission::TickRequest tick;
  tick.set_session_id(established.session_id());
  mission::TickResponse ticked;
  for (int i = 0; i < 100000; ++i) {
    if (!client.Tick(tick, &ticked)) {
      return false;
    }
    rounds.ticks += 1;
    if (ticked.status() != mission::TickResponse::STATUS_RUNNING) {
      break;
    }
  }
  rounds.sessions += 1;
  rounds.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return ticked.status() == mission::TickResponse::STATUS_SUCCESS;
}

void BM_SpotMissionTicksVsBareServer(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  auto runner = tarvo::testing::MissionRunner::Install(**robot);
  const tarvo::logging::Logger log = tarvo::logging::Nop();
  auto auth = tarvo::bench::LogIn(state, **robot, "login to the robot double failed");
  if (!auth) {
    return;
  }
  auto directory = tarvo::spot::NewDirectoryClient(
      nullptr, [a = auth->get()](std::string_view authority) { return a->Dial(authority); }, log);
  if (!directory) {
    state.SkipWithError(directory.error().what().c_str());
    return;
  }

  auto agent = tarvo::testing::AgentHarness::Start({.kinds = {tarvo::kinds::echo::Definition()}, .timing = {}});
  if (!agent || !(*agent)->PushSettings({{{"id", "echo"}, {"enabled", true}}}) ||
      !(*agent)->WaitForState("echo:echo", "running") ||
      !(*agent)->WaitForState("service-router-out:service-router-out", "running")) {
    state.SkipWithError("the agent harness did not start echo");
    return;
  }
  const Context& agent_ctx = (*agent)->context();
  auto target = tarvo::dependency::Get<tarvo::types::TarvoURIBuilder>(agent_ctx)->FromLocal("/echo/echo");
  if (!target) {
    state.SkipWithError(target.error().what().c_str());
    return;
  }
  auto caller = tarvo::types::NewCaller(agent_ctx);
  const rms::MissionActionFunc action = [&](const Context& ctx, const mission::TickRequest&) -> Status {
    auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
        std::make_shared<tarvo::types::TarvoURI>(target->Copy()), "{}", "bench-tx",
        std::map<std::string, std::string>{}, tarvo::time::Now());
    auto answer = caller->CallAndHandleResponses(ctx, std::move(request));
    if (!answer) {
      return tarvo::Fail(std::move(answer.error()));
    }
    return tarvo::Ok();
  };

  auto [serving, stop_serving] = tarvo::WithCancel(Context::Background());
  {
    rms::RemoteMissionServers servers(directory->get(), log);
    auto port = servers.RegisterRemoteMissionServiceServer(serving, "bench", {"127.0.0.1", 0, ""}, action);
    auto agent_client = runner->Connect("bench");
    BareTickServer bare;
    int bare_port = 0;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &bare_port);
    builder.RegisterService(&bare);
    std::unique_ptr<grpc::Server> bare_server = builder.BuildAndStart();
    if (!port || !agent_client || bare_server == nullptr) {
      state.SkipWithError("a tick server did not start");
      stop_serving();
      return;
    }
    auto bare_client = tarvo::testing::MissionRunner::Dial("127.0.0.1", bare_port);

    // Both connections, and the echo route, up before timing.
    Rounds warm;
    if (!Session(**agent_client, warm) || !Session(*bare_client, warm)) {
      state.SkipWithError("a warm-up session failed");
    }
    Rounds agent_rounds;
    Rounds bare_rounds;
    for (auto _ : state) {
      if (!Session(**agent_client, agent_rounds) || !Session(*bare_client, bare_rounds)) {
        state.SkipWithError("a session failed");
        break;
      }
    }
    const auto per_second = [](double n, double s) { return s > 0 ? n / s : 0; };
    state.counters["agent_ticks_per_s"] = per_second(agent_rounds.ticks, agent_rounds.seconds);
    state.counters["bare_ticks_per_s"] = per_second(bare_rounds.ticks, bare_rounds.seconds);
    state.counters["agent_ticks_per_session"] = per_second(agent_rounds.ticks, agent_rounds.sessions);
    const double agent_sessions = per_second(agent_rounds.sessions, agent_rounds.seconds);
    const double bare_sessions = per_second(bare_rounds.sessions, bare_rounds.seconds);
    state.counters["agent_sessions_per_s"] = agent_sessions;
    state.counters["bare_sessions_per_s"] = bare_sessions;
    state.counters["ratio"] = bare_sessions > 0 ? agent_sessions / bare_sessions : 0;
    bare_server->Shutdown();
    stop_serving();
    servers.WaitForRemoteMissionServersShutdown();
  }
}
BENCHMARK(BM_SpotMissionTicksVsBareServer)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
