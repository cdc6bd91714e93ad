/*
 * Checks point clouds, then streams them as PLY text into an atomic file write. CheckClouds goes
 * over the whole list first; PlyText then makes the text in batches as the writer pulls on it, so
 * a large scan is not held in memory as one string. PlyText follows pointers and reads point bytes
 * without checks of its own, so it may be built only after CheckClouds has passed. The clouds are
 * borrowed and must stay alive and unchanged until the write returns.
 */
#include "internal/spot/common/point_cloud_file.h"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <istream>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

#include "bosdyn/api/point_cloud.pb.h"
#include "corelib-shared/files/paths.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/float_text.h"
#include "internal/shared/filehelpers/filehelpers.h"

namespace tarvo::spot {

namespace {

constexpr std::int64_t kPointBytes = 12;

// Joins the bytes from the last to the first, so p[0] is the lowest whatever the host's byte
// order: 00 00 C0 3F becomes 0x3FC00000, which is 1.5. Without the cast to unsigned char, a byte
// of 0x80 or more would spread its sign over the upper bits where char is signed.
float FloatAt(const char* p) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) {
    bits = (bits << 8) | static_cast<unsigned char>(p[i]);
  }
  return std::bit_cast<float>(bits);
}

// Checks every cloud and gives the total vertex count.
Result<std::int64_t> CheckClouds(std::span<const bosdyn::api::PointCloud* const> clouds) {
  std::int64_t total = 0;
  for (const bosdyn::api::PointCloud* cloud : clouds) {
    const bosdyn::api::PointCloud empty;
    // A null entry is read as a default cloud, which the encoding test below refuses. That is why
    // PlyText can dereference its entries.
    const bosdyn::api::PointCloud& c = cloud != nullptr ? *cloud : empty;
    const std::string& source = c.source().name();
    if (c.encoding() != bosdyn::api::PointCloud::ENCODING_XYZ_32F) {
      std::string name = bosdyn::api::PointCloud::Encoding_Name(c.encoding());
      // A number the enumeration has no name for gives an empty name, so the number itself goes
      // into the message.
      if (name.empty()) {
        name = std::to_string(static_cast<int>(c.encoding()));
      }
      return Fail("unsupported pointcloud encoding format: {} for point cloud source: {}", name, source);
    }
    if (c.num_points() < 0) {
      return Fail("invalid point cloud length; negative number of points: {} for point cloud source: {}",
                  c.num_points(), source);
    }
    // Widened before multiplying: the largest count, 2147483647, needs 25769803764 bytes, which
    // does not fit in 32 bits. Data longer than needed is accepted and its tail ignored.
    const std::int64_t needed = static_cast<std::int64_t>(c.num_points()) * kPointBytes;
    if (needed > static_cast<std::int64_t>(c.data().size())) {
      // The size divided by 12 is the zero-based index of the first point that does not fit: 24
      // bytes with a count of 3 names point 2.
      return Fail(Error(fmt::format("point {} of point cloud source {} lies beyond its {} bytes of data",
                                    static_cast<std::int64_t>(c.data().size()) / kPointBytes, source,
                                    c.data().size()))
                      .wrap("unable to decode xyz from bytes"));
    }
    total += c.num_points();
  }
  return total;
}

// The file's text, made a batch of lines at a time as the writer reads it.
class PlyText final : public std::streambuf {
 public:
  PlyText(std::span<const bosdyn::api::PointCloud* const> clouds, std::int64_t total) : clouds_(clouds) {
    buffer_ = fmt::format(
        "ply\nformat ascii 1.0\nelement vertex {}\nproperty float x\nproperty float y\nproperty float z\n"
        "end_header\n",
        total);
    // The header is the first batch, so underflow is first needed when the header has been read to
    // its end.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
  }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) {
      return traits_type::to_int_type(*gptr());
    }
    buffer_.clear();
    constexpr std::size_t kBatch = 64 * 1024;
    // The size is tested before each point, so a batch may pass 64 KiB by part of one line but
    // does not split a line. cloud_ and point_ keep the place between calls, and a cloud without
    // points is simply stepped over.
    while (buffer_.size() < kBatch && cloud_ < clouds_.size()) {
      const bosdyn::api::PointCloud& c = *clouds_[cloud_];
      if (point_ >= static_cast<std::int64_t>(c.num_points())) {
        ++cloud_;
        point_ = 0;
        continue;
      }
      const char* p = c.data().data() + point_ * kPointBytes;
      buffer_ += strings::GeneralNumberText(FloatAt(p));
      buffer_ += ' ';
      buffer_ += strings::GeneralNumberText(FloatAt(p + 4));
      buffer_ += ' ';
      buffer_ += strings::GeneralNumberText(FloatAt(p + 8));
      buffer_ += '\n';
      ++point_;
    }
    // Nothing was added, so all clouds are used up; cloud_ stays at the end and later calls report
    // the end again.
    if (buffer_.empty()) {
      return traits_type::eof();
    }
    // Appending may have moved the buffer's storage, so the read pointers are set anew for each
    // batch.
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::span<const bosdyn::api::PointCloud* const> clouds_;
  std::size_t cloud_ = 0;
  std::int64_t point_ = 0;
  std::string buffer_;
};

}  // namespace

Status WritePointCloudsToFile(const std::string& path, std::span<const bosdyn::api::PointCloud* const> clouds) {
  auto total = CheckClouds(clouds);
  if (!total) {
    return Fail(total.error());
  }
  auto id = randomid::GenerateRandomID();
  if (!id) {
    return Fail(id.error());
  }
  filehelpers::AtomicWriteOptions options;
  // The random name keeps two writes to the same path from sharing a temporary file.
  options.temporary = files::JoinPath(files::DirName(path), "." + *id);
  PlyText text(clouds, *total);
  std::istream reader(&text);
  auto written = filehelpers::WriteFileAtomically(path, reader, options);
  if (!written) {
    // The write keeps its temporary file for the next write through the same
    // name; this name is never used again.
    if (::unlink(options.temporary.c_str()) != 0 && errno != ENOENT) {
      // Reached when the removal failed for a reason other than absence. A temporary that was
      // never made, as when the folder is missing, gives ENOENT and counts as nothing left behind.
      return Fail(written.error().wrap(fmt::format("unable to write point cloud file (temporary {} left behind)",
                                                   options.temporary)));
    }
    return Fail(written.error().wrap("unable to write point cloud file"));
  }
  return Ok();
}

}  // namespace tarvo::spot
