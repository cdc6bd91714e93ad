// The camera state of a docked system: 29 properties of the property model,
// fed by the dock's and the aircraft's OSD and state messages, that follow
// the three camera slots (payload, fpv, dock). Live capacity publishes under
// the devices prefix ("cameras/devices/<slot>/isOn"), live status under the
// streams prefix ("cameras/streams/<slot>/..."), every other value under the
// controls prefix ("cameras/controls/..."); the two live records are echoed
// every second. Five thermal values are written to the aircraft through the
// dock's property set, from the setters or from their platform services.
//
// The payload camera's values sit in the aircraft's messages under a key
// that names the payload ("53-0-0"); the key last detected is kept and the
// payload values are read under it.
//
// Threads: none of its own. StartPropertiesInternal begins every property,
// waits for its context and ends them, from the calling task; readings and
// listeners run on the router's ordered queues, so an older report never
// overwrites a newer one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/cameras/properties/types.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::cameras::properties {

// The getters give the current value, or its initial value before the first
// accepted reading. The subscriptions hear only values read after they were
// made, every value read, changed or not; an id in use is refused. The
// stream-lens subscriptions are live-status subscriptions whose callback gets
// the slot's lens.
class Properties {
 public:
  virtual ~Properties() = default;
  virtual bool DockIsOn() = 0;
  virtual std::int64_t DockStreamError() = 0;
  virtual std::string DockStreamId() = 0;
  virtual bool DockStreamIsEnabled() = 0;
  virtual Lens DockStreamLens() = 0;
  virtual Status DockStreamLensSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status DockStreamLensUnsubscribe(const std::string& id) = 0;
  virtual StreamQuality DockStreamQuality() = 0;
  virtual bool FpvIsOn() = 0;
  virtual std::int64_t FpvStreamError() = 0;
  virtual std::string FpvStreamId() = 0;
  virtual bool FpvStreamIsEnabled() = 0;
  virtual Lens FpvStreamLens() = 0;
  virtual Status FpvStreamLensSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status FpvStreamLensUnsubscribe(const std::string& id) = 0;
  virtual StreamQuality FpvStreamQuality() = 0;
  virtual properties::LiveCapacity LiveCapacity() = 0;
  virtual Status LiveCapacitySubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status LiveCapacityUnsubscribe(const std::string& id) = 0;
  virtual properties::LiveStatus LiveStatus() = 0;
  virtual Status LiveStatusSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status LiveStatusUnsubscribe(const std::string& id) = 0;
  virtual double LiveViewBottom() = 0;
  virtual double LiveViewLeft() = 0;
  virtual double LiveViewRight() = 0;
  virtual double LiveViewTop() = 0;
  virtual properties::Mode Mode() = 0;
  virtual property::Orientation Orientation() = 0;
  virtual bool PayloadIsOn() = 0;
  virtual std::int64_t PayloadStreamError() = 0;
  virtual std::string PayloadStreamId() = 0;
  virtual bool PayloadStreamIsEnabled() = 0;
  virtual Lens PayloadStreamLens() = 0;
  virtual Status PayloadStreamLensSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status PayloadStreamLensUnsubscribe(const std::string& id) = 0;
  virtual StreamQuality PayloadStreamQuality() = 0;
  virtual std::int64_t PhotoCapacity() = 0;
  virtual bool PhotoIsShooting() = 0;
  virtual std::vector<Lens> PhotoLenses() = 0;
  virtual Status PhotoLensesSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status PhotoLensesUnsubscribe(const std::string& id) = 0;
  virtual double RangeFinderDistance() = 0;
  virtual properties::RangeFinderState RangeFinderState() = 0;
  virtual property::Position RangeFinderTarget() = 0;
  virtual Status SetThermalGain(const Context& ctx, properties::ThermalGain gain) = 0;
  virtual Status SetThermalPalette(const Context& ctx, properties::ThermalPalette palette) = 0;
  virtual Status SetThermalRangeIsOn(const Context& ctx, bool on) = 0;
  virtual Status SetThermalRangeMax(const Context& ctx, std::int64_t max) = 0;
  virtual Status SetThermalRangeMin(const Context& ctx, std::int64_t min) = 0;
  virtual bool SplitScreenIsOn() = 0;
  virtual properties::ThermalGain ThermalGain() = 0;
  virtual double ThermalMeasureMax() = 0;
  virtual double ThermalMeasureMin() = 0;
  virtual properties::ThermalPalette ThermalPalette() = 0;
  virtual bool ThermalRangeIsOn() = 0;
  virtual std::int64_t ThermalRangeMax() = 0;
  virtual std::int64_t ThermalRangeMin() = 0;
  virtual std::int64_t VideoCapacity() = 0;
  virtual std::int64_t VideoDuration() = 0;
  virtual bool VideoIsRecording() = 0;
  virtual std::vector<Lens> VideoLenses() = 0;
  virtual Status VideoLensesSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status VideoLensesUnsubscribe(const std::string& id) = 0;
  virtual double ZoomColor() = 0;
  virtual double ZoomThermal() = 0;
};

// What the camera manager alone uses: the slot's device values as the live
// capacity reports them, and the start.
class PropertiesInternal : public Properties {
 public:
  // The payload camera index falls back to the detected payload key.
  virtual std::string DockCameraIndexInternal() = 0;
  virtual std::optional<std::vector<Lens>> DockLensAvailableInternal() = 0;
  virtual std::string DockParentSnInternal() = 0;
  virtual std::string DockVideoIndexInternal() = 0;
  virtual std::string FpvCameraIndexInternal() = 0;
  virtual std::optional<std::vector<Lens>> FpvLensAvailableInternal() = 0;
  virtual std::string FpvParentSnInternal() = 0;
  virtual std::string FpvVideoIndexInternal() = 0;
  virtual std::string PayloadCameraIndexInternal() = 0;
  virtual std::optional<std::vector<Lens>> PayloadLensAvailableInternal() = 0;
  virtual std::string PayloadParentSnInternal() = 0;
  virtual std::string PayloadVideoIndexInternal() = 0;
  virtual void StartPropertiesInternal(const Context& ctx) = 0;
};

// Builds the 29 properties; no I/O.
std::shared_ptr<PropertiesInternal> New(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                                        std::shared_ptr<router::Router> router, const std::string& devices_prefix,
                                        const std::string& streams_prefix, const std::string& controls_prefix);

}  // namespace tarvo::dji::cameras::properties
