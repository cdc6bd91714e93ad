// The dock's over-the-air upgrade vocabulary: the "ota_create" service that
// starts one upgrade task for a list of devices, the "ota_progress" events
// that follow it, and the property keys that carry the firmware state of the
// dock and the aircraft in their OSD and state reports.
//
// Threads: the client holds nothing but its router. ListenOTAProgress blocks
// its caller until the context ends; the router delivers the events of one
// subscription one at a time, in arrival order, and the callback runs there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/named/router/router.h"

namespace tarvo::dji::firmware::dock {

// The DJI result code of an upgrade task; 0 means no error.
class Result {
 public:
  Result() = default;
  explicit Result(std::int64_t code) : code_(code) {}
  std::int64_t Value() const { return code_; }
  // The code's text and whether the code is known ("unknown error", false,
  // for a code outside the result table and the health-alarm range).
  std::pair<std::string, bool> Message() const;
  friend bool operator==(const Result&, const Result&) = default;

 private:
  std::int64_t code_ = 0;
};

// The state of the task: "sent", "in_progress", "ok", "paused", "rejected",
// "failed", "canceled" or "timeout".
class Status {
 public:
  Status() = default;
  explicit Status(std::string status) : status_(std::move(status)) {}
  const std::string& Value() const { return status_; }
  friend bool operator==(const Status&, const Status&) = default;

 private:
  std::string status_;
};

// The task's step: 1 downloading, 2 installing.
class Step {
 public:
  Step() = default;
  explicit Step(std::int64_t step) : step_(step) {}
  std::int64_t Value() const { return step_; }
  friend bool operator==(const Step&, const Step&) = default;

 private:
  std::int64_t step_ = 0;
};

// How the dock upgrades a device: 2 brings it back to a consistent set of
// firmware, 3 is a normal upgrade. Written as a JSON number.
class FirmwareUpgradeType {
 public:
  static FirmwareUpgradeType Consistency() { return FirmwareUpgradeType(2); }
  static FirmwareUpgradeType Normal() { return FirmwareUpgradeType(3); }
  FirmwareUpgradeType() = default;
  std::int64_t Value() const { return type_; }
  friend bool operator==(const FirmwareUpgradeType&, const FirmwareUpgradeType&) = default;

 private:
  explicit FirmwareUpgradeType(std::int64_t type) : type_(type) {}
  std::int64_t type_ = 3;
};

// One device of an "ota_create" request.
struct Device {
  std::string SerialNumber;    // "sn"
  std::string ProductVersion;  // "product_version"
  std::string FileURL;         // "file_url"
  std::string MD5;             // "md5"
  std::int64_t FileSize = 0;   // "file_size"
  std::string FileName;        // "file_name"
  dock::FirmwareUpgradeType FirmwareUpgradeType;  // "firmware_upgrade_type"
  friend bool operator==(const Device&, const Device&) = default;
};
void to_json(nlohmann::json& j, const Device& d);

struct Progress {
  std::int64_t Percent = 0;  // "percent"
  Step CurrentStep;          // "current_step"
};

struct Ext {
  std::int64_t Rate = 0;  // "rate"
};

struct Output {
  dock::Status Status;                     // "status"
  std::optional<dock::Progress> Progress;  // "progress"
  std::optional<dock::Ext> Ext;            // "ext"
};

// The data of one "ota_progress" event.
struct OTAProgressEvent {
  dock::Result Result;                 // "result"
  std::optional<dock::Output> Output;  // "output"
};

// The event data as the dock sends it; fails unless it is an object whose
// members have the types above (absent members stay empty).
tarvo::Result<OTAProgressEvent> ParseOTAProgressEvent(const std::string& data);

// The one-element key paths of the firmware state in the dock's and the
// aircraft's reports.
extern const std::vector<std::string> FirmwareVersionPropertyName;        // "firmware_version"
extern const std::vector<std::string> CompatibleStatusPropertyName;       // "compatible_status"
extern const std::vector<std::string> FirmwareUpgradeStatusPropertyName;  // "firmware_upgrade_status"
extern const std::vector<std::string> WPMZVersionPropertyName;            // "wpmz_version"

class Client {
 public:
  virtual ~Client() = default;
  // Sends "ota_create" with {"devices": devices} and waits for the dock's
  // reply; a refusal or no reply is an error.
  virtual tarvo::Status CallOTACreate(const Context& ctx, const std::vector<Device>& devices) = 0;
  // Hands every "ota_progress" event to the callback until ctx ends. Fails
  // at once when the router refuses the subscription.
  virtual tarvo::Status ListenOTAProgress(const Context& ctx, const logging::Logger& log,
                                          std::function<void(const OTAProgressEvent&)> callback) = 0;
};

std::shared_ptr<Client> New(std::shared_ptr<named::router::Router> router);

}  // namespace tarvo::dji::firmware::dock
