// The Spot component's services: every sub-client offers its services
// through the one version gate, in a fixed order.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "bosdyn/api/robot_id.pb.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/run_internal.h"
#include "internal/spot/client/autoreturn/autoreturn_client.h"
#include "internal/spot/client/autowalk-compiler/autowalk_compiler.h"
#include "internal/spot/client/autowalk/autowalk_client.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/control/control_client.h"
#include "internal/spot/client/data-acquisition/data_acquisition_client.h"
#include "internal/spot/client/directory/directory_client.h"
#include "internal/spot/client/docking/docking_client.h"
#include "internal/spot/client/estop/estop_client.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/missions/mission_client.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/pointcloud/pointcloud_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/spotcam/spotcam_client.h"
#include "internal/spot/client/spotcheck/spotcheck_client.h"
#include "internal/spot/client/time/time_client.h"
#include "internal/spot/client/world/world_client.h"
#include "internal/spot/common/common.h"

namespace tarvo::kinds::spot {

namespace {

bosdyn::api::SoftwareVersion Version(int major, int minor, int patch) {
  bosdyn::api::SoftwareVersion version;
  version.set_major_version(major);
  version.set_minor_version(minor);
  version.set_patch_level(patch);
  return version;
}

// The services that need a robot software of at least the given version;
// every other service has no minimum.
const std::map<std::string, bosdyn::api::SoftwareVersion, std::less<>>& ServiceVersioning() {
  // Built on the first call and never freed, so a lookup made while the program exits still finds
  // it. std::less<> lets find take a string_view without building a string.
  static const auto* const table = new std::map<std::string, bosdyn::api::SoftwareVersion, std::less<>>{
      {std::string(kFanPowerService), Version(3, 2, 0)},
  };
  return *table;
}

}  // namespace

// A name that is not in the table passes at once, with no look at the model and no log line. A
// listed name is logged as checked and then as met or not met, so each check leaves two debug
// lines.
bool C::serviceMeetsMinimumVersion(std::string_view name) const {
  const auto& table = ServiceVersioning();
  const auto it = table.find(name);
  if (it == table.end()) {
    return true;
  }
  const ts::SpotModel model = Model();
  // Stays null while the robot has reported no ID, no release or no version; a listed service is
  // then refused. Otherwise it points into the message behind model.RobotID, so model has to stay
  // in scope as long as current is used.
  const bosdyn::api::SoftwareVersion* current = nullptr;
  if (model.RobotID != nullptr && model.RobotID->has_software_release() &&
      model.RobotID->software_release().has_version()) {
    current = &model.RobotID->software_release().version();
  }
  const std::string minimum_text = ts::SpotVersionToString(&it->second);
  const std::string current_text = ts::SpotVersionToString(current);
  const auto log = [&](const char* text) {
    Log.debug(text, {{"serviceName", name}, {"minimumVersion", minimum_text}, {"currentVersion", current_text}});
  };
  log("versioning required for callable");
  // The parts compare as numbers, not as text: against 3.2.0, 3.1.9 is refused and 3.10.0 passes.
  if (!ts::MeetsMinimumVersion(current, &it->second)) {
    log("versioning requirements not met for callable");
    return false;
  }
  log("versioning requirements met for callable");
  return true;
}

// A refused service is dropped without a word to the sub-client, which gets no result to test. The
// version check and the forwarding both run before mu_ is taken, so neither happens under the
// lock.
void C::ServiceGate::DefineService(const std::string& name, bool hidden, std::shared_ptr<const schema::JsonType> request,
                                   std::shared_ptr<const schema::JsonType> response,
                                   integration::ServiceCallback callback) {
  if (!component_.serviceMeetsMinimumVersion(name)) {
    return;
  }
  ForwardingFace::DefineService(name, hidden, std::move(request), std::move(response), std::move(callback));
  const core::MutexLock held(component_.mu_);
  // Names are kept in the order they were defined, and one defined twice is listed twice.
  component_.offeredServices_.push_back(name);
}

// Returns a copy made under the lock, so the caller can walk it while a task is still adding
// services.
std::vector<std::string> C::OfferedServices() const {
  const core::MutexLock held(mu_);
  return offeredServices_;
}

// Needs run->polls to exist already when the robot has a data acquisition client. The local set
// keeps the clients alive through the whole pass, even if the run drops its own reference
// meanwhile.
void C::advertiseSpotServices(const std::shared_ptr<Run>& run) {
  const auto set = run->Set();
  if (set == nullptr) {
    return;
  }
  // Read once, so the Spot CAM and the arm are decided on the same state of the robot.
  const ts::SpotModel model = Model();
  // Generic because each getter returns its own client type; a client that is null is skipped and
  // the rest keep their order.
  const auto offer_on_face = [&](const auto& client) {
    if (client != nullptr) {
      client->OfferServices(services_);
    }
  };
  offer_on_face(set->Command());
  offer_on_face(set->Estop());
  offer_on_face(set->Lease());
  offer_on_face(set->Time());
  offer_on_face(set->GraphNav());
  offer_on_face(set->Mission());
  offer_on_face(set->Docking());
  offer_on_face(set->Payload());
  offer_on_face(set->Autowalk());
  offer_on_face(set->Directory());
  offer_on_face(set->DataAcquisition());
  offer_on_face(set->World());
  offer_on_face(set->SpotCheck());
  offer_on_face(set->Image());
  offer_on_face(set->PointCloud());
  offer_on_face(set->Control());
  offer_on_face(set->AutowalkCompiler());
  offer_on_face(set->Autoreturn());
  // Payload groups come after all base services, so a robot without them offers the same list
  // minus its tail. A full robot gives base, Spot CAM, arm.
  if (model.IsSpotCamAttached) {
    offer_on_face(set->Spotcam());
  }
  // The command client offers twice: its base services first of all, its arm services here at the
  // very end.
  if (const auto command = set->Command(); model.IsArmAttached && command != nullptr) {
    command->OfferArmServices(services_);
  }
  // The services of the robot's data acquisition plug-ins arrive as the
  // robot lists them, on a polling task of their own.
  if (const auto daq = set->DataAcquisition()) {
    // The task holds its own copy of daq but only a plain pointer to the component, so it must end
    // before the component does; Run::StopPolls stops this group.
    run->polls->spawn([this, daq](const Context& c) { daq->PollAndOfferDynamicServices(c, services_); });
  }
}

}  // namespace tarvo::kinds::spot
