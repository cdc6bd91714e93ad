// The map onto the robot: the map's events of other writers' transactions
// decide whether the GraphNav part changed, and at a transaction's end the
// part is extracted, converted and uploaded with its snapshots, its writer
// told the outcome.
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/map.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/strings/strings.h"
#include "internal/maps/adapters/spot/adapter.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"
#include "internal/maps/resources/resources.h"

namespace tarvo::maps::spot {

namespace gn = bosdyn::api::graph_nav;

namespace {

// The id of a node or an edge that ExtractSpotRelevantMap leaves out whatever its type.
constexpr std::string_view kMapInfo = "Node_MapInfo";

// Copies an element's data and external data into plain maps, the form in which AddNewNode and
// AddNewEdge take them. JSON values are copied in full; the external references are shared
// pointers, so both maps then point at the same unchangeable objects.
template <class Accessor>
std::pair<graph::DataMap, graph::ExternalDataMap> Members(const Accessor& a) {
  graph::DataMap data;
  graph::ExternalDataMap external;
  a.Data().Run([&](const std::string& key, const nlohmann::json& value) {
    data.emplace(key, value);
    return true;
  });
  a.ExternalData().Run([&](const std::string& key, const std::shared_ptr<const graph::ExternalData>& ref) {
    external.emplace(key, ref);
    return true;
  });
  return {std::move(data), std::move(external)};
}

}  // namespace

// Signs the adapter up as a participant, marks it as listening and only then attaches the
// consumer. With no dynamic map attached it does none of this.
void SpotGraphNavAdapter::startEvents(const Context& runCtx) {
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return;
  }
  // Every insert or merge but the adapter's own waits for its result.
  const void* self = this;
  // The predicate holds its own handle on the active flag and uses the adapter's address only for
  // comparison, so it never reads through the adapter. It says no while the adapter is inactive
  // and for contexts that carry this adapter's own key.
  dm->TakePartInTransactions(InstanceName, [self, active = active_](const Context& ctx) {
    const auto key = ctx.value<AdapterCtxKey>();
    return active->load() && (key == nullptr || key->adapter != self);
  });
  {
    // Set before serve: if the queue ended at once and the flag were set afterwards, it would stay
    // true with no listener behind it.
    const core::MutexLock lock(mu_);
    listening_ = true;
  }
  auto queue = dm->Map()->Events(runCtx);
  // The consumer runs on the task that pushes the event: it only hands the
  // event to the adapter's event worker.
  queue->serve(
      [this, runCtx](std::shared_ptr<const graph::mapEvent> event) {
        (void)events_.Send([this, runCtx, event = std::move(event)] { onMapEvent(runCtx, event); });
        return true;
      },
      [this] {
        (void)events_.Send([this] {
          // The reset is sent to the worker that also handles the events, so it does not touch tx_
          // alongside a handler. A queue that ends in the middle of a transaction would otherwise
          // leave the update held.
          if (tx_.holdsUpdate) {
            releaseUpdate();
          }
          tx_ = Transaction{};
        });
        // Done on the task that ends the queue, without waiting for the reset just sent.
        const core::MutexLock lock(mu_);
        listening_ = false;
        listenerEnded_.notify_all();
      });
}

// Runs on the event worker and keeps the state of one transaction in tx_: a start resets it, edge
// and node events can only turn changed on, and the end acts on it. Ten edits in one transaction
// therefore cause one upload. A cleared map is the exception and is passed on at once.
void SpotGraphNavAdapter::onMapEvent(const Context& runCtx, const std::shared_ptr<const graph::mapEvent>& event) {
  if (runCtx.done()) {
    Log.debug("context cancelled; exiting map event handler");
    return;
  }
  // The adapter's own writes (mirroring, live pose, terrain, route) never
  // go back to the robot.
  if (const auto key = event->GetContext().value<AdapterCtxKey>(); key != nullptr && key->adapter == this) {
    // This covers the start and end events of the adapter's own transactions too, so they neither
    // reset tx_ nor produce a report.
    return;
  }
  const std::string& type = event->EventType;
  if (type == graph::kTransactionStartEvent) {
    Log.info("transaction start event detected");
    // A hold left by a transaction whose end never came is given back first; the assignment below
    // forgets it, and nothing would release it later.
    if (tx_.holdsUpdate) {
      releaseUpdate();
    }
    tx_ = Transaction{};
    // A writer whose context carries no reporter is still followed; tx_.reporter then stays null
    // and the end reports to no one.
    if (auto reporter = transaction::GetTransactionReporterFromCtx(event->GetContext())) {
      tx_.reporter = *reporter;
      // Acknowledged before holdUpdate, which may have to wait for the mirror, so the writer hears
      // from the adapter first.
      tx_.reporter->AcknowledgeStart(InstanceName);
    }
    // A graph being mirrored finishes first.
    tx_.holdsUpdate = holdUpdate(runCtx, event->GetContext());
    return;
  }
  if (type == graph::kEdgeAddedEvent || type == graph::kEdgeDeletedEvent || type == graph::kEdgeDataChangedEvent) {
    // get_if gives null when the event carries another kind of details; such an event is logged
    // and leaves tx_ as it was.
    const auto* details = std::get_if<graph::EdgeEventDetails>(&event->Details);
    if (details == nullptr) {
      Log.error("error casting edge event details");
      return;
    }
    // Once true it stays true, and the short circuit spares the remaining edge events their look
    // into the map.
    tx_.changed = tx_.changed || isGraphNavEdgeEvent(runCtx, *details);
    return;
  }
  if (type == graph::kNodeDeletedEvent || type == graph::kNodeDataChangedEvent) {
    const auto* details = std::get_if<graph::NodeEventDetails>(&event->Details);
    if (details == nullptr) {
      Log.error("error casting node event details");
      return;
    }
    // The same saving for nodes: the map is read only until the first change that counts.
    if (!tx_.changed) {
      auto dm = dynamicMap();
      bool graphNav = false;
      if (dm != nullptr) {
        (void)dm->Map()->Read(runCtx, [&](const Context&, graph::MapReadAccessor m) {
          graphNav = IsGraphNavNode(m, details->ID);
          return Ok();
        });
      }
      tx_.changed = graphNav;
    }
    return;
  }
  if (type == graph::kMapClearedEvent) {
    Log.info("map cleared event detected; clearing graph on spot...");
    // The robot is cleared here and not at the end, and changed is left alone. A transaction that
    // clears the map and then adds traversable edges clears the robot now and uploads the new
    // graph at its end.
    Status cleared = spotComponent_ != nullptr ? spotComponent_->ClearGraph(runCtx)
                                               : Status(Fail("spot component is not available"));
    if (!cleared) {
      Log.error("error clearing graph on spot following dynamic map transaction", {{"error", cleared.error()}});
      // Kept for the report at the end; the transaction goes on being followed.
      tx_.error = cleared.error();
    } else {
      Log.info("successfully cleared graph on spot following cleared event");
    }
    return;
  }
  if (type == graph::kTransactionEndEvent) {
    endTransaction(runCtx);
  }
}

// The order is fixed: upload if something changed, release the update, report, reset.
void SpotGraphNavAdapter::endTransaction(const Context& runCtx) {
  Log.info("transaction end event detected");
  if (tx_.changed) {
    Log.info("loading map onto spot following transaction...");
    if (auto loaded = loadMapOntoSpot(runCtx); !loaded) {
      Log.error("error loading map onto spot following dynamic map transaction", {{"error", loaded.error()}});
      // The first error wins: if clearing the robot failed earlier, the writer is told that and
      // not the failure that followed.
      if (!tx_.error) {
        tx_.error = loaded.error();
      }
    } else {
      Log.info("successfully loaded map onto spot following transaction");
    }
  }
  // The lock goes first, so that the writer, once told, finds the mirror
  // free.
  if (tx_.holdsUpdate) {
    releaseUpdate();
  }
  // The report goes out even when nothing changed, because the writer waits for a result from each
  // participant. The error is then empty unless clearing failed.
  if (tx_.reporter != nullptr) {
    tx_.reporter->ReportResult({InstanceName, tx_.error});
  }
  tx_ = Transaction{};
}

// Tells whether an edge event touches the GraphNav part. The robot's own edge types answer at
// once, without reading the map; a "TRANSFORM" edge can join nodes of any kind, so its end nodes
// have to be looked up.
bool SpotGraphNavAdapter::isGraphNavEdgeEvent(const Context& ctx, const graph::EdgeEventDetails& details) {
  if (IsGraphNavEdgeType(details.EdgeType)) {
    return true;
  }
  if (details.EdgeType != graph::kTransformEdgeType) {
    return false;
  }
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return false;
  }
  bool graphNav = false;
  auto read = dm->Map()->Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
    // The from node decides whenever it is found; the to node is asked only when from is no longer
    // in the map. A transform from wp-a to a tiler counts, since wp-a is a waypoint.
    if (auto from = m.GetNode(details.From)) {
      graphNav = IsGraphNavNodeType(from->Type());
    } else if (auto to = m.GetNode(details.To)) {
      graphNav = IsGraphNavNodeType(to->Type());
    }
    return Ok();
  });
  // A map that cannot be read counts as no change: it is logged but does not reach the writer's
  // report.
  if (!read) {
    Log.error("error reading map upon edge event.", {{"error", read.error()}});
    return false;
  }
  return graphNav;
}

Status SpotGraphNavAdapter::loadMapOntoSpot(const Context& ctx) {
  if (spotComponent_ == nullptr) {
    return Fail("spot component is not available");
  }
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  // The relevant part is copied out in one read of the live map. ToGraphNav needs three read
  // transactions, and on this private copy no other writer can change anything between them.
  auto extracted = ExtractSpotRelevantMap(ctx, *dm->Map());
  if (!extracted) {
    return Fail(std::move(extracted.error()), "error extracting spot relevant map");
  }
  auto content = ToGraphNav(ctx, **extracted, anchorFrame_);
  if (!content) {
    return Fail(std::move(content.error()), "error converting map to graphnav");
  }
  const gn::Graph& graph = *content->Graph;
  // Not an error: the writer gets success, and nothing is sent to the robot.
  if (graph.waypoints_size() == 0) {
    Log.info("no waypoints to load onto spot; skipping upload");
    return Ok();
  }
  Log.info("compiled graphnav graph to load onto spot", {{"waypoints", graph.waypoints_size()},
                                                         {"edges", graph.edges_size()},
                                                         {"waypointAnchors", graph.anchoring().anchors_size()},
                                                         {"objectAnchors", graph.anchoring().objects_size()}});
  // The graph goes first, then waypoint snapshots, then edge snapshots. The first failure ends the
  // sequence, and steps already done are not undone here.
  if (auto uploaded = spotComponent_->UploadGraph(ctx, graph); !uploaded) {
    return Fail(std::move(uploaded.error()), "error uploading graphnav graph to spot");
  }
  if (auto uploaded = uploadWaypointSnapshots(ctx, content->WaypointSnapshots); !uploaded) {
    return uploaded;
  }
  return uploadEdgeSnapshots(ctx, content->EdgeSnapshots);
}

// Copies the wanted nodes and then the edges between them into a new map, with the write
// transaction on the copy nested in the read of the source. A failure in either surfaces as the
// failure of the outer read, and the half-filled copy is dropped.
Result<std::shared_ptr<graph::Map>> SpotGraphNavAdapter::ExtractSpotRelevantMap(const Context& ctx,
                                                                                 graph::Map& map) {
  auto out = graph::NewMap();
  // The read and the write each get a context of their own under ctx; both are cancelled once the
  // nested transactions have returned, whether they succeeded or not.
  auto [readCtx, cancelRead] = WithCancel(ctx);
  auto [writeCtx, cancelWrite] = WithCancel(ctx);
  auto copied = map.Read(readCtx, [&](const Context&, graph::MapReadAccessor source) {
    return out->ReadWrite(writeCtx, [&](const Context&, graph::MapAccessor target) -> Status {
      // The iteration callbacks can only say go on or stop, so the reason for stopping leaves
      // through this variable.
      Status failed = Ok();
      source.Nodes().Run([&](const graph::NodeReadAccessor& n) {
        if (n.ID() == kMapInfo || !IsGraphNavNode(source, n.ID())) {
          return true;
        }
        auto [data, external] = Members(n);
        if (auto [node, added] = target.AddNewNode(n.ID(), n.Type(), data, external, {}); !added) {
          failed = Fail(std::move(added.error()), "error adding node to map: {}", n.ID());
          return false;
        }
        return true;
      });
      if (!failed) {
        return failed;
      }
      source.Edges().Run([&](const graph::EdgeReadAccessor& e) {
        const std::string type = e.Type();
        // The target is asked for both end nodes, which is why the nodes are copied first. An edge
        // to a node that was left out is dropped quietly; it does not fail the copy.
        if (e.ID() == kMapInfo || !(IsGraphNavEdgeType(type) || IsAdapterEdgeType(type)) ||
            !target.GetNode(e.From().ID()) || !target.GetNode(e.To().ID())) {
          return true;
        }
        auto [data, external] = Members(e);
        // The old edge id is not handed over: the copy's edge is named by the library from its
        // ends and type.
        if (auto [edge, added] = target.AddNewEdge(e.From().ID(), e.To().ID(), type, data, external, {}); !added) {
          failed = Fail(std::move(added.error()), "error adding edge to map: {}", e.ID());
          return false;
        }
        return true;
      });
      return failed;
    });
  });
  cancelRead();
  cancelWrite();
  if (!copied) {
    return Fail(std::move(copied.error()));
  }
  return out;
}

// Returns the decoded bytes of one stored snapshot. Callers skip references with an empty hash
// before they come here, since there is no file to read for those.
Result<std::string> SpotGraphNavAdapter::readStoredSnapshot(const graph::ExternalData& ref) {
  const std::string hash = ref.Hash();
  // The hash names a file: the store's one rule first, nothing read for a
  // name it refuses.
  if (auto valid = resources::ValidateMapHash("snapshot", hash); !valid) {
    return Fail(std::move(valid.error()), "error reading snapshot from disk: {}", hash);
  }
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  auto file = dm->ReadSnapshotFromDisk(hash);
  if (!file) {
    return Fail(std::move(file.error()), "error reading snapshot from disk: {}", hash);
  }
  std::string bytes{std::istreambuf_iterator<char>(**file), std::istreambuf_iterator<char>()};
  // Reaching the end of the file does not set the bad bit, so this catches real read errors and
  // lets an ordinary end pass.
  if ((*file)->bad()) {
    return Fail("error reading snapshot data: {}", hash);
  }
  const std::string encoding = ref.Encoding();
  // The reference's encoding decides, not a look at the bytes. Base64 that does not decode is an
  // error, while an encoding not known here only logs a warning and the bytes go out as they are.
  if (encoding == graph::kEncodingB64) {
    auto decoded = strings::Base64Decode(bytes);
    if (!decoded) {
      return Fail(std::move(decoded.error()), "error decoding snapshot data: {}", hash);
    }
    return decoded;
  }
  if (encoding != graph::kEncodingRaw) {
    Log.warn("unknown encoding for snapshot; returning raw bytes",
             {{"encoding", encoding}, {"id", ref.ID()}, {"hash", hash}});
  }
  return bytes;
}

// Uploads the snapshots in id order. One that already holds point data, or has no point cloud at
// all, goes out as the stored bytes; one whose point cloud is there but empty is filled from the
// waypoint's voxel tiler and serialized again.
Status SpotGraphNavAdapter::uploadWaypointSnapshots(const Context& ctx, const SnapshotList& snapshots) {
  Log.debug("uploading waypoint snapshots...", {{"snapshots", snapshots.size()}});
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  for (const auto& [snapshotID, entry] : snapshots) {
    const std::string hash = entry.ExternalData->Hash();
    // No hash means no stored file; the entry is passed over and the rest still go up.
    if (hash.empty()) {
      Log.warn("skipping uploading empty waypoint snapshot", {{"id", snapshotID}});
      continue;
    }
    const std::string& waypointID = entry.ID;
    // Run as a lambda so that each early return below meets the same wrapper, which adds the
    // snapshot id and hash to the error.
    auto uploaded = [&]() -> Status {
      auto bytes = readStoredSnapshot(*entry.ExternalData);
      if (!bytes) {
        return Fail(std::move(bytes.error()));
      }
      gn::WaypointSnapshot snapshot;
      if (!snapshot.ParseFromString(*bytes)) {
        return Fail("error unmarshalling waypoint snapshot for node: {}", waypointID);
      }
      // Reading an unset point cloud gives an empty default message, so this test needs no
      // presence check before it. The bytes are sent as read; parsing served only to look inside.
      if (!snapshot.point_cloud().data().empty()) {
        return spotComponent_->UploadWaypointSnapshot(ctx, *bytes);
      }
      if (!snapshot.has_point_cloud()) {
        // Nowhere to put the tiler's points: the snapshot goes as stored.
        Log.warn("waypoint snapshot has no point cloud; uploading it as stored", {{"waypointID", waypointID}});
        return spotComponent_->UploadWaypointSnapshot(ctx, *bytes);
      }
      // The points live in the waypoint's tiler.
      std::vector<float> coordinates;
      // The points are gathered inside the read transaction and uploaded after it, so the transfer
      // to the robot does not happen within it.
      auto points = dm->Map()->Read(ctx, [&](const Context& c, graph::MapReadAccessor m) -> Status {
        // The tiler is found by name: for waypoint wp-a it is the node "wp-a_voxels".
        auto node = m.GetNode(waypointID + "_voxels");
        if (!node) {
          return Fail(std::move(node.error()), "no voxel tiler found");
        }
        auto tiler = std::dynamic_pointer_cast<voxeltiler::VoxelTilerNode>(node->Raw());
        if (tiler == nullptr) {
          return Fail("failed to cast to voxel tiler node");
        }
        Status failed = Ok();
        tiler->CompilePoints(c).Run([&](const Result<Point>& p) {
          if (!p) {
            failed = Fail(p.error(), "error iterating over waypoint points");
            return false;
          }
          const auto l = p->Location();
          coordinates.insert(coordinates.end(),
                             {static_cast<float>(l.X), static_cast<float>(l.Y), static_cast<float>(l.Z)});
          return true;
        });
        if (!failed) {
          return failed;
        }
        // A tiler without points fails the upload, so a snapshot is never sent with a filled-in
        // count of 0.
        if (coordinates.empty()) {
          return Fail("no points found");
        }
        return Ok();
      });
      if (!points) {
        return Fail(std::move(points.error()), "error extracting waypoint points for node: {}", waypointID);
      }
      auto reencoded = [&]() -> Result<std::string> {
        if (coordinates.empty()) {
          return Fail("points array cannot be empty");
        }
        // Sized in bytes for the copy below: two points are six floats, and at four bytes each
        // that makes 24.
        std::string data(coordinates.size() * sizeof(float), '\0');
        std::memcpy(data.data(), coordinates.data(), data.size());
        snapshot.mutable_point_cloud()->set_data(std::move(data));
        // Counts points, not numbers: six coordinates give 2. It has to agree with the data set
        // just above.
        snapshot.mutable_point_cloud()->set_num_points(static_cast<std::int32_t>(coordinates.size() / 3));
        // Only the data and the count were replaced; the snapshot's other fields go back out as
        // they were parsed.
        auto out = SerializeDeterministic(snapshot);
        if (!out) {
          return Fail(std::move(out.error()), "error re-marshalling waypoint snapshot data");
        }
        return out;
      }();
      if (!reencoded) {
        return Fail(std::move(reencoded.error()), "error re-encoding waypoint snapshot data for node: {}", waypointID);
      }
      Log.debug("successfully compiled waypoint snapshot data",
                {{"id", waypointID}, {"hash", hash}, {"numPoints", coordinates.size() / 3}});
      return spotComponent_->UploadWaypointSnapshot(ctx, *reencoded);
    }();
    // The first snapshot that fails ends the loop, and those after it are not tried.
    if (!uploaded) {
      return Fail(std::move(uploaded.error()), "error uploading waypoint snapshot id: {}, with hash: {}", snapshotID,
                  hash);
    }
  }
  Log.debug("successfully uploaded waypoint snapshots", {{"snapshots", snapshots.size()}});
  return Ok();
}

// Simpler than the waypoint side: the stored bytes go to the robot without being parsed or
// completed.
Status SpotGraphNavAdapter::uploadEdgeSnapshots(const Context& ctx, const SnapshotList& snapshots) {
  Log.debug("uploading edge snapshots...", {{"snapshots", snapshots.size()}});
  for (const auto& [snapshotID, entry] : snapshots) {
    const std::string hash = entry.ExternalData->Hash();
    // ToGraphNav lists only edge snapshots with a hash, so its lists do not reach this branch; it
    // keeps the function correct for a list from elsewhere.
    if (hash.empty()) {
      Log.warn("skipping uploading empty edge snapshot", {{"id", snapshotID}});
      continue;
    }
    auto bytes = readStoredSnapshot(*entry.ExternalData);
    if (!bytes) {
      return Fail(std::move(bytes.error()), "error reading edge snapshot file: {}", hash);
    }
    if (auto uploaded = spotComponent_->UploadEdgeSnapshot(ctx, *bytes); !uploaded) {
      return Fail(std::move(uploaded.error()), "error uploading edge snapshot id: {}, with hash: {}", snapshotID,
                  hash);
    }
  }
  Log.debug("successfully uploaded edge snapshots", {{"snapshots", snapshots.size()}});
  return Ok();
}

}  // namespace tarvo::maps::spot
