// The robot's data acquisition: captures started on its data acquisition
// service and followed to completion, and the download of what its store
// holds into files with extended attributes.
//
// Captures. Every request carries the caller's attributes in its metadata
// under "__bm__" + name (text values), a "__bm__data-uuid" with a random
// UUID unless the caller gave one, and the data capture
// "basic-position-data" beside its own, so the robot stores the body's pose
// with the capture. Empty action and group names become random 32-hex ids.
// A started capture is polled with GetStatus every 100 ms until it is
// complete, fails, or the caller's context ends.
//
// Download. Initialize sets the capture cursor behind the robot's newest
// capture (retrying with back-off until the robot answers); a pass then asks
// the store for everything from the cursor, gathers the pieces of each
// capture action, writes the actions that are complete (or waited long
// enough for their metadata) and holds the rest for later passes. See
// download.cpp and capture_files.cpp.
#pragma once

#include <chrono>
#include <map>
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
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api {
class GetServiceInfoResponse;
}  // namespace bosdyn::api

namespace tarvo::spot {

using FileAttributes = std::map<std::string, std::string>;

// The prefix under which the agent's own attributes travel in a capture's
// metadata.
inline constexpr std::string_view kAgentMetadataPrefix = "__bm__";
// Captures of the live metadata stream: never downloaded.
inline constexpr std::string_view kLiveMetadataActionPrefix = "bm-live-metadata";
// The data capture that stores the body's pose with every capture.
inline constexpr std::string_view kBasicPositionCapture = "basic-position-data";
// Where downloaded files go when no directory is configured, below the cache
// directory.
inline constexpr std::string_view kDefaultTargetSubdirectory = "data/raw/spotcam";
// The topic of the alert message of every file of an alerting capture.
inline constexpr std::string_view kAlertTopic = "data/alert";

inline constexpr std::chrono::milliseconds kCaptureStatusPeriod{100};
inline constexpr std::chrono::seconds kMinQueryCaptureIDBackoff{5};
inline constexpr std::chrono::seconds kMaxQueryCaptureIDBackoff{30};
// A capture action waits this long for its missing pieces.
inline constexpr std::chrono::seconds kIncompleteDataExpiry{600};
// The store's answer stream of one pass: its own limit, so a stalled stream
// does not hold the stub lock (and with it every redial) for good.
inline constexpr std::chrono::seconds kStoreQueryLimit{60};
// The period of the passes that add a service per capability.
inline constexpr std::chrono::seconds kPollDAQRegistryInterval{60};
// The back-off of a live stream after a failed poll, reset by one success.
inline constexpr std::chrono::seconds kMinStreamBackoff{1};
inline constexpr std::chrono::seconds kMaxStreamBackoff{60};
// The poll interval of a stream configured with zero or less.
inline constexpr std::chrono::seconds kFallbackStreamInterval{1};

inline constexpr std::string_view kDataStreamTopicPrefix = "data/streams/";
inline constexpr std::string_view kMetadataStreamTopicPrefix = "data/metadataStreams/";
// The alert topic; the live data and metadata streams' topics, one a
// stream of the settings, follow it.
TopicSchemas DataAcquisitionTopics();
TopicSchema DataStreamTopic(std::string_view service_name);
TopicSchema MetadataStreamTopic(std::string_view service_name);

// One configured live stream: a data acquisition capability of the robot and
// its poll interval.
struct DataStream {
  std::string ServiceName;
  std::chrono::nanoseconds PollInterval{0};
};

// The JSON body of a data capture request; keys left out when empty.
struct AcquireDataRequest {
  std::string ServiceName;
  std::map<std::string, std::string> FileAttributes;
  std::string ActionName;
  std::string GroupName;
  std::map<std::string, std::string> CustomParams;
};

// The JSON body of an image capture request.
struct AcquireImageRequest {
  std::string ServiceName;
  // Empty: every source the service lists.
  std::string ImageSourceName;
  std::map<std::string, std::string> FileAttributes;
  std::string ActionName;
  std::string GroupName;
  std::map<std::string, std::string> CustomParams;
};

// Reads a data capture request ("serviceName", "attributes", "actionName",
// "groupName", "customParams"); without a "serviceName" the older key "name"
// names the service.
Result<AcquireDataRequest> DecodeAcquireDataRequest(std::string_view json);
Result<AcquireImageRequest> DecodeAcquireImageRequest(std::string_view json);

class DataAcquisitionClient {
 public:
  virtual ~DataAcquisitionClient() = default;

  // Runs one data capture; returns once the robot reports it complete.
  virtual Status AcquireData(const Context& ctx, const AcquireDataRequest& request) = 0;
  // Runs one capture per image source, one after the other.
  virtual Status AcquireImage(const Context& ctx, const AcquireImageRequest& request) = 0;
  // Offers the five fixed "data/" services, every time it is called.
  virtual void OfferServices(integration::Face& face) = 0;
  // Dials both services and replaces their stubs.
  virtual Status Dial() = 0;
  // One download pass.
  virtual Status DownloadAndWriteLatestFiles(const Context& ctx, const FileAttributes& attributes) = 0;
  virtual Result<bosdyn::api::GetServiceInfoResponse> GetServiceInfo(const Context& ctx) = 0;
  // Sets the capture cursor; blocks until the robot answers or ctx ends.
  virtual Status Initialize(const Context& ctx) = 0;
  // Runs a pass every period (the first one period from now) until ctx ends.
  // A period of zero or less runs none and returns at once.
  virtual void PollAndAutomaticallyDownloadNewData(const Context& ctx, const FileAttributes& attributes,
                                                   std::chrono::nanoseconds period) = 0;
  // Offers a service for every capability the robot lists, now and every
  // kPollDAQRegistryInterval, until ctx ends. A capability is looked at once.
  // The face outlives the poll.
  virtual void PollAndOfferDynamicServices(const Context& ctx, integration::Face& face) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  // Run the live streams until ctx ends; return when every stream's task has
  // ended.
  virtual void StreamData(const Context& ctx, const std::vector<DataStream>& streams) = 0;
  virtual void StreamMetadata(const Context& ctx, const std::vector<DataStream>& streams) = 0;
  virtual Status VerifyCallbacks() const = 0;
};

// Makes the target directory (with its parents, 0755; empty: the cache
// directory's "data/raw/spotcam") and dials both services.
Result<std::unique_ptr<DataAcquisitionClient>> NewDataAcquisitionClient(
    const Context& ctx, TimeClient* time, std::shared_ptr<SpotSourcer> sourcer, DialFunc dial,
    std::string target_directory, std::vector<std::string> thermal_image_types, logging::Logger log);

}  // namespace tarvo::spot
