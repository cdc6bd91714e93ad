/*
 * Builds point frames, sorts output modes into raster and voxel, and reads facts out of a graph
 * through its read accessor. Both map information parsers go through one helper, so they report a
 * missing node alike, and they check a value's type before taking it, which turns bad content into
 * an error result. No state is kept between calls.
 */
#include "internal/maps/common/contracts.h"

#include <charconv>
#include <chrono>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"

namespace tarvo::maps {
namespace {

Result<graph::DataMap> MapInfo(const graph::MapReadAccessor& map) {
  auto info = map.GetMapInfo();
  if (!info) {
    return Fail("graph is missing the MapInfo node.");
  }
  return info;
}

}  // namespace

std::shared_ptr<StandardPointcloudIngestionMessage> CompileIngestionMessage(std::vector<Point> points,
                                                                            std::string frame) {
  auto message = std::make_shared<StandardPointcloudIngestionMessage>();
  message->Origin = vectormaths::NewVector3(0, 0, 0);
  message->Header.FrameID = std::move(frame);
  // Has to come before the points are moved into the message below, after which the size of the
  // parameter can no longer be relied on.
  message->Header.Length = points.size();
  const auto since = time::Now().time_since_epoch();
  message->Header.Timestamp =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  message->Points = std::move(points);
  return message;
}

bool IsRaster(std::string_view mode) { return mode == kOutputModeRasterTiler || mode == kOutputModeRasterMap; }
bool IsVoxel(std::string_view mode) { return mode == kOutputModeVoxelTiler || mode == kOutputModeVoxelMap; }

std::string ParentAdapterSignature(const Adapter& adapter) { return adapter.Type() + "." + adapter.ID(); }

std::vector<std::string> ListExternalDataHashes(const graph::MapReadAccessor& map) {
  // A set, because several nodes and edges may refer to the same file; its hash is listed once.
  std::unordered_set<std::string> hashes;
  auto collect = [&](const graph::ExternalDataIter& data) {
    data.Run([&](const std::string&, const std::shared_ptr<const graph::ExternalData>& reference) {
      // An empty hash is a reference whose file is not stored yet.
      if (reference != nullptr && !reference->Hash().empty()) {
        hashes.insert(reference->Hash());
      }
      return true;
    });
  };
  map.Nodes().Run([&](const graph::NodeReadAccessor& node) {
    collect(node.ExternalData());
    return true;
  });
  map.Edges().Run([&](const graph::EdgeReadAccessor& edge) {
    collect(edge.ExternalData());
    return true;
  });
  return {hashes.begin(), hashes.end()};
}

Result<std::int64_t> ParseTimestamp(const graph::MapReadAccessor& map) {
  auto info = MapInfo(map);
  if (!info) {
    return std::unexpected(info.error());
  }
  const auto it = info->find("timestamp");
  // The type check must come first, since get_ref throws on a value that is not a text.
  if (it == info->end() || !it->second.is_string()) {
    return Fail("no timestamp available in MapInfo node.");
  }
  const auto& text = it->second.get_ref<const std::string&>();
  std::int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // A leading "+" is a sign of the decimal form too.
  if (begin != end && *begin == '+' && end - begin > 1 && *(begin + 1) != '-') {
    // from_chars takes "-" but not "+", so "+42" is read from the "4". A lone "+" and "+-5" keep
    // their sign and fail as invalid.
    ++begin;
  }
  const auto [stop, ec] = std::from_chars(begin, end, value);
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing \"{}\": value out of range", text);
  }
  // The whole text must be used up: "12ab" yields 12 but stops at "a" and is refused, as is an
  // empty text.
  if (ec != std::errc() || stop != end) {
    return Fail("parsing \"{}\": invalid syntax", text);
  }
  return value;
}

Result<bool> ParseValidateAssets(const graph::MapReadAccessor& map) {
  auto info = MapInfo(map);
  if (!info) {
    return std::unexpected(info.error());
  }
  const auto it = info->find("validateAssets");
  // Nothing is converted: the text "true" or the number 1 is refused.
  if (it == info->end() || !it->second.is_boolean()) {
    return Fail("no validateAssets available in MapInfo node.");
  }
  return it->second.get<bool>();
}

}  // namespace tarvo::maps
