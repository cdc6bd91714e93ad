// The adapter registry: the one table from an adapter type name ("position",
// "ros.odometry", ...) to the constructor that builds such an adapter. Each
// adapter kind files its entry while the program starts (a static
// registration of its library, or a test program's own), before any
// component runs; the map component then only looks types up. Names are
// compared exactly: case matters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/maps/common/contracts.h"

namespace tarvo::maps::adapters {

// Files the constructor under the type name, replacing an earlier entry of
// that name. For program start-up only.
void RegisterAdapter(std::string type, AdapterConstructor constructor);

// The constructor filed under exactly this name.
std::optional<AdapterConstructor> GetAdapter(std::string_view type);

// Files an entry when its library is loaded:
//   static const maps::adapters::Registration kPosition("position", NewAdapter);
struct Registration {
  Registration(std::string type, AdapterConstructor constructor) {
    RegisterAdapter(std::move(type), std::move(constructor));
  }
};

}  // namespace tarvo::maps::adapters
