// The conversion of an Autowalk into a visual-script flow: one graph, named
// after the walk's mission, that starts at a "configureDock" node holding the
// dock's identity and then runs one "element" node per element that is not
// skipped, in order, each element carried whole (its wire form in base64)
// in the node's default "encoded".
//
// The graph is built with the visual-script graph model, so the flow editor
// and the flow engine read exactly what the model writes. The conversion
// touches no robot and keeps nothing between calls; it either returns the
// whole specification or an error.
#pragma once

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/flow/types/vs-graph-model/vs_graph_model.h"

namespace bosdyn::api::autowalk {
class Walk;
}  // namespace bosdyn::api::autowalk

namespace tarvo::spot::flow_converter {

namespace vs = tarvo::flow::types::vs_graph_model;

// Node ids start at the graph model's first id (1000, the dock node); the
// element at index k of the walk stands at x = (k + 1) × kElementSpacing.
inline constexpr double kElementSpacing = 350;

// The walk as a specification: "nodes" unset, "graphs" holding the one graph
// under the mission name, and the graph's UI graph. Every failure is
// returned wrapped under "error converting autowalk to graph json" and is
// the only line logged at error level.
Result<vs::Specification> ConvertAutowalkToGraphJSON(const bosdyn::api::autowalk::Walk& walk,
                                                     const logging::Logger& log);

}  // namespace tarvo::spot::flow_converter
