// The point clouds of the robot's lidar payload: its sources, and the cloud
// of one source saved as an ASCII PLY file on the agent's host.
//
// A save fails, before any file is touched, on the first answer whose status
// is not STATUS_OK; it writes the file through WritePointCloudsToFile, so a
// failed write leaves no file at the path.
//
// It offers "pointcloud/savePointCloudToDisk" (the file at the caller's
// path) and "pointcloud/listPointCloudSources".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace bosdyn::api {
class PointCloudSource;
}  // namespace bosdyn::api

namespace tarvo::spot {

inline constexpr std::string_view kSavePointCloudToDiskService = "pointcloud/savePointCloudToDisk";
inline constexpr std::string_view kListPointCloudSourcesService = "pointcloud/listPointCloudSources";

class PointCloudClient {
 public:
  virtual ~PointCloudClient() = default;

  // Offers "pointcloud/savePointCloudToDisk", then
  // "pointcloud/listPointCloudSources".
  virtual void OfferServices(integration::Face& face) = 0;
  // Dials the lidar payload's point-cloud service; a failure keeps the client
  // of the last good dial.
  virtual Status Dial() = 0;
  // The sources as the robot lists them (none when it lists none).
  virtual Result<std::vector<bosdyn::api::PointCloudSource>> ListPointCloudSources(const Context& ctx) = 0;
  // Asks the robot for the source's cloud and writes every cloud of the
  // answer, in order, into one PLY file at path.
  virtual Status SavePointCloudToDisk(const Context& ctx, const std::string& source, const std::string& path) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Dials at once; a dial error makes no client.
Result<std::unique_ptr<PointCloudClient>> NewPointCloudClient(DialFunc dial, std::shared_ptr<SpotSourcer> sourcer,
                                                              logging::Logger log);

}  // namespace tarvo::spot
