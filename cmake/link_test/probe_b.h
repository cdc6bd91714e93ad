// One of the two libraries that use cmake/link_test/probe.h.
#pragma once

#include <memory>

#include "cmake/link_test/probe.h"

namespace tarvo::link_probe::side_b {

Addresses Seen();
// A Circle made by this library, as its base.
std::unique_ptr<Shape> MakeCircle();
// Whether this library's code takes the shape for a Circle.
bool IsCircle(const Shape& shape);
// Throws a ProbeError from this library.
[[noreturn]] void Throw();
// Runs f, and whether this library's code caught a ProbeError from it.
bool CatchesProbeError(void (*f)());

}  // namespace tarvo::link_probe::side_b
