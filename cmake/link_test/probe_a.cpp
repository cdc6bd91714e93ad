/*
 * Lets one library report what its own copy of the probe header's names resolves to: variable
 * addresses, a cast's verdict, a handler's match.
 */
#include "cmake/link_test/probe_a.h"

namespace tarvo::link_probe::side_a {

Addresses Seen() {
  return {&FreeCounter(), &Registry::Counter(), &Holder<int>::value, &shared_value, &thread_value};
}

std::unique_ptr<Shape> MakeCircle() { return std::make_unique<Circle>(); }

bool IsCircle(const Shape& shape) { return dynamic_cast<const Circle*>(&shape) != nullptr; }

void Throw() { throw ProbeError("from side a"); }

bool CatchesProbeError(void (*f)()) {
  try {
    f();
  } catch (const ProbeError&) {
    return true;
  } catch (...) {
  }
  // Reached when f returns normally or throws another type.
  return false;
}

}  // namespace tarvo::link_probe::side_a
