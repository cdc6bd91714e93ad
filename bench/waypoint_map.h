// What the graph search benchmarks share: a map of waypoints named "wp-<i>"
// at planar positions, joined by TRANSFORM edges whose matrices are the
// translations from one waypoint to the other (no rotation), and the
// milliseconds a timed side took.
#pragma once

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/map.h"

namespace tarvo::bench {

inline std::string WaypointID(int i) { return "wp-" + std::to_string(i); }

// The waypoints x[i], y[i] and the edges (each with from and to), in that
// order; what is not built is said on stderr under the map's name.
template <class Edges>
std::shared_ptr<graph::Map> TranslationMap(const std::vector<double>& x, const std::vector<double>& y,
                                           const Edges& edges, const char* name) {
  auto map = graph::NewMap();
  const Status built = map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (auto [node, status] = m.AddNewNode(WaypointID(static_cast<int>(i)), "waypoint", {}, {}, {}); !status) {
        return status;
      }
    }
    for (const auto& e : edges) {
      const double dx = x[e.to] - x[e.from];
      const double dy = y[e.to] - y[e.from];
      const nlohmann::json matrix =
          nlohmann::json::array({1.0, 0.0, 0.0, dx, 0.0, 1.0, 0.0, dy, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0});
      if (auto [edge, status] =
              m.AddNewEdge(WaypointID(e.from), WaypointID(e.to), "TRANSFORM", {{"TransformMatrix", matrix}}, {}, {});
          !status) {
        return status;
      }
    }
    return Ok();
  });
  if (!built) {
    std::fprintf(stderr, "%s not built: %s\n", name, built.error().what().c_str());
  }
  return map;
}

inline double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tarvo::bench
