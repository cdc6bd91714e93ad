// The error values of the map graph. Each is one fixed value, recognised with
// Error::is (through any wrapping), never by its text.
#pragma once

#include "corelib/core/error.h"

namespace tarvo::graph {

// A node or an edge with the id exists already (additions return the existing
// object's accessor together with it).
extern const ErrorKind ErrExists;       // "already exists"
extern const ErrorKind ErrNoSuchNode;   // "no such node"
extern const ErrorKind ErrNoSuchEdge;   // "no such edge"
// A data or external-data key that a node or an edge does not hold.
extern const ErrorKind ErrNoSuchData;   // "no such key"

// The results of First and Only of an iterator.
extern const ErrorKind ErrNoNodeFound;   // "no node found"
extern const ErrorKind ErrTooManyNodes;  // "too many nodes"
extern const ErrorKind ErrNoEdgeFound;   // "no edge found"
extern const ErrorKind ErrTooManyEdges;  // "too many edges"

}  // namespace tarvo::graph
