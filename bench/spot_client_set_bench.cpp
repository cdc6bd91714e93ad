// The Spot client set's start-up and redial against the robot double:
// CreateSpotClients (24 constructions, the 19 dialled sub-clients' dials,
// the image client's directory listing, the wiring and the verification)
// beside bare dials of the same authorities on the same login, measured
// alternately in one run; then one DialAllSpotClients until every dial it
// started has ended. The counters give the means, their ratio and the
// number of connections each side opens.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/spot_session.h"
#include "bosdyn/api/directory.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/config_test_registry.h"
#include "internal/spot/client/set/client_set.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_CreateSpotClientsVsBareDials(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  bosdyn::api::ListServiceEntriesResponse entries;
  auto* image = entries.add_service_entries();
  image->set_name(std::string(tarvo::spotapi::kImageServiceName));
  image->set_type("bosdyn.api.ImageService");
  image->set_authority(std::string(tarvo::spotapi::kImageAuthority));
  (*robot)->Answer("/bosdyn.api.DirectoryService/ListServiceEntries", entries);

  // The GraphNav and mission clients keep their records in config groups.
  tarvo::testing::TempDir config_dir;
  tarvo::testing::TempDir daq_dir;
  std::function<void()> end_scope = [] {};
  tarvo::Context ctx = tarvo::Context::Background();
  std::shared_ptr<tarvo::config::ConfigManager> manager;
  tarvo::spot::MakeConfigRegistry(config_dir.path(), end_scope, ctx, manager);

  // One login for both sides.
  auto auth = tarvo::spot::NewAuthClient((*robot)->address(), tarvo::logging::Nop(), (*robot)->root_pem());
  if (!auth || !(*auth)->Authenticate(ctx, "user", "password")) {
    state.SkipWithError("login failed");
    end_scope();
    return;
  }
  // Every dial of the set, counted as it ends.
  std::atomic<int> dials_ended{0};
  tarvo::core::Mutex mu;
  std::vector<std::string> authorities;
  const tarvo::spot::DialFunc dial = [&, a = auth->get()](std::string_view authority) {
    auto channel = a->Dial(authority);
    {
      const tarvo::core::MutexLock held(mu);
      authorities.emplace_back(authority);
    }
    dials_ended.fetch_add(1);
    return channel;
  };
  const auto make_set = [&]() -> std::unique_ptr<tarvo::spot::Client> {
    tarvo::spot::Config config;
    config.Address = "https://" + (*robot)->address();
    config.ClientName = "tarvo-agent.bench.spot";
    config.RobotRootPEM = (*robot)->root_pem();
    config.DataAcquisitionUploadDirectory = daq_dir.path();
    config.ThermalImagesTypes = {"csv"};
    config.RedialFunc = [] {};
    auto made = tarvo::spot::New(config);
    if (!made) {
      return nullptr;
    }
    (*made)->SetDialFunc(dial);
    return std::move(*made);
  };

  // The authorities a set dials, for the bare side.
  std::vector<std::string> bare_authorities;
  {
    auto set = make_set();
    if (set == nullptr || !set->CreateSpotClients(ctx)) {
      state.SkipWithError("CreateSpotClients failed");
      end_scope();
      return;
    }
    const tarvo::core::MutexLock held(mu);
    bare_authorities = authorities;
  }

  double set_ms = 0;
  double bare_ms = 0;
  double dial_all_ms = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    auto set = make_set();
    if (set == nullptr) {
      state.SkipWithError("New failed");
      break;
    }
    const auto began = Clock::now();
    if (!set->CreateSpotClients(ctx)) {
      state.SkipWithError("CreateSpotClients failed");
      break;
    }
    set_ms += Ms(Clock::now() - began);

    std::vector<tarvo::spot::Channel> channels;
    channels.reserve(bare_authorities.size());
    const auto bare_began = Clock::now();
    for (const auto& authority : bare_authorities) {
      auto channel = (*auth)->Dial(authority);
      if (!channel) {
        state.SkipWithError(channel.error().what().c_str());
        break;
      }
      channels.push_back(std::move(*channel));
    }
    bare_ms += Ms(Clock::now() - bare_began);
    channels.clear();

    // One redial of every sub-client, until each of its dials has ended.
    const int before = dials_ended.load();
    const auto redial_began = Clock::now();
    set->DialAllSpotClients();
    while (dials_ended.load() - before < static_cast<int>(bare_authorities.size())) {
      std::this_thread::yield();
    }
    dial_all_ms += Ms(Clock::now() - redial_began);
    ++runs;
    state.PauseTiming();
    set.reset();
    state.ResumeTiming();
  }
  if (runs > 0) {
    state.counters["set_ms"] = set_ms / static_cast<double>(runs);
    state.counters["bare_ms"] = bare_ms / static_cast<double>(runs);
    state.counters["set_vs_bare_ratio"] = bare_ms > 0 ? set_ms / bare_ms : 0;
    state.counters["dial_all_ms"] = dial_all_ms / static_cast<double>(runs);
    state.counters["connections"] = static_cast<double>(bare_authorities.size());
  }
  end_scope();
}
BENCHMARK(BM_CreateSpotClientsVsBareDials)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
