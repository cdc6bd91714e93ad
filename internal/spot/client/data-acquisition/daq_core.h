// What the data acquisition services and streams use of the client: its
// request builders, its guarded calls and its capture wait. The client
// implements it; the services (services.cpp), the live streams (streams.cpp)
// and the per-capability services (dynamic_services.cpp) are written
// against it. Internal to the data acquisition library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/data_acquisition.pb.h"
#include "bosdyn/api/data_acquisition_store.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/weak.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace tarvo::spot::daq {

class Core {
 public:
  virtual ~Core() = default;

  virtual Status AcquireData(const Context& ctx, const AcquireDataRequest& request) = 0;
  virtual Status AcquireImage(const Context& ctx, const AcquireImageRequest& request) = 0;
  virtual Status DownloadAndWriteLatestFiles(const Context& ctx, const FileAttributes& attributes) = 0;
  virtual Result<bosdyn::api::GetServiceInfoResponse> GetServiceInfo(const Context& ctx) = 0;

  // Sends a built request and waits until the robot reports the capture
  // complete (or failed, or ctx ends).
  virtual Status AcquireDataAndWait(const Context& ctx, bosdyn::api::AcquireDataRequest request,
                                    const logging::Logger& log) = 0;
  virtual Result<bosdyn::api::AcquireDataRequest> CreateDataRequest(const std::string& capture_name,
                                                                    const std::string& action_name,
                                                                    const std::string& group_name,
                                                                    const FileAttributes& attributes,
                                                                    bosdyn::api::DictParam params) = 0;
  virtual Result<bosdyn::api::AcquireDataRequest> CreateImageRequest(const std::string& service,
                                                                     const std::string& source,
                                                                     const std::string& action_name,
                                                                     const std::string& group_name,
                                                                     const FileAttributes& attributes,
                                                                     bosdyn::api::DictParam params) = 0;
  virtual Result<bosdyn::api::AcquireDataRequest> CreateNetworkComputeRequest(
      const std::string& server, const std::string& model, const std::string& action_name,
      const std::string& group_name, const FileAttributes& attributes, bosdyn::api::DictParam params,
      std::vector<bosdyn::api::ImageSourceAndService> images) = 0;

  // The guarded GetLiveData call.
  virtual Result<bosdyn::api::LiveDataResponse> GetLiveData(const Context& ctx,
                                                            bosdyn::api::LiveDataRequest request) = 0;
  // The store's results of one capture action, live-metadata results only.
  virtual Result<std::vector<bosdyn::api::QueryStoredCaptureResult>> QueryLiveMetadata(
      const Context& ctx, const bosdyn::api::CaptureActionId& action) = 0;

  virtual const std::string& TargetDirectory() const = 0;
  virtual SpotSourcer* Sourcer() const = 0;
  virtual const logging::Logger& Log() const = 0;
};

// The five fixed services, offered in their order under the core; their
// calls reach the core through weak.
void OfferFixedServices(Core& core, tarvo::core::WeakRef<Core> weak, integration::Face& face);

// One task per stream, until ctx ends.
void StreamData(Core& core, const Context& ctx, const std::vector<DataStream>& streams);
void StreamMetadata(Core& core, const Context& ctx, const std::vector<DataStream>& streams);

// A pass now and one every period until ctx ends, each capability's
// service offered under the core, its calls reaching the core through weak.
void PollAndOfferDynamicServices(Core& core, const tarvo::core::WeakRef<Core>& weak, const Context& ctx,
                                 integration::Face& face, std::chrono::nanoseconds period);

// Reads a text member of a request body into out; a missing or null member
// leaves out as it is, any other kind fails with "\"<key>\" must be a text".
Status ReadString(const nlohmann::json& body, const char* key, std::string& out);

}  // namespace tarvo::spot::daq
