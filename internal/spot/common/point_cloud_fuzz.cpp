// Fuzz target: the point-cloud reader over arbitrary bytes. The first four
// bytes are the cloud's point count (little-endian, signed), the rest its
// data. The reader must refuse every count the data does not match exactly
// and otherwise give one point per 12 bytes. Any crash, sanitizer report or
// broken invariant (a fatal fault) is a finding.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/point_cloud.pb.h"
#include "corelib/core/fatal.h"
#include "internal/spot/common/geometry.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    tarvo::core::Fatal("broken invariant");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) {
    return 0;
  }
  std::uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) {
    raw = (raw << 8) | data[i];
  }
  std::int32_t count;
  std::memcpy(&count, &raw, sizeof count);
  bosdyn::api::graph_nav::WaypointSnapshot snapshot;
  auto* cloud = snapshot.mutable_point_cloud();
  cloud->set_num_points(count);
  cloud->set_encoding(bosdyn::api::PointCloud::ENCODING_XYZ_32F);
  cloud->set_data(std::string(reinterpret_cast<const char*>(data) + 4, size - 4));
  auto points = tarvo::spot::ExtractSnapshotPoints(snapshot);
  const bool matches = count >= 0 && static_cast<std::uint64_t>(count) * 12 == size - 4;
  Check(points.has_value() == matches);
  if (points) {
    Check(points->size() == static_cast<std::size_t>(count));
  }
  return 0;
}
