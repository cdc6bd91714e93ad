// Named maps on the agent's disk: full-graph records under their names in
// the group "graph_nav"'s "configitems", the list of stored names, and its
// publication.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/clock.h"
#include "corelib/core/periodic.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/client/services/config_items.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;

// A stored record's member that must be an object.
Result<json> ExtractItemAsMap(const json& entry, const std::string& member) {
  // Two separate errors tell a record that lacks the member from one that holds it in the wrong
  // shape, such as an array. The result is a copy, so it does not depend on the entry afterwards.
  const auto it = entry.find(member);
  if (it == entry.end()) {
    return Fail("unable to get {} from graph_nav configitems", member);
  }
  if (!it->is_object()) {
    return Fail("unable to cast {} to a map", member);
  }
  return *it;
}

}  // namespace

// Hands back the whole "configitems" object, not one map. A caller that wants to change one name
// has to read, edit and write it all, and must hold disk_write_lock_ from the read to the write.
Result<json> DefaultGraphNavClient::GetConfigItems() { return ReadConfigItems(config_group_.get(), log_); }

// Stores the given object as the group's items. It takes no lock itself and dereferences
// config_group_, so the group must exist.
Status DefaultGraphNavClient::SetConfigItems(const json& items) {
  return WriteConfigItems(*config_group_, items, log_, "error merging config items");
}

// Works in three steps: fetch the record from the robot, put it into the file under its name,
// refresh the list of names. The download runs before disk_write_lock_ is taken, so a slow
// transfer does not hold up other writers. An existing map of the same name is replaced.
Status DefaultGraphNavClient::DownloadFullGraphAndWriteToDisk(const Context& ctx, const std::string& name) {
  log_.info("downloading graph and writing to disk...");
  if (name.empty()) {
    Error err(ErrNoGraphName);
    log_.error("failed to download graph and write to disk", {{"err", err}});
    return Fail(std::move(err));
  }
  auto record = DownloadAndStoreFullGraph(ctx);
  if (!record) {
    log_.error("failed to download full graph", {{"err", record.error()}});
    return Fail(std::move(record.error()));
  }
  {
    // Every write reads, changes and rewrites the whole "configitems":
    // one at a time, so none loses another's map.
    core::MutexLock writing(disk_write_lock_);
    // Taken after disk_write_lock_. Code that needs both locks has to keep this order, or two
    // threads could each wait for the other.
    core::ReaderLock stored(graph_storage_lock_);
    auto items = GetConfigItems();
    // A group that has never held a map has no "configitems", and reading it gives an error. The
    // first write therefore starts from an empty object, while reading or deleting a map reports
    // that error to the caller.
    if (!items) {
      log_.trace("no config items saved to disk; creating a new config items entry");
      items = json::object();
    }
    (*items)[name] = std::move(*record);
    if (auto written = SetConfigItems(*items); !written) {
      log_.error("failed to write graph to disk", {{"err", written.error()}, {"graphName", name}});
      return written;
    }
  }
  log_.info("successfully wrote graph to disk");
  // Runs after the block above has released disk_write_lock_. The map is already on disk here, so
  // an error from this step means a stale list of names, not a lost map.
  if (auto updated = UpdateStoredGraphInfo(); !updated) {
    log_.error("failed to update stored graph info", {{"err", updated.error()}});
    return updated;
  }
  return Ok();
}

// Decodes the complete record before it contacts the robot. A damaged entry thus fails while the
// robot still has its own graph, which an upload that does not append would have cleared.
Status DefaultGraphNavClient::ReadGraphFromDiskAndUploadToSpot(const Context& ctx, const std::string& name,
                                                               bool append_to_existing_graph) {
  log_.info("reading graph from disk and uploading to spot...");
  if (name.empty()) {
    Error err(ErrNoGraphName);
    log_.error("failed to read graph from disk", {{"err", err}});
    return Fail(std::move(err));
  }
  auto items = GetConfigItems();
  if (!items) {
    return Fail(std::move(items.error()));
  }
  // entry points into items, which therefore has to stay alive and unchanged until the last member
  // is extracted. A name that is absent and one whose value is no object, such as 3, get the same
  // error.
  const auto entry = items->find(name);
  if (entry == items->end() || !entry->is_object()) {
    return Fail("unable to get specified graph from graph_nav storage file: {}", name);
  }
  FullGraph full;
  auto graph = ExtractGraphFromMap(*entry, log_);
  if (!graph) {
    return Fail(std::move(graph.error()));
  }
  full.Graph = std::move(*graph);

  // Both snapshot members pass two checks: the member must be an object, and then its values must
  // convert. An empty object passes the first, a missing member does not.
  auto waypoints = ExtractItemAsMap(*entry, "waypoint_snapshots");
  if (!waypoints) {
    log_.error("error extracting waypoint snapshots from config file", {{"err", waypoints.error()}});
    return Fail(std::move(waypoints.error()));
  }
  auto waypoint_snapshots = ConvertMapToWaypointSnapshots(*waypoints);
  if (!waypoint_snapshots) {
    return Fail(std::move(waypoint_snapshots.error()));
  }
  full.WaypointSnapshotResponses = std::move(*waypoint_snapshots);

  auto edges = ExtractItemAsMap(*entry, "edge_snapshots");
  if (!edges) {
    log_.error("error extracting edge snapshots from config file", {{"err", edges.error()}});
    return Fail(std::move(edges.error()));
  }
  auto edge_snapshots = ConvertMapToEdgeSnapshots(*edges);
  if (!edge_snapshots) {
    return Fail(std::move(edge_snapshots.error()));
  }
  full.EdgeSnapshotResponses = std::move(*edge_snapshots);

  log_.info("successfully read graph from disk");
  if (auto uploaded = UploadFullGraphToSpot(ctx, full, append_to_existing_graph); !uploaded) {
    log_.error("failed to upload full graph to spot", {{"err", uploaded.error()}});
    return uploaded;
  }
  return Ok();
}

// Holds disk_write_lock_ from the read to the write, as the download does, so a map stored
// meanwhile is not written away. An unknown name returns before the write and leaves the file as
// it was.
Status DefaultGraphNavClient::DeleteGraphFromDisk(const std::string& name) {
  log_.info("deleting graph from disk...", {{"graphName", name}});
  {
    core::MutexLock writing(disk_write_lock_);
    auto items = GetConfigItems();
    if (!items) {
      log_.error("error getting graph config items", {{"err", items.error()}});
      return Fail(std::move(items.error()));
    }
    if (!items->contains(name)) {
      Error err(fmt::format("no graph stored with name: {}", name));
      log_.error("error deleting graph from disk", {{"err", err}});
      return Fail(std::move(err));
    }
    items->erase(name);
    if (auto written = SetConfigItems(*items); !written) {
      log_.error("failed to write new config after deleting graph from disk", {{"err", written.error()}});
      return written;
    }
  }
  if (auto updated = UpdateStoredGraphInfo(); !updated) {
    log_.error("failed to update stored graph info after deleting graph from disk", {{"err", updated.error()}});
    return updated;
  }
  log_.info("successfully deleted graph from disk");
  return Ok();
}

// Writes an empty object without reading first, so it also succeeds on a group that never held a
// map, where DeleteGraphFromDisk fails.
Status DefaultGraphNavClient::DeleteAllGraphsFromDisk() {
  log_.info("deleting all graphs from disk...");
  {
    core::MutexLock writing(disk_write_lock_);
    if (auto written = SetConfigItems(json::object()); !written) {
      return written;
    }
  }
  if (auto updated = UpdateStoredGraphInfo(); !updated) {
    log_.error("failed to update stored graph info after deleting all graphs from disk", {{"err", updated.error()}});
    return updated;
  }
  log_.info("successfully deleted all graphs from disk");
  return Ok();
}

// Rebuilds the list from the file instead of editing it. The read happens under the writer lock:
// if two updates overlap, the later one also reads later, so an older set of names cannot replace
// a newer one. On a read error the previous list stays.
Status DefaultGraphNavClient::UpdateStoredGraphInfo() {
  core::WriterLock held(graph_disk_storage_lock_);
  auto items = GetConfigItems();
  if (!items) {
    return Fail(std::move(items.error()));
  }
  std::vector<std::string> names;
  // The JSON object keeps its keys sorted, so the list comes out in alphabetical order and not in
  // the order of storing.
  for (const auto& [name, record] : items->items()) {
    names.push_back(name);
  }
  list_of_graphs_stored_to_disk_ = std::move(names);
  return Ok();
}

// Returns a copy made under the lock, so the caller can use it while an update swaps the list. It
// does not touch the disk.
std::vector<std::string> DefaultGraphNavClient::GetStoredGraphNames() {
  core::ReaderLock held(graph_disk_storage_lock_);
  return list_of_graphs_stored_to_disk_;
}

// Sends the names at each interval for which the due check holds, that is, while there is a
// sourcer and the topic has a subscriber. The send uses sourcer_ without a check of its own and
// relies on due for that.
void DefaultGraphNavClient::PublishStoredGraphNames(const Context& ctx) {
  const core::PeriodicTask publish(
      ctx, "stored-graphs", kGraphNavPublishInterval,
      [this](const Context&) { sourcer_->SendPlainValue(kGraphsSavedToDiskTopic, json{{"graphs", GetStoredGraphNames()}}); },
      core::PeriodicTask::Options{
          .due = [this] { return sourcer_ != nullptr && sourcer_->IsSubscribed({kGraphsSavedToDiskTopic}); }});
  // The periodic task is a local object, so the function has to stay here until the context ends;
  // returning earlier would destroy the task.
  ctx.wait();
}

}  // namespace tarvo::spot
