/*
 * Loads a point file into memory within a byte limit and turns its vertex lines into two parallel
 * lists, positions and colours. The two public functions are independent: the caller passes the
 * text of the first to the second. Parsing works on views into that text, so the text must outlive
 * the call, while the numbers are copied out. Malformed values become 0 and do not stop the
 * reading; an overlong line does.
 */
#include "internal/maps/adapters/static-pointcloud/obj_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/shared/filehelpers/regular_file.h"

namespace tarvo::maps::staticpointcloud {
namespace {

// The whole value as a number, 0 when it is none.
double Number(std::string_view value) {
  // std::from_chars takes a minus sign but no plus, so "+3" would otherwise count as no number.
  if (!value.empty() && value.front() == '+') {
    value.remove_prefix(1);
  }
  double out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
  // The end is compared too, because from_chars stops at the first character it cannot use: "1x"
  // would pass as 1 instead of counting as 0.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return 0;
  }
  return out;
}

void ReadVertex(std::string_view values, OBJVertices& out) {
  std::array<double, 6> v{};
  std::size_t n = 0;
  std::size_t at = 0;
  while (at < values.size()) {
    if (values[at] == ' ') {
      ++at;
      continue;
    }
    std::size_t end = values.find(' ', at);
    if (end == std::string_view::npos) {
      end = values.size();
    }
    if (n < v.size()) {
      v[n] = Number(values.substr(at, end - at));
    }
    // Counts values past the sixth as well; afterwards it matters just whether there were any.
    ++n;
    at = end;
  }
  if (n == 0) {
    return;
  }
  // Both lists grow together, so index i names the same vertex in each. Callers rely on this.
  out.points.push_back({v[0], v[1], v[2]});
  out.colors.push_back({v[3], v[4], v[5]});
}

}  // namespace

Result<std::string> ReadPointFile(const std::string& path, std::uint64_t max) {
  auto fd = filehelpers::OpenRegularFile(path);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Fail("stat {}: {}", path, std::strerror(errno));
  }
  // Compared before the reserve below, so an oversized file costs no allocation.
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    return Fail("file {} holds {} bytes, more than the {} allowed", path, st.st_size, max);
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) {
      return out;
    }
    // The file may grow after fstat, so the limit is checked again before each append and out
    // never exceeds max.
    if (out.size() + static_cast<std::size_t>(n) > max) {
      return Fail("file {} grew past the {} bytes allowed", path, max);
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Status ReadOBJVertices(std::string_view text, OBJVertices& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // Taken before end is replaced for a last line without a line feed; either way the loop moves
    // forward and ends at the text's size.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(at, end - at);
    // Measured with a carriage return still in place, so that byte counts toward the limit.
    if (line.size() > kMaxOBJLine) {
      return Fail("line longer than {} bytes", kMaxOBJLine);
    }
    at = next;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty() || line.front() != 'v' || line.starts_with("vn") || line.starts_with("vt") ||
        line.starts_with("vp")) {
      continue;
    }
    ReadVertex(line.substr(1), out);
  }
  return Ok();
}

}  // namespace tarvo::maps::staticpointcloud
