// Thermal images as CSV text: one line per image row, one cell per pixel.
//
// Cameras deliver raw pixel values; callers decode them into one
// temperature-like number per pixel (with the gain and offset of the image)
// and save the CSV as a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::thermal {

struct ThermalData {
  // The pixels row by row: row 0 first, each row from column 0.
  std::vector<double> Values;
  // The factor applied to every value; 0 means 1.
  double Gain = 0;
  // Added after the factor.
  double Offset = 0;
  // Pixels per row.
  std::int64_t Width = 0;
  // Number of rows.
  std::int64_t Height = 0;
};

// The CSV text of the image: every value v becomes v × Gain + Offset, written
// with six decimals and followed by a comma ("19.000000,"; NaN, +Inf and
// -Inf for values that are not numbers); each row ends with a line feed.
// Fails with "invalid thermal data: " and the reason for absent data ("nil
// thermal data"), a negative width or height, and a count of values other
// than Width × Height.
Result<std::string> ConvertThermalDataToCSV(const ThermalData* data);

}  // namespace tarvo::thermal
