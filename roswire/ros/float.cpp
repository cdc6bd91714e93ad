/*
 * Writes floats as fixed-point or JSON text, with not-a-number and the infinities handled before
 * any digits are formatted.
 */
#include "roswire/ros/float.h"

#include <cmath>

#include <fmt/core.h>

#include "corelib/strings/float_text.h"

namespace tarvo::ros {

namespace {

template <class F>
std::string FixedText(F value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  return fmt::format("{:.5f}", value);
}

template <class F>
std::string JSONText(F value) {
  // JSON has no number for these values, so the quotes are part of the text.
  if (std::isnan(value)) {
    return "\"nan\"";
  }
  if (std::isinf(value)) {
    return value > 0 ? "\"+inf\"" : "\"-inf\"";
  }
  // F stays a float for 32-bit values, so 0.1f gives 0.1 and not the longer digits of its double.
  return strings::JSONNumberText(value);
}

}  // namespace

std::string JsonFloat32::String() const { return FixedText(F); }
std::string JsonFloat32::MarshalJSON() const { return JSONText(F); }
std::string JsonFloat64::String() const { return FixedText(F); }
std::string JsonFloat64::MarshalJSON() const { return JSONText(F); }

}  // namespace tarvo::ros
