/*
 * Finds a pose in two stages: a walk in which every transform edge costs 1 picks the route, then
 * the route's edge matrices are folded into one transform. The two visitors given to
 * StaticTraverse share the local variable found, which carries the route out of the walk. Matrices
 * are read after the walk has ended, so a bad matrix off the chosen route does no harm, while one
 * on it fails the lookup even if another route exists.
 */
#include "corelib/graph/traverse/spatial/transform/transform.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corelib/graph/transform_edge.h"
#include "corelib/graph/traverse/common.h"
#include "corelib/graph/traverse/traverse.h"
#include "corelib/time/clock.h"

namespace tarvo::graph::traverse::spatial::transform {

namespace {

using ::tarvo::transform::Matrix4;
using ::tarvo::transform::NewTransformFromMatrix;
using ::tarvo::transform::Transform;

// Writes the diagonal alone and so relies on a new Matrix4 holding zeros elsewhere.
Matrix4 Identity() {
  Matrix4 m;
  for (int i = 0; i < 4; ++i) {
    m(i, i) = 1;
  }
  return m;
}

// Built once and returned by reference, since the edge visitor asks for it at every candidate
// step. Types missing from the table are refused.
const std::optional<EdgeTypes>& onlyTransformEdgeAllowed() {
  static const std::optional<EdgeTypes> allowed =
      EdgeTypes{{std::string(kTransformEdgeType), EdgeParams{.Directed = false}}};
  return allowed;
}

// The edge's own transform: its from node as parent, its to node as frame.
Result<Transform> getEdgeTransform(const EdgeReadAccessor& edge) {
  auto transformEdge = std::dynamic_pointer_cast<TransformEdge>(edge.Raw());
  if (transformEdge == nullptr) {
    return Fail("edge is not a transform");
  }
  auto matrix = transformEdge->GetTransform();
  if (!matrix) {
    return Fail(std::move(matrix.error()));
  }
  return NewTransformFromMatrix(time::Now(), edge.From().ID(), edge.To().ID(), *matrix);
}

// One step's transform, from the node it leaves to the node it reaches.
Result<Transform> getTform(const EdgeInfo& step) {
  auto edgeTransform = getEdgeTransform(step.Edge());
  // An error is handed back before Inverse could touch it. An edge A to D with translation (1, 2,
  // 3), walked from D, yields (-1, -2, -3).
  if (!edgeTransform || !step.IsBackwards()) {
    return edgeTransform;
  }
  return edgeTransform->Inverse();
}

Result<Transform> calculateAccumulatedTransform(std::string_view fromNodeID, const RouteInfo& route) {
  Transform accumulated = NewTransformFromMatrix(time::Now(), std::string(fromNodeID), "", Identity());
  for (std::size_t i = 0; i < route.Len(); ++i) {
    const EdgeInfoPtr step = route.Get(i);
    auto stepTransform = getTform(*step);
    if (!stepTransform) {
      return Fail(std::move(stepTransform.error()), "error getting transform for edge: {}", step->Edge().ID());
    }
    // The order matters, as matrix products do not commute: the steps so far stand on the left,
    // the new one on the right.
    accumulated = accumulated.Concatenate(*stepTransform);
  }
  return accumulated;
}

}  // namespace

Result<Transform> LookupTransform(const Context& ctx, const MapReadAccessor& map, std::string_view fromNodeID,
                                  std::string_view toNodeID) {
  // The walk could not answer this: it fails on a missing start node and skips the step straight
  // back to the node just left.
  if (fromNodeID == toNodeID) {
    return NewTransformFromMatrix(time::Now(), std::string(fromNodeID), std::string(toNodeID), Identity());
  }
  Route found;
  const auto walked = StaticTraverse(
      ctx, map, fromNodeID,
      [](const Context&, const Route&, const EdgeWithDirection& step) {
        return IsEdgeAllowed(step, onlyTransformEdgeAllowed()) ? 1.0 : -1.0;
      },
      [&](const Context&, const Route& route) {
        // Stopping at the first hit gives the fewest edges only because every step costs 1; with
        // unequal costs a cheaper route could still follow.
        if (route->Last()->To().ID() != toNodeID) {
          return false;
        }
        found = route;
        return true;
      });
  if (!walked) {
    return Fail(walked.error(), "traversal error while looking up transform");
  }
  // StaticTraverse also succeeds when the routes run out, so a null route is the sign that nothing
  // was found.
  if (found == nullptr) {
    return Fail("unable to find transform from node \"{}\" to node \"{}\"", fromNodeID, toNodeID);
  }
  auto accumulated = calculateAccumulatedTransform(fromNodeID, *found);
  if (!accumulated) {
    return Fail(std::move(accumulated.error()), "error calculating accumulated transform");
  }
  return accumulated;
}

}  // namespace tarvo::graph::traverse::spatial::transform
