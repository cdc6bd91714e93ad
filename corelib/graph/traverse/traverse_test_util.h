// Small maps for the tests of the walks over a map graph.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/graph_test_util.h"
#include "corelib/graph/map.h"
#include "corelib/graph/traverse/types.h"

namespace tarvo::graph::traverse {

struct TestEdge {
  std::string from;
  std::string to;
  std::string type = "link";
  // For "TRANSFORM" edges: a translation, and a turn about z in degrees.
  double x = 0, y = 0, z = 0, yawDegrees = 0;
};

// The row-major matrix of a turn about z followed by a translation.
inline nlohmann::json TestMatrix(double x, double y, double z, double yawDegrees) {
  const double a = yawDegrees * M_PI / 180.0;
  return nlohmann::json::array({std::cos(a), -std::sin(a), 0.0, x, std::sin(a), std::cos(a), 0.0, y, 0.0, 0.0, 1.0,
                                z, 0.0, 0.0, 0.0, 1.0});
}

// A map of the nodes (type "thing" unless given as "id:type") and edges.
inline std::shared_ptr<Map> TestMap(const std::vector<std::string>& nodes, const std::vector<TestEdge>& edges) {
  auto map = NewMap();
  Write(*map, [&](const MapAccessor& m) {
    for (const auto& node : nodes) {
      const auto colon = node.find(':');
      if (colon == std::string::npos) {
        AddNode(m, node);
      } else {
        AddNode(m, node.substr(0, colon), node.substr(colon + 1));
      }
    }
    for (const auto& e : edges) {
      DataMap data;
      if (e.type == "TRANSFORM") {
        data["TransformMatrix"] = TestMatrix(e.x, e.y, e.z, e.yawDegrees);
      }
      AddEdge(m, e.from, e.to, e.type, data);
    }
  });
  return map;
}

// Runs fn in a read transaction of the map and expects it to succeed.
inline void ReadMap(Map& map, const std::function<void(const Context&, const MapReadAccessor&)>& fn) {
  ASSERT_TRUE(map.Read(Context::Background(), [&](const Context& ctx, MapReadAccessor m) {
    fn(ctx, m);
    return Ok();
  }));
}

// The ids of a route's nodes joined by commas; empty for an empty route.
inline std::string NodesOf(const Route& route) {
  auto nodes = route->ToNodes();
  if (!nodes) {
    return "";
  }
  std::string out;
  for (const auto& id : nodes->IDs()) {
    out += (out.empty() ? "" : ",") + id;
  }
  return out;
}

}  // namespace tarvo::graph::traverse
