// The robot's graph mirrored into the map: change detection, the merge of
// the converted graph, and the snapshots stored once each.
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/graph/errors.h"
#include "internal/maps/adapters/spot/adapter.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::maps::spot {

namespace gn = bosdyn::api::graph_nav;

namespace {

// handleEmptyMap logs under this key and receiveGraph resets it, so both have to use the same one
// for the suppression to end when a graph with waypoints arrives.
constexpr char kEmptyGraphKey[] = "emptyGraphReceived";
const std::string kTraversable(kTraversableEdgeType);

// Compares exactly, without a tolerance: an x of 1.0 against 1.0000001 counts as moved. This suits
// its use, where the stored pose is a plain copy of one received earlier and an unchanged anchor
// repeats the same values.
bool SamePose(const bosdyn::api::SE3Pose& a, const bosdyn::api::SE3Pose& b) {
  return a.position().x() == b.position().x() && a.position().y() == b.position().y() &&
         a.position().z() == b.position().z() && a.rotation().x() == b.rotation().x() &&
         a.rotation().y() == b.rotation().y() && a.rotation().z() == b.rotation().z() &&
         a.rotation().w() == b.rotation().w();
}

std::string EdgeIDText(const gn::Edge::Id& id) { return id.from_waypoint() + "->" + id.to_waypoint(); }

// Whether the check holds for every item, each in a read transaction of its
// own; the first that fails decides.
template <class Items, class Check>
Result<bool> EveryHolds(graph::Map& map, const Context& ctx, const Items& items, const Check& check) {
  // An empty list gives true. A failed read is returned as a failure and not as false, so callers
  // can tell "changed" from "could not be checked".
  for (const auto& item : items) {
    bool holds = true;
    auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
      holds = check(m, item);
      return Ok();
    });
    if (!read) {
      return Fail(std::move(read.error()));
    }
    if (!holds) {
      return false;
    }
  }
  return true;
}

// Builds a reference that carries its hash. A reference with an empty hash is one whose file has
// not been linked yet, and several steps below test for exactly that.
graph::ExternalDataMap::mapped_type Stored(const std::string& id, const std::string& hash) {
  return graph::NewExternalData(id, hash, std::string(graph::kEncodingRaw));
}

}  // namespace

void SpotGraphNavAdapter::receiveGraph(const Context& ctx, const types::TelemetryMessagePtr& message) {
  // The lock is tried, not waited for: a graph that arrives while another is being processed is
  // dropped, not queued. Downloads can make one update long, and waiting here would hold up the
  // caller for that time.
  if (!tryHoldUpdate()) {
    Log.trace("update lock already held; skipping graphnav update");
    return;
  }
  // Declared right after the lock is taken, so each of the returns below gives it back. It must
  // not move above the check, or a skipped update would release a lock that another call holds.
  struct Release {
    SpotGraphNavAdapter* a;
    ~Release() { a->releaseUpdate(); }
  } release{this};

  // Declared outside the lambda because it owns the message: the graph reference taken below
  // points into it and is used until the end of the method.
  std::shared_ptr<const google::protobuf::Message> held;
  const Status extracted = [&]() -> Status {
    auto payload = message->Payload();
    if (payload == nullptr) {
      return Fail("error extracting payload value from graph msg: no payload");
    }
    auto value = payload->Value();
    if (!value) {
      return Fail(std::move(value.error()), "error extracting payload value from graph msg");
    }
    held = tarvo::spot::PayloadMessage(**value);
    if (dynamic_cast<const gn::Graph*>(held.get()) == nullptr) {
      return Fail("error converting payload value to graph");
    }
    return Ok();
  }();
  if (!extracted) {
    Log.error("error extracting graph from telemetry message", {{"error", extracted.error()}});
    return;
  }
  const auto& graph = static_cast<const gn::Graph&>(*held);
  if (graph.waypoints_size() == 0) {
    handleEmptyMap(ctx);
    return;
  }
  // A graph with waypoints ends a run of empty ones, so the next empty graph is logged again.
  logSuppressor_->Reset(kEmptyGraphKey);
  auto changed = updateMap(ctx, graph);
  if (!changed) {
    Log.error("error updating map", {{"error", changed.error()}});
    return;
  }
  // Snapshots are fetched only after a merge, because the merge is what puts the nodes and edges
  // in the map that the snapshot references are attached to.
  if (!*changed) {
    return;
  }
  // World objects and voxel data come in with the waypoint snapshots. If that step fails, the edge
  // snapshots are not tried for this message.
  if (auto ingested = ingestWaypointSnapshots(ctx, graph); !ingested) {
    Log.error("error ingesting waypoint snapshots", {{"error", ingested.error()}});
    return;
  }
  if (auto ingested = ingestEdgeSnapshots(ctx); !ingested) {
    Log.error("error ingesting edge snapshots", {{"error", ingested.error()}});
  }
}

Result<bool> SpotGraphNavAdapter::isMapEmpty(const Context& ctx) {
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  bool empty = true;
  auto read = dm->Map()->Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
    // Only waypoints count, so a map that holds nothing but other nodes, such as the live pose and
    // its frames, is empty in this sense. Returning false ends the walk at the first waypoint
    // found.
    m.Nodes().IncludeTypes({std::string(kWaypointNodeType)}).Run([&](const graph::NodeReadAccessor&) {
      empty = false;
      return false;
    });
    return Ok();
  });
  if (!read) {
    return Fail(std::move(read.error()));
  }
  return empty;
}

void SpotGraphNavAdapter::handleEmptyMap(const Context& ctx) {
  auto empty = isMapEmpty(ctx);
  // An empty map needs no clearing, so a robot that keeps sending empty graphs causes one read per
  // message and no writes. A failed check is treated the same way and the map is left alone.
  if (!empty || *empty) {
    return;
  }
  // The suppressor limits the two info lines and not the clearing itself: if ClearMap fails, the
  // next empty graph finds the waypoints still there and tries again, and its errors are still
  // logged.
  const bool first = logSuppressor_->Do(kEmptyGraphKey);
  if (first) {
    Log.info("empty graph received; clearing dynamic map");
  }
  if (auto cleared = ClearMap(ctx); !cleared) {
    Log.error("error clearing map after receiving empty graph", {{"error", cleared.error()}});
    return;
  }
  if (first) {
    Log.info("successfully cleared map after receiving empty graph");
  }
}

Result<bool> SpotGraphNavAdapter::isSameGraph(const Context& ctx, const gn::Graph& graph) {
  // Anchors come first because they are compared with poses held in memory, and a difference there
  // saves all the map reads that follow. anchorPoses_ is filled by ingestWaypointSnapshots.
  for (const auto& anchor : graph.anchoring().anchors()) {
    const auto it = anchorPoses_.find(anchor.id());
    if (it == anchorPoses_.end()) {
      Log.debug("anchor not present in storage", {{"anchorID", anchor.id()}});
      return false;
    }
    if (!SamePose(it->second, anchor.seed_tform_waypoint())) {
      Log.debug("anchor has been updated since our storage", {{"anchorID", anchor.id()}});
      return false;
    }
  }
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  const auto map = dm->Map();
  auto waypoints = EveryHolds(*map, ctx, graph.waypoints(), [&](const graph::MapReadAccessor& m, const gn::Waypoint& w) {
    auto node = m.GetNode(w.id());
    if (!node) {
      Log.debug("waypoint not present in storage", {{"waypointID", w.id()}});
      return false;
    }
    // A waypoint without a snapshot id is judged by its presence alone. The ids are compared and
    // not the hashes, so a node whose file is still to be downloaded already counts as the same.
    if (!w.snapshot_id().empty()) {
      const auto stored = GetBDSnapshotIDAndHash(*node);
      if (stored.ID != w.snapshot_id()) {
        Log.debug("waypoint snapshot has been updated since our storage",
                  {{"waypointID", w.id()}, {"newSnapshotID", w.snapshot_id()}, {"storedSnapshotID", stored.ID}});
        return false;
      }
    }
    return true;
  });
  // Passes on both a failure and a plain false, so the edges are looked at only when every
  // waypoint matched.
  if (!waypoints || !*waypoints) {
    return waypoints;
  }
  auto edges = EveryHolds(*map, ctx, graph.edges(), [&](const graph::MapReadAccessor& m, const gn::Edge& e) {
    auto edge = m.GetEdge(e.id().from_waypoint(), e.id().to_waypoint(), kTraversable);
    if (!edge) {
      Log.debug("edge not present in storage", {{"edgeID", EdgeIDText(e.id())}});
      return false;
    }
    if (!e.snapshot_id().empty()) {
      const auto stored = GetBDSnapshotIDAndHash(*edge);
      if (stored.ID != e.snapshot_id()) {
        Log.debug("edge snapshot has been updated since our storage",
                  {{"edgeID", EdgeIDText(e.id())}, {"newSnapshotID", e.snapshot_id()}, {"storedSnapshotID", stored.ID}});
        return false;
      }
    }
    return true;
  });
  if (!edges || !*edges) {
    return edges;
  }
  // World objects count as known by their id alone.
  return EveryHolds(*map, ctx, graph.anchoring().objects(),
                    [&](const graph::MapReadAccessor& m, const gn::AnchoredWorldObject& o) {
                      if (!m.GetNode(o.id())) {
                        Log.debug("world object not present in storage", {{"worldObjectID", o.id()}});
                        return false;
                      }
                      return true;
                    });
}

// False means the map already matched and was not touched; true means a merge took place and the
// caller has snapshots to ingest.
Result<bool> SpotGraphNavAdapter::updateMap(const Context& ctx, const gn::Graph& graph) {
  auto same = isSameGraph(ctx, graph);
  if (!same) {
    return Fail(std::move(same.error()));
  }
  if (*same) {
    return false;
  }
  Log.info("new graph received");
  // The graph is converted into a map of its own, so the references can be adjusted there before
  // the live map sees any of it, and a failed conversion changes nothing.
  auto converted = FromGraphNav(ctx, graph, anchorFrame_);
  if (!converted) {
    Log.error("error converting from graphnav", {{"error", converted.error()}});
    return Fail(std::move(converted.error()));
  }
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  // A reference whose snapshot is stored already names its file through the
  // merge: a merge that emptied it would let go of the file, which the map
  // then removes.
  auto named = (*converted)->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    // snapshotsSaved_ maps a snapshot id to the hash of its file. If it holds s1 with hash h1 and
    // that file is still on disk, an incoming reference (s1, empty) becomes (s1, h1). An unknown
    // id keeps its empty hash, which later marks it for download. The walk goes on in every case.
    const auto keep = [&](const auto& element) {
      auto ref = element.GetExternalData(kSnapshotKey);
      if (!ref || *ref == nullptr || !(*ref)->Hash().empty()) {
        return true;
      }
      if (auto saved = snapshotsSaved_.find((*ref)->ID());
          saved != snapshotsSaved_.end() && dm->IsSnapshotSavedToDisk(saved->second)) {
        (void)element.SetExternalData(kSnapshotKey, Stored((*ref)->ID(), saved->second));
      }
      return true;
    };
    m.Nodes().Run(keep);
    m.Edges().Run(keep);
    return Ok();
  });
  if (!named) {
    return Fail(std::move(named.error()), "error merging dynamic map");
  }
  // This read has to follow the transaction above, since the merge must see the references with
  // their hashes filled in.
  auto merged = (*converted)->Read(ctx, [&](const Context&, graph::MapReadAccessor source) {
    return dm->Merge(ctx, source);
  });
  if (!merged) {
    return Fail(std::move(merged.error()), "error merging dynamic map");
  }
  return true;
}

Result<std::string> SpotGraphNavAdapter::download(const Context& ctx, bool waypoint, const std::string& snapshotID) {
  auto bytes = waypoint ? spotComponent_->DownloadWaypointSnapshot(ctx, snapshotID)
                        : spotComponent_->DownloadEdgeSnapshot(ctx, snapshotID);
  if (!bytes) {
    return Fail(std::move(bytes.error()));
  }
  // A snapshot of exactly the limit passes: with a limit of 100 bytes, 100 is accepted and 101
  // fails.
  if (bytes->size() > maxSnapshotBytes_) {
    return Fail("snapshot {} of {} bytes is larger than the limit of {} bytes", snapshotID, bytes->size(),
                maxSnapshotBytes_);
  }
  return bytes;
}

Status SpotGraphNavAdapter::ingestWaypointSnapshots(const Context& ctx, const gn::Graph& graph) {
  Log.debug("ingesting waypoint snapshots...");
  // The pointers refer into the graph message, which outlives this map. Indexing the anchors by id
  // avoids a search through the whole list for each waypoint.
  std::unordered_map<std::string, const bosdyn::api::SE3Pose*> anchors;
  for (const auto& a : graph.anchoring().anchors()) {
    anchors.emplace(a.id(), &a.seed_tform_waypoint());
  }
  std::size_t fresh = 0;
  for (const auto& w : graph.waypoints()) {
    const auto anchor = anchors.find(w.id());
    // A waypoint without an anchor stops the ingest with a failure. Waypoints handled before it
    // keep their stored snapshots and recorded poses.
    if (anchor == anchors.end()) {
      return Fail("unknown anchor: {}", w.id());
    }
    if (!w.snapshot_id().empty()) {
      auto stored = ingestWaypointSnapshot(ctx, w);
      if (!stored) {
        return Fail(std::move(stored.error()));
      }
      if (!*stored) {
        ++fresh;
      }
    }
    // The pose is recorded after the snapshot is stored, and the order matters: if the ingest of a
    // new or moved waypoint fails, its anchor still differs from storage, so isSameGraph reports a
    // change on the next message and the work is tried again.
    anchorPoses_[w.id()] = *anchor->second;
  }
  Log.debug("finished ingesting waypoint snapshots", {{"newSnapshots", fresh}});
  return Ok();
}

// True means the snapshot was stored already, false that it was fetched now, which is what the
// caller counts as new. The work is split into a short check, a download outside any transaction,
// and a second transaction that links the file, so the map is not held during the transfer.
Result<bool> SpotGraphNavAdapter::ingestWaypointSnapshot(const Context& ctx, const gn::Waypoint& waypoint) {
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  const std::string& id = waypoint.id();
  bool stored = false;
  auto checked = dm->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    auto node = m.GetNode(id);
    if (!node) {
      return Fail(std::move(node.error()), "error getting node for waypoint: {}", id);
    }
    auto ref = node->GetExternalData(kSnapshotKey);
    // A node without a reference leaves stored false, so its snapshot is downloaded and the
    // reference is created at the end.
    if (!ref || *ref == nullptr) {
      return Ok();
    }
    const auto saved = snapshotsSaved_.find((*ref)->ID());
    // A file the map stopped naming is gone: it is fetched again.
    if (saved == snapshotsSaved_.end() || !dm->IsSnapshotSavedToDisk(saved->second)) {
      return Ok();
    }
    stored = true;
    // A merge replaced the reference with one that has no hash yet.
    if ((*ref)->Hash().empty()) {
      return node->SetExternalData(kSnapshotKey, Stored((*ref)->ID(), saved->second));
    }
    return Ok();
  });
  if (!checked) {
    return Fail(std::move(checked.error()), "error validating snapshot against storage for waypoint: {}", id);
  }
  if (stored) {
    return true;
  }
  auto bytes = download(ctx, true, waypoint.snapshot_id());
  if (!bytes) {
    return Fail(std::move(bytes.error()), "error downloading waypoint snapshot for waypoint: {}", id);
  }
  gn::WaypointSnapshot snapshot;
  if (!snapshot.ParseFromString(*bytes)) {
    return Fail("unable to unmarshal waypoint snapshot for waypoint: {}", id);
  }
  // The parsed message has its own copy of the data, so the raw bytes are dropped early to avoid
  // holding a large snapshot twice.
  bytes->clear();
  addSnapshotWorldObjectsToMap(ctx, snapshot, id);
  // With output enabled, the points go to the voxel node and are then cleared from the snapshot,
  // so the stored file does not carry them. The clearing must come after the points are ingested
  // and before the snapshot is serialized.
  if (OutputMode != kOutputModeDisabled) {
    if (auto added = addVoxelNodeAndIngestPoints(ctx, waypoint, snapshot); !added) {
      return Fail(std::move(added.error()), "error adding voxel node and ingesting points");
    }
    snapshot.mutable_point_cloud()->clear_data();
  }
  auto serialized = SerializeDeterministic(snapshot);
  if (!serialized) {
    return Fail(std::move(serialized.error()), "unable to remarshal waypoint snapshot for waypoint: {}", id);
  }
  std::istringstream in(std::move(*serialized));
  // The file is written inside the transaction that names it: one that let
  // go of equal bytes meanwhile would take it away again.
  std::string hash;
  auto linked = dm->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    // The node is looked up afresh because the first transaction has ended and the waypoint may
    // have left the map during the download. In that case this fails before any file is written.
    auto node = m.GetNode(id);
    if (!node) {
      return Fail(std::move(node.error()), "error getting node for waypoint: {}", id);
    }
    auto written = dm->WriteSnapshotToDisk(in);
    if (!written) {
      return Fail(std::move(written.error()), "error ingesting waypoint snapshot for waypoint: {}", id);
    }
    hash = *written;
    if (auto set = node->SetExternalData(kSnapshotKey, Stored(waypoint.snapshot_id(), hash)); !set) {
      return Fail(std::move(set.error()), "error ingesting waypoint snapshot for waypoint: {}", id);
    }
    return Ok();
  });
  if (!linked) {
    return Fail(std::move(linked.error()));
  }
  // Recorded once the transaction has succeeded, so an id in snapshotsSaved_ stands for a file
  // that a node was made to name.
  snapshotsSaved_[waypoint.snapshot_id()] = hash;
  Log.trace("ingested waypoint snapshot", {{"waypointID", id}, {"hash", hash}});
  return false;
}

Status SpotGraphNavAdapter::ingestEdgeSnapshots(const Context& ctx) {
  Log.debug("ingesting edge snapshots...");
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  // Plain copies of the ids, because the edge accessors belong to the transaction that is over by
  // the time the downloads start.
  struct Wanted {
    std::string edge, snapshot;
  };
  std::vector<Wanted> wanted;
  // References a merge emptied get their stored hash again; the others are
  // downloaded below, outside any transaction.
  auto checked = dm->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    // The walk's callback can say only whether to go on, so an error is kept here and returned
    // after the walk to fail the transaction.
    Status failed = Ok();
    m.Edges().IncludeTypes({kTraversable}).Run([&](const graph::EdgeAccessor& e) {
      auto ref = e.GetExternalData(kSnapshotKey);
      if (!ref || *ref == nullptr) {
        return true;
      }
      const auto saved = snapshotsSaved_.find((*ref)->ID());
      // The same test as for waypoints: an id never saved, or one whose file is no longer on disk,
      // has to be fetched.
      if (saved == snapshotsSaved_.end() || !dm->IsSnapshotSavedToDisk(saved->second)) {
        wanted.push_back({e.ID(), (*ref)->ID()});
        return true;
      }
      if ((*ref)->Hash().empty()) {
        if (auto set = e.SetExternalData(kSnapshotKey, Stored((*ref)->ID(), saved->second)); !set) {
          failed = Fail(std::move(set.error()), "error validating snapshot against storage for edge: {}", e.ID());
          return false;
        }
      }
      return true;
    });
    return failed;
  });
  if (!checked) {
    return checked;
  }
  std::size_t fresh = 0;
  for (const auto& w : wanted) {
    auto bytes = download(ctx, false, w.snapshot);
    if (!bytes) {
      return Fail(std::move(bytes.error()), "error ingesting new snapshot for: {}", w.edge);
    }
    // Edge snapshots are stored as they were downloaded, without the parsing and trimming that
    // waypoint snapshots go through.
    std::istringstream in(std::move(*bytes));
    std::string hash;
    // Written inside the transaction that names it, as for waypoints.
    auto written = dm->Map()->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
      // The edge may have gone, or want another snapshot, by now.
      auto edge = m.GetEdgeByID(w.edge);
      // Returning success with hash still empty is the sign that nothing was written. The check
      // below then neither records nor counts the snapshot, and the loop goes on with the next
      // edge.
      if (!edge || GetBDSnapshotIDAndHash(*edge).ID != w.snapshot) {
        return Ok();
      }
      auto stored = dm->WriteSnapshotToDisk(in);
      if (!stored) {
        return std::unexpected(stored.error());
      }
      hash = *stored;
      return edge->SetExternalData(kSnapshotKey, Stored(w.snapshot, hash));
    });
    if (!written) {
      return Fail(std::move(written.error()), "error ingesting new snapshot for: {}", w.edge);
    }
    if (!hash.empty()) {
      snapshotsSaved_[w.snapshot] = hash;
      ++fresh;
    }
  }
  Log.debug("finished ingesting edge snapshots", {{"newSnapshots", fresh}});
  return Ok();
}

}  // namespace tarvo::maps::spot
