// What the robot double perceives, scripted on a RobotDouble: its image
// services with their sources and images, its world objects, its local grids
// (some types failing) and its point clouds (one cloud in several answers).
//
//   RobotPerception perception(*robot);
//   perception.ImageServices({{"image", kImageAuthority, {Source("frontleft", true)}},
//                             {"spot-cam-image", kSpotCamAuthority, {Source("ptz", false)}}});
//   perception.WorldObjects({Fiducial("tag-1", 1)});
//   perception.LocalGrids({"terrain", "obstacle"}, {"obstacle"});
//   perception.LocalGrids({"terrain"}, {}, {RunLengthGrid("terrain", 2, 2, {7, -3}, {3, 1})});
//   perception.PointClouds({"velodyne"}, {XyzCloud("velodyne", points)});
//
// Each image service is listed in the directory under its name and type at
// its authority, and served there; a GetImage answers each request with one
// image whose data names the service's authority, the source and the pixel
// format asked (ImageData), so a test sees which service was asked what. The
// image has its listed source's cols and rows (640 x 480 for VisualSource),
// the answer's source is the listed one (camera model included) and the shot
// names the sensor frame "<source>_sensor", with one edge to "body".
// Each call re-scripts what it names; the rest stays.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bosdyn/api/directory.pb.h"
#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/local_grid.pb.h"
#include "bosdyn/api/point_cloud.pb.h"
#include "bosdyn/api/world_object.pb.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

inline constexpr char kListServiceEntries[] = "/bosdyn.api.DirectoryService/ListServiceEntries";
inline constexpr char kListImageSources[] = "/bosdyn.api.ImageService/ListImageSources";
inline constexpr char kGetImage[] = "/bosdyn.api.ImageService/GetImage";
inline constexpr char kListWorldObjects[] = "/bosdyn.api.WorldObjectService/ListWorldObjects";
inline constexpr char kGetLocalGridTypes[] = "/bosdyn.api.LocalGridService/GetLocalGridTypes";
inline constexpr char kGetLocalGrids[] = "/bosdyn.api.LocalGridService/GetLocalGrids";
inline constexpr char kListPointCloudSources[] = "/bosdyn.api.PointCloudService/ListPointCloudSources";
inline constexpr char kGetPointCloud[] = "/bosdyn.api.PointCloudService/GetPointCloud";

struct ScriptedImageService {
  // The directory entry's name.
  std::string name;
  std::string authority;
  std::vector<bosdyn::api::ImageSource> sources;
};

// A visual source offering JPEG, and RGB when colour is true.
bosdyn::api::ImageSource VisualSource(const std::string& name, bool colour);
// A world object; an AprilTag with the id when tag_id is not negative.
bosdyn::api::WorldObject WorldObjectOf(const std::string& name, int tag_id = -1);
// A world object with an id, seen at a pose: its transforms snapshot has one
// edge from the frame named as the object to parent, and it lives 30 s.
bosdyn::api::WorldObject WorldObjectAt(const std::string& id, const std::string& name, const std::string& parent,
                                       const bosdyn::api::SE3Pose& parent_tform_object);
// A grid of the type of cells_x by cells_y 16-bit cells, run-length encoded:
// run j holds values[j] for counts[j] cells (little-endian in data). Its data
// frame is "<type>_grid", with one edge to "vision"; scale 0.01, offset 0.5;
// the last run is unknown (one byte per run in unknown_cells, 1 for unknown).
bosdyn::api::LocalGrid RunLengthGrid(const std::string& type, int cells_x, int cells_y,
                                     const std::vector<std::int16_t>& values, const std::vector<std::int32_t>& counts);
// An ENCODING_XYZ_32F cloud of the points (little-endian floats).
bosdyn::api::PointCloud XyzCloud(const std::string& source, const std::vector<std::array<float, 3>>& points);
// The points of an ASCII PLY file's text (x y z per vertex line), or nothing
// when the header is not the one of a cloud of x, y and z floats or the
// vertex count does not match the lines.
std::optional<std::vector<std::array<float, 3>>> PlyPoints(const std::string& text);
// The data of the image the double answers for one request at an authority.
std::string ImageData(const std::string& authority, const bosdyn::api::ImageRequest& request);

class RobotPerception {
 public:
  explicit RobotPerception(RobotDouble& robot) : robot_(robot) {}

  // Lists the services (after the extra entries) in the directory, hosts
  // each at its authority and answers ListImageSources and GetImage there.
  void ImageServices(std::vector<ScriptedImageService> services,
                     std::vector<bosdyn::api::ServiceEntry> extra_entries = {});
  void WorldObjects(std::vector<bosdyn::api::WorldObject> objects);
  // Lists the types; GetLocalGrids answers each type asked, STATUS_OK
  // unless it is in failed (STATUS_NO_SUCH_GRID), and counts the failures.
  // An OK answer carries the grid of its type among grids, if any.
  void LocalGrids(std::vector<std::string> types, std::vector<std::string> failed = {},
                  std::vector<bosdyn::api::LocalGrid> grids = {});
  // Lists the sources; GetPointCloud answers with one response per entry of
  // responses.
  void PointClouds(std::vector<std::string> sources, std::vector<bosdyn::api::PointCloudResponse> responses);

 private:
  RobotDouble& robot_;
};

// An OK response carrying the cloud.
bosdyn::api::PointCloudResponse CloudResponse(bosdyn::api::PointCloud cloud);

}  // namespace tarvo::testing
