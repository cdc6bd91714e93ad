// The host's test manager: four dock and aircraft values built with the
// property model, as a DJI manager builds its own.
//   "probe/quiet"     the dock's silent mode (on/off), with "probe/quiet/on"
//                     and "probe/quiet/off", and a desired-value setting on
//                     it when the settings give "quietTarget";
//   "probe/mode"      the dock's mode code, an enumeration, with "/desc";
//   "probe/count"     an integer "count", echoed every second; a slow
//                     listener republishes each value on "probe/count/heard";
//   "probe/position"  the aircraft's position, by a reader of its own.
#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::kinds::dji_host {

class Probe {
 public:
  virtual ~Probe() = default;
  // Runs the four properties (from this one task) and the setting until ctx
  // ends.
  virtual void Start(const Context& ctx) = 0;
};

// settings: the host's "probe" section.
std::unique_ptr<Probe> NewProbe(std::shared_ptr<dji::shared::Component> cmpt,
                                std::shared_ptr<dji::router::Router> router, const nlohmann::json& settings);

}  // namespace tarvo::kinds::dji_host
