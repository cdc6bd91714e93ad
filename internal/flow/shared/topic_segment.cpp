#include "internal/flow/shared/topic_segment.h"

namespace tarvo::flow::shared {

Status CheckTopicSegment(std::string_view name) {
  if (name.empty()) {
    return Fail("an empty name can not name a topic");
  }
  for (const char c : {'/', '?', '#'}) {
    if (name.find(c) != std::string_view::npos) {
      return Fail("'{}' holds '{}', which a topic's name can not", name, c);
    }
  }
  if (name == "." || name == "..") {
    return Fail("'{}' is a path element, not a name", name);
  }
  if (name == kAggregateSegment) {
    return Fail("'{}' is reserved for the flow engine's own topics", name);
  }
  return Ok();
}

}  // namespace tarvo::flow::shared
