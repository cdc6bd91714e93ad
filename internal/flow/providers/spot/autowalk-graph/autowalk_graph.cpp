/*
 * Turns the graphs of a flow into Spot Autowalk walks whose elements report back to the flow.
 * Extraction follows the single chain of forward connections in a graph, makes an element or the
 * dock setting of each node it passes, and frames the elements with report elements. Conversion
 * copies them into a walk and adds the return to the dock. A report element calls a service
 * advertised on the loader; the call withdraws that service, so it must be advertised again before
 * the walk is rerun. The graph owns the services, while their handlers hold them weakly.
 */
#include "internal/flow/providers/spot/autowalk-graph/autowalk_graph.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/randomid/randomid.h"
#include "internal/flow/types/vs-graph-format/vs_graph_format.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::flow::providers::spot::autowalkgraph {
namespace {

namespace aw = bosdyn::api::autowalk;
namespace vs = types::vs_graph_format;

constexpr const char* kConfigureDock = "configureDock";
// The endings of report element names. AddElementToElements passes the same words as literals, so
// a new kind must be added here too, or its elements would be taken for ordinary ones.
constexpr const char* kReportKinds[] = {"Start", "Data", "Success"};

// A position in the chain: the empty node id is the graph's own port.
struct Conn {
  std::string nodeID;
  std::string port;
};

using ConnIndex = std::map<std::string, vs::FConn>;

// The callable root of the flow's host: report URIs and schemas name it.
std::string HostRoot(types::FlowLoader& loader) {
  auto host = loader.GetHostAccessor();
  embedded_types::DefaultCallable* callable = host != nullptr ? host->GetHostAsCallable() : nullptr;
  return callable != nullptr ? callable->Root() : std::string();
}

// A number of the flow value model, or nothing for another value.
std::optional<double> NumberOf(const types::Value& v) {
  if (v.holds<double>()) return v.get<double>();
  if (v.holds<float>()) return v.get<float>();
  if (v.holds<std::int64_t>()) return static_cast<double>(v.get<std::int64_t>());
  if (v.holds<std::int32_t>()) return v.get<std::int32_t>();
  if (v.holds<std::int16_t>()) return v.get<std::int16_t>();
  if (v.holds<std::int8_t>()) return v.get<std::int8_t>();
  if (v.holds<std::uint64_t>()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.holds<std::uint32_t>()) return v.get<std::uint32_t>();
  if (v.holds<std::uint16_t>()) return v.get<std::uint16_t>();
  if (v.holds<std::uint8_t>()) return v.get<std::uint8_t>();
  return std::nullopt;
}

// The dock id a number stands for: the fraction dropped, below the range 0,
// above it the largest id (a plain cast of such a value is undefined).
std::uint32_t DockIDOf(double n) {
  // NaN needs its own test: it compares false with every number, so it would pass both range
  // checks and reach the cast. For example, 520.9 gives 520, -3 gives 0 and 5e9 gives 4294967295.
  if (std::isnan(n) || n <= 0) {
    return 0;
  }
  if (n >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(n);
}

// The result points into defaults, so it is valid only while that entry stays. It is null for a
// missing key and for a value that is not text; an empty text is accepted.
const std::string* TextDefault(const types::ValueMap& defaults, const char* key) {
  auto it = defaults.find(key);
  return it != defaults.end() && it->second.holds<std::string>() ? &it->second.get<std::string>() : nullptr;
}

Result<std::shared_ptr<aw::Dock>> NodeToDock(const vs::NodeConfig& node) {
  auto id = node.Defaults.find("dockingStationId");
  std::optional<double> number = id != node.Defaults.end() ? NumberOf(id->second) : std::nullopt;
  if (!number) {
    return Fail("missing dockingStationId in configureDock node defaults");
  }
  const std::string* docked = TextDefault(node.Defaults, "dockedWaypointId");
  if (docked == nullptr) {
    return Fail("missing dockedWaypointId in configureDock node defaults");
  }
  const std::string* prep = TextDefault(node.Defaults, "dockPrepPoseId");
  if (prep == nullptr) {
    return Fail("missing dockPrepPoseId in configureDock node defaults");
  }
  auto dock = std::make_shared<aw::Dock>();
  dock->set_dock_id(DockIDOf(*number));
  dock->set_docked_waypoint_id(*docked);
  dock->mutable_target_prep_pose()->mutable_navigate_to()->set_destination_waypoint_id(*prep);
  dock->mutable_prompt_duration()->set_seconds(60);
  return dock;
}

Status AddAutowalkSettingToGraph(const vs::NodeConfig& node, AutowalkGraph& graph) {
  if (node.Name != kConfigureDock) {
    return Fail("unsupported autowalk setting {}", node.Name);
  }
  // A graph has room for one dock, so a second configureDock node is refused rather than replacing
  // the first.
  if (graph.dock != nullptr) {
    return Fail("multiple dock configurations found");
  }
  auto dock = NodeToDock(node);
  if (!dock) {
    return Fail(dock.error(), "error converting node to dock config");
  }
  graph.dock = std::move(*dock);
  return Ok();
}

// Runs the flow's reporting entry point at path with args; the failures name
// the element.
Status RunReport(types::FlowLoader* loader, const Context& ctx, const char* entry, const types::ValueList& args,
                 std::string_view what, const std::string& element) {
  auto callable = loader->LookupCallableWithPath(nullptr, entry);
  if (!callable) {
    return Fail(callable.error(), "error getting callable for report step {} for element: {}", what, element);
  }
  if (auto r = (*callable)->Call(ctx, args); !r) {
    return Fail(r.error(), "error calling report step {} for element: {}", what, element);
  }
  return Ok();
}

// Answers one call of the report service and withdraws it. The service goes
// before the report runs, so a second call cannot reach it while the first
// one runs, and a later advertisement under the same path is never undone by
// an earlier call that ends late.
void ServeReport(types::FlowLoader* loader, const ReportServicePtr& service, const Context& ctx,
                 const std::shared_ptr<tarvo::types::CallableRequest>& request,
                 const tarvo::types::CallableResponseQueue& responses) {
  loader->RemoveDynamicService(service->path);
  auto helper = servicehelpers::NewServiceResponseHelper(ctx, request->TxID(), responses);
  helper->StopProgress().SetProgressMessage("triggering spot reporting entrypoint...");
  // The report runs to its end within this call. Its failure becomes an error response, while
  // success is answered with an empty text.
  const Status done = service->report(ctx);
  helper->StopProgress();
  if (!done) {
    helper->ReportError(Error("error triggering spot reporting entrypoint", done.error()));
  } else {
    helper->ReportResult("");
  }
  // Closed last on both paths, since the helper still sends its answer through this queue.
  responses->close();
}

Status Advertise(types::FlowLoader& loader, const ReportServicePtr& service) {
  const std::string root = HostRoot(loader);
  auto [req, resp] =
      servicehelpers::EmptyHiddenRequestAndResponseServiceSchema(service->path, [root] { return root; });
  auto definition = std::make_shared<tarvo::types::CallableDefinition>();
  definition->Schema = {std::move(req), std::move(resp)};
  types::FlowLoader* ld = &loader;
  // Held weakly, so that an advertisement left on the loader does not keep the service alive once
  // its graph is gone. The loader pointer has no such guard: the loader must outlive the handler.
  std::weak_ptr<ReportService> weak = service;
  tarvo::types::CallableImp imp{
      std::move(definition),
      [ld, weak](const Context& ctx, std::shared_ptr<tarvo::types::CallableRequest> request,
                 tarvo::types::CallableResponseQueue responses) {
        // The lock keeps the service alive for the whole call, even if the graph is destroyed
        // meanwhile.
        auto s = weak.lock();
        if (s == nullptr) {
          servicehelpers::SendServiceResponseFailed(ctx, request->TxID(), "report service is gone", responses);
          responses->close();
          return;
        }
        ServeReport(ld, s, ctx, request, responses);
      }};
  return loader.AdvertiseDynamicService(service->path, std::move(imp));
}

// The report element of kind for the element named name: a remote call of
// the report service reportID on the flow's host.
ElementPtr CallReportServiceElement(types::FlowLoader& loader, std::string_view kind, const std::string& name,
                                    const std::string& reportID, const std::string& path) {
  auto element = std::make_shared<aw::Element>();
  element->set_name(fmt::format("{}{}{}", name, kReportStepSuffix, kind));
  element->set_id(reportID);
  auto* grpc = element->mutable_action()->mutable_remote_grpc();
  grpc->set_service_name(kCallService);
  auto* input = grpc->add_inputs();
  input->set_key("uri");
  const std::string root = HostRoot(loader);
  // A leading slash is added only when the root lacks one: root "robot" and path "flows/f/i/r"
  // give "/robot/flows/f/i/r".
  input->mutable_value()->mutable_constant()->set_string_value(
      (root.starts_with("/") ? "" : "/") + root + "/" + path);
  bdnodes::SetDefaultFailureBehavior(*element->mutable_target_failure_behavior());
  bdnodes::SetDefaultFailureBehavior(*element->mutable_action_failure_behavior());
  bdnodes::SetDefaultBatteryMonitor(*element->mutable_battery_monitor());
  element->mutable_action_duration()->set_seconds(60);
  return element;
}

// A new report service for the element named name, advertised, and the
// report element that calls it.
Result<ElementPtr> CreateReportStepElement(types::FlowLoader& loader, AutowalkGraph& graph, std::string_view kind,
                                           std::string_view what, const std::string& name,
                                           std::function<Status(const Context&)> report) {
  auto reportID = randomid::NewUUID();
  if (!reportID) {
    return Fail(reportID.error());
  }
  auto service = std::make_shared<ReportService>();
  service->path = fmt::format("flows/{}/{}/{}", loader.GetFlowId(), loader.GetFlowInstanceId(), *reportID);
  service->report = std::move(report);
  if (Status s = Advertise(loader, service); !s) {
    return Fail(Error("error advertising callable for report service", s.error()),
                "error adding callable for report step {} for element: {}", what, name);
  }
  // This reference keeps the service alive. Without it the handler's weak pointer would expire
  // when this function returns, and the element's call would be answered with a failure.
  graph.reports.push_back(service);
  return CallReportServiceElement(loader, kind, name, *reportID, service->path);
}

// Goes by the ending alone, so any element whose name ends this way counts as a report element,
// and AddElementToElements leaves it out without an error.
bool IsReportElementName(std::string_view name) {
  for (const char* kind : kReportKinds) {
    const std::string suffix = fmt::format("{}{}", kReportStepSuffix, kind);
    if (name.ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

// Appends the element framed by its report elements: start, the element,
// its data report when it acquires data, success.
Status AddElementToElements(types::FlowLoader& loader, const ElementPtr& element, std::vector<ElementPtr>& list,
                            AutowalkGraph& graph) {
  const std::string name = element->name();
  if (IsReportElementName(name)) {
    return Ok();  // report elements are always made afresh
  }
  // The list holds report elements too, but their names carry a report ending, which name cannot
  // have at this point, so a match is a second ordinary element.
  for (const auto& e : list) {
    if (e->name() == name) {
      return Fail("duplicate element name found: {}", name);
    }
  }
  types::FlowLoader* ld = &loader;
  // The handlers run after this function has returned, so name is captured by copy. The start and
  // success services are both made before the list is touched.
  auto start = CreateReportStepElement(loader, graph, "Start", "start", name, [ld, name](const Context& ctx) {
    return RunReport(ld, ctx, kReportStepStart, {types::Value::Of(name)}, "start", name);
  });
  if (!start) {
    return Fail(start.error(), "error creating report step start element for bd node {}", name);
  }
  auto success = CreateReportStepElement(loader, graph, "Success", "success", name, [ld, name](const Context& ctx) {
    return RunReport(ld, ctx, kReportStepSuccess, {}, "success", name);
  });
  if (!success) {
    return Fail(success.error(), "error creating report step success element for bd node {}", name);
  }
  list.push_back(*start);
  list.push_back(element);
  if (element->action().has_data_acquisition()) {
    const std::string id = element->id();
    // The data report gets the element's id, while start gets its name and success no argument. A
    // failure here leaves start and element in the list; the callers then give up the whole graph
    // or walk.
    auto data = CreateReportStepElement(loader, graph, "Data", "data", name, [ld, name, id](const Context& ctx) {
      return RunReport(ld, ctx, kReportStepData, {types::Value::Of(id)}, "data", name);
    });
    if (!data) {
      return Fail(data.error(), "error creating report step data element for bd node {}", name);
    }
    list.push_back(*data);
  }
  list.push_back(*success);
  return Ok();
}

Status AddNodeToGraph(types::FlowLoader& loader, const vs::NodeConfig& node, AutowalkGraph& graph) {
  auto bd = bdnodes::NewBdNode(node.Name, node.Defaults);
  if (!bd) {
    return Fail(bd.error(), "error creating bd node {}", node.Name);
  }
  auto element = (*bd)->ToElement();
  if (!element) {
    return Fail(element.error(), "error converting bd node {} to element", node.Name);
  }
  return AddElementToElements(loader, *element, graph.elementsInOrder, graph);
}

// Demands exactly one input and one output, so that the graph can be followed as a single chain
// from its own input port.
Result<Conn> FindGraphIO(const vs::GraphSchema& graph) {
  if (graph.FI.size() != 1) {
    return Fail("expected a single forward input for graph, got {}", graph.FI.size());
  }
  if (graph.FO.size() != 1) {
    return Fail("expected a single forward output for graph, got {}", graph.FO.size());
  }
  return Conn{"", graph.FI.begin()->first};
}

// Indexes the connections by the node they leave from, with the empty id for the graph's own
// input. A connection with no output is refused like one with several, which keeps front() valid.
// If two connections leave the same node, the later one replaces the earlier.
Result<ConnIndex> FcArrayToMap(const std::vector<vs::FConn>& connections) {
  ConnIndex index;
  for (const auto& c : connections) {
    if (c.O.size() != 1) {
      return Fail("multiple outputs detected on forward connection for autowalk graph: {}", c.O.size());
    }
    index[c.O.front().Node] = c;
  }
  return index;
}

// Follows the chain from the graph's input to its output, using up the index. With the connections
// "" to A, A to B and B to "", the first pass adds A, drops the entry of "" and moves to A; the
// second adds B, drops the entry of A and stops, because B leads to the empty id. Nodes off the
// chain are not visited. With no connections at all, the result has a path and nothing else.
Result<AutowalkGraph> ConstructAutowalkGraph(types::FlowLoader& loader, ConnIndex index, const Conn& start,
                                             const vs::GraphSchema& schema) {
  AutowalkGraph graph;
  graph.path = schema.FilePath;
  Conn current = start;
  // Each pass takes one connection off the index, so the walk along the
  // chain ends; a chain that comes back to a node fails there, as its
  // element name (or its dock) is taken.
  while (!index.empty()) {
    auto it = index.find(current.nodeID);
    if (it == index.end()) {
      return Fail("no forward connection found for node {}", current.nodeID);
    }
    const std::string target = it->second.I.Node;
    auto node = schema.Nodes.find(target);
    // The target is empty when the graph's input is wired straight to its output. This can happen
    // on the first pass only, as later the loop ends before such a connection is taken.
    if (target.empty() || node == schema.Nodes.end()) {
      return Fail("node {} not found", target);
    }
    if (node->second.Name == kConfigureDock) {
      if (Status s = AddAutowalkSettingToGraph(node->second, graph); !s) {
        return Fail(s.error(), "error adding autowalk setting to graph");
      }
    } else if (Status s = AddNodeToGraph(loader, node->second, graph); !s) {
      return Fail(s.error(), "error adding element to graph");
    }
    // Even the last node needs a connection, the one to the graph's output; a chain that just
    // stops is an error.
    auto next = index.find(target);
    if (next == index.end()) {
      return Fail("no next forward connection found for node {}", target);
    }
    // A copy, because next and it are the same entry when a node is connected to itself, and the
    // erase would then invalidate it.
    const vs::FConn following = next->second;
    index.erase(it);
    current = {following.O.front().Node, following.O.front().Port};
    if (following.I.Node.empty()) {
      break;  // the graph's forward output: the chain is complete
    }
  }
  return graph;
}

std::string ElementNames(const std::vector<ElementPtr>& elements) {
  nlohmann::json names = nlohmann::json::array();
  for (const auto& e : elements) {
    names.push_back(e->name());
  }
  return canonical_json::LenientDump(names);
}

Status AddDockElementToWalk(types::FlowLoader& loader, const aw::Dock& dock, std::vector<ElementPtr>& elements,
                            AutowalkGraph& graph) {
  auto id = randomid::GenerateRandomID();
  if (!id) {
    return Fail(Error("failed to generate element ID", id.error()), "error creating return to dock element");
  }
  const std::string name = fmt::format("Return to Dock {}", dock.dock_id());
  const std::string destination = dock.target_prep_pose().has_navigate_to()
                                      ? dock.target_prep_pose().navigate_to().destination_waypoint_id()
                                      : std::string();
  // For dock 520 the name is "Return to Dock 520". If the chain has an element of that name, its
  // report elements are in the list already, and adding another would fail as a duplicate.
  for (const auto& e : elements) {
    for (const char* kind : kReportKinds) {
      if (e->name() == fmt::format("{}{}{}", name, kReportStepSuffix, kind)) {
        return Ok();  // an element node carried this dock's return already
      }
    }
  }
  if (Status s = AddElementToElements(loader, bdnodes::CreateNavigateToElement(name, destination, *id), elements,
                                      graph);
      !s) {
    return Fail(s.error(), "error adding return to dock element to walk");
  }
  return Ok();
}

}  // namespace

// Cuts the directory and the last extension: "walks/site.a.walk" gives "site.a", and
// "walks.d/site" gives "site", as dots before the last slash do not count. A base whose only dot
// comes first, such as ".walk", gives an empty name.
std::string WalkName(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    base = base.substr(0, dot);
  }
  return std::string(base);
}

// The first graph that fails ends the whole extraction. Services are advertised while the graphs
// are built, so the returned graphs must be kept for as long as their walks may run.
Result<std::map<std::string, AutowalkGraph>> ExtractAutowalkGraphs(types::FlowLoader& loader,
                                                                   const types::FlowLoadedSourceDefinition& source,
                                                                   const logging::Logger& log) {
  auto data = vs::CreateDependencyGraph(source);
  if (!data) {
    return Fail(data.error(), "error creating dependency graph");
  }
  std::map<std::string, AutowalkGraph> out;
  for (const auto& [name, schema] : data->Schemas.Graphs) {
    log.info("extracting autowalk from graph...", {{"path", schema.FilePath}, {"graphName", name}});
    auto start = FindGraphIO(schema);
    if (!start) {
      return Fail(start.error(), "error finding graph IO");
    }
    auto index = FcArrayToMap(schema.FC);
    if (!index) {
      return Fail(index.error(), "error converting forward connections to map");
    }
    auto graph = ConstructAutowalkGraph(loader, std::move(*index), *start, schema);
    if (!graph) {
      return Fail(graph.error(), "error constructing autowalk graph: {}", name);
    }
    // Must come before the move below, which takes the elements out of graph.
    log.info("successfully extracted autowalk from graph",
             {{"path", schema.FilePath}, {"graphName", name},
              {"elements", logging::RawJson{ElementNames(graph->elementsInOrder)}}});
    out.emplace(name, std::move(*graph));
  }
  return out;
}

// Builds a walk from an extracted graph. The graph is not const because the return to the dock
// brings report services of its own, which are added to graph.reports and must live as long as the
// walk is used.
Result<WalkPtr> ConvertGraphToWalk(const Context& ctx, types::FlowLoader& loader, AutowalkGraph& graph,
                                   const std::string& mapName, const CompileFunc& compile) {
  const std::string name = WalkName(graph.path);
  auto walk = std::make_shared<aw::Walk>();
  walk->mutable_global_parameters()->set_group_name(name);
  walk->mutable_global_parameters()->set_should_autofocus_ptz(true);
  walk->mutable_playback_mode()->mutable_once()->set_skip_docking_after_completion(false);
  walk->set_map_name(mapName);
  walk->set_mission_name(name);
  // A copy of the list, so that the return to the dock goes into this walk only and
  // graph.elementsInOrder stays as extracted.
  std::vector<ElementPtr> elements = graph.elementsInOrder;
  if (graph.dock != nullptr) {
    *walk->add_docks() = *graph.dock;
    if (Status s = AddDockElementToWalk(loader, *graph.dock, elements, graph); !s) {
      return Fail(s.error(), "error adding dock to walk");
    }
  }
  for (const auto& e : elements) {
    *walk->add_elements() = *e;
  }
  // Compiling comes last, when the walk has its docks and elements; an empty compile function
  // skips it.
  if (compile) {
    if (Status s = compile(ctx, *walk); !s) {
      return Fail(s.error(), "error compiling autowalk");
    }
  }
  return walk;
}

// Puts back the services that earlier calls withdrew, so that a walk already built can run again:
// the paths are unchanged, so the addresses inside its elements still match.
void ReadvertiseReportServices(types::FlowLoader& loader, const AutowalkGraph& graph, const logging::Logger& log) {
  auto host = loader.GetHostAccessor();
  embedded_types::DefaultCallable* callable = host != nullptr ? host->GetHostAsCallable() : nullptr;
  for (const auto& service : graph.reports) {
    if (callable != nullptr && callable->GetCallableDefinition(service->path).has_value()) {
      continue;
    }
    // Two starts at once may both find it gone; the loader refuses the
    // second advertisement, which leaves the first in place.
    if (Status s = Advertise(loader, service); !s) {
      // A refusal is only logged, and the remaining services still get their turn.
      log.warn("error advertising report service again", {{"path", service->path}, {"error", s.error()}});
    }
  }
}

}  // namespace tarvo::flow::providers::spot::autowalkgraph
