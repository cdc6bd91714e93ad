// The robot's GraphNav map as the robot double serves it: a graph and
// snapshots that the test builds, the graph transfers in the form the
// robot's software version offers, the snapshot streams, the clear, and
// scripted map-processing answers.
//
//   auto map = GraphNavModel::Install(*robot);
//   map->SetSoftwareVersion(4, 1, 0);          // streamed graph transfers
//   map->SetGraph(graph);
//   map->SetWaypointSnapshot("snap-1", bytes);
//   ... the agent downloads ...
//   map->CutWaypointSnapshotAfter("snap-1", 2); // that stream ends early
//
// Versions before 4.1.0 answer DownloadGraph and UploadGraph and refuse the
// streamed forms (UNIMPLEMENTED); 4.1.0 and later the other way round. The
// snapshot streams are served whatever the version. Downloads come in
// pieces of DownloadChunkBytes (64 KiB by default), each naming the whole
// size; a cut stream ends normally after the chosen number of pieces, and
// an overrun one names a total size one byte short of the data. An upload
// files the graph it carries (replacing the graph, or adding to it), and a
// snapshot under the id the serialised snapshot names. ClearGraph empties
// graph and snapshots and answers STATUS_OK unless SetClearStatus says
// otherwise. The processing answers are the scripted ones (STATUS_OK, map
// modified, by default), each stream sending the scripted answer twice.
// Thread-safe; it lives as long as the handlers it installs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/graph_nav/map_processing.pb.h"
#include "bosdyn/api/robot_id.pb.h"

namespace tarvo::testing {

class RobotDouble;

inline constexpr char kGraphNavClearGraph[] = "/bosdyn.api.graph_nav.GraphNavService/ClearGraph";
inline constexpr char kGraphNavDownloadGraph[] = "/bosdyn.api.graph_nav.GraphNavService/DownloadGraph";
inline constexpr char kGraphNavDownloadGraphStreaming[] = "/bosdyn.api.graph_nav.GraphNavService/DownloadGraphStreaming";
inline constexpr char kGraphNavUploadGraph[] = "/bosdyn.api.graph_nav.GraphNavService/UploadGraph";
inline constexpr char kGraphNavUploadGraphStreaming[] = "/bosdyn.api.graph_nav.GraphNavService/UploadGraphStreaming";
inline constexpr char kGraphNavDownloadWaypointSnapshot[] =
    "/bosdyn.api.graph_nav.GraphNavService/DownloadWaypointSnapshot";
inline constexpr char kGraphNavDownloadEdgeSnapshot[] = "/bosdyn.api.graph_nav.GraphNavService/DownloadEdgeSnapshot";
inline constexpr char kGraphNavUploadWaypointSnapshot[] = "/bosdyn.api.graph_nav.GraphNavService/UploadWaypointSnapshot";
inline constexpr char kGraphNavUploadEdgeSnapshot[] = "/bosdyn.api.graph_nav.GraphNavService/UploadEdgeSnapshot";
inline constexpr char kProcessTopology[] = "/bosdyn.api.graph_nav.MapProcessingService/ProcessTopology";
inline constexpr char kProcessAnchoring[] = "/bosdyn.api.graph_nav.MapProcessingService/ProcessAnchoring";

class GraphNavModel {
 public:
  static std::shared_ptr<GraphNavModel> Install(RobotDouble& robot);

  void SetSoftwareVersion(int major, int minor, int patch);
  bosdyn::api::SoftwareVersion SoftwareVersion() const;

  void SetGraph(bosdyn::api::graph_nav::Graph graph);
  bosdyn::api::graph_nav::Graph Graph() const;
  // Snapshots by snapshot id, as serialised bytes.
  void SetWaypointSnapshot(const std::string& id, std::string bytes);
  void SetEdgeSnapshot(const std::string& id, std::string bytes);
  std::map<std::string, std::string> WaypointSnapshots() const;
  std::map<std::string, std::string> EdgeSnapshots() const;

  void SetDownloadChunkBytes(std::size_t bytes);
  // The snapshot's stream ends (normally) after that many pieces.
  void CutWaypointSnapshotAfter(const std::string& id, std::size_t pieces);
  // The snapshot's pieces name a total size one byte short of its data.
  void OverrunWaypointSnapshot(const std::string& id);
  // The snapshot's stream answers this status in its first piece.
  void SetWaypointSnapshotStatus(const std::string& id, int status);
  void SetClearStatus(int status);

  void ScriptTopology(bosdyn::api::graph_nav::ProcessTopologyResponse response);
  void ScriptAnchoring(bosdyn::api::graph_nav::ProcessAnchoringResponse response);
  std::vector<bosdyn::api::graph_nav::ProcessTopologyRequest> TopologyRequests() const;
  std::vector<bosdyn::api::graph_nav::ProcessAnchoringRequest> AnchoringRequests() const;
  // The graph uploads received, joined and parsed, in arrival order.
  std::vector<bosdyn::api::graph_nav::UploadGraphRequest> GraphUploads() const;

  struct State;
  explicit GraphNavModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
