// Names that become one segment of the flow engine's topics: a definition's
// id ("flows/<id>", "flows/<id>/agg/state") and an instance's name
// ("flows/<id>/<instance>/state").
#pragma once

#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::flow::shared {

// The segment the engine's own aggregate topics use ("flows/agg/state",
// "flows/<id>/agg/logs"): no definition or instance may take it.
inline constexpr std::string_view kAggregateSegment = "agg";

// Ok for a name that stays one segment of a topic or a path: not empty, no
// "/", "?" or "#", not "." or "..", and not the reserved "agg". Anything
// else would publish on, or withdraw, topics of the engine or of another
// flow.
Status CheckTopicSegment(std::string_view name);

}  // namespace tarvo::flow::shared
