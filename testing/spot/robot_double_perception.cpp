/*
 * Builds Spot API messages with fixed, repeatable contents and scripts them on a RobotDouble. The
 * free functions fill single messages, and the RobotPerception methods gather such messages into
 * whole responses. Listings, world objects and point clouds are given to Answer once, whatever is
 * asked later, while image sources, images and local grids go through Handle, with a lambda that
 * builds the reply from the call. Those lambdas own their scripted data, so they need neither the
 * caller's vectors nor the RobotPerception afterwards. PlyPoints runs the other way, from text
 * back to the point form that XyzCloud takes.
 */
#include "testing/spot/robot_double_perception.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>


namespace tarvo::testing {

// The size set here is what GetImage later copies into the answered image. Without colour the list
// of pixel formats stays empty; no greyscale format is put in its place.
bosdyn::api::ImageSource VisualSource(const std::string& name, bool colour) {
  bosdyn::api::ImageSource source;
  source.set_name(name);
  source.set_cols(640);
  source.set_rows(480);
  source.set_image_type(bosdyn::api::ImageSource::IMAGE_TYPE_VISUAL);
  source.add_image_formats(bosdyn::api::Image::FORMAT_JPEG);
  if (colour) {
    source.add_pixel_formats(bosdyn::api::Image::PIXEL_FORMAT_RGB_U8);
  }
  return source;
}

// The acquisition time is a constant, so two runs give equal messages.
bosdyn::api::WorldObject WorldObjectOf(const std::string& name, int tag_id) {
  bosdyn::api::WorldObject object;
  object.set_name(name);
  object.mutable_acquisition_time()->set_seconds(1700000000);
  // Zero is a valid tag id, so only negative ids leave the AprilTag properties unset. Id 7 gives
  // the sensor frame "fiducial_7".
  if (tag_id >= 0) {
    object.mutable_apriltag_properties()->set_tag_id(tag_id);
    object.mutable_apriltag_properties()->set_frame_name_sensor("fiducial_" + std::to_string(tag_id));
  }
  return object;
}

bosdyn::api::WorldObject WorldObjectAt(const std::string& id, const std::string& name, const std::string& parent,
                                       const bosdyn::api::SE3Pose& parent_tform_object) {
  // No tag id is passed, so the object carries no AprilTag properties.
  bosdyn::api::WorldObject object = WorldObjectOf(name);
  object.set_id(id);
  // The edge is keyed by the object's name, not by its id: a reader that looks up the pose must
  // use the name as the frame.
  auto& edge = (*object.mutable_transforms_snapshot()->mutable_child_to_parent_edge_map())[name];
  edge.set_parent_frame_name(parent);
  *edge.mutable_parent_tform_child() = parent_tform_object;
  object.mutable_object_lifetime()->set_seconds(30);
  return object;
}

// The counts are taken as given and not compared with cells_x * cells_y, so the caller must make
// them add up. For a 2 x 2 grid, values {7, -3} with counts {3, 1} mean three cells of 7 and one
// of -3.
bosdyn::api::LocalGrid RunLengthGrid(const std::string& type, int cells_x, int cells_y,
                                     const std::vector<std::int16_t>& values, const std::vector<std::int32_t>& counts) {
  bosdyn::api::LocalGrid grid;
  grid.set_local_grid_type_name(type);
  grid.mutable_acquisition_time()->set_seconds(1700000000);
  grid.set_frame_name_local_grid_data(type + "_grid");
  auto& edge = (*grid.mutable_transforms_snapshot()->mutable_child_to_parent_edge_map())[type + "_grid"];
  edge.set_parent_frame_name("vision");
  // A default quaternion is all zeros, which is no rotation; w = 1 makes it the identity. The
  // position stays unset, so the grid's origin lies on that of "vision".
  edge.mutable_parent_tform_child()->mutable_rotation()->set_w(1);
  grid.mutable_extent()->set_cell_size(0.03);
  grid.mutable_extent()->set_num_cells_x(cells_x);
  grid.mutable_extent()->set_num_cells_y(cells_y);
  grid.set_cell_format(bosdyn::api::LocalGrid::CELL_FORMAT_INT16);
  grid.set_encoding(bosdyn::api::LocalGrid::ENCODING_RLE);
  std::string data;
  for (const std::int16_t value : values) {
    // The cast to unsigned keeps the two's complement bits and makes the right shift bring in
    // zeros. So 7 is stored as 07 00, and -3, which is 0xfffd, as fd ff.
    const auto bits = static_cast<std::uint16_t>(value);
    data.push_back(static_cast<char>(bits & 0xff));
    data.push_back(static_cast<char>(bits >> 8));
  }
  grid.set_data(std::move(data));
  for (const std::int32_t count : counts) {
    grid.add_rle_counts(count);
  }
  // With this scale and offset a stored 7 stands for 7 * 0.01 + 0.5 = 0.57, and a stored -3 for
  // 0.47.
  grid.set_cell_value_scale(0.01);
  grid.set_cell_value_offset(0.5);
  // The last run unknown.
  std::string unknown(values.size(), '\0');
  // back() on an empty string is undefined, so a grid without runs skips the mark. Two runs give
  // the bytes 0 and 1.
  if (!unknown.empty()) {
    unknown.back() = 1;
  }
  grid.set_unknown_cells(std::move(unknown));
  return grid;
}

bosdyn::api::PointCloud XyzCloud(const std::string& source, const std::vector<std::array<float, 3>>& points) {
  bosdyn::api::PointCloud cloud;
  cloud.mutable_source()->set_name(source);
  cloud.set_num_points(static_cast<std::int32_t>(points.size()));
  cloud.set_encoding(bosdyn::api::PointCloud::ENCODING_XYZ_32F);
  std::string data;
  for (const auto& point : points) {
    for (const float coordinate : point) {
      // Shifting the float's bit pattern fixes the byte order whatever the host's is. 1.0f is
      // 0x3f800000 and becomes 00 00 80 3f; a point takes 12 bytes.
      const auto bits = std::bit_cast<std::uint32_t>(coordinate);
      for (int i = 0; i < 4; ++i) {
        data.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
      }
    }
  }
  cloud.set_data(std::move(data));
  return cloud;
}

bosdyn::api::PointCloudResponse CloudResponse(bosdyn::api::PointCloud cloud) {
  bosdyn::api::PointCloudResponse response;
  response.set_status(bosdyn::api::PointCloudResponse::STATUS_OK);
  *response.mutable_point_cloud() = std::move(cloud);
  return response;
}

// Strict on purpose of the format: the six header lines must stand in exactly this order, so a
// comment line or a further property gives nothing. A text that ends before "end_header" fails the
// same check, since the last line read is then a different one.
std::optional<std::vector<std::array<float, 3>>> PlyPoints(const std::string& text) {
  std::istringstream in(text);
  std::string line;
  std::vector<std::string> header;
  while (std::getline(in, line) && line != "end_header") {
    header.push_back(line);
  }
  if (line != "end_header" || header.size() != 6 || header[0] != "ply" || header[1] != "format ascii 1.0" ||
      !header[2].starts_with("element vertex ") || header[3] != "property float x" ||
      header[4] != "property float y" || header[5] != "property float z") {
    return std::nullopt;
  }
  // "element vertex " is 15 characters long, so the rest of the line is the count: "element vertex
  // 3" gives 3.
  const long long count = std::stoll(header[2].substr(15));
  std::vector<std::array<float, 3>> points;
  // Every line after the header must be a vertex of exactly three words. A blank line, at the end
  // too, has none and refuses the whole text.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::array<float, 3> point{};
    std::string word;
    for (float& coordinate : point) {
      if (!(words >> word)) {
        return std::nullopt;
      }
      // strtof also reads "nan" and "inf", which extracting straight into a float does not.
      coordinate = std::strtof(word.c_str(), nullptr);
    }
    if (words >> word) {
      return std::nullopt;
    }
    points.push_back(point);
  }
  if (static_cast<long long>(points.size()) != count) {
    return std::nullopt;
  }
  return points;
}

// For authority "a", source "left" and RGB the data is "a|left|PIXEL_FORMAT_RGB_U8". It is plain
// text whatever image format was asked, so a test can compare it but not decode it.
std::string ImageData(const std::string& authority, const bosdyn::api::ImageRequest& request) {
  return authority + "|" + request.image_source_name() + "|" +
         bosdyn::api::Image::PixelFormat_Name(request.pixel_format());
}

void RobotPerception::ImageServices(std::vector<ScriptedImageService> services,
                                    std::vector<bosdyn::api::ServiceEntry> extra_entries) {
  bosdyn::api::ListServiceEntriesResponse listing;
  // The extra entries are only listed, not hosted here, so a directory entry can exist without an
  // image service behind it.
  for (auto& entry : extra_entries) {
    *listing.add_service_entries() = std::move(entry);
  }
  for (const ScriptedImageService& service : services) {
    auto* entry = listing.add_service_entries();
    entry->set_name(service.name);
    entry->set_type("bosdyn.api.ImageService");
    entry->set_authority(service.authority);
    robot_.Host(service.authority, "bosdyn.api.ImageService");
  }
  robot_.Answer(kListServiceEntries, listing);
  // Moved only now, because the loop above still reads the services. Both handlers share this one
  // constant copy, which keeps the pointers returned by find valid while a handler runs. If two
  // services have the same authority, the first one answers.
  auto by_authority = std::make_shared<const std::vector<ScriptedImageService>>(std::move(services));
  const auto find = [by_authority](const std::string& authority) -> const ScriptedImageService* {
    for (const auto& service : *by_authority) {
      if (service.authority == authority) {
        return &service;
      }
    }
    return nullptr;
  };
  robot_.Handle(kListImageSources, [find](const RobotDouble::Call& call) {
    const ScriptedImageService* service = find(call.authority);
    if (service == nullptr) {
      return RobotDouble::Reply::Error(12, "no image service at " + call.authority);
    }
    bosdyn::api::ListImageSourcesResponse response;
    for (const auto& source : service->sources) {
      *response.add_image_sources() = source;
    }
    return RobotDouble::Reply::Of(response);
  });
  robot_.Handle(kGetImage, [find](const RobotDouble::Call& call) {
    const ScriptedImageService* service = find(call.authority);
    bosdyn::api::GetImageRequest request;
    // A request that cannot be read gets the same error as an authority without a service.
    if (service == nullptr || !call.Request(request)) {
      return RobotDouble::Reply::Error(12, "no image service at " + call.authority);
    }
    bosdyn::api::GetImageResponse response;
    for (const auto& asked : request.image_requests()) {
      auto* image = response.add_image_responses();
      image->set_status(bosdyn::api::ImageResponse::STATUS_OK);
      // This name is the fallback: for a source the service does not list, the answer is still
      // STATUS_OK, with just the name as its source and no size.
      image->mutable_source()->set_name(asked.image_source_name());
      // The image has the size of its listed source, and the answer carries
      // the source's camera model and the sensor frame in a snapshot.
      for (const auto& source : service->sources) {
        if (source.name() == asked.image_source_name()) {
          *image->mutable_source() = source;
          image->mutable_shot()->mutable_image()->set_cols(source.cols());
          image->mutable_shot()->mutable_image()->set_rows(source.rows());
        }
      }
      image->mutable_shot()->set_frame_name_image_sensor(asked.image_source_name() + "_sensor");
      (*image->mutable_shot()->mutable_transforms_snapshot()
            ->mutable_child_to_parent_edge_map())[asked.image_source_name() + "_sensor"]
          .set_parent_frame_name("body");
      auto* shot = image->mutable_shot()->mutable_image();
      shot->set_format(asked.image_format());
      shot->set_pixel_format(asked.pixel_format());
      shot->set_data(ImageData(call.authority, asked));
    }
    return RobotDouble::Reply::Of(response);
  });
}

void RobotPerception::WorldObjects(std::vector<bosdyn::api::WorldObject> objects) {
  bosdyn::api::ListWorldObjectResponse response;
  for (auto& object : objects) {
    *response.add_world_objects() = std::move(object);
  }
  robot_.Answer(kListWorldObjects, response);
}

void RobotPerception::LocalGrids(std::vector<std::string> types, std::vector<std::string> failed,
                                 std::vector<bosdyn::api::LocalGrid> grids) {
  bosdyn::api::GetLocalGridTypesResponse listing;
  for (const auto& type : types) {
    listing.add_local_grid_type()->set_name(type);
  }
  robot_.Answer(kGetLocalGridTypes, listing);
  // The handler answers whatever types are asked, listed or not. A type that is neither in failed
  // nor among the grids gets STATUS_OK without a grid.
  robot_.Handle(kGetLocalGrids, [failed = std::move(failed), grids = std::move(grids)](const RobotDouble::Call& call) {
    bosdyn::api::GetLocalGridsRequest request;
    (void)call.Request(request);
    bosdyn::api::GetLocalGridsResponse response;
    for (const auto& asked : request.local_grid_requests()) {
      auto* grid = response.add_local_grid_responses();
      grid->set_local_grid_type_name(asked.local_grid_type_name());
      const bool fails = std::find(failed.begin(), failed.end(), asked.local_grid_type_name()) != failed.end();
      grid->set_status(fails ? bosdyn::api::LocalGridResponse::STATUS_NO_SUCH_GRID
                             : bosdyn::api::LocalGridResponse::STATUS_OK);
      // Adds up over the loop: asking for "terrain" and "obstacle" with "obstacle" in failed ends
      // at 1.
      response.set_num_local_grid_errors(response.num_local_grid_errors() + (fails ? 1 : 0));
      const auto scripted = std::find_if(grids.begin(), grids.end(), [&](const bosdyn::api::LocalGrid& g) {
        return g.local_grid_type_name() == asked.local_grid_type_name();
      });
      // Failure wins: a type in failed carries no grid even when one was scripted for it. With
      // several grids of one type the first is used.
      if (!fails && scripted != grids.end()) {
        *grid->mutable_local_grid() = *scripted;
      }
    }
    return RobotDouble::Reply::Of(response);
  });
}

void RobotPerception::PointClouds(std::vector<std::string> sources,
                                  std::vector<bosdyn::api::PointCloudResponse> responses) {
  bosdyn::api::ListPointCloudSourcesResponse listing;
  for (const auto& source : sources) {
    listing.add_point_cloud_sources()->set_name(source);
  }
  robot_.Answer(kListPointCloudSources, listing);
  // The answer is fixed here, so GetPointCloud returns all the responses whichever source is asked
  // for. One cloud can be split over several of them.
  bosdyn::api::GetPointCloudResponse answer;
  for (auto& response : responses) {
    *answer.add_point_cloud_responses() = std::move(response);
  }
  robot_.Answer(kGetPointCloud, answer);
}

}  // namespace tarvo::testing
