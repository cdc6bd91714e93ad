/*
 * Turns one Autowalk into a visual-script specification in a single forward pass. The public
 * function checks the mission name and binds it to the logger; the inner conversion then ties the
 * graph's entry to a dock node, chains the elements behind it and ties the last node to the exit.
 * The graph is the state these steps share, and the dock must go in first because ids follow the
 * order of adding. Errors come back as values, each level putting its own text in front.
 */
#include "internal/spot/missions/flow-converter/flow_converter.h"

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib/strings/strings.h"
#include "internal/flow/types/value.h"

namespace tarvo::spot::flow_converter {
namespace {

namespace aw = bosdyn::api::autowalk;
using flow::types::Value;

constexpr const char* kDockSchema = "configureDock";
constexpr const char* kElementSchema = "element";
// Both port names serve twice: for the ports of the dock and element nodes, and for the graph's
// own entry and exit.
constexpr const char* kStartPort = "start";
constexpr const char* kDonePort = "done";

// The waypoint the robot walks to before it docks: a navigate-to target's
// destination, else the last waypoint of a navigate-route target's route.
Result<std::string> getDockPrepPoseID(const aw::Dock& dock) {
  // An unset protobuf message reads as its default, so a dock without a prep pose comes through
  // here as an empty route and fails below.
  const aw::Target& target = dock.target_prep_pose();
  std::string id = target.has_navigate_to() ? target.navigate_to().destination_waypoint_id() : std::string();
  // Tests the id and not the kind of target, so a navigate-to without a destination also goes on
  // to the route. The two kinds exclude each other, so that route is empty and the error speaks of
  // a route.
  if (id.empty()) {
    const auto& waypoints = target.navigate_route().route().waypoint_id();
    if (waypoints.empty()) {
      return Fail("dock prep pose route has no waypoint ids");
    }
    id = waypoints[waypoints.size() - 1];
  }
  // Catches a route that ends in an empty id: "r1", "" fails here and does not fall back to "r1".
  if (id.empty()) {
    return Fail("dock prep pose id is empty");
  }
  return id;
}

// Builds the node apart from any graph; connectGraphEntryToDockNode adds it later, so a failure
// here leaves the graph untouched.
Result<vs::NodePtr> createDockNode(double x, const aw::Dock* dock, const logging::Logger& log) {
  vs::NodePtr node = vs::NewNode(kDockSchema);
  node->SetPosition(x, 0);
  // An id that was never set reads as 0, so 0 counts as missing.
  if (dock == nullptr || dock->dock_id() == 0) {
    return Fail("dock id is empty");
  }
  if (dock->docked_waypoint_id().empty()) {
    return Fail("docked waypoint id is empty");
  }
  auto prepPoseID = getDockPrepPoseID(*dock);
  if (!prepPoseID) {
    return Fail(std::move(prepPoseID.error()), "error getting dock prep pose id");
  }
  log.debug("creating dock node...", {{"dockID", dock->dock_id()},
                                      {"dockedWaypointID", dock->docked_waypoint_id()},
                                      {"dockPrepPoseID", *prepPoseID}});
  // The explicit unsigned type keeps ids above 2147483647 positive, such as 4000000000.
  if (Status s = node->AddDefault("dockingStationId", Value::Of(std::uint32_t{dock->dock_id()})); !s) {
    return Fail(std::move(s.error()), "error adding dockingStationId default to dock node");
  }
  if (Status s = node->AddDefault("dockedWaypointId", Value::Of(dock->docked_waypoint_id())); !s) {
    return Fail(std::move(s.error()), "error adding dockedWaypointId default to dock node");
  }
  // The prep pose id is moved out here, so whatever reads it, like the log line above, has to come
  // earlier.
  if (Status s = node->AddDefault("dockPrepPoseId", Value::Of(std::move(*prepPoseID))); !s) {
    return Fail(std::move(s.error()), "error adding dockPrepPoseId default to dock node");
  }
  log.debug("successfully created dock node");
  return node;
}

Status connectGraphEntryToDockNode(vs::Graph& graph, const vs::NodePtr& dock) {
  if (Status s = graph.AddNode(dock); !s) {
    return Fail(std::move(s.error()), "error adding dock node");
  }
  auto dockStart = dock->Port(kStartPort);
  if (!dockStart) {
    return Fail(std::move(dockStart.error()), "error getting dock start port");
  }
  // This port belongs to the graph and not to a node; it is registered as a forward input before
  // the connection uses it.
  vs::PortPtr entry = vs::NewPort(kStartPort);
  if (Status s = graph.AddForwardInput(entry); !s) {
    return Fail(std::move(s.error()), "error adding graph forward input");
  }
  if (Status s = graph.ConnectForward(entry, *dockStart); !s) {
    return Fail(std::move(s.error()), "error connecting graph entry to dock start port");
  }
  return Ok();
}

// The element whole, in its wire form, as standard base64 with padding.
Result<std::string> encodeElement(const aw::Element& element) {
  // The wire form can hold arbitrary bytes, which a JSON string cannot, hence the base64 step.
  std::string bytes;
  if (!element.SerializeToString(&bytes)) {
    return Fail(Error("the element has no wire form"), "error marshalling element");
  }
  return strings::Base64Encode(bytes);
}

Result<vs::NodePtr> createElementNode(double x, const aw::Element& element) {
  vs::NodePtr node = vs::NewNode(kElementSchema);
  node->SetPosition(x, 0);
  // The name also sits inside "encoded"; this copy can be read without decoding. It is no key, so
  // two elements may share a name.
  if (Status s = node->AddDefault("name", Value::Of(element.name())); !s) {
    return Fail(std::move(s.error()), "error adding name default to node: {}", element.name());
  }
  auto encoded = encodeElement(element);
  if (!encoded) {
    return Fail(std::move(encoded.error()), "error encoding element: {}", element.name());
  }
  if (Status s = node->AddDefault("encoded", Value::Of(std::move(*encoded))); !s) {
    return Fail(std::move(s.error()), "error adding encoded default to node: {}", element.name());
  }
  return node;
}

// Connects the "done" of from to the "start" of to.
Status connectNodes(vs::Graph& graph, const vs::Node& from, const vs::Node& to) {
  auto out = from.Port(kDonePort);
  if (!out) {
    return Fail(std::move(out.error()), "error getting from port");
  }
  auto in = to.Port(kStartPort);
  if (!in) {
    return Fail(std::move(in.error()), "error getting to port");
  }
  // The source port comes first, the destination second, as in the graph's entry and exit
  // connections.
  if (Status s = graph.ConnectForward(*out, *in); !s) {
    return Fail(std::move(s.error()), "error connecting nodes");
  }
  return Ok();
}

// Adds one node per element that is not skipped, each run after the one
// before it (the dock node for the first); gives the last node of the chain.
Result<vs::NodePtr> createElementNodes(vs::Graph& graph, const aw::Walk& walk, const vs::NodePtr& dock,
                                       const logging::Logger& log) {
  // Starting from the dock means that a walk with no elements, or only skipped ones, returns the
  // dock, and the exit is then tied straight to it.
  vs::NodePtr previous = dock;
  for (int k = 0; k < walk.elements_size(); ++k) {
    const aw::Element& element = walk.elements(k);
    if (element.is_skipped()) {
      log.warn("skipping element node due to isSkipped flag", {{"element", element.name()}});
      // Leaves previous as it was, so the chain closes over the gap: with B skipped in A, B, C,
      // the "done" of A leads to C.
      continue;
    }
    log.debug("creating element node", {{"element", element.name()}});
    // Counts skipped elements too, so positions keep their gaps: index 2 stands at 3 × 350 = 1050
    // even if index 1 was skipped. The + 1 keeps x = 0 for the dock.
    auto node = createElementNode((k + 1) * kElementSpacing, element);
    if (!node) {
      return Fail(std::move(node.error()), "error creating node");
    }
    if (Status s = graph.AddNode(*node); !s) {
      return Fail(std::move(s.error()), "error adding node: {}", element.name());
    }
    if (Status s = connectNodes(graph, *previous, **node); !s) {
      return Fail(std::move(s.error()), "error connecting nodes; from: {}, to: {} for element: {}", previous->ID(),
                  (*node)->ID(), element.name());
    }
    // Moved only at the end, since the connection and its error text still need both nodes.
    previous = std::move(*node);
  }
  return previous;
}

Status connectFinalNodeToGraphExit(vs::Graph& graph, const vs::Node& last) {
  auto done = last.Port(kDonePort);
  if (!done) {
    return Fail(std::move(done.error()), "error getting final node from port: {}", last.ID());
  }
  vs::PortPtr exit = vs::NewPort(kDonePort);
  if (Status s = graph.AddForwardOutput(exit); !s) {
    return Fail(std::move(s.error()), "error adding graph forward output");
  }
  if (Status s = graph.ConnectForward(*done, exit); !s) {
    return Fail(std::move(s.error()), "error connecting final nodes output");
  }
  return Ok();
}

Result<vs::Specification> convertAutowalkToGraphJSON(const std::string& missionName, const aw::Walk& walk,
                                                     const logging::Logger& log) {
  // Set up field by field: an empty graph with the model's own id and first
  // node id.
  vs::Graph graph;
  graph.id = vs::kGraphID;
  graph.name = missionName;
  graph.nextID = vs::kFirstNodeID;

  // The chain has a single start, so more than one dock is refused as well as none; docks(0) below
  // relies on this check.
  if (walk.docks_size() != 1) {
    return Fail("expected 1 dock in autowalk; found: {}", walk.docks_size());
  }
  auto dock = createDockNode(0, &walk.docks(0), log);
  if (!dock) {
    return Fail(std::move(dock.error()), "error creating dock node");
  }
  if (Status s = connectGraphEntryToDockNode(graph, *dock); !s) {
    return Fail(std::move(s.error()), "error connecting graph entry to dock node");
  }
  auto last = createElementNodes(graph, walk, *dock, log);
  if (!last) {
    return Fail(std::move(last.error()), "error creating element nodes");
  }
  if (Status s = connectFinalNodeToGraphExit(graph, **last); !s) {
    return Fail(std::move(s.error()), "error connecting final node to graph exit");
  }

  vs::Specification spec;
  // The map is optional and has to exist before the graph can be put into it.
  spec.Graphs.emplace();
  spec.Graphs->emplace(missionName, graph.GraphSchema());
  // Like the schema above, taken only after the exit is connected, so that it covers the whole
  // chain.
  spec.UiGraph = graph.UiGraph();
  return spec;
}

}  // namespace

Result<vs::Specification> ConvertAutowalkToGraphJSON(const aw::Walk& walk, const logging::Logger& log) {
  const std::string& missionName = walk.mission_name();
  // Returns before anything is logged, and without the outer error text that later failures get.
  if (missionName.empty()) {
    return Fail("mission name is empty");
  }
  const logging::Logger named = log.with({{"name", missionName}});
  named.info("converting autowalk to graph json...");
  auto spec = convertAutowalkToGraphJSON(missionName, walk, named);
  if (!spec) {
    // Logged before the return below moves the error away.
    named.error("error converting autowalk to graph json", {{"err", spec.error()}});
    return Fail(std::move(spec.error()), "error converting autowalk to graph json");
  }
  named.info("successfully converted autowalk to graph json");
  return spec;
}

}  // namespace tarvo::spot::flow_converter
