// The "TRANSFORM" edge: the rigid transform from its from node to its to
// node, kept under the data key "TransformMatrix" as 16 doubles, row by row
// (the element order of transform::Matrix4).
//
// Every map builds its "TRANSFORM" edges with NewTransformEdge. The edge
// guards its data with a lock of its own, so that GetTransform and
// SetTransform are safe also from tasks that hold the edge outside a
// transaction; its external data and links rely on the map's transaction.
// Callers that hold an Edge (an accessor's Raw) check that it is a
// TransformEdge before they use these two operations.
#pragma once

#include <optional>
#include <string_view>

#include "corelib/graph/objects.h"
#include "corelib/transform/transform.h"

namespace tarvo::graph {

inline constexpr std::string_view kTransformEdgeType = "TRANSFORM";
inline constexpr std::string_view kTransformMatrixKey = "TransformMatrix";

class TransformEdge : public Edge {
 public:
  // The edge's matrix, a new value: "no transform in data" without a list of
  // numbers under "TransformMatrix", "unable to create matrix4; expected 16
  // element slice" for a list of another length.
  virtual Result<transform::Matrix4> GetTransform() const = 0;
  // Replaces the matrix and reports the change; no matrix does nothing.
  virtual void SetTransform(const Context& ctx, const std::optional<transform::Matrix4>& matrix) = 0;
};

// An EdgeConstructor. A "TransformMatrix" given in data is taken as a list of
// doubles (numbers of any kind are converted); another value fails with
// "unable to convert transform to float slice" around the cause. An edge
// without a matrix is valid.
Result<std::shared_ptr<Edge>> NewTransformEdge(std::weak_ptr<Map> map, ContentChangeHook reportContentChange,
                                               const std::string& id, const std::string& edgeType,
                                               const DataMap& data, const ExternalDataMap& externalData,
                                               std::span<const EdgeOption> options);

}  // namespace tarvo::graph
