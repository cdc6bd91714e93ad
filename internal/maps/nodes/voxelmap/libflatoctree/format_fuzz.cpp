// Fuzz target: the binary voxel format reader over any bytes. Whatever it is
// given, it returns an octree or an error; an octree it returns exports a
// well-formed form (header and whole records) that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/maps/nodes/voxelmap/libflatoctree/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::maps::flatoctree;
  if (size == 0) {
    return 0;
  }
  // The first byte chooses the reader's depth (0..15 and a few beyond).
  const int depth = data[0] % 18;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  auto tree = BytesToOctree(bytes, depth, tarvo::logging::Nop());
  if (!tree) {
    return 0;
  }
  const std::string out = (*tree)->ExtractVoxelsAsBytes(static_cast<std::uint8_t>(depth), 1);
  if (out.empty()) {
    return 0;
  }
  if ((out.size() - kVoxelHeaderSize) % kVoxelRecordSize != 0 || !BytesToOctree(out, depth, tarvo::logging::Nop())) {
    std::abort();
  }
  return 0;
}
