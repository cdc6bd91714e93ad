// The media manager: answers the dock's "storage_config_get" with where and
// with which keys to upload a flight's photos and videos, hands every file
// the dock reports ("file_upload_callback") to the uploader of the upload
// mode, and publishes the flight's upload progress on "media/progress" at
// once after each handled report and every second.
//
// Reports are handled one at a time in the order they arrive, by one worker
// the manager owns: the event callback only decodes and queues. A report that
// arrives after the manager has stopped is dropped with a log line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/media/base/base.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::media {

// "filesync" or "thirdparty", compared exactly.
using UploadMode = std::string;

struct Config {
  std::shared_ptr<base::Config> Uploader;  // the mode's configuration
  bool DownloadEnabled = true;
};

// The "media" section of the DJI component's settings.
Result<Config> Configure(const Context& ctx, shared::Component& component, const nlohmann::json& settings);

// The configuration of the mode over the section; "invalid upload mode" for
// any other mode.
Result<Config> ConfigureMode(const UploadMode& mode, const Context& ctx, const logging::Logger& log,
                             shared::Component& component, const nlohmann::json& section);

// One reported file, as the event carries it.
struct EventFileUpload {
  struct Position {
    double Latitude = 0;
    double Longitude = 0;
  };
  std::string ObjectKey;
  std::string Path;
  std::string Name;
  std::string FlightId;
  std::string DroneModelKey;
  std::string PayloadModelKey;
  bool IsOriginal = false;
  Position ShootPosition;
  double YawDegree = 0;
  double AbsoluteAltitude = 0;
  double RelativeAltitude = 0;
  std::string CreatedTime;
  std::int64_t FlightType = 0;
  std::int64_t ExpectedFileCount = 0;
  std::int64_t UploadedFileCount = 0;
  std::int64_t Progress = 0;
  std::int64_t Result = 0;

  base::FileInfo GetFileInfo() const;
};

// Decodes the event's data; keys that are missing (or null) stay zero, a
// value of the wrong type is an error.
Result<EventFileUpload> ParseEventFileUpload(const std::string& data);

class Manager {
 public:
  virtual ~Manager() = default;
  // Runs until ctx ends; fails only when the uploader cannot be made
  // ("cannot create media uploader").
  virtual Status Start(const Context& ctx) = 0;
};

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<objectstorage::Client> client,
                             std::shared_ptr<system::Manager> system, Config cfg);

// As New, with the dock's position from a function (tests).
std::shared_ptr<Manager> NewWithPosition(std::shared_ptr<shared::Component> cmpt,
                                         std::shared_ptr<router::Router> router,
                                         std::shared_ptr<objectstorage::Client> client,
                                         base::DockPosition position, Config cfg);

}  // namespace tarvo::dji::media
