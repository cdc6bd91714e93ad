// Stored paths: an ordered sequence of existing nodes kept inside the map
// graph itself, so that it travels with the map through transactions, events
// and the map's JSON form.
//
// A path P is one parent node with the id P (type "path.parent.v1" when it is
// created here; an existing node of any type may serve and keeps its type)
// and three kinds of edges:
//  - "path.start.v1" from P to the member at position 0 (default edge id),
//    with the data "path.closed" (boolean: a closed ring or an open route;
//    only stored, no edge joins the last member back to the first);
//  - "path.belongs.v1" from P to each distinct member (default edge id);
//  - "path.edge.v1" from the member at position k to the one at k+1, with
//    the id "path.edge.v1_<P>_<k+1>" and the data "path.parent" = P and
//    "path.index" = k.
// A path without members is a parent without a start edge. Members are not
// changed by being on a path; a node may stand at several positions and on
// several paths.
//
// The operations run inside the caller's transaction and open none of their
// own; nothing they did before a failure is undone.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"

namespace tarvo::graph::paths {

inline constexpr std::string_view kParentType = "path.parent.v1";
inline constexpr std::string_view kStartType = "path.start.v1";
inline constexpr std::string_view kBelongsType = "path.belongs.v1";
inline constexpr std::string_view kEdgeType = "path.edge.v1";
inline constexpr std::string_view kClosedKey = "path.closed";
inline constexpr std::string_view kParentKey = "path.parent";
inline constexpr std::string_view kIndexKey = "path.index";

// The parent's accessor and the error: a pair, because an error raised once
// the parent exists comes with the parent's accessor (callers test the error
// first).
using PathWrite = std::pair<std::optional<NodeAccessor>, Status>;
// The members and the error: a malformed chain returns the members found
// before the fault beside the error.
using PathRead = std::pair<std::optional<NodeReadIter>, Status>;

// Stores a new path of the nodes in list order under pathID, which is
// expected to carry no path yet. An empty list creates nothing and returns
// no node and no error. Failures read "failed to create path: ..."; a
// second start edge to the same first node fails with ErrExists under
// "failed to create path: failed to attach start edge".
PathWrite CreatePathFromNodes(const MapAccessor& map, std::string_view pathID, bool closed,
                              const std::vector<NodeReadAccessor>& nodes);

// Adds the nodes behind the last member, creating the path when it does not
// exist (an empty list then creates nothing). An existing path keeps its
// "path.closed".
PathWrite AppendNodesToPath(const MapAccessor& map, std::string_view pathID, bool closed,
                            const std::vector<NodeReadAccessor>& nodes);

// The members in path order, collected when GetPath runs. A parent without a
// start edge has no members; a missing parent fails under "failed to get
// path". "path.index" is compared as a number, whatever kind of number the
// map holds (a map read from JSON holds doubles).
PathRead GetPath(const MapReadAccessor& map, std::string_view pathID);

// Removes the path; the members stay. A "path.parent.v1" parent goes with
// its edges; a parent of another type stays and loses only the path's
// edges, and fails under "invalid path: parent has wrong number of start
// edges" (after its deletions) when it had not exactly one start edge.
Status DeletePath(const MapAccessor& map, std::string_view pathID);

}  // namespace tarvo::graph::paths
