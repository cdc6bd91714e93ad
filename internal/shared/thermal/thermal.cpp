/*
 * Turns a pixel grid into CSV text in a single pass. Validate runs first because the loops index
 * Values unchecked; AppendCell then adds each scaled pixel to one growing string.
 */
#include "internal/shared/thermal/thermal.h"

#include <cmath>
#include <iterator>

#include <fmt/core.h>

namespace tarvo::thermal {
namespace {

Status Validate(const ThermalData* data) {
  if (data == nullptr) {
    return Fail("nil thermal data");
  }
  // A negative side would pass the count check in pairs (−2 × −3 = 6) and
  // then write no rows at all: refuse it rather than drop the pixels.
  if (data->Width < 0 || data->Height < 0) {
    return Fail("thermal data width: {} and height: {} must not be negative", data->Width, data->Height);
  }
  std::int64_t pixels = 0;
  const bool overflow = __builtin_mul_overflow(data->Width, data->Height, &pixels);
  // The overflow flag is needed because a wrapped product could equal the size: 2^62 × 4 wraps to
  // 0, which would match an empty Values.
  if (overflow || static_cast<std::uint64_t>(pixels) != data->Values.size()) {
    return Fail("thermal data values length: {} does not match width: {} and height: {}", data->Values.size(),
                data->Width, data->Height);
  }
  return Ok();
}

void AppendCell(std::string& out, double v) {
  // Non-finite values are caught first, since fmt would write them as "nan" and "inf".
  if (std::isnan(v)) {
    out += "NaN,";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf," : "-Inf,";
  } else {
    fmt::format_to(std::back_inserter(out), "{:.6f},", v);
  }
}

}  // namespace

Result<std::string> ConvertThermalDataToCSV(const ThermalData* data) {
  if (auto valid = Validate(data); !valid) {
    return Fail(valid.error(), "invalid thermal data");
  }
  const double gain = data->Gain == 0 ? 1 : data->Gain;
  std::string out;
  std::size_t i = 0;
  for (std::int64_t row = 0; row < data->Height; ++row) {
    for (std::int64_t col = 0; col < data->Width; ++col) {
      // The index runs on across rows: with Width 3, row 1 starts at Values[3].
      AppendCell(out, data->Values[i++] * gain + data->Offset);
    }
    out += '\n';
  }
  return out;
}

}  // namespace tarvo::thermal
