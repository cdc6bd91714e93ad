/*
 * Answers GraphNav and map-processing calls on a robot double from one in-memory State. Install
 * creates that State, gives each handler a shared pointer to it and returns a model holding
 * another, so what a test sets through the model shapes the calls that follow. The agent's uploads
 * land in the same graph and snapshot maps that the downloads read, so a map can make the round
 * trip. Long messages travel as byte pieces: downloads cut serialised bytes, and uploads join the
 * pieces before parsing them. Shared fields are touched only while the State's mutex is held, both
 * in handlers and in model methods.
 */
#include "testing/spot/robot_double_graphnav.h"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/data_chunk.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

namespace gn = bosdyn::api::graph_nav;

namespace {

// The gRPC status code for a method the server does not offer.
constexpr int kUnimplemented = 12;

bool Streams(const bosdyn::api::SoftwareVersion& v) {
  if (v.major_version() != 4) {
    return v.major_version() > 4;
  }
  return v.minor_version() >= 1;
}

}  // namespace

// Owned jointly by the handlers and the model, so it outlives whichever goes first. The request
// records only grow: ClearGraph does not empty them.
struct GraphNavModel::State {
  mutable core::Mutex mu;
  bosdyn::api::SoftwareVersion version TARVO_GUARDED_BY(mu);
  gn::Graph graph TARVO_GUARDED_BY(mu);
  std::map<std::string, std::string> waypoint_snapshots TARVO_GUARDED_BY(mu);
  std::map<std::string, std::string> edge_snapshots TARVO_GUARDED_BY(mu);
  // Must stay above zero, because the download loops advance by it; SetDownloadChunkBytes keeps
  // that rule.
  std::size_t chunk_bytes TARVO_GUARDED_BY(mu) = 64 * 1024;
  // This map and the two containers below are keyed by waypoint snapshot id and are independent of
  // the snapshots themselves. An entry may be made before its snapshot exists, and it survives
  // ClearGraph, so it also applies to a snapshot stored later under that id.
  std::map<std::string, std::size_t> cut_after TARVO_GUARDED_BY(mu);
  std::set<std::string> overrun TARVO_GUARDED_BY(mu);
  std::map<std::string, int> snapshot_status TARVO_GUARDED_BY(mu);
  int clear_status TARVO_GUARDED_BY(mu) = gn::ClearGraphResponse::STATUS_OK;
  gn::ProcessTopologyResponse topology TARVO_GUARDED_BY(mu);
  gn::ProcessAnchoringResponse anchoring TARVO_GUARDED_BY(mu);
  std::vector<gn::ProcessTopologyRequest> topology_requests TARVO_GUARDED_BY(mu);
  std::vector<gn::ProcessAnchoringRequest> anchoring_requests TARVO_GUARDED_BY(mu);
  std::vector<gn::UploadGraphRequest> uploads TARVO_GUARDED_BY(mu);

  bool Streaming() const TARVO_REQUIRES(mu) { return Streams(version); }

  // Files an uploaded graph: a replacement unless it adds to the one held.
  void File(const gn::UploadGraphRequest& request) TARVO_REQUIRES(mu) {
    // Recorded before the merge, so GraphUploads shows what a request carried by itself, not the
    // graph that resulted.
    uploads.push_back(request);
    if (graph.waypoints().empty() && graph.edges().empty()) {
      graph = request.graph();
      return;
    }
    // MergeFrom appends repeated fields and does not match ids: with two waypoints held, uploading
    // the same two again leaves four.
    graph.MergeFrom(request.graph());
  }
};

namespace {

// The pieces of a download: each names the whole size.
template <class Response>
RobotDouble::Reply Pieces(const std::string& bytes, std::size_t chunk, std::size_t cut, bool overrun, int status,
                          const std::string& id) {
  std::vector<Response> pieces;
  std::size_t offset = 0;
  // The body runs once before the size is tested, so an empty snapshot still yields one piece with
  // its status, its id and a total of 0. With 150 bytes and a chunk of 64, the pieces start at 0,
  // 64 and 128 and hold 64, 64 and 22 bytes.
  do {
    Response& piece = pieces.emplace_back();
    // The status goes into all the pieces, not just the first.
    piece.set_status(static_cast<typename Response::Status>(status));
    // An overrun of 150 bytes names 149. Empty data is left at 0, since subtracting one from an
    // unsigned zero would wrap to a huge size.
    piece.mutable_chunk()->set_total_size(overrun && !bytes.empty() ? bytes.size() - 1 : bytes.size());
    piece.mutable_chunk()->set_data(bytes.substr(offset, chunk));
    // The two response types have differently named id setters. if constexpr discards the branch
    // that does not fit, which would otherwise fail to compile.
    if constexpr (std::is_same_v<Response, gn::DownloadWaypointSnapshotResponse>) {
      piece.set_waypoint_snapshot_id(id);
    } else {
      piece.set_edge_snapshot_id(id);
    }
    offset += chunk;
  } while (offset < bytes.size());
  // Cutting happens after the totals are set, so the remaining pieces still name the full size and
  // a reader can tell that data is missing. A cut of 2 drops the last of three pieces, 0 leaves
  // none, and SIZE_MAX leaves the stream whole.
  if (cut < pieces.size()) {
    pieces.resize(cut);
  }
  // Pointers are collected only once pieces has its final size, because growing the vector could
  // move its elements and leave them dangling. They are valid only until this function returns.
  std::vector<const google::protobuf::MessageLite*> out;
  for (const auto& p : pieces) {
    out.push_back(&p);
  }
  return RobotDouble::Reply::Stream(out);
}

}  // namespace

std::shared_ptr<GraphNavModel> GraphNavModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  {
    // No other thread can reach the state yet, but its fields are declared as guarded by mu. The
    // scope releases the lock before the handlers are registered.
    const core::MutexLock held(state->mu);
    state->version.set_major_version(4);
    state->version.set_minor_version(1);
    state->version.set_patch_level(0);
    state->topology.set_status(gn::ProcessTopologyResponse::STATUS_OK);
    state->topology.set_map_on_server_was_modified(true);
    state->anchoring.set_status(gn::ProcessAnchoringResponse::STATUS_OK);
    state->anchoring.set_anchoring_on_server_was_modified(true);
  }
  // The clearing happens whatever clear_status says, so a scripted failure still leaves the graph
  // and snapshots empty.
  robot.Handle(kGraphNavClearGraph, [state](const RobotDouble::Call&) {
    const core::MutexLock held(state->mu);
    state->graph.Clear();
    state->waypoint_snapshots.clear();
    state->edge_snapshots.clear();
    gn::ClearGraphResponse response;
    response.set_status(static_cast<gn::ClearGraphResponse::Status>(state->clear_status));
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGraphNavDownloadGraph, [state](const RobotDouble::Call&) {
    const core::MutexLock held(state->mu);
    // The version is read on each call, so SetSoftwareVersion can switch the transfer form after
    // Install.
    if (state->Streaming()) {
      return RobotDouble::Reply::Error(kUnimplemented, "streamed on this software version");
    }
    gn::DownloadGraphResponse response;
    *response.mutable_graph() = state->graph;
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGraphNavDownloadGraphStreaming, [state](const RobotDouble::Call&) {
    const core::MutexLock held(state->mu);
    if (!state->Streaming()) {
      return RobotDouble::Reply::Error(kUnimplemented, "not streamed before 4.1.0");
    }
    // The bytes being cut are those of a whole DownloadGraphResponse, not of a bare Graph, so the
    // receiver must join the pieces and parse that type. mutable_graph() marks the field as
    // present even for an empty graph, so there are bytes to send and at least one piece goes out.
    gn::DownloadGraphResponse whole;
    *whole.mutable_graph() = state->graph;
    const std::string bytes = whole.SerializeAsString();
    std::vector<gn::DownloadGraphStreamingResponse> pieces;
    for (std::size_t offset = 0; offset < bytes.size(); offset += state->chunk_bytes) {
      auto& piece = pieces.emplace_back();
      piece.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_OK);
      piece.mutable_chunk()->set_total_size(bytes.size());
      piece.mutable_chunk()->set_data(bytes.substr(offset, state->chunk_bytes));
    }
    std::vector<const google::protobuf::MessageLite*> out;
    for (const auto& p : pieces) {
      out.push_back(&p);
    }
    return RobotDouble::Reply::Stream(out);
  });
  robot.Handle(kGraphNavUploadGraph, [state](const RobotDouble::Call& call) {
    const core::MutexLock held(state->mu);
    if (state->Streaming()) {
      return RobotDouble::Reply::Error(kUnimplemented, "streamed on this software version");
    }
    gn::UploadGraphRequest request;
    (void)call.Request(request);
    state->File(request);
    gn::UploadGraphResponse response;
    response.set_status(gn::UploadGraphResponse::STATUS_OK);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGraphNavUploadGraphStreaming, [state](const RobotDouble::Call& call) {
    const core::MutexLock held(state->mu);
    if (!state->Streaming()) {
      return RobotDouble::Reply::Error(kUnimplemented, "not streamed before 4.1.0");
    }
    // Piece boundaries fall anywhere in the serialised request, so no chunk can be parsed alone.
    // The data is joined in arrival order and read as one UploadGraphRequest, which then takes the
    // same path as an unstreamed upload.
    std::string joined;
    for (std::size_t i = 0; i < call.requests.size(); ++i) {
      gn::UploadGraphStreamingRequest piece;
      (void)call.Request(piece, i);
      joined += piece.chunk().data();
    }
    gn::UploadGraphRequest request;
    (void)request.ParseFromString(joined);
    state->File(request);
    gn::UploadGraphResponse response;
    response.set_status(gn::UploadGraphResponse::STATUS_OK);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGraphNavDownloadWaypointSnapshot, [state](const RobotDouble::Call& call) {
    gn::DownloadWaypointSnapshotRequest request;
    (void)call.Request(request);
    // The request belongs to this call, so the lock begins where shared state is first read. It is
    // held until Pieces has finished, because the stored bytes are passed by reference.
    const core::MutexLock held(state->mu);
    const std::string& id = request.waypoint_snapshot_id();
    const auto found = state->waypoint_snapshots.find(id);
    if (found == state->waypoint_snapshots.end()) {
      return RobotDouble::Reply::Error(5, "no such waypoint snapshot");  // NOT_FOUND
    }
    const auto cut = state->cut_after.find(id);
    const auto status = state->snapshot_status.find(id);
    // Without entries for this id the stream is complete and answers STATUS_OK; the three settings
    // are independent and can be combined.
    return Pieces<gn::DownloadWaypointSnapshotResponse>(
        found->second, state->chunk_bytes, cut == state->cut_after.end() ? SIZE_MAX : cut->second,
        state->overrun.contains(id),
        status == state->snapshot_status.end() ? gn::DownloadWaypointSnapshotResponse::STATUS_OK : status->second, id);
  });
  robot.Handle(kGraphNavDownloadEdgeSnapshot, [state](const RobotDouble::Call& call) {
    gn::DownloadEdgeSnapshotRequest request;
    (void)call.Request(request);
    const core::MutexLock held(state->mu);
    const std::string& id = request.edge_snapshot_id();
    const auto found = state->edge_snapshots.find(id);
    if (found == state->edge_snapshots.end()) {
      return RobotDouble::Reply::Error(5, "no such edge snapshot");
    }
    // Edge snapshots have no scripted faults, so the cut, overrun and status arguments are fixed
    // to the normal case.
    return Pieces<gn::DownloadEdgeSnapshotResponse>(found->second, state->chunk_bytes, SIZE_MAX, false,
                                                    gn::DownloadEdgeSnapshotResponse::STATUS_OK, id);
  });
  robot.Handle(kGraphNavUploadWaypointSnapshot, [state](const RobotDouble::Call& call) {
    std::string joined;
    for (std::size_t i = 0; i < call.requests.size(); ++i) {
      gn::UploadWaypointSnapshotRequest piece;
      (void)call.Request(piece, i);
      joined += piece.chunk().data();
    }
    gn::WaypointSnapshot snapshot;
    // Parsing serves to check the bytes and to find the id to file them under. When it fails,
    // nothing is stored.
    if (!snapshot.ParseFromString(joined)) {
      return RobotDouble::Reply::Error(3, "the pieces do not make a waypoint snapshot");
    }
    const core::MutexLock held(state->mu);
    // The bytes are kept as received rather than serialised again, so a later download returns
    // exactly what was uploaded. An earlier snapshot with the same id is replaced.
    state->waypoint_snapshots[snapshot.id()] = std::move(joined);
    return RobotDouble::Reply::Of(gn::UploadWaypointSnapshotResponse());
  });
  robot.Handle(kGraphNavUploadEdgeSnapshot, [state](const RobotDouble::Call& call) {
    std::string joined;
    for (std::size_t i = 0; i < call.requests.size(); ++i) {
      gn::UploadEdgeSnapshotRequest piece;
      (void)call.Request(piece, i);
      joined += piece.chunk().data();
    }
    gn::EdgeSnapshot snapshot;
    if (!snapshot.ParseFromString(joined)) {
      return RobotDouble::Reply::Error(3, "the pieces do not make an edge snapshot");
    }
    // Joining and parsing use only this call's data, so they are done before the lock is taken.
    const core::MutexLock held(state->mu);
    state->edge_snapshots[snapshot.id()] = std::move(joined);
    return RobotDouble::Reply::Of(gn::UploadEdgeSnapshotResponse());
  });
  robot.Handle(kProcessTopology, [state](const RobotDouble::Call& call) {
    gn::ProcessTopologyRequest request;
    (void)call.Request(request);
    const core::MutexLock held(state->mu);
    // The request is recorded but does not influence the answer, and the held graph is not changed
    // by processing.
    state->topology_requests.push_back(request);
    return RobotDouble::Reply::Stream({&state->topology, &state->topology});
  });
  robot.Handle(kProcessAnchoring, [state](const RobotDouble::Call& call) {
    gn::ProcessAnchoringRequest request;
    (void)call.Request(request);
    const core::MutexLock held(state->mu);
    state->anchoring_requests.push_back(request);
    return RobotDouble::Reply::Stream({&state->anchoring, &state->anchoring});
  });
  return std::make_shared<GraphNavModel>(state);
}

void GraphNavModel::SetSoftwareVersion(int major, int minor, int patch) {
  const core::MutexLock held(state_->mu);
  state_->version.set_major_version(major);
  state_->version.set_minor_version(minor);
  state_->version.set_patch_level(patch);
}

bosdyn::api::SoftwareVersion GraphNavModel::SoftwareVersion() const {
  const core::MutexLock held(state_->mu);
  return state_->version;
}

// Replaces the held graph outright, unlike an upload, which may merge, and adds nothing to
// GraphUploads.
void GraphNavModel::SetGraph(gn::Graph graph) {
  const core::MutexLock held(state_->mu);
  state_->graph = std::move(graph);
}

gn::Graph GraphNavModel::Graph() const {
  const core::MutexLock held(state_->mu);
  return state_->graph;
}

// The bytes are not parsed and the id is not compared with any inside them, so a test can serve
// data that an upload would refuse.
void GraphNavModel::SetWaypointSnapshot(const std::string& id, std::string bytes) {
  const core::MutexLock held(state_->mu);
  state_->waypoint_snapshots[id] = std::move(bytes);
}

void GraphNavModel::SetEdgeSnapshot(const std::string& id, std::string bytes) {
  const core::MutexLock held(state_->mu);
  state_->edge_snapshots[id] = std::move(bytes);
}

// A copy made under the lock, so the caller can walk it while handlers go on changing the
// original.
std::map<std::string, std::string> GraphNavModel::WaypointSnapshots() const {
  const core::MutexLock held(state_->mu);
  return state_->waypoint_snapshots;
}

std::map<std::string, std::string> GraphNavModel::EdgeSnapshots() const {
  const core::MutexLock held(state_->mu);
  return state_->edge_snapshots;
}

void GraphNavModel::SetDownloadChunkBytes(std::size_t bytes) {
  const core::MutexLock held(state_->mu);
  // Zero becomes 1, since with a step of zero the download loops would never end.
  state_->chunk_bytes = std::max<std::size_t>(bytes, 1);
}

// Counts pieces, not bytes, so the amount of data let through also depends on the chunk size. A
// later call for the same id replaces the count.
void GraphNavModel::CutWaypointSnapshotAfter(const std::string& id, std::size_t pieces) {
  const core::MutexLock held(state_->mu);
  state_->cut_after[id] = pieces;
}

// Stays in force for the life of the model; nothing takes an id out of the set.
void GraphNavModel::OverrunWaypointSnapshot(const std::string& id) {
  const core::MutexLock held(state_->mu);
  state_->overrun.insert(id);
}

void GraphNavModel::SetWaypointSnapshotStatus(const std::string& id, int status) {
  const core::MutexLock held(state_->mu);
  state_->snapshot_status[id] = status;
}

void GraphNavModel::SetClearStatus(int status) {
  const core::MutexLock held(state_->mu);
  state_->clear_status = status;
}

// Replaces the whole default answer, including its status and modified flag, so the response given
// must carry whatever values the test needs.
void GraphNavModel::ScriptTopology(gn::ProcessTopologyResponse response) {
  const core::MutexLock held(state_->mu);
  state_->topology = std::move(response);
}

void GraphNavModel::ScriptAnchoring(gn::ProcessAnchoringResponse response) {
  const core::MutexLock held(state_->mu);
  state_->anchoring = std::move(response);
}

std::vector<gn::ProcessTopologyRequest> GraphNavModel::TopologyRequests() const {
  const core::MutexLock held(state_->mu);
  return state_->topology_requests;
}

std::vector<gn::ProcessAnchoringRequest> GraphNavModel::AnchoringRequests() const {
  const core::MutexLock held(state_->mu);
  return state_->anchoring_requests;
}

std::vector<gn::UploadGraphRequest> GraphNavModel::GraphUploads() const {
  const core::MutexLock held(state_->mu);
  return state_->uploads;
}

}  // namespace tarvo::testing
