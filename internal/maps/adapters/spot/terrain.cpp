// The ground around the robot: its "terrain" local grid, masked by
// "terrain_valid", as the points of the tiler "bd.spot.localgrids.terrain"
// below the vision frame, each coloured by its height in the body frame.
#include "internal/maps/adapters/spot/terrain.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/local_grid.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/graph/errors.h"
#include "internal/maps/adapters/spot/adapter.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/common/css_color.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::maps::spot {

namespace lg = bosdyn::api;

namespace {

// The bytes are copied with memcpy because a string's buffer need not be aligned for T. The
// division drops an incomplete last value, so Unpack checks the length first; 8 bytes read as
// int16 give 4 values.
template <class T>
std::vector<double> ReadValues(const std::string& data) {
  std::vector<double> out(data.size() / sizeof(T));
  for (std::size_t i = 0; i < out.size(); ++i) {
    T v;
    std::memcpy(&v, data.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(v);
  }
  return out;
}

// The values of data in the cell format, little-endian.
Result<std::vector<double>> Unpack(const lg::LocalGrid& grid) {
  // The width has to equal the size of the type that read is instantiated with, since the length
  // check uses the one and the reader the other.
  struct Format {
    std::size_t width;
    const char* name;
    std::vector<double> (*read)(const std::string&);
  };
  static const std::map<int, Format> kFormats = {
      {lg::LocalGrid::CELL_FORMAT_FLOAT32, {4, "float32", &ReadValues<float>}},
      {lg::LocalGrid::CELL_FORMAT_FLOAT64, {8, "float64", &ReadValues<double>}},
      {lg::LocalGrid::CELL_FORMAT_INT8, {1, "int8", &ReadValues<std::int8_t>}},
      {lg::LocalGrid::CELL_FORMAT_UINT8, {1, "uint8", &ReadValues<std::uint8_t>}},
      {lg::LocalGrid::CELL_FORMAT_INT16, {2, "int16", &ReadValues<std::int16_t>}},
      {lg::LocalGrid::CELL_FORMAT_UINT16, {2, "uint16", &ReadValues<std::uint16_t>}},
  };
  // ReadValues copies bytes without swapping them, so on a big-endian host every value wider than
  // a byte would come out wrong; the build stops there instead.
  static_assert(std::endian::native == std::endian::little, "grid values are read as the host stores them");
  const auto format = kFormats.find(grid.cell_format());
  if (format == kFormats.end()) {
    return Fail("unsupported local grid cell format: {}", lg::LocalGrid::CellFormat_Name(grid.cell_format()));
  }
  const std::string& data = grid.data();
  // Ten bytes of float32 leave a remainder of 2 and are refused. Empty data passes and gives no
  // values, which DecodeRLEGrid then refuses as soon as there is a run.
  if (data.size() % format->second.width != 0) {
    return Fail(Error(fmt::format("failed to unpack local grid for {} type", format->second.name),
                      Error(fmt::format("invalid data length; expected a multiple of {}, got {}", format->second.width,
                                        data.size()))));
  }
  return format->second.read(data);
}

// Linear in each channel between the stops; below the first and above the
// last the end colours; black for a height that is no number.
struct Stop {
  double at;
  CSSColor color;
};

// HeightColor relies on the stops being in strictly ascending order and on there being at least
// one. A name that does not parse falls back to a default colour.
std::vector<Stop> HeightStops() {
  std::vector<Stop> stops;
  for (auto [name, at] : std::vector<std::pair<const char*, double>>{
           {"mediumblue", -0.6}, {"seagreen", -0.4}, {"darkorange", -0.2}, {"crimson", 0.0}}) {
    stops.push_back({at, ParseCSSColor(name).value_or(CSSColor{})});
  }
  return stops;
}

// Adding 0.5 before the cast rounds to the nearest step: 0.5 gives 128 and 1 gives 255. The
// fraction must lie within 0 to 1, or the result does not fit the byte.
std::uint8_t Channel(double fraction) { return static_cast<std::uint8_t>(fraction * 255 + 0.5); }

}  // namespace

// Each value is repeated as often as its run says, after scale and offset are applied. Values 2
// and 5 with runs 3 and 1, scale 0.5 and offset 1 become 2, 2, 2, 3.5 for a grid of four cells.
Result<std::vector<double>> DecodeRLEGrid(const lg::LocalGrid& grid) {
  if (grid.encoding() != lg::LocalGrid::ENCODING_RLE) {
    return Fail("unsupported local grid encoding: {}", lg::LocalGrid::Encoding_Name(grid.encoding()));
  }
  const std::int64_t nx = grid.extent().num_cells_x();
  const std::int64_t ny = grid.extent().num_cells_y();
  if (nx <= 0 || ny <= 0) {
    return Fail("invalid local grid extent: {} x {} cells", nx, ny);
  }
  // Both factors fit in 31 bits, so the product does in 63.
  const std::int64_t cells = nx * ny;
  // The limit comes before the values are unpacked and the output is reserved, so the extent alone
  // cannot cause a huge allocation.
  if (cells > kMaxLocalGridCells) {
    return Fail("local grid of {} x {} cells is larger than the limit of {} cells", nx, ny, kMaxLocalGridCells);
  }
  auto values = Unpack(grid);
  if (!values) {
    return Fail(std::move(values.error()), "failed to unpack local grid");
  }
  const auto& counts = grid.rle_counts();
  // Run j reads value j, so fewer values than runs would read past the end. Surplus values are
  // ignored.
  if (static_cast<std::size_t>(counts.size()) > values->size()) {
    return Fail("local grid has {} runs but {} values", counts.size(), values->size());
  }
  const double scale = grid.cell_value_scale();
  const double offset = grid.cell_value_offset();
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(cells));
  for (int j = 0; j < counts.size(); ++j) {
    const std::int64_t run = counts[j];
    if (run <= 0) {
      return Fail("invalid local grid run length {} at run {}", run, j);
    }
    // The run is compared with the room left, so the output never grows past the grid: with 6
    // cells and 4 already filled, a run of 3 is refused.
    if (run > cells - static_cast<std::int64_t>(out.size())) {
      return Fail("local grid runs pass the last of its {} cells", cells);
    }
    const double v = (*values)[static_cast<std::size_t>(j)];
    // A scale of 0, which is also what an unset protobuf field reads as, means no scaling.
    // Multiplying by it would turn every cell into the bare offset.
    out.insert(out.end(), static_cast<std::size_t>(run), scale != 0 ? v * scale + offset : v + offset);
  }
  // Only too few cells can get here, as a run that goes too far has already been refused.
  if (static_cast<std::int64_t>(out.size()) != cells) {
    return Fail("unpacked data length does not match total cells");
  }
  return out;
}

// A height of -0.3 lies halfway between the stops at -0.4 and -0.2, so t is 0.5 and each channel
// is the mean of seagreen and darkorange.
Point::RGB HeightColor(double height) {
  static const std::vector<Stop> kStops = HeightStops();
  // NaN has to be caught first: every comparison with it is false, so it would otherwise take the
  // colour of the lowest stop.
  if (std::isnan(height)) {
    return {0, 0, 0};
  }
  CSSColor c = kStops.front().color;
  if (height >= kStops.back().at) {
    c = kStops.back().color;
  } else if (height > kStops.front().at) {
    for (std::size_t i = 1; i < kStops.size(); ++i) {
      // The first stop not below the height is the upper neighbour. Starting at 1 guarantees a
      // lower one, and since heights at or above the last stop are already handled, the loop
      // always finds a match.
      if (height <= kStops[i].at) {
        const double t = (height - kStops[i - 1].at) / (kStops[i].at - kStops[i - 1].at);
        const auto mix = [t](double a, double b) { return a + (b - a) * t; };
        const CSSColor& a = kStops[i - 1].color;
        const CSSColor& b = kStops[i].color;
        c = {mix(a.R, b.R), mix(a.G, b.G), mix(a.B, b.B), 1};
        break;
      }
    }
  }
  return {Channel(c.R), Channel(c.G), Channel(c.B)};
}

// The depth is the smallest whose power of two is greater than the longer side: 127 cells need
// depth 7 and 128 need depth 8.
Result<VoxelMapConfig> TerrainConfig(const lg::LocalGrid& grid) {
  const double size = grid.extent().cell_size();
  // The finite test is needed beside the sign test, because NaN <= 0 is false and NaN would pass.
  if (!std::isfinite(size) || size <= 0) {
    return Fail("invalid local grid cell size: {}", size);
  }
  // The 0 in the list keeps a negative cell count from turning into a huge unsigned number. It
  // then gives depth 0, which the range check refuses.
  const auto larger = static_cast<std::uint64_t>(
      std::max<std::int64_t>({grid.extent().num_cells_x(), grid.extent().num_cells_y(), 0}));
  const auto depth = static_cast<std::int64_t>(std::bit_width(larger));
  if (depth < 1 || depth > kMaxOctreeDepth) {
    return Fail("local grid of {} cells a side needs an octree depth of {}, outside 1 to {}", larger, depth,
                kMaxOctreeDepth);
  }
  return VoxelMapConfig{.OctreeDepth = depth, .OctreeResolution = size, .RefreshOctree = true};
}

// Points stay in the grid's own frame, and the transform to the body serves only to pick the
// colour. Where the points lie in the map is left to the transform edge that receiveLocalGrid
// adds.
Result<std::vector<Point>> TerrainPoints(const lg::LocalGrid& terrain, const lg::LocalGrid& valid,
                                         const transform::Transform& bodyTformGrid) {
  auto heights = DecodeRLEGrid(terrain);
  if (!heights) {
    return Fail(std::move(heights.error()), "failed to decode grid");
  }
  auto mask = DecodeRLEGrid(valid);
  if (!mask) {
    return Fail(std::move(mask.error()), "failed to decode grid");
  }
  // The mask is read with the index of the heights, so a shorter one would be read past its end.
  if (heights->size() != mask->size()) {
    return Fail("terrain and valid mask grids have different lengths");
  }
  const double size = terrain.extent().cell_size();
  // receiveLocalGrid calls TerrainConfig only while it has no config yet, so for later grids this
  // is the check that covers the cell size.
  if (!std::isfinite(size) || size <= 0) {
    return Fail("invalid local grid cell size: {}", size);
  }
  const std::int64_t nx = terrain.extent().num_cells_x();
  const std::int64_t ny = terrain.extent().num_cells_y();
  std::vector<Point> out;
  for (std::int64_t y = 0; y < ny; ++y) {
    for (std::int64_t x = 0; x < nx; ++x) {
      // Cells are stored row by row with x running fastest: with nx 4, the cell at x 1, y 2 has
      // index 9.
      const auto i = static_cast<std::size_t>(x + nx * y);
      if ((*mask)[i] == 0) {
        continue;
      }
      // Half a cell is added so that the point sits in the middle of its cell and not on its
      // corner; the cell at x 1, y 2 lies at 1.5 and 2.5 cell sizes.
      const transform::Vector3 at{(static_cast<double>(x) + 0.5) * size, (static_cast<double>(y) + 0.5) * size,
                                  (*heights)[i]};
      Point p;
      p.SetLocation(at.X, at.Y, at.Z);
      const auto color = HeightColor(bodyTformGrid.MulVector3(at).Z);
      p.SetColor(color.R, color.G, color.B);
      p.SetIntensity(0);
      out.push_back(p);
    }
  }
  return out;
}

// The message is checked, decoded and turned into points before the map is opened for writing. A
// failure up to there is logged and drops the message without touching the map.
void SpotGraphNavAdapter::receiveLocalGrid(const Context& ctx, const types::TelemetryMessagePtr& message) {
  auto dm = dynamicMap();
  if (dm == nullptr) {
    return;
  }
  const std::string live(kLivePoseID);
  const std::string vision(kVisionFrame);
  bool present = false;
  (void)dm->Map()->Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
    // Both nodes are ends of the edges added below. Until they are in the map, messages are
    // dropped without an error in the log; a failed read leaves present false and does the same.
    present = m.GetNode(vision).has_value() && m.GetNode(live).has_value();
    return Ok();
  });
  if (!present) {
    return;
  }
  // The responses by name, a later one of a name replacing an earlier one.
  std::map<std::string, std::shared_ptr<const lg::LocalGridResponse>> byName;
  const Status listed = [&]() -> Status {
    auto payload = message->Payload();
    auto value = payload != nullptr ? payload->Value() : Result<types::PayloadValuePtr>(Fail("no payload"));
    if (!value) {
      return Fail(std::move(value.error()), "error extracting payload value");
    }
    auto members = tarvo::spot::PayloadMessages(**value);
    if (!members) {
      return Fail("failed to convert payload value to array of interfaces");
    }
    for (const auto& member : *members) {
      auto response = std::dynamic_pointer_cast<const lg::LocalGridResponse>(member);
      // One entry of another type rejects the whole message, so the grids are never picked from a
      // partly understood list.
      if (response == nullptr) {
        return Fail("failed to convert array entry to local grid response");
      }
      // std::move is only a cast here. The pointer is emptied by the assignment itself, after the
      // name has been read for the key.
      byName[response->local_grid_type_name()] = std::move(response);
    }
    return Ok();
  }();
  if (!listed) {
    Log.error("failed to extract local grids from msg", {{"error", listed.error()}});
    return;
  }
  const Status picked = [&]() -> Status {
    for (const char* name : {"terrain", "terrain_valid"}) {
      const auto it = byName.find(name);
      if (it == byName.end()) {
        return Fail("no {} local grid received", name);
      }
      if (it->second->status() != lg::LocalGridResponse::STATUS_OK) {
        return Fail("not ok {} local grid response status received; status: {}", name,
                    lg::LocalGridResponse::Status_Name(it->second->status()));
      }
    }
    return Ok();
  }();
  if (!picked) {
    Log.error("failed to get terrain local grids", {{"error", picked.error()}});
    return;
  }
  // operator[] would insert a null pointer for a missing name; the check above has made sure that
  // both are present.
  const lg::LocalGrid& terrain = byName["terrain"]->local_grid();
  const lg::LocalGrid& valid = byName["terrain_valid"]->local_grid();
  // The config is derived only while none is set, so later messages reuse it for the tiler instead
  // of deriving one from each grid.
  if (!localGridConfig_) {
    auto config = TerrainConfig(terrain);
    if (!config) {
      Log.error("failed to convert local grid to points", {{"error", config.error()}});
      return;
    }
    localGridConfig_ = *config;
  }
  struct Frames {
    transform::Matrix4 visionTformGrid;
    transform::Transform bodyTformGrid;
  };
  const auto frames = [&]() -> Result<Frames> {
    auto tree = tarvo::spot::BuildTransformTree(terrain.transforms_snapshot().child_to_parent_edge_map());
    if (!tree) {
      return Fail(std::move(tree.error()), "failed to build local grid transform tree");
    }
    // Both lookups use one time, so the two transforms describe the same moment.
    const auto now = time::Now();
    auto inVision = (*tree)->LookupTransform(vision, terrain.frame_name_local_grid_data(), now);
    if (!inVision) {
      return Fail(std::move(inVision.error()), "failed to lookup vision to terrain transform");
    }
    auto inBody = (*tree)->LookupTransform("body", terrain.frame_name_local_grid_data(), now);
    if (!inBody) {
      return Fail(std::move(inBody.error()), "failed to lookup body to terrain transform");
    }
    return Frames{inVision->Matrix4(), *inBody};
  }();
  if (!frames) {
    Log.error("failed to lookup vision to terrain transform", {{"error", frames.error()}});
    return;
  }
  auto points = TerrainPoints(terrain, valid, frames->bodyTformGrid);
  if (!points) {
    Log.error("failed to convert local grid to points", {{"error", points.error()}});
    return;
  }
  const std::string tilerID(kTerrainTilerID);
  // The node is added first because both edges end at it, and the points go in last, so an error
  // in any earlier step means none are inserted.
  auto written = dm->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    auto [node, added] = m.AddNewNode(tilerID, std::string(kVoxelTilerType), {}, {},
                                      {graph::WithNodeLogger(Log), voxelmap::WithVoxelConfig(*localGridConfig_)});
    if (!added) {
      // From the second message on, the node normally exists already. That is accepted as long as
      // the node itself is returned; any other error ends the write.
      if (!added.error().is(graph::ErrExists) || !node) {
        return Fail(std::move(added.error()), "error adding voxel node to map");
      }
      // The config option above is meant for a new node, so one that already exists is given the
      // config through its data.
      if (auto set = node->SetData("cfg", VoxelMapConfigToJSON(*localGridConfig_)); !set) {
        return Fail(std::move(set.error()), "failed to set voxel config on existing local grids voxel node");
      }
    }
    auto raw = node->Raw();
    // A node already stored under this id may be of another type, so the cast is checked before
    // points are handed to it.
    auto* ingestor = dynamic_cast<PointIngestor*>(raw.get());
    if (ingestor == nullptr) {
      return Fail("failed to cast local grids voxel node to point ingestor: {}", tilerID);
    }
    auto [edge, observed] = m.AddNewEdge(live, tilerID, std::string(kObservationEdgeType), {}, {}, {});
    // An observation edge left by an earlier message is as good as a new one, so ErrExists is not
    // a failure here.
    if (!observed && !observed.error().is(graph::ErrExists)) {
      return Fail(std::move(observed.error()), "error adding local grids observation edge from: {} to: {}", live,
                  tilerID);
    }
    // The transform is passed with every message, since the grid's place in the vision frame comes
    // from that message's own snapshot.
    if (auto placed = AddTransformEdge(c, m, vision, tilerID, frames->visionTformGrid); !placed) {
      return Fail(std::move(placed.error()), "error adding local grids transform edge from: {} to: {}", vision,
                  tilerID);
    }
    // The points are moved out here, so nothing after this line may use them.
    ingestor->InsertFrame(c, *CompileIngestionMessage(std::move(*points), "body"));
    return Ok();
  });
  if (!written) {
    Log.error("failed to add local grid voxels to map", {{"error", written.error()}});
  }
}

}  // namespace tarvo::maps::spot
