// What the mission client adds to moving a mission: a 20 MB mission
// uploaded and downloaded through the client in 204,800-byte pieces, beside
// a bare gRPC client that streams the same pieces to and from the robot
// double, in one run. The counters give MB/s of both (mission bytes moved
// per second) and the ratio of their times. The client serialises the whole
// request and joins the whole answer in memory, as the bare client does;
// the double keeps every request it receives.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "agentkit/dependency/dependency.h"
#include "bench/spot_session.h"
#include "bosdyn/api/data_chunk.pb.h"
#include "bosdyn/api/mission/mission.grpc.pb.h"
#include "bosdyn/api/mission/nodes.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/common/common.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/support/temp_dir.h"

namespace {

namespace mission = bosdyn::api::mission;

// At 204,800 bytes a piece this makes 98 pieces: 97 full ones hold 19,865,600 bytes and the last
// holds the rest.
constexpr std::size_t kMissionBytes = 20'000'000;
constexpr std::size_t kPiece = 204800;

// Each iteration times one upload and download through the client, then the same round trip on a
// plain stub. Setup, dialling and the building of the mission stay outside both times.
void BM_MissionTransferBesideBareStreams(benchmark::State& state) {
  tarvo::bench::SpotSession session;
  if (!session.error().empty()) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  auto runner = tarvo::testing::MissionRunnerModel::Install(*session.robot);
  // Makes the double cut its download into the same size that the bare upload loop uses.
  runner->SetDownloadChunkBytes(kPiece);
  mission::Node root;
  // A single node whose name holds all the weight, so the test measures moving bytes rather than
  // walking a deep tree.
  root.set_name(std::string(kMissionBytes, 'm'));

  const auto log = tarvo::logging::Nop();
  // Declared before the registry, manager and client, so the directory is removed only after those
  // locals are destroyed.
  tarvo::testing::TempDir dir;
  auto registry = std::make_shared<tarvo::dependency::Registry>(nullptr);
  tarvo::dependency::Register<tarvo::types::Paths>(
      *registry, tarvo::types::NewPaths(dir.path(), dir.path(), dir.path()), tarvo::dependency::TenantScope);
  const tarvo::Context ctx = tarvo::dependency::WithRegistry(session.main_loop, registry);
  auto manager = tarvo::config::NewManager(ctx, log);
  tarvo::dependency::Register<tarvo::config::ConfigManager>(*registry, tarvo::config::NewWeakManager(manager),
                                                            tarvo::dependency::TenantScope);
  // The client gets raw pointers to the session's lease and time objects, so session must outlive
  // it; being declared first, it is destroyed last.
  auto client = tarvo::spot::NewMissionClient(ctx, session.lease.get(), session.time.get(), nullptr, session.dial, nullptr, log);
  if (!client) {
    state.SkipWithError(client.error().what().c_str());
    return;
  }
  (*client)->SetRedialClient(session.redial);

  auto channel = session.auth->Dial(tarvo::spotapi::AuthorityOf("bosdyn.api.mission.MissionService"));
  if (!channel) {
    state.SkipWithError("bare dial failed");
    return;
  }
  auto stub = mission::MissionService::NewStub(*channel);

  double client_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (auto up = (*client)->UploadMissionToSpot(tarvo::Context::Background(), root); !up) {
      state.SkipWithError(up.error().what().c_str());
      break;
    }
    auto down = (*client)->DownloadMissionFromSpot(tarvo::Context::Background());
    // The name's length shows that the whole mission came back; a short download ends the run
    // instead of counting as a fast one.
    if (!down || down->root().name().size() != kMissionBytes) {
      state.SkipWithError("client download failed");
      break;
    }
    client_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Bare: the same request in the same pieces up, the answer's pieces
    // joined, then the mission down.
    start = std::chrono::steady_clock::now();
    // Taking the sublease, copying the root and serialising the request all count towards the bare
    // time.
    auto sublease = session.lease->GetSublease();
    if (!sublease) {
      state.SkipWithError("no sublease");
      break;
    }
    mission::LoadMissionRequest request;
    *request.mutable_header() = tarvo::spot::MakeHeader();
    *request.mutable_root() = root;
    *request.add_leases() = *sublease;
    const std::string bytes = request.SerializeAsString();
    {
      grpc::ClientContext call;
      auto stream = stub->LoadMissionAsChunks2(&call);
      // substr stops at the end of the bytes, so the last piece is simply shorter. Each piece
      // repeats the total size of the whole request.
      for (std::size_t offset = 0; offset < bytes.size(); offset += kPiece) {
        bosdyn::api::DataChunk chunk;
        chunk.set_total_size(bytes.size());
        chunk.set_data(bytes.substr(offset, kPiece));
        (void)stream->Write(chunk);
      }
      (void)stream->WritesDone();
      std::string answer;
      bosdyn::api::DataChunk piece;
      // A piece is a slice of the serialised answer, not a message in itself, so all are joined
      // before parsing.
      while (stream->Read(&piece)) {
        answer += piece.data();
      }
      (void)stream->Finish();
      mission::LoadMissionResponse loaded;
      // The results of the writes and of Finish are dropped, so this check decides success. An
      // empty answer still parses, but its status is then the zero value and not STATUS_OK.
      if (!loaded.ParseFromString(answer) || loaded.status() != mission::LoadMissionResponse::STATUS_OK) {
        state.SkipWithError("bare upload failed");
        // The inner loops have ended here, so this leaves the measuring loop and the failed round
        // adds nothing to bare_seconds.
        break;
      }
    }
    {
      // A gRPC client context serves one call only, so the download gets its own.
      grpc::ClientContext call;
      mission::GetMissionRequest get;
      *get.mutable_header() = tarvo::spot::MakeHeader();
      auto reader = stub->GetMissionAsChunks(&call, get);
      std::string joined;
      bosdyn::api::DataChunk piece;
      while (reader->Read(&piece)) {
        joined += piece.data();
      }
      (void)reader->Finish();
      mission::GetMissionResponse got;
      if (!got.ParseFromString(joined) || got.root().name().size() != kMissionBytes) {
        state.SkipWithError("bare download failed");
        break;
      }
    }
    bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // Counts both directions in decimal megabytes: one iteration moves 2 x 20,000,000 bytes, or 40
  // MB, on each side.
  const double moved_mb = 2.0 * static_cast<double>(kMissionBytes) / 1e6 * static_cast<double>(state.iterations());
  // The sums stay at zero if the first round fails, hence the guards against dividing by zero.
  state.counters["client_MBps"] = client_seconds > 0 ? moved_mb / client_seconds : 0;
  state.counters["bare_MBps"] = bare_seconds > 0 ? moved_mb / bare_seconds : 0;
  state.counters["client_to_bare_time_ratio"] = bare_seconds > 0 ? client_seconds / bare_seconds : 0;
}
// One iteration carries the mission four times, up and down on each side, so the rates come from a
// single round.
BENCHMARK(BM_MissionTransferBesideBareStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
