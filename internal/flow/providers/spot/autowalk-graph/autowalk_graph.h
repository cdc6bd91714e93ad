// A visual-script graph as a Spot Autowalk walk.
//
// The graph is one chain of nodes from its single forward input to its
// single forward output; each node is a dock setting ("configureDock"), a
// go-to-waypoint ("goTo") or a whole element carried in its wire form
// ("element"). In the walk every element stands framed by report elements:
// remote calls ("CallService") that the robot makes to the agent while it
// plays the walk, each naming one report service of the flow's host. Each
// report service looks the flow's reporting entry point up when it is
// called, runs it with the call's context, answers that one call and goes.
//
// Report services stay known to their graph after they have answered, so a
// later run of the same walk advertises again, under the same paths, those
// that are gone (ReadvertiseReportServices); within one run each still
// answers once.
//
// The Spot API messages are only declared here; callers include the
// generated headers they use.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/providers/spot/autowalk-graph/bd-nodes/bd_nodes.h"
#include "internal/flow/types/interfaces.h"

namespace bosdyn::api::autowalk {
class Dock;
class Walk;
}  // namespace bosdyn::api::autowalk

namespace tarvo::flow::providers::spot::autowalkgraph {

using bdnodes::ElementPtr;
using WalkPtr = std::shared_ptr<bosdyn::api::autowalk::Walk>;

// The native entry points the report services run.
inline constexpr const char* kReportStepStart = "reporting.report_step_start";
inline constexpr const char* kReportStepData = "reporting.report_step_data";
inline constexpr const char* kReportStepSuccess = "reporting.report_step_success";
// The remote service the report elements call on the agent.
inline constexpr const char* kCallService = "CallService";
// What a report element's name ends with, before its kind.
inline constexpr std::string_view kReportStepSuffix = " - Report Step ";

// One report service of a graph: its path on the flow's host and the report
// it runs.
struct ReportService {
  std::string path;
  std::function<Status(const Context&)> report;
};
using ReportServicePtr = std::shared_ptr<ReportService>;

struct AutowalkGraph {
  std::shared_ptr<bosdyn::api::autowalk::Dock> dock;  // none when no dock is configured
  std::vector<ElementPtr> elementsInOrder;            // report elements included
  std::string path;                                   // the graph's source file
  // Every report service the graph's walk names, in walk order.
  std::vector<ReportServicePtr> reports;

  const std::string& GetPath() const { return path; }
};

using CompileFunc = std::function<Status(const Context&, const bosdyn::api::autowalk::Walk&)>;

// Every graph of the source as a chain of elements, by graph name. The
// report services of the elements are advertised on the loader's host as
// the elements are made.
Result<std::map<std::string, AutowalkGraph>> ExtractAutowalkGraphs(types::FlowLoader& loader,
                                                                   const types::FlowLoadedSourceDefinition& source,
                                                                   const logging::Logger& log);

// The walk of the graph, named after its file, on the map mapName; with a
// dock the walk ends by returning to it (unless the graph already carries
// that element). compile checks the walk before it is returned.
Result<WalkPtr> ConvertGraphToWalk(const Context& ctx, types::FlowLoader& loader, AutowalkGraph& graph,
                                   const std::string& mapName, const CompileFunc& compile);

// Advertises again, under its path, every report service of the graph that
// the flow's host does not offer now: those that answered their call, and
// those that a failed load of another resource took away. A refusal is
// logged.
void ReadvertiseReportServices(types::FlowLoader& loader, const AutowalkGraph& graph, const logging::Logger& log);

// The base name of the path without its last extension ("a/b.c.graph" gives
// "b.c").
std::string WalkName(std::string_view path);

}  // namespace tarvo::flow::providers::spot::autowalkgraph
