// The Spot component as the agent's provider of the robot's GraphNav map:
// each operation takes the current run's client set (shared, so a stop that
// drops the set never frees it under a running call) and forwards to its
// GraphNav or Autowalk compiler client, which the set owns: the pointer it
// hands out shares the set's ownership.
#include <memory>
#include <string>

#include "bosdyn/api/autowalk/autowalk.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/run_internal.h"
#include "internal/spot/client/autowalk-compiler/autowalk_compiler.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/set/client_set.h"

namespace tarvo::kinds::spot {

Result<std::shared_ptr<ts::Client>> C::clientSet() const {
  const auto run = currentRun();
  auto set = run != nullptr ? run->Set() : nullptr;
  if (set == nullptr) {
    return Fail(kErrNilSpotClient);
  }
  return set;
}

Result<std::shared_ptr<ts::GraphNavClient>> C::graphNav() const {
  auto set = clientSet();
  if (!set) {
    return Fail(std::move(set.error()));
  }
  auto* graphnav = (*set)->GraphNav();
  if (graphnav == nullptr) {
    return Fail(kErrNilGraphNavClient);
  }
  // Shares the set's ownership: the set, and so its client, outlives the call.
  return std::shared_ptr<ts::GraphNavClient>(*set, graphnav);
}

Result<std::shared_ptr<ts::AutowalkCompilerClient>> C::autowalkCompiler() const {
  auto set = clientSet();
  if (!set) {
    return Fail(std::move(set.error()));
  }
  auto* compiler = (*set)->AutowalkCompiler();
  if (compiler == nullptr) {
    return Fail(kErrNilAutowalkCompilerClient);
  }
  // Shares the set's ownership: the set, and so its client, outlives the call.
  return std::shared_ptr<ts::AutowalkCompilerClient>(*set, compiler);
}

Status C::ClearGraph(const Context& ctx) {
  auto graphnav = graphNav();
  if (!graphnav) {
    return Fail(std::move(graphnav.error()));
  }
  return (*graphnav)->ClearGraph(ctx);
}

Result<std::string> C::DownloadEdgeSnapshot(const Context& ctx, const std::string& edge_snapshot_id) {
  auto graphnav = graphNav();
  if (!graphnav) {
    return Fail(std::move(graphnav.error()));
  }
  return (*graphnav)->DownloadEdgeSnapshot(ctx, edge_snapshot_id);
}

Result<std::string> C::DownloadWaypointSnapshot(const Context& ctx, const std::string& waypoint_snapshot_id) {
  auto graphnav = graphNav();
  if (!graphnav) {
    return Fail(std::move(graphnav.error()));
  }
  return (*graphnav)->DownloadWaypointSnapshot(ctx, waypoint_snapshot_id);
}

Status C::UploadEdgeSnapshot(const Context& ctx, const std::string& snapshot) {
  auto graphnav = graphNav();
  if (!graphnav) {
    return Fail(std::move(graphnav.error()));
  }
  return (*graphnav)->UploadEdgeSnapshot(ctx, snapshot);
}

Status C::UploadGraph(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph) {
  auto graphnav = graphNav();
  if (!graphnav) {
    return Fail(std::move(graphnav.error()));
  }
  // Not appended: the robot's graph is cleared first.
  return (*graphnav)->UploadGraphToSpot(ctx, graph, false);
}

Status C::UploadWaypointSnapshot(const Context& ctx, const std::string& snapshot) {
  auto graphnav = graphNav();
  if (!graphnav) {
    return Fail(std::move(graphnav.error()));
  }
  return (*graphnav)->UploadWaypointSnapshot(ctx, snapshot);
}

Result<bosdyn::api::autowalk::CompileAutowalkResponse> C::CompileAutowalk(const Context& ctx,
                                                                          const bosdyn::api::autowalk::Walk& walk) {
  auto compiler = autowalkCompiler();
  if (!compiler) {
    return Fail(std::move(compiler.error()));
  }
  return (*compiler)->CompileAutowalk(ctx, walk);
}

Result<bosdyn::api::autowalk::LoadAutowalkResponse> C::LoadAutowalk(const Context& ctx,
                                                                    const bosdyn::api::autowalk::Walk& walk) {
  auto compiler = autowalkCompiler();
  if (!compiler) {
    return Fail(std::move(compiler.error()));
  }
  return (*compiler)->LoadAutowalk(ctx, walk);
}

}  // namespace tarvo::kinds::spot
