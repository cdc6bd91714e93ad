// The firmware manager: the firmware of the dock and of the aircraft in it.
// It publishes their versions, consistency, installation state, WPMZ
// versions and whether each runs the supported version ("firmware/dock/..."
// and "firmware/aircraft/..."), tells the operator the supported versions,
// starts over-the-air upgrades through the dock (to the supported version,
// to a named one, or with the caller's own files) and publishes the dock's
// upgrade progress on "firmware/upgrade/progress".
//
// Threads: Start runs everything in its own task: the properties have none
// of their own (see property.h), the services run in the tasks of their
// calls, and the progress events are published in arrival order from the
// router's queue for the progress subscription.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/firmware/dock/ota.h"
#include "internal/dji/functions/firmware/registry/registry.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/functions/system/models.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/property.h"
#include "internal/shared/integration/progress.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::dji::firmware {

// One device of an upgrade. JSON: "sn", "version", "consistency", "file".
struct Device {
  std::string SerialNumber{};
  std::string Version{};
  bool Consistency = false;
  std::optional<registry::File> File;
};
void to_json(nlohmann::json& j, const Device& d);
void from_json(const nlohmann::json& j, Device& d);

// The automatic upgrade's request. JSON: "dock", "aircraft", "allowBeta".
struct RequestAuto {
  std::string Dock;
  std::string Aircraft;
  bool AllowBeta = false;
};
void to_json(nlohmann::json& j, const RequestAuto& r);

// The error of a progress report. JSON: "code", "message".
struct err {
  std::int64_t Code = 0;
  std::string Message;
  friend bool operator==(const err&, const err&) = default;
};

// One upgrade progress report. JSON: "error", "status", "percentage",
// "step", "rate".
struct Progress {
  err Error;
  std::string Status;
  std::int64_t Percentage = 0;
  std::string Step;
  std::int64_t Rate = 0;
  friend bool operator==(const Progress&, const Progress&) = default;
};
void to_json(nlohmann::json& j, const Progress& p);
// The published form: "error" ("code", "message"), "status", "percentage",
// "step", "rate", in this order (a JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const Progress& p);

// The request schemas of the upgrade services.
const schema::JsonObject& deviceSchema();
const schema::JsonArray<nlohmann::json>& requestAdvancedSchema();
const schema::JsonObject& requestAutoSchema();

// The supported firmware version of a dock or aircraft model; empty for a
// model outside the table. A dock row never matches an aircraft model.
std::string SupportedVersion(const system::DeviceModel& model);
// True only when the version is, byte for byte, the model's supported one.
bool IsSupported(const system::DeviceModel& model, const std::string& version);
// A beta version begins with "99".
bool IsBeta(const std::string& version);

// The translations of the dock's upgrade reports.
std::optional<Progress> parseProgress(const logging::Logger& log, const dock::OTAProgressEvent* event);
err parseError(const logging::Logger& log, const dock::Result& result);
std::string parseStatus(const logging::Logger& log, const dock::Status& status);
std::string parseStep(const logging::Logger& log, const dock::Step& step);

// Checks the advanced request's devices, in order, and maps them onto the
// dock's records.
Result<std::vector<dock::Device>> parseDevices(const std::vector<Device>& devices);
Result<dock::Device> parseDevice(const Device& device);

class Properties {
 public:
  virtual ~Properties() = default;
  virtual bool AircraftIsConsistent() = 0;
  virtual bool AircraftIsInstalling() = 0;
  virtual std::string AircraftVersion() = 0;
  virtual std::string AircraftWPMZ() = 0;
  virtual bool DockIsConsistent() = 0;
  virtual bool DockIsInstalling() = 0;
  virtual std::string DockVersion() = 0;
  virtual std::string DockWPMZ() = 0;
  // Runs the eight properties until ctx ends.
  virtual void startProperties(const Context& ctx) = 0;
  // startProperties in two halves, for an owner that waits itself.
  virtual void beginProperties() = 0;
  virtual void endProperties() = 0;
};

class Manager : public virtual Properties {
 public:
  virtual bool AircraftIsSupported() = 0;
  virtual std::string AircraftSupportedVersion() = 0;
  virtual bool DockIsSupported() = 0;
  virtual std::string DockSupportedVersion() = 0;
  // Runs the manager until ctx ends; never fails.
  virtual Status Start(const Context& ctx) = 0;
  // Sends one "ota_create" for the devices once each has passed its checks.
  virtual Status StartUpgradeAdvanced(const Context& ctx, const std::vector<Device>& devices) = 0;
  // Resolves the request into devices and upgrades them; none is JSON null.
  virtual Status StartUpgradeAuto(const Context& ctx, const std::optional<RequestAuto>& request) = 0;
};

// What the manager needs of the system manager.
class System {
 public:
  virtual ~System() = default;
  virtual system::AircraftModel AircraftModel() = 0;
  virtual Result<std::string> AircraftSn() = 0;
  virtual Result<std::string> DockSn() = 0;
  virtual Status SubscribeAircraftModel(const std::string& id, property::Callback callback) = 0;
  virtual Status TurnAircraftOn(const Context& ctx, const integration::ProgressQueue& progress) = 0;
  virtual Status UnsubscribeAircraftModel(const std::string& id) = 0;
};
std::shared_ptr<System> SystemOf(std::shared_ptr<system::Manager> manager);

struct Options {
  // How long the automatic upgrade waits for the aircraft's model once it
  // has powered the aircraft on.
  std::chrono::steady_clock::duration ModelWait = std::chrono::seconds(300);
};

// Starts nothing and cannot fail.
std::unique_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<dock::Client> ota, std::shared_ptr<registry::Registry> reg,
                             std::shared_ptr<system::Manager> sys, Options options = {});
// The same over any System.
std::unique_ptr<Manager> NewWithSystem(std::shared_ptr<shared::Component> cmpt,
                                       std::shared_ptr<router::Router> router, std::shared_ptr<dock::Client> ota,
                                       std::shared_ptr<registry::Registry> reg, std::shared_ptr<System> sys,
                                       Options options = {});

}  // namespace tarvo::dji::firmware
