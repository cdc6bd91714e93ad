/*
 * Answers two yes-or-no questions for the host: may a service be offered at the robot's software
 * version, and may a redial go ahead now. The version check keeps no state, while the redial gate
 * remembers the last time it said yes.
 */
#include "testing/kinds/spot-host/gates.h"

#include <string>

#include "bosdyn/api/robot_id.pb.h"
#include "internal/spot/common/common.h"

namespace tarvo::kinds::spot_host {

bool ServiceMeetsMinimumVersion(std::string_view service, const bosdyn::api::SoftwareVersion* current,
                                const logging::Logger& log) {
  if (service != kFanPowerService) {
    return true;
  }
  bosdyn::api::SoftwareVersion minimum;
  minimum.set_major_version(3);
  minimum.set_minor_version(2);
  minimum.set_patch_level(0);
  const std::string minimum_text = spot::SpotVersionToString(&minimum);
  const std::string current_text = spot::SpotVersionToString(current);
  log.debug("versioning required for callable",
            {{"serviceName", service}, {"minimumVersion", minimum_text}, {"currentVersion", current_text}});
  if (!spot::MeetsMinimumVersion(current, &minimum)) {
    log.debug("versioning requirements not met for callable",
              {{"serviceName", service}, {"minimumVersion", minimum_text}, {"currentVersion", current_text}});
    return false;
  }
  log.debug("versioning requirements met for callable",
            {{"serviceName", service}, {"minimumVersion", minimum_text}, {"currentVersion", current_text}});
  return true;
}

bool RedialGate::Accept(time::TimePoint now) {
  // Both spans must reach the backoff; at 60 s, a request 59 s after the start is refused.
  if (now - start_ < backoff_ || now - last_ < backoff_) {
    return false;
  }
  // Refused requests leave last_ alone, so frequent asking can't postpone the next redial.
  last_ = now;
  return true;
}

}  // namespace tarvo::kinds::spot_host
