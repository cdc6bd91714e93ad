// The vertex lines of an OBJ point file, as the static point-cloud adapter
// reads them: "v x y z [r g b]", colours as fractions of full intensity.
//
// A line ends at a line feed (a carriage return before it is dropped) and
// may hold at most 64 KiB. A vertex line begins with "v" but not "vn", "vt"
// or "vp"; every other line (comments, faces, objects, normals, ...) adds
// nothing. The text after the "v" is split into values at spaces, a run of
// spaces counting as one; other white space (a tab) separates nothing. A
// value that is no number counts as 0, a missing one as 0, values past the
// sixth are ignored, and a line of only "v" adds nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::maps::staticpointcloud {

inline constexpr std::size_t kMaxOBJLine = 64 * 1024;

struct OBJVertices {
  std::vector<std::array<double, 3>> points;
  std::vector<std::array<double, 3>> colors;  // red, green, blue; nominally 0 to 1
};

// The whole regular file (a FIFO, device or socket is refused before
// anything waits), at most max bytes: "file <path> holds <n> bytes, more
// than the <max> allowed" past them.
Result<std::string> ReadPointFile(const std::string& path, std::uint64_t max);

// Appends the vertices of the text to out, in text order. A line longer than
// kMaxOBJLine ends the reading with "line longer than 65536 bytes"; the
// vertices before it stay in out.
Status ReadOBJVertices(std::string_view text, OBJVertices& out);

}  // namespace tarvo::maps::staticpointcloud
