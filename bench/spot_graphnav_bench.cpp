// What the GraphNav client adds to moving a map: a full download and a full
// upload (its read-back included) of a map of 200 waypoints with a 1 MiB
// snapshot each, through the client, beside a bare gRPC client that streams
// the same snapshot bytes down and up through the robot double, in one run.
// The counters give MB/s of both (snapshot bytes moved per second), the
// ratio of their times, and the process's peak resident memory. The client
// assembles every snapshot whole and keeps the whole map (and its JSON
// record) in memory, and a full upload sends every snapshot and then
// downloads it again; the double keeps every request it receives, which
// counts in the peak too.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bench/spot_session.h"
#include "bosdyn/api/graph_nav/graph_nav.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/support/temp_dir.h"

namespace {

namespace gn = bosdyn::api::graph_nav;

constexpr int kSnapshots = 200;
constexpr std::size_t kSnapshotBytes = 1 << 20;
constexpr std::size_t kPiece = 204800;

std::string Snapshot(int i) {
  gn::WaypointSnapshot snapshot;
  snapshot.set_id(fmt::format("s{}", i));
  snapshot.mutable_point_cloud()->set_data(std::string(kSnapshotBytes, static_cast<char>('a' + i % 26)));
  return snapshot.SerializeAsString();
}

double PeakMiB() {
  rusage usage{};
  (void)getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_GraphNavFullTransfersBesideBareStreams(benchmark::State& state) {
  auto robot = tarvo::bench::StartRobot(state);
  if (!robot) {
    return;
  }
  auto lease_model = tarvo::testing::LeaseModel::Install(**robot);
  auto map = tarvo::testing::GraphNavModel::Install(**robot);
  map->SetDownloadChunkBytes(kPiece);
  gn::Graph graph;
  std::size_t bytes = 0;
  for (int i = 0; i < kSnapshots; ++i) {
    auto* w = graph.add_waypoints();
    w->set_id(fmt::format("w{}", i));
    w->set_snapshot_id(fmt::format("s{}", i));
    std::string snapshot = Snapshot(i);
    bytes += snapshot.size();
    map->SetWaypointSnapshot(w->snapshot_id(), std::move(snapshot));
  }
  map->SetGraph(graph);

  const auto log = tarvo::logging::Nop();
  auto auth = tarvo::bench::LogIn(state, **robot);
  if (!auth) {
    return;
  }
  const tarvo::spot::DialFunc dial = [&](std::string_view authority) { return (*auth)->Dial(authority); };
  auto [main_loop, end_main_loop] = tarvo::WithCancel(tarvo::Context::Background());
  auto time = tarvo::spot::NewTimeClient(dial, log);
  auto lease = time ? tarvo::spot::NewLeaseClient(main_loop, time->get(), dial, nullptr, log)
                    : tarvo::Result<std::unique_ptr<tarvo::spot::LeaseClient>>(tarvo::Fail("no time client"));
  if (!lease) {
    state.SkipWithError(lease.error().what().c_str());
    return;
  }
  (*lease)->SetRedialClient(tarvo::spot::NewRedialClient([] {}, log));
  if (!(*lease)->TakeLease(tarvo::Context::Background())) {
    state.SkipWithError("no lease");
    return;
  }
  tarvo::testing::TempDir dir;
  auto registry = std::make_shared<tarvo::dependency::Registry>(nullptr);
  tarvo::dependency::Register<tarvo::types::Paths>(
      *registry, tarvo::types::NewPaths(dir.path(), dir.path(), dir.path()), tarvo::dependency::TenantScope);
  const tarvo::Context ctx = tarvo::dependency::WithRegistry(main_loop, registry);
  auto manager = tarvo::config::NewManager(ctx, log);
  tarvo::dependency::Register<tarvo::config::ConfigManager>(*registry, tarvo::config::NewWeakManager(manager),
                                                            tarvo::dependency::TenantScope);
  auto client = tarvo::spot::NewGraphNavClient(ctx, "bench", lease->get(), time->get(), nullptr, nullptr, dial, nullptr, 0,
                                               [map] { return map->SoftwareVersion(); }, log);
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRedialClient(tarvo::spot::NewRedialClient([] {}, log));

  auto channel = (*auth)->Dial(tarvo::spotapi::AuthorityOf("bosdyn.api.graph_nav.GraphNavService"));
  if (!channel) {
    state.SkipWithError("bare dial failed");
    return;
  }
  auto stub = gn::GraphNavService::NewStub(*channel);

  double client_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    // Through the client: the full download, then the full upload with its
    // read-back.
    auto start = std::chrono::steady_clock::now();
    auto record = (*client)->DownloadAndStoreFullGraph(tarvo::Context::Background());
    if (!record) {
      state.SkipWithError(record.error().what().c_str());
      break;
    }
    auto read = tarvo::spot::FullGraphFromRecord(*record);
    if (!read) {
      state.SkipWithError(read.error().what().c_str());
      break;
    }
    record = tarvo::Fail("released");
    if (auto up = (*client)->UploadFullGraphToSpot(tarvo::Context::Background(), *read, true); !up) {
      state.SkipWithError(up.error().what().c_str());
      break;
    }
    client_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Bare: every snapshot streamed down, then up, then down again (the
    // same bytes the client moves).
    start = std::chrono::steady_clock::now();
    std::vector<std::string> got;
    const auto download_all = [&] {
      got.clear();
      for (int i = 0; i < kSnapshots; ++i) {
        grpc::ClientContext call;
        gn::DownloadWaypointSnapshotRequest request;
        *request.mutable_header() = tarvo::spot::MakeHeader();
        request.set_waypoint_snapshot_id(fmt::format("s{}", i));
        auto reader = stub->DownloadWaypointSnapshot(&call, request);
        gn::DownloadWaypointSnapshotResponse piece;
        std::string joined;
        while (reader->Read(&piece)) {
          joined += piece.chunk().data();
        }
        (void)reader->Finish();
        got.push_back(std::move(joined));
      }
    };
    download_all();
    for (const std::string& snapshot : got) {
      grpc::ClientContext call;
      gn::UploadWaypointSnapshotResponse response;
      auto writer = stub->UploadWaypointSnapshot(&call, &response);
      for (std::size_t offset = 0; offset < snapshot.size(); offset += kPiece) {
        gn::UploadWaypointSnapshotRequest piece;
        *piece.mutable_header() = tarvo::spot::MakeHeader();
        piece.mutable_chunk()->set_total_size(snapshot.size());
        piece.mutable_chunk()->set_data(snapshot.substr(offset, kPiece));
        (void)writer->Write(piece);
      }
      (void)writer->WritesDone();
      (void)writer->Finish();
    }
    download_all();
    bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double moved_mb = 3.0 * static_cast<double>(bytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["client_MBps"] = client_seconds > 0 ? moved_mb / client_seconds : 0;
  state.counters["bare_MBps"] = bare_seconds > 0 ? moved_mb / bare_seconds : 0;
  state.counters["client_to_bare_time_ratio"] = bare_seconds > 0 ? client_seconds / bare_seconds : 0;
  state.counters["peak_MiB"] = PeakMiB();
  end_main_loop();
}
BENCHMARK(BM_GraphNavFullTransfersBesideBareStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
