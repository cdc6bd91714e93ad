/*
 * Gives each of the graph's error kinds its single definition and the text seen in messages, as in
 * "unable to find from node: no such node".
 */
#include "corelib/graph/errors.h"

namespace tarvo::graph {

const ErrorKind ErrExists("already exists");
const ErrorKind ErrNoSuchNode("no such node");
const ErrorKind ErrNoSuchEdge("no such edge");
const ErrorKind ErrNoSuchData("no such key");
const ErrorKind ErrNoNodeFound("no node found");
const ErrorKind ErrTooManyNodes("too many nodes");
const ErrorKind ErrNoEdgeFound("no edge found");
const ErrorKind ErrTooManyEdges("too many edges");

}  // namespace tarvo::graph
