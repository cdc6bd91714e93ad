// The request parameters of the camera services, decoded from a request's
// JSON payload: numbers with fractions where a value is a real, whole
// numbers only (no fraction, no exponent) where it is an integer; null
// decodes as 0 (an absent list for a list); an object's members are
// matched without regard to case, absent ones are 0 and unknown ones are
// ignored. A failure reads "failed to unmarshal request: ...".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"
#include "internal/dji/functions/cameras/manager.h"

namespace tarvo::dji::cameras {

Result<double> decodeNumberParam(std::string_view payload);
Result<std::int64_t> decodeIntegerParam(std::string_view payload);
Result<std::optional<std::vector<Lens>>> decodeLensListParam(std::string_view payload);
Result<property::Position> decodePositionParam(std::string_view payload);
Result<DragSpeed> decodeDragSpeedParam(std::string_view payload);
Result<AimPointOnScreen> decodeAimPointParam(std::string_view payload);

}  // namespace tarvo::dji::cameras
